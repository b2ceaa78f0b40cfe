/*
 * Compares UTF-8 texts through ICU, either with letter case folded away or with composed and
 * decomposed characters made equal.
 */
#include "session/unicode_text.hpp"

#include <unicode/normalizer2.h>
#include <unicode/unistr.h>
#include <unicode/ustring.h>

namespace quenlith::session {

bool equalIgnoringCase(std::string_view a, std::string_view b) {
    const auto ua = icu::UnicodeString::fromUTF8(icu::StringPiece(a.data(), static_cast<std::int32_t>(a.size())));
    const auto ub = icu::UnicodeString::fromUTF8(icu::StringPiece(b.data(), static_cast<std::int32_t>(b.size())));
    // Folding does not normalize: an accented letter and its decomposed form still differ here.
    return ua.caseCompare(ub, U_FOLD_CASE_DEFAULT) == 0;
}

bool canonicallyEquivalent(std::string_view a, std::string_view b) {
    // Identical bytes match even if the normalizer is unavailable.
    if (a == b) {
        return true;
    }
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* nfd = icu::Normalizer2::getNFDInstance(status);
    if (U_FAILURE(status)) {
        return false;
    }
    const auto ua = nfd->normalize(icu::UnicodeString::fromUTF8(icu::StringPiece(a.data(), static_cast<std::int32_t>(a.size()))), status);
    const auto ub = nfd->normalize(icu::UnicodeString::fromUTF8(icu::StringPiece(b.data(), static_cast<std::int32_t>(b.size()))), status);
    // ICU calls do nothing after a failure, so one check covers both.
    return U_SUCCESS(status) && ua == ub;
}

} // namespace quenlith::session

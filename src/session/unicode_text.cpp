#include "session/unicode_text.hpp"

#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/ustring.h>
#include <unicode/utf8.h>

namespace quenlith::session {
namespace {

// The code point starting at `i` (U+FFFD for a byte that starts no valid sequence) and the offset after it.
UChar32 next(std::string_view text, std::int32_t& i) {
    UChar32 c = 0;
    U8_NEXT(reinterpret_cast<const std::uint8_t*>(text.data()), i, static_cast<std::int32_t>(text.size()), c);
    return c < 0 ? 0xFFFD : c;
}

} // namespace

std::string trimmedWhiteSpace(std::string_view text) {
    const auto length = static_cast<std::int32_t>(text.size());
    std::int32_t begin = 0;
    std::int32_t end = 0;
    bool seen = false;
    for (std::int32_t i = 0; i < length;) {
        const std::int32_t at = i;
        const UChar32 c = next(text, i);
        if (!u_isUWhiteSpace(c)) {
            if (!seen) {
                begin = at;
                seen = true;
            }
            end = i;
        }
    }
    return seen ? std::string(text.substr(static_cast<std::size_t>(begin), static_cast<std::size_t>(end - begin))) : std::string();
}

bool equalIgnoringCase(std::string_view a, std::string_view b) {
    const auto ua = icu::UnicodeString::fromUTF8(icu::StringPiece(a.data(), static_cast<std::int32_t>(a.size())));
    const auto ub = icu::UnicodeString::fromUTF8(icu::StringPiece(b.data(), static_cast<std::int32_t>(b.size())));
    return ua.caseCompare(ub, U_FOLD_CASE_DEFAULT) == 0;
}

bool canonicallyEquivalent(std::string_view a, std::string_view b) {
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
    return U_SUCCESS(status) && ua == ub;
}

} // namespace quenlith::session

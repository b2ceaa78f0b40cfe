/*
 * Builds two comparison strings from a UTF-8 path with ICU, one to sort by and one to match names
 * by. Pure ASCII takes a shortcut in both functions, as normalisation leaves it unchanged. Other
 * text goes through a normaliser looked up once and kept, and a failure in ICU gives a less
 * normalised key instead of an error.
 */
#include "policy_lifecycle/policy_tree_path_keys.hpp"

#include <unicode/normalizer2.h>
#include <unicode/unistr.h>

#include <algorithm>

namespace quenlith::lifecycle {
namespace {

bool isASCII(std::string_view text) {
    return std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// ICU owns the instance, so it must not be deleted.
const icu::Normalizer2* normalizer(bool composed) {
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* n =
        composed ? icu::Normalizer2::getNFCInstance(status) : icu::Normalizer2::getNFDInstance(status);
    return U_SUCCESS(status) ? n : nullptr;
}

icu::UnicodeString normalized(const icu::Normalizer2* n, const icu::UnicodeString& text) {
    UErrorCode status = U_ZERO_ERROR;
    icu::UnicodeString out = n->normalize(text, status);
    // On failure the text comes back as it was.
    return U_SUCCESS(status) ? out : text;
}

std::string utf8(const icu::UnicodeString& text) {
    std::string out;
    text.toUTF8String(out);
    return out;
}

} // namespace

std::string treeOrderKey(std::string_view path) {
    if (isASCII(path)) {
        return std::string(path);
    }
    static const icu::Normalizer2* nfc = normalizer(true);
    const auto text = icu::UnicodeString::fromUTF8(icu::StringPiece(path.data(), static_cast<int32_t>(path.size())));
    return nfc != nullptr ? utf8(normalized(nfc, text)) : std::string(path);
}

std::string treeIdentityKey(std::string_view path) {
    if (isASCII(path)) {
        std::string key(path);
        // For ASCII, folding is only A-Z to a-z: "Data" gives "data".
        std::transform(key.begin(), key.end(), key.begin(),
                       [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; });
        return key;
    }
    static const icu::Normalizer2* nfd = normalizer(false);
    auto text = icu::UnicodeString::fromUTF8(icu::StringPiece(path.data(), static_cast<int32_t>(path.size())));
    if (nfd == nullptr) {
        return utf8(text.foldCase());
    }
    // "É" becomes E + U+0301, then e + U+0301. The second pass is needed because folding can
    // produce text that is no longer decomposed.
    text = normalized(nfd, text);
    text.foldCase();
    return utf8(normalized(nfd, text));
}

} // namespace quenlith::lifecycle

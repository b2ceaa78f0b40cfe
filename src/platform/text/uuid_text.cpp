/*
 * Checks the fixed layout of a UUID text, one byte at a time.
 */
#include "platform/text/uuid_text.hpp"

namespace quenlith::platform::text {
namespace {

bool isHexDigit(char c, UUIDLetters letters) {
    if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')) {
        return true;
    }
    return letters == UUIDLetters::eitherCase && c >= 'A' && c <= 'F';
}

} // namespace

bool isUUIDText(std::string_view text, UUIDLetters letters) {
    if (text.size() != 36) {
        return false;
    }
    for (std::size_t i = 0; i < text.size(); ++i) {
        // Each hyphen follows its group: 8, then 8+1+4 = 13, 18 and 23; the last 12 digits fill 24
        // to 35.
        const bool hyphen = i == 8 || i == 13 || i == 18 || i == 23;
        if (hyphen ? text[i] != '-' : !isHexDigit(text[i], letters)) {
            return false;
        }
    }
    return true;
}

} // namespace quenlith::platform::text

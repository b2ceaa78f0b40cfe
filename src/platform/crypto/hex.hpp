#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace quenlith::platform::crypto {

// Lowercase hexadecimal text of raw bytes.
std::string hexLower(std::string_view bytes);

// The value of one hexadecimal digit (either case), -1 for any other character.
constexpr int hexDigitValue(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

// Raw bytes of a hexadecimal text (either case); no value for an odd length or a non-hex character.
std::optional<std::string> hexDecode(std::string_view text);

} // namespace quenlith::platform::crypto

#pragma once

#include <string_view>

namespace quenlith::platform::text {

// Which hexadecimal letters a UUID text may use.
enum class UUIDLetters {
    lowercase,  // the canonical form: what the product writes and the policy accepts
    eitherCase, // names that another program may have written too (files in a user's storage)
};

// 36 bytes: hexadecimal digits in groups of 8, 4, 4, 4 and 12 joined by "-". Version and variant
// bits are not checked (all zeros passes).
bool isUUIDText(std::string_view text, UUIDLetters letters = UUIDLetters::lowercase);

} // namespace quenlith::platform::text

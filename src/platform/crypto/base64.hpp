#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace quenlith::platform::crypto {

enum class Base64Alphabet { standard, url };

// Encodes with "=" padding when `pad` is set.
std::string base64Encode(std::string_view bytes, Base64Alphabet alphabet = Base64Alphabet::standard, bool pad = true);

// Strict decoding: only the alphabet's characters, padding exactly as `pad` demands, and unused low
// bits of the last character zero, so every byte string has exactly one accepted text.
std::optional<std::string> base64Decode(std::string_view text, Base64Alphabet alphabet = Base64Alphabet::standard,
                                        bool pad = true);

} // namespace quenlith::platform::crypto

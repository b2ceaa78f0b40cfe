#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace quenlith::platform::crypto {

// Lowercase hexadecimal text of raw bytes.
std::string hexLower(std::string_view bytes);

// Raw bytes of a hexadecimal text (either case); no value for an odd length or a non-hex character.
std::optional<std::string> hexDecode(std::string_view text);

} // namespace quenlith::platform::crypto

#pragma once

#include <cstddef>
#include <string_view>

namespace quenlith::platform::text {

// The longest visible-ASCII word the product takes as a name or a version.
inline constexpr std::size_t kMaximumVisibleASCIIWordBytes = 255;

// 1 to 255 bytes, each a visible ASCII character ("!" to "~"): no space, control or byte above 0x7e.
// Signing identifiers and package versions are such words.
bool isVisibleASCIIWord(std::string_view text);

} // namespace quenlith::platform::text

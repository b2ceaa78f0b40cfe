#pragma once

#include <cstddef>
#include <string_view>

namespace quenlith::platform::json {

// Strict UTF-8: no overlong forms, no encoded surrogates, nothing above U+10FFFF.
bool isValidUTF8(std::string_view bytes);

// Length in bytes of the longest valid UTF-8 prefix of `bytes`.
std::size_t validUTF8PrefixLength(std::string_view bytes);

} // namespace quenlith::platform::json

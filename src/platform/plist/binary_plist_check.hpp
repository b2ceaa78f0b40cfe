#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "platform/plist/plist_limits.hpp"

namespace quenlith::platform::plist {

// Checks a binary property list ("bplist00") before a reader that follows every reference builds its
// tree: the trailer, the offset table and every object reachable from the top one lie within the
// bytes, every reference names an object, no object holds itself however far down, dictionary keys are
// text, no text holds a NUL character (libplist asserts on one, which ends the process), and the tree
// that copying every reference builds stays within `limits` (depth, values, text and data bytes). The
// walk keeps its own stack, never deeper than the depth limit, reads each object once and stops at the
// first breach, so its work is linear in the size of the bytes whatever they hold. Any other form a
// reader could take differently (offset and reference widths other than 1, 2, 3, 4 or 8 bytes, lengths
// other than 1 to 8 bytes, object kinds the format does not define) is refused too. Does not check the
// size against the limit.
std::expected<void, std::string> checkBinaryPlist(std::string_view bytes, const PlistLimits& limits);

} // namespace quenlith::platform::plist

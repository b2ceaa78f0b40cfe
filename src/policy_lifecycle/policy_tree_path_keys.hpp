#pragma once

#include <string>
#include <string_view>

namespace quenlith::lifecycle {

// The two Unicode forms the bundle walk compares paths by. Both take valid UTF-8.
//
// The order key: the canonically composed (NFC) form; UTF-8 bytes sort as Unicode scalar values.
std::string treeOrderKey(std::string_view path);
// The identity key: equal for two names that differ only in letter case or in Unicode normalisation
// (canonical caseless matching: decomposed, case-folded, decomposed again).
std::string treeIdentityKey(std::string_view path);

} // namespace quenlith::lifecycle

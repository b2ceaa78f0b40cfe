#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/layout/layout.hpp"

namespace quenlith::lifecycle {

// The paths of productPathsInRunOrder that still hold something of the product, in that order: its
// own files and folders that exist (of whatever kind), its packages' receipts, and its folders of
// shared contents (the trust anchors' and the tools' parents) that hold anything besides the paths
// named on their own. None: the product is removed. A folder that cannot be read counts as holding something.
std::vector<std::filesystem::path> productLeftovers(const platform::layout::Layout& layout);

// The name of the group the product made for its programs while it is still on the machine (a group of
// that name the product did not make is not its leftover); when the record of it or the group database
// cannot be read, the group's name too, as far as anyone can tell. None: no group of the product's is left.
std::optional<std::string> productGroupLeftover(const platform::layout::Layout& layout);

} // namespace quenlith::lifecycle

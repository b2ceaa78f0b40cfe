#pragma once

#include <filesystem>
#include <vector>

#include "platform/layout/layout.hpp"

namespace quenlith::lifecycle {

// The paths of productPathsInRunOrder that still hold something of the product, in that order: its
// own files and folders that exist (of whatever kind), its packages' receipts, and its folders of
// shared contents (the trust anchors' and the tools' parents) that hold anything besides the paths
// named on their own. None: the product is removed. A folder that cannot be read counts as holding something.
std::vector<std::filesystem::path> productLeftovers(const platform::layout::Layout& layout);

} // namespace quenlith::lifecycle

#pragma once

#include <filesystem>
#include <vector>

#include "platform/layout/layout.hpp"

namespace quenlith::lifecycle {

// What a path of the product must be when it exists.
enum class ProductPathKind { folder, file };

// Whether an entry at a path means that something of the product is still on the machine.
enum class ProductPathLeftover {
    never,      // a folder of the system the product passes through, or the installer's working folder
    ifPresent,  // the product's own file or folder
    ifNotEmpty, // a folder of the product's that only its contents make a leftover
};

struct ProductPath {
    std::filesystem::path path; // under the Layout's root
    ProductPathKind kind = ProductPathKind::folder;
    ProductPathLeftover leftover = ProductPathLeftover::never;

    friend bool operator==(const ProductPath&, const ProductPath&) = default;
};

// Every path of the machine that an installation, update or removal writes or passes through, in the
// order a run meets them: the installer's own folder and receipts, the trust anchors, Guardian's state
// folder, the application, the runtime agent, the tools, Guardian and its definition, the status
// folder and the menu entry. Each folder above one of them, up to the root, comes before it, once.
// Paths that differ per run or per user (staging folders, a user's status folder) are not in it: the
// steps that make them check them as they do.
std::vector<ProductPath> productPathsInRunOrder(const platform::layout::Layout& layout);

} // namespace quenlith::lifecycle

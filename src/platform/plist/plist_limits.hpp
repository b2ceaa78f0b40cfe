#pragma once

#include <cstddef>

namespace quenlith::platform::plist {

// What a property list may take before its tree is built. Depth counts the containers above a value:
// the top value is at depth 0. Values count every value of the tree the reader builds, keys included,
// a value reached through several references once for each; expanded bytes count their text and data
// the same way. A tag (of an XML property list) counts its bytes from "<" to ">". Asides count the
// comments, processing instructions (the XML declaration among them) and CDATA sections of an XML
// property list: markup that holds no value, yet costs the XML reader a node of its own each.
struct PlistLimits {
    std::size_t maximumBytes = std::size_t{1} << 20;
    std::size_t maximumDepth = 64;
    std::size_t maximumValues = std::size_t{1} << 16;
    std::size_t maximumExpandedBytes = std::size_t{4} << 20;
    std::size_t maximumTagBytes = 256;
    std::size_t maximumAsides = std::size_t{1} << 16;
    friend bool operator==(const PlistLimits&, const PlistLimits&) = default;
};

} // namespace quenlith::platform::plist

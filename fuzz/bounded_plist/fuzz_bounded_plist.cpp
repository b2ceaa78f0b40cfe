// Property lists come from files anyone may write (an application's Info.plist in a user's home): any
// bytes are checked without crashing, and whatever passes the checks is a tree libplist builds within
// the limits, measured here without recursion. Small limits make the fuzzer reach them.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/plist/bounded_plist.hpp"

namespace pl = quenlith::platform::plist;

namespace {

// Aborts when the tree is deeper or holds more values than `limits` allow.
void checkTree(plist_t root, const pl::PlistLimits& limits) {
    std::size_t values = 0;
    std::vector<std::pair<plist_t, std::size_t>> stack{{root, 0}};
    while (!stack.empty()) {
        const auto [node, depth] = stack.back();
        stack.pop_back();
        if (depth > limits.maximumDepth || ++values > limits.maximumValues) {
            std::abort();
        }
        if (plist_get_node_type(node) == PLIST_ARRAY) {
            for (std::uint32_t i = 0; i < plist_array_get_size(node); ++i) {
                stack.emplace_back(plist_array_get_item(node, i), depth + 1);
            }
        } else if (plist_get_node_type(node) == PLIST_DICT) {
            pl::forEachItem(node, [&, depth = depth](const std::string&, plist_t value) {
                ++values;
                stack.emplace_back(value, depth + 1);
                return true;
            });
        }
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    const pl::PlistLimits limits{.maximumBytes = 1 << 16, .maximumDepth = 8, .maximumValues = 512,
                                 .maximumExpandedBytes = 1 << 14};
    if (auto tree = pl::readPropertyList(bytes, limits)) {
        checkTree(tree->get(), limits);
    }
    return 0;
}

#pragma once

#include <plist/plist.h>

#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>

#include "platform/plist/plist_limits.hpp"

namespace quenlith::platform::plist {

struct PlistFree {
    void operator()(plist_t node) const { plist_free(node); }
};
using PlistPtr = std::unique_ptr<std::remove_pointer_t<plist_t>, PlistFree>;

// The tree of a property list (binary "bplist00", or XML) that the checks of binary_plist_check.hpp or
// xml_plist_check.hpp have passed within `limits`, built by libplist; no value, with why, for one that
// is empty, larger than the limit, refused by the checks or not a property list at all. Every property
// list from outside is read through this: libplist's binary reader recurses once per level and copies
// every reference, so a list it reads unchecked can exhaust the stack or the memory of the process.
std::expected<PlistPtr, std::string> readPropertyList(std::string_view bytes, const PlistLimits& limits = {});

// Calls `visit` with the key and the value of each item of the dictionary `dictionary`, in its order,
// until `visit` answers false: false then, true when it saw every item.
bool forEachItem(plist_t dictionary, const std::function<bool(const std::string& key, plist_t value)>& visit);

} // namespace quenlith::platform::plist

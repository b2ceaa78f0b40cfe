/*
 * Checks an object's closed shape by size, then by lookup.
 */
#include "platform/json/object_keys.hpp"

namespace quenlith::platform::json {

bool hasExactKeys(const Value& value, std::span<const std::string_view> keys) {
    if (!value.is_object() || value.size() != keys.size()) {
        return false;
    }
    // With equal counts and distinct `keys`, finding each leaves no extra.
    for (const auto key : keys) {
        if (!value.contains(key)) {
            return false;
        }
    }
    return true;
}

} // namespace quenlith::platform::json

#pragma once

#include <initializer_list>
#include <span>
#include <string_view>

#include "platform/json/value.hpp"

namespace quenlith::platform::json {

// `value` is an object whose keys are exactly `keys` (listed once each, in any order): the closed
// shape of a fixed-form document.
bool hasExactKeys(const Value& value, std::span<const std::string_view> keys);
inline bool hasExactKeys(const Value& value, std::initializer_list<std::string_view> keys) {
    return hasExactKeys(value, std::span<const std::string_view>(keys.begin(), keys.size()));
}

} // namespace quenlith::platform::json

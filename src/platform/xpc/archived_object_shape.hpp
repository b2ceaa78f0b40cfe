#pragma once

#include <optional>
#include <string_view>

#include "platform/json/value.hpp"

namespace quenlith::platform::xpc::detail {

inline constexpr std::string_view kClassMember = "class";
inline constexpr std::string_view kKeysMember = "keys";

// The "keys" map of `value` when it is an archived object, {"class": text, "keys": map} and nothing
// else, whose class name equals `className`.
const json::Value* keysOfArchivedObject(const json::Value& value, std::string_view className);

// The class name of `value` when it is an archived object.
std::optional<std::string_view> classOfArchivedObject(const json::Value& value);

} // namespace quenlith::platform::xpc::detail

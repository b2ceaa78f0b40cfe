#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/json/value.hpp"

namespace quenlith::app {

// A request body as the routes read it: the top-level object of the JSON text, none when the text is
// not JSON or its top level is not an object.
std::optional<platform::json::Value> bodyObject(std::string_view body);
// The same, the empty object in place of none.
platform::json::Value bodyObjectOrEmpty(std::string_view body);

// Typed fields: a field of another JSON type than the one asked for is absent.
std::optional<std::string> stringField(const platform::json::Value& object, std::string_view key);
std::optional<bool> boolField(const platform::json::Value& object, std::string_view key);
// A number's integer value (a fraction truncated toward zero, clamped to the 64-bit range).
std::optional<std::int64_t> integerField(const platform::json::Value& object, std::string_view key);
// An array of strings; an array holding anything else counts as absent.
std::optional<std::vector<std::string>> stringArrayField(const platform::json::Value& object, std::string_view key);

} // namespace quenlith::app

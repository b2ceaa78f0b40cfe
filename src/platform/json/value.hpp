#pragma once

// The one JSON value type of the system: nlohmann::json keeps objects in byte order of their keys,
// keeps signed, unsigned and floating numbers apart (all 64 bits exact) and never escapes "/".
#include <nlohmann/json.hpp>

namespace quenlith::platform::json {

using Value = nlohmann::json;

} // namespace quenlith::platform::json

#pragma once

#include <string>

#include "storage/quenlith_strict_json.hpp"

namespace quenlith::testing {

// The canonical bytes of `value`, or "<why it has none>", so that a comparison that fails shows the cause.
inline std::string canonicalText(const storage::JSONValue& value) {
    auto bytes = storage::QuenlithStrictJSON::canonicalData(value);
    return bytes ? *bytes : "<" + bytes.error().message + ">";
}

} // namespace quenlith::testing

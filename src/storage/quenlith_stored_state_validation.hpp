#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "storage/quenlith_strict_json.hpp"

namespace quenlith::storage {

// Small validators for the owners of the state document's contents; each answers the typed value
// or no value.
struct QuenlithStoredStateValidation {
    // Bytes the strict reader accepts.
    static std::optional<JSONValue> json(std::string_view bytes);
    static std::optional<JSONValue> object(std::string_view bytes);
    static std::optional<JSONValue> array(std::string_view bytes);
    // The canonical bytes of a value the canonical writer accepts.
    static std::optional<std::string> encodedJSON(const JSONValue& value);
    // A number that is neither a boolean nor a floating value, as a signed 64-bit integer.
    static std::optional<std::int64_t> exactInteger(const JSONValue& value);
    // A number that is not a boolean and is finite.
    static std::optional<double> finiteNumber(const JSONValue& value);
    static std::optional<std::string> boundedString(const JSONValue& value, std::size_t maxBytes, bool allowEmpty);
    static std::optional<std::vector<std::string>> stringArray(std::string_view bytes, std::size_t maximumItems,
                                                               std::size_t maximumItemBytes);
    // Bytes of an object with exactly one member, `key`, holding a boolean.
    static std::optional<bool> booleanObject(std::string_view bytes, std::string_view key);
};

} // namespace quenlith::storage

#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "platform/json/parse.hpp"
#include "platform/json/value.hpp"
#include "storage/quenlith_update_security_error.hpp"

namespace quenlith::storage {

using JSONValue = platform::json::Value;

// The one strict reader and canonical writer for every document the system stores, seals or
// verifies. The reader refuses what a lenient parser quietly accepts (duplicate keys, also under
// Unicode canonical equivalence; trailing bytes; leading zeros; raw control characters; deep nesting;
// oversized input) and names the first fault with its byte offset.
struct QuenlithStrictJSON {
    static constexpr std::size_t maximumBytes = 4194304;
    static constexpr int maximumDepth = platform::json::maximumDepth;

    // The decoded value. A number without fraction or exponent that fits a signed 64-bit integer is an
    // integer value (-0 reads as the integer 0); every other number is a floating value. A number
    // beyond the finite double range is refused ("JSON could not be decoded"); one too small for it
    // reads as zero.
    static std::expected<JSONValue, QuenlithUpdateSecurityError> parse(std::string_view document);

    // Canonical bytes of an object or array: compact, keys in localized standard order, only the
    // quote, the backslash and control characters escaped, doubles in the shortest form that reads back
    // to the same value.
    static std::expected<std::string, QuenlithUpdateSecurityError> canonicalData(const JSONValue& value);

    // True when `document` parses and its canonical form is the document itself.
    static bool isCanonical(std::string_view document);
};

// A JSON integer value as a signed 64-bit integer: never a boolean, never a floating value (3.0 is
// not an integer here), and an unsigned value only when it fits.
std::optional<std::int64_t> strictInteger(const JSONValue& value);

} // namespace quenlith::storage

#pragma once

#include <expected>
#include <string>

#include "platform/json/value.hpp"

namespace quenlith::platform::json {

// How object members are ordered.
enum class KeyOrder {
    // Plain ascending byte order of the UTF-8 keys (the structured encoder's sorted keys).
    bytewise,
    // Ignores letter case, compares runs of digits by their numeric value (a9 before a10), root-locale
    // collation for everything else; keys equal under it fall back to byte order.
    localizedStandard,
};

enum class CanonicalWriteError {
    // A string that is not valid UTF-8, a non-finite number, binary data or a discarded value.
    notSerializable,
};

// The one canonical JSON writer: compact UTF-8, no whitespace and no trailing newline; members
// sorted by `order`; in strings only the quote, the backslash and characters below U+0020 are
// escaped (\b \t \n \f \r, the rest as \u00xx with lowercase hex); "/" and non-ASCII text are written
// as their own bytes; integers in plain decimal; floating numbers in the shortest form that reads
// back to the same double, always with a fraction or an exponent so they stay floating.
std::expected<std::string, CanonicalWriteError> writeCanonical(const Value& value,
                                                               KeyOrder order = KeyOrder::bytewise);

// Appends the canonical form of one string (quotes included). The string must be valid UTF-8.
bool appendCanonicalString(std::string& out, std::string_view text);

} // namespace quenlith::platform::json

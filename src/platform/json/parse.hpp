#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "platform/json/value.hpp"

namespace quenlith::platform::json {

struct ParseError {
    std::string message;
    friend bool operator==(const ParseError&, const ParseError&) = default;
};

// How deep a value may sit below the top-level one (which is at depth 0). Deeper text is refused by
// every reader, so that nothing taken from outside can make a recursive walk (a writer, a comparison)
// run out of stack.
inline constexpr int maximumDepth = 64;

// The generic, lenient parser: any RFC 8259 text, later duplicate keys overwrite earlier ones; nesting
// deeper than `maximumDepth` is refused.
std::expected<Value, ParseError> parse(std::string_view text);

// The same, but the top-level value must be an object or an array: a lone string, number, boolean or
// null is refused, as documents that hold a record or a list demand.
std::expected<Value, ParseError> parseContainer(std::string_view text);

} // namespace quenlith::platform::json

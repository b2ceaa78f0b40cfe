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

// The generic, lenient parser: any RFC 8259 text, later duplicate keys overwrite earlier ones.
std::expected<Value, ParseError> parse(std::string_view text);

// The same, but the top-level value must be an object or an array: a lone string, number, boolean or
// null is refused, as documents that hold a record or a list demand.
std::expected<Value, ParseError> parseContainer(std::string_view text);

} // namespace quenlith::platform::json

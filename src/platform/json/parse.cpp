#include "platform/json/parse.hpp"

namespace quenlith::platform::json {

std::expected<Value, ParseError> parse(std::string_view text) {
    try {
        return Value::parse(text.begin(), text.end());
    } catch (const Value::exception& e) {
        return std::unexpected(ParseError{e.what()});
    }
}

std::expected<Value, ParseError> parseContainer(std::string_view text) {
    auto value = parse(text);
    if (value && !value->is_object() && !value->is_array()) {
        return std::unexpected(ParseError{"top-level JSON value is not an object or an array"});
    }
    return value;
}

} // namespace quenlith::platform::json

#include "platform/json/parse.hpp"

namespace quenlith::platform::json {
namespace {

using DomParser = nlohmann::detail::json_sax_dom_parser<Value>;

// Builds the value as nlohmann's own DOM parser does, but answers false (which stops the reader) when
// a value would sit deeper than the bound. Every JSON value the system takes from outside comes through
// here or through the strict reader, so the recursive writers never meet a deeper value.
class BoundedSax {
public:
    explicit BoundedSax(Value& root) : dom_(root, true) {}

    bool null() { return admit() && dom_.null(); }
    bool boolean(bool value) { return admit() && dom_.boolean(value); }
    bool number_integer(Value::number_integer_t value) { return admit() && dom_.number_integer(value); }
    bool number_unsigned(Value::number_unsigned_t value) { return admit() && dom_.number_unsigned(value); }
    bool number_float(Value::number_float_t value, const Value::string_t& text) {
        return admit() && dom_.number_float(value, text);
    }
    bool string(Value::string_t& value) { return admit() && dom_.string(value); }
    bool binary(Value::binary_t& value) { return admit() && dom_.binary(value); }
    bool start_object(std::size_t count) { return enter() && dom_.start_object(count); }
    bool key(Value::string_t& value) { return dom_.key(value); }
    bool end_object() {
        --open_;
        return dom_.end_object();
    }
    bool start_array(std::size_t count) { return enter() && dom_.start_array(count); }
    bool end_array() {
        --open_;
        return dom_.end_array();
    }
    template <class Exception>
    bool parse_error(std::size_t position, const std::string& token, const Exception& error) {
        return dom_.parse_error(position, token, error);
    }

    bool tooDeep() const { return tooDeep_; }

private:
    // The top-level value is at depth 0, a container's members one deeper than the container.
    bool admit() {
        if (open_ > static_cast<std::size_t>(maximumDepth)) {
            tooDeep_ = true;
            return false;
        }
        return true;
    }
    bool enter() {
        if (!admit()) {
            return false;
        }
        ++open_;
        return true;
    }

    DomParser dom_;
    std::size_t open_ = 0;
    bool tooDeep_ = false;
};

} // namespace

std::expected<Value, ParseError> parse(std::string_view text) {
    Value root;
    BoundedSax sax(root);
    try {
        if (!Value::sax_parse(text.begin(), text.end(), &sax)) {
            return std::unexpected(ParseError{sax.tooDeep() ? "JSON nesting deeper than " + std::to_string(maximumDepth)
                                                            : std::string("JSON could not be read")});
        }
    } catch (const Value::exception& e) {
        return std::unexpected(ParseError{e.what()});
    }
    return root;
}

std::expected<Value, ParseError> parseContainer(std::string_view text) {
    auto value = parse(text);
    if (value && !value->is_object() && !value->is_array()) {
        return std::unexpected(ParseError{"top-level JSON value is not an object or an array"});
    }
    return value;
}

} // namespace quenlith::platform::json

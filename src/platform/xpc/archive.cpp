#include "platform/xpc/archive.hpp"

#include <limits>

#include "platform/json/utf8.hpp"
#include "platform/xpc/archived_object_shape.hpp"

namespace quenlith::platform::xpc {
namespace {

using Value = json::Value;
using DomParser = nlohmann::detail::json_sax_dom_parser<Value>;

// Builds the value like nlohmann's own DOM parser, but stops the reader (by answering false) at the
// first item outside the archive's value kinds and before nesting goes deeper than the bound, so the
// recursive reader never descends further.
class ArchiveSax {
public:
    explicit ArchiveSax(Value& root) : dom_(root, false) {}

    bool null() { return dom_.null(); }
    bool boolean(bool value) { return dom_.boolean(value); }
    // The reader hands over only CBOR's negative integers here, computed as -1 - n in 64 bits, so a
    // value that is not negative is one below -2^63 that wrapped.
    bool number_integer(Value::number_integer_t value) {
        if (value >= 0) {
            return refuse("integer outside signed 64 bits");
        }
        return dom_.number_integer(value);
    }
    bool number_unsigned(Value::number_unsigned_t value) {
        if (value > static_cast<Value::number_unsigned_t>(std::numeric_limits<std::int64_t>::max())) {
            return refuse("integer outside signed 64 bits");
        }
        return dom_.number_integer(static_cast<Value::number_integer_t>(value));
    }
    bool number_float(Value::number_float_t, const Value::string_t&) {
        return refuse("floating number");
    }
    bool string(Value::string_t& value) {
        if (!json::isValidUTF8(value)) {
            return refuse("text is not valid UTF-8");
        }
        return dom_.string(value);
    }
    bool binary(Value::binary_t& value) {
        if (value.has_subtype()) {
            return refuse("tagged byte string");
        }
        return dom_.binary(value);
    }
    bool start_object(std::size_t count) {
        if (!enter()) {
            return false;
        }
        return dom_.start_object(count);
    }
    bool key(Value::string_t& value) {
        if (!json::isValidUTF8(value)) {
            return refuse("map key is not valid UTF-8");
        }
        return dom_.key(value);
    }
    bool end_object() {
        --depth_;
        return dom_.end_object();
    }
    bool start_array(std::size_t count) {
        if (!enter()) {
            return false;
        }
        return dom_.start_array(count);
    }
    bool end_array() {
        --depth_;
        return dom_.end_array();
    }
    template <class Exception>
    bool parse_error(std::size_t, const std::string&, const Exception& error) {
        if (error_.empty()) {
            error_ = error.what();
        }
        return dom_.parse_error(0, {}, error);
    }

    const std::string& error() const { return error_; }

private:
    bool enter() {
        if (++depth_ > kMaximumNestingDepth) {
            return refuse("nesting too deep");
        }
        return true;
    }
    bool refuse(const char* reason) {
        if (error_.empty()) {
            error_ = reason;
        }
        return false;
    }

    DomParser dom_;
    std::size_t depth_ = 0;
    std::string error_;
};

} // namespace

std::vector<std::uint8_t> encodeCBOR(const ArchiveValue& value) {
    return Value::to_cbor(value);
}

std::expected<ArchiveValue, ArchiveError> decodeCBOR(std::span<const std::uint8_t> bytes) {
    Value root;
    ArchiveSax sax(root);
    bool accepted = false;
    try {
        accepted = Value::sax_parse(bytes.begin(), bytes.end(), &sax, nlohmann::json::input_format_t::cbor, true);
    } catch (const nlohmann::json::exception& error) {
        return std::unexpected(ArchiveError{std::string("malformed archive: ") + error.what()});
    }
    if (!accepted) {
        return std::unexpected(ArchiveError{"malformed archive: " + (sax.error().empty() ? "not CBOR" : sax.error())});
    }
    return root;
}

ArchiveValue makeArchivedObject(std::string_view className) {
    ArchiveValue object = ArchiveValue::object();
    object[std::string(detail::kClassMember)] = std::string(className);
    object[std::string(detail::kKeysMember)] = ArchiveValue::object();
    return object;
}

KeyedArchiver keysArchiver(ArchiveValue& archivedObject) {
    return KeyedArchiver(archivedObject[std::string(detail::kKeysMember)]);
}

std::optional<std::string> archivedClassName(const ArchiveValue& value) {
    const auto name = detail::classOfArchivedObject(value);
    if (!name) {
        return std::nullopt;
    }
    return std::string(*name);
}

std::optional<KeyedUnarchiver> unarchiverForObject(const ArchiveValue& value, std::string_view className) {
    const ArchiveValue* keys = detail::keysOfArchivedObject(value, className);
    if (!keys) {
        return std::nullopt;
    }
    return KeyedUnarchiver(*keys);
}

} // namespace quenlith::platform::xpc

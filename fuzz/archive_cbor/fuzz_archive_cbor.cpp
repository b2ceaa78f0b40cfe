// The archive's CBOR reader against a reference: nlohmann's SAX reader feeding its DOM builder, with
// the refusals the archive makes (floating numbers, tags, integers outside signed 64 bits, invalid
// UTF-8 texts and keys, nesting past kMaximumNestingDepth, trailing bytes). Both must accept and
// refuse the same inputs and, where they accept, read the same value, kind for kind; the envelope
// read from the same bytes must be the one the reference's map gives. Any difference aborts.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <optional>
#include <span>
#include <string>

#include "platform/json/utf8.hpp"
#include "platform/json/value.hpp"
#include "platform/xpc/archive.hpp"
#include "platform/xpc/frame.hpp"

namespace x = quenlith::platform::xpc;
using Value = quenlith::platform::json::Value;

namespace {

using DomParser = nlohmann::detail::json_sax_dom_parser<Value>;

class ReferenceSax {
public:
    explicit ReferenceSax(Value& root) : dom_(root, false) {}

    bool null() { return dom_.null(); }
    bool boolean(bool value) { return dom_.boolean(value); }
    // Only CBOR's negative integers arrive here, as -1 - n in 64 bits: one that is not negative wrapped.
    bool number_integer(Value::number_integer_t value) { return value < 0 && dom_.number_integer(value); }
    bool number_unsigned(Value::number_unsigned_t value) {
        return value <= static_cast<Value::number_unsigned_t>(std::numeric_limits<std::int64_t>::max()) &&
               dom_.number_integer(static_cast<Value::number_integer_t>(value));
    }
    bool number_float(Value::number_float_t, const Value::string_t&) { return false; }
    bool string(Value::string_t& value) {
        return quenlith::platform::json::isValidUTF8(value) && dom_.string(value);
    }
    bool binary(Value::binary_t& value) { return !value.has_subtype() && dom_.binary(value); }
    bool start_object(std::size_t count) { return enter() && dom_.start_object(count); }
    bool key(Value::string_t& value) { return quenlith::platform::json::isValidUTF8(value) && dom_.key(value); }
    bool end_object() {
        --depth_;
        return dom_.end_object();
    }
    bool start_array(std::size_t count) { return enter() && dom_.start_array(count); }
    bool end_array() {
        --depth_;
        return dom_.end_array();
    }
    template <class Exception>
    bool parse_error(std::size_t, const std::string&, const Exception& error) {
        return dom_.parse_error(0, {}, error);
    }

private:
    bool enter() { return ++depth_ <= x::kMaximumNestingDepth; }

    DomParser dom_;
    std::size_t depth_ = 0;
};

std::optional<Value> referenceDecode(std::span<const std::uint8_t> bytes) {
    Value root;
    ReferenceSax sax(root);
    try {
        if (!Value::sax_parse(bytes.begin(), bytes.end(), &sax, nlohmann::json::input_format_t::cbor, true)) {
            return std::nullopt;
        }
    } catch (const nlohmann::json::exception&) {
        return std::nullopt;
    }
    return root;
}

// Equal values of equal kinds all the way down (nlohmann's == takes 1 and 1u as equal).
bool same(const Value& a, const Value& b) {
    if (a.type() != b.type()) {
        return false;
    }
    if (a.is_array()) {
        if (a.size() != b.size()) {
            return false;
        }
        for (std::size_t i = 0; i < a.size(); ++i) {
            if (!same(a[i], b[i])) {
                return false;
            }
        }
        return true;
    }
    if (a.is_object()) {
        if (a.size() != b.size()) {
            return false;
        }
        for (auto i = a.begin(), j = b.begin(); i != a.end(); ++i, ++j) {
            if (i.key() != j.key() || !same(i.value(), j.value())) {
                return false;
            }
        }
        return true;
    }
    if (a.is_binary()) {
        return a.get_binary() == b.get_binary() && a.get_binary().has_subtype() == b.get_binary().has_subtype();
    }
    return a == b;
}

// The envelope the reference's map holds, read as the envelope reader has always read it.
std::optional<x::Envelope> referenceEnvelope(const std::optional<Value>& decoded) {
    if (!decoded || !decoded->is_object() || decoded->size() != 4) {
        return std::nullopt;
    }
    const Value& map = *decoded;
    const auto kind = map.find("kind");
    const auto id = map.find("id");
    const auto selector = map.find("selector");
    const auto value = map.find("value");
    if (kind == map.end() || id == map.end() || selector == map.end() || value == map.end() || !kind->is_string() ||
        !id->is_number_integer() || id->get<std::int64_t>() < 0 || !selector->is_string()) {
        return std::nullopt;
    }
    x::Envelope envelope;
    const auto& kindText = kind->get_ref<const std::string&>();
    if (kindText == "call") {
        envelope.kind = x::Envelope::Kind::call;
    } else if (kindText == "reply") {
        envelope.kind = x::Envelope::Kind::reply;
    } else if (kindText == "error") {
        envelope.kind = x::Envelope::Kind::error;
    } else {
        return std::nullopt;
    }
    envelope.id = static_cast<std::uint64_t>(id->get<std::int64_t>());
    envelope.selector = selector->get<std::string>();
    envelope.value = *value;
    return envelope;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const std::uint8_t> bytes(data, size);
    const auto reference = referenceDecode(bytes);
    const auto decoded = x::decodeCBOR(bytes);
    if (reference.has_value() != decoded.has_value()) {
        std::abort();
    }
    if (decoded && !same(*reference, *decoded)) {
        std::abort();
    }
    if (!decoded && !decoded.error().message.starts_with("malformed archive: ")) {
        std::abort();
    }
    const auto expected = referenceEnvelope(reference);
    const auto envelope = x::decodeEnvelope(bytes);
    if (expected.has_value() != envelope.has_value()) {
        std::abort();
    }
    if (envelope && (expected->kind != envelope->kind || expected->id != envelope->id ||
                     expected->selector != envelope->selector || !same(expected->value, envelope->value))) {
        std::abort();
    }
    return 0;
}

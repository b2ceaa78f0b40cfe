/*
 * Reads members of JSON documents and holds each whole document to one spelling: parsed input is
 * written again by the canonical writer and must match byte for byte. A failure comes back as no
 * value, without a reason, so the caller words the error.
 */
#include "platform/codesign/document_fields.hpp"

#include "platform/crypto/base64.hpp"
#include "platform/json/canonical_writer.hpp"
#include "platform/json/parse.hpp"

namespace quenlith::platform::codesign::detail {

std::optional<std::string> stringField(const json::Value& object, std::string_view key) {
    const auto it = object.find(key);
    if (it == object.end() || !it->is_string()) {
        return std::nullopt;
    }
    return it->get<std::string>();
}

std::optional<std::string> base64Field(const json::Value& object, std::string_view key, std::size_t size) {
    auto text = stringField(object, key);
    if (!text) {
        return std::nullopt;
    }
    auto bytes = crypto::base64Decode(*text);
    // The size is compared after decoding: for 64 bytes the text is 88 base64 characters, and a
    // key or signature of another length is refused here.
    if (!bytes || bytes->size() != size) {
        return std::nullopt;
    }
    return bytes;
}

std::optional<std::string> canonicalBytes(const json::Value& value) {
    auto written = json::writeCanonical(value, json::KeyOrder::bytewise);
    if (!written) {
        return std::nullopt;
    }
    return std::move(*written);
}

std::optional<json::Value> parseCanonicalObject(std::string_view bytes) {
    auto parsed = json::parse(bytes);
    if (!parsed || !parsed->is_object()) {
        return std::nullopt;
    }
    auto again = canonicalBytes(*parsed);
    if (!again || *again != bytes) {
        return std::nullopt;
    }
    return std::move(*parsed);
}

} // namespace quenlith::platform::codesign::detail

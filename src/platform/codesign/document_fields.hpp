#pragma once

// Small readers for the fixed-shape JSON documents of code signing (signatures, certificates, key
// and trust files). Internal to this module.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "platform/json/value.hpp"

namespace quenlith::platform::codesign::detail {

// A string member, or no value when absent or of another type.
std::optional<std::string> stringField(const json::Value& object, std::string_view key);

// A strict standard-base64 string member that decodes to exactly `size` bytes.
std::optional<std::string> base64Field(const json::Value& object, std::string_view key, std::size_t size);

// The one canonical writer with bytewise key order; no value when the value cannot be written.
std::optional<std::string> canonicalBytes(const json::Value& value);

// Parses `bytes` as a JSON object that must re-encode canonically to exactly the same bytes, which
// also refuses duplicate keys, whitespace and any other spelling of the same document.
std::optional<json::Value> parseCanonicalObject(std::string_view bytes);

} // namespace quenlith::platform::codesign::detail

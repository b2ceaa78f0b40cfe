#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "browser/browser_enumerations.hpp"
#include "platform/json/value.hpp"

namespace quenlith::browser {

using JSONValue = platform::json::Value;

// Generic JSON coding of the browser messages: every type codes field by field under its snake-case
// keys; encoding leaves absent optionals out (never null); decoding requires the keys a type always
// writes, reads a null optional as absent, ignores unknown keys and checks nothing beyond each
// value's JSON type. The strict entry points are BrowserProtocol's decoders.
//
// Decoding: fromJSON<T>(value), specialised by each message type; none on any fault.
template <class T>
std::optional<T> fromJSON(const JSONValue& value);

// A message's bytes: compact JSON; none when the value cannot be written (text that is not UTF-8).
std::optional<std::string> encodeJSON(const JSONValue& value);

// Parses bytes as one JSON value (no container requirement); none on a syntax error or text that is
// not UTF-8.
std::optional<JSONValue> parseJSON(std::string_view bytes);

template <BrowserEnumeration E>
JSONValue toJSON(E value) {
    return JSONValue(std::string(rawValue(value)));
}

namespace detail {

// Typed reads for the generic decoders. A failed read sets `failed`; the decoders test it once.
class FieldReader {
public:
    explicit FieldReader(const JSONValue& object) : object_(object) { failed_ = !object.is_object(); }

    bool failed() const { return failed_; }
    void fail() { failed_ = true; }

    std::string requiredString(std::string_view key);
    bool requiredBool(std::string_view key);
    double requiredDouble(std::string_view key);
    std::int64_t requiredInt64(std::string_view key);
    std::optional<std::string> optionalString(std::string_view key);
    std::optional<bool> optionalBool(std::string_view key);
    std::optional<double> optionalDouble(std::string_view key);
    // The member under `key` when present and not null (the caller decodes it).
    const JSONValue* optionalMember(std::string_view key);
    const JSONValue* requiredMember(std::string_view key);

    template <BrowserEnumeration E>
    E requiredEnum(std::string_view key) {
        const std::string word = requiredString(key);
        if (failed_) {
            return E{};
        }
        if (auto e = fromRawValue<E>(word)) {
            return *e;
        }
        failed_ = true;
        return E{};
    }

private:
    const JSONValue& object_;
    bool failed_ = false;
    const JSONValue* find(std::string_view key) const;
};

} // namespace detail
} // namespace quenlith::browser

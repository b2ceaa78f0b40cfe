#pragma once

// Internal to the domain's JSON decoding: typed reads that throw JSONDecodeFailure, caught once at
// the public fromJSON boundary so nested decoders read straight through.

#include <concepts>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "platform/json/integers.hpp"
#include "platform/json/value.hpp"
#include "policy_shared/domain/policy_enumerations.hpp"
#include "policy_shared/domain/policy_json_error.hpp"

namespace quenlith::policy::detail {

using JSONValue = platform::json::Value;

struct JSONDecodeFailure {
    PolicyJSONError error;
};

[[noreturn]] void failDecoding(PolicyJSONError::Kind kind, std::string path, std::string message);

std::string joinPath(std::string_view parent, std::string_view key);
std::string indexPath(std::string_view parent, std::size_t index);

// A JSON value that must be of one type; `path` only feeds the error.
void expectObject(const JSONValue& v, std::string_view path);
const JSONValue& expectArray(const JSONValue& v, std::string_view path);
std::string readString(const JSONValue& v, std::string_view path);
bool readBool(const JSONValue& v, std::string_view path);

template <std::integral T>
T readInteger(const JSONValue& v, std::string_view path) {
    if (v.is_null()) {
        failDecoding(PolicyJSONError::Kind::valueNotFound, std::string(path), "expected a number, found null");
    }
    if (!v.is_number()) {
        failDecoding(PolicyJSONError::Kind::typeMismatch, std::string(path), "expected a number");
    }
    if (auto x = platform::json::exactInteger<T>(v)) {
        return *x;
    }
    failDecoding(PolicyJSONError::Kind::dataCorrupted, std::string(path), "number does not fit the field");
}

template <PolicyEnumeration E>
E readEnum(const JSONValue& v, std::string_view path) {
    const std::string text = readString(v, path);
    if (auto e = fromString<E>(text)) {
        return *e;
    }
    failDecoding(PolicyJSONError::Kind::dataCorrupted, std::string(path), "unknown value \"" + text + "\"");
}

// The members of one JSON object.
class ObjectReader {
public:
    ObjectReader(const JSONValue& v, std::string path);

    const std::string& path() const { return path_; }
    std::string pathOf(std::string_view key) const { return joinPath(path_, key); }

    // The member, failing with keyNotFound when absent.
    const JSONValue& required(std::string_view key) const;
    // The member, or nullptr when absent or null.
    const JSONValue* optional(std::string_view key) const;

    std::string string(std::string_view key) const { return readString(required(key), pathOf(key)); }
    bool boolean(std::string_view key) const { return readBool(required(key), pathOf(key)); }
    template <std::integral T>
    T integer(std::string_view key) const {
        return readInteger<T>(required(key), pathOf(key));
    }
    template <PolicyEnumeration E>
    E enumeration(std::string_view key) const {
        return readEnum<E>(required(key), pathOf(key));
    }
    const JSONValue& array(std::string_view key) const { return expectArray(required(key), pathOf(key)); }
    // The elements of the array under `key`, each read by `decode(element, elementPath)`.
    template <class Decode>
    auto list(std::string_view key, Decode decode) const {
        const JSONValue& elements = array(key);
        const std::string path = pathOf(key);
        std::vector<std::invoke_result_t<Decode&, const JSONValue&, const std::string&>> decoded;
        decoded.reserve(elements.size());
        for (std::size_t i = 0; i < elements.size(); ++i) {
            decoded.push_back(decode(elements[i], indexPath(path, i)));
        }
        return decoded;
    }
    // The member's value, none when it is absent or null.
    std::optional<std::string> optionalString(std::string_view key) const;
    template <std::integral T>
    std::optional<T> optionalInteger(std::string_view key) const {
        if (const JSONValue* v = optional(key)) {
            return readInteger<T>(*v, pathOf(key));
        }
        return std::nullopt;
    }
    template <PolicyEnumeration E>
    std::optional<E> optionalEnumeration(std::string_view key) const {
        if (const JSONValue* v = optional(key)) {
            return readEnum<E>(*v, pathOf(key));
        }
        return std::nullopt;
    }

private:
    const JSONValue& object_;
    std::string path_;
};

} // namespace quenlith::policy::detail

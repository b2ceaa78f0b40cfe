/*
 * Turns stored bytes, or JSON values already parsed, into typed C++ values, with an empty optional
 * for each kind of refusal. The functions that take bytes go through `json`, which drops the
 * reader's error text, and then narrow by the type of the root. The list and flag helpers build on
 * those. Nothing is kept between calls.
 */
#include "storage/quenlith_stored_state_validation.hpp"

#include <cmath>

namespace quenlith::storage {

std::optional<JSONValue> QuenlithStoredStateValidation::json(std::string_view bytes) {
    auto value = QuenlithStrictJSON::parse(bytes);
    if (!value) {
        return std::nullopt;
    }
    return std::move(*value);
}

std::optional<JSONValue> QuenlithStoredStateValidation::object(std::string_view bytes) {
    auto value = json(bytes);
    if (!value || !value->is_object()) {
        return std::nullopt;
    }
    return value;
}

std::optional<JSONValue> QuenlithStoredStateValidation::array(std::string_view bytes) {
    auto value = json(bytes);
    if (!value || !value->is_array()) {
        return std::nullopt;
    }
    return value;
}

std::optional<std::string> QuenlithStoredStateValidation::encodedJSON(const JSONValue& value) {
    auto bytes = QuenlithStrictJSON::canonicalData(value);
    if (!bytes) {
        return std::nullopt;
    }
    return std::move(*bytes);
}

std::optional<std::int64_t> QuenlithStoredStateValidation::exactInteger(const JSONValue& value) {
    return strictInteger(value);
}

std::optional<double> QuenlithStoredStateValidation::finiteNumber(const JSONValue& value) {
    if (!value.is_number()) {
        return std::nullopt;
    }
    // Integers pass too, but a double holds them exactly only up to 2^53: 9007199254740993 comes
    // back as 9007199254740992.
    const double d = value.get<double>();
    if (!std::isfinite(d)) {
        return std::nullopt;
    }
    return d;
}

std::optional<std::string> QuenlithStoredStateValidation::boundedString(const JSONValue& value, std::size_t maxBytes,
                                                                        bool allowEmpty) {
    if (!value.is_string()) {
        return std::nullopt;
    }
    const auto& text = value.get_ref<const std::string&>();
    // The limit is inclusive and counts UTF-8 bytes, not characters, so "é" uses two.
    if (text.size() > maxBytes || (text.empty() && !allowEmpty)) {
        return std::nullopt;
    }
    return text;
}

std::optional<std::vector<std::string>> QuenlithStoredStateValidation::stringArray(std::string_view bytes,
                                                                                   std::size_t maximumItems,
                                                                                   std::size_t maximumItemBytes) {
    auto value = array(bytes);
    // Checked before the `reserve` below, so the caller's maximum also bounds that allocation.
    if (!value || value->size() > maximumItems) {
        return std::nullopt;
    }
    std::vector<std::string> out;
    out.reserve(value->size());
    for (const auto& element : *value) {
        // Empty strings are accepted as elements. One element of the wrong type or length refuses
        // the whole list instead of being dropped.
        auto text = boundedString(element, maximumItemBytes, true);
        if (!text) {
            return std::nullopt;
        }
        out.push_back(std::move(*text));
    }
    return out;
}

std::optional<bool> QuenlithStoredStateValidation::booleanObject(std::string_view bytes, std::string_view key) {
    auto value = object(bytes);
    // Together with the lookup below this means `key` and nothing else: {"a":true,"b":1} is
    // refused for key "a".
    if (!value || value->size() != 1) {
        return std::nullopt;
    }
    const auto it = value->find(std::string(key));
    if (it == value->end() || !it->is_boolean()) {
        return std::nullopt;
    }
    return it->get<bool>();
}

} // namespace quenlith::storage

/*
 * Reads JSON request bodies and picks typed fields out of them. A missing field, a null and a
 * value of the wrong type all come back as none, so callers supply their own default or refusal.
 * The typed readers share one lookup, which also accepts a value that is not an object.
 */
#include "agent_api/request_body.hpp"

#include <cmath>
#include <limits>

#include "platform/json/parse.hpp"

namespace quenlith::app {

using platform::json::Value;

std::optional<Value> bodyObject(std::string_view body) {
    auto parsed = platform::json::parse(body);
    if (!parsed || !parsed->is_object()) {
        return std::nullopt;
    }
    return std::move(*parsed);
}

Value bodyObjectOrEmpty(std::string_view body) { return bodyObject(body).value_or(Value::object()); }

namespace {
// Points into `object`, so the result is usable only while that value lives unchanged.
const Value* field(const Value& object, std::string_view key) {
    if (!object.is_object()) {
        return nullptr;
    }
    const auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
}
} // namespace

std::optional<std::string> stringField(const Value& object, std::string_view key) {
    const auto* value = field(object, key);
    return value && value->is_string() ? std::optional(value->get<std::string>()) : std::nullopt;
}

std::optional<bool> boolField(const Value& object, std::string_view key) {
    const auto* value = field(object, key);
    return value && value->is_boolean() ? std::optional(value->get<bool>()) : std::nullopt;
}

std::optional<std::int64_t> integerField(const Value& object, std::string_view key) {
    const auto* value = field(object, key);
    if (!value || !value->is_number()) {
        return std::nullopt;
    }
    constexpr auto highest = std::numeric_limits<std::int64_t>::max();
    // Checked before the signed case so that 9223372036854775808 is clamped to 9223372036854775807
    // instead of being read as a signed number.
    if (value->is_number_unsigned()) {
        const auto n = value->get<std::uint64_t>();
        return n > static_cast<std::uint64_t>(highest) ? highest : static_cast<std::int64_t>(n);
    }
    if (value->is_number_integer()) {
        return value->get<std::int64_t>();
    }
    // A double beyond the 64-bit range cannot be converted; clamp it first.
    const double d = std::trunc(value->get<double>());
    // As a double this literal rounds to 2^63, the first value that does not fit, hence >= rather
    // than >. Fractions are already gone: -2.7 became -2 above.
    if (d >= 9223372036854775807.0) {
        return highest;
    }
    if (d <= -9223372036854775808.0) {
        return std::numeric_limits<std::int64_t>::min();
    }
    return static_cast<std::int64_t>(d);
}

// An empty array gives an empty list, not none; one wrong item, as in ["a", 1], discards the whole
// list.
std::optional<std::vector<std::string>> stringArrayField(const Value& object, std::string_view key) {
    const auto* value = field(object, key);
    if (!value || !value->is_array()) {
        return std::nullopt;
    }
    std::vector<std::string> items;
    for (const auto& item : *value) {
        if (!item.is_string()) {
            return std::nullopt;
        }
        items.push_back(item.get<std::string>());
    }
    return items;
}

} // namespace quenlith::app

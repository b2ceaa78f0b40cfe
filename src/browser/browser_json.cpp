#include "browser/browser_json.hpp"

#include "platform/json/integers.hpp"
#include "platform/json/parse.hpp"

namespace quenlith::browser {

std::optional<std::string> encodeJSON(const JSONValue& value) {
    try {
        return value.dump(-1, ' ', false, JSONValue::error_handler_t::strict);
    } catch (const JSONValue::exception&) {
        return std::nullopt;
    }
}

std::optional<JSONValue> parseJSON(std::string_view bytes) {
    auto value = platform::json::parse(bytes);
    if (!value) {
        return std::nullopt;
    }
    return std::move(*value);
}

namespace detail {

const JSONValue* FieldReader::find(std::string_view key) const {
    if (!object_.is_object()) {
        return nullptr;
    }
    auto it = object_.find(key);
    return it == object_.end() ? nullptr : &*it;
}

const JSONValue* FieldReader::requiredMember(std::string_view key) {
    const JSONValue* v = find(key);
    if (v == nullptr || v->is_null()) {
        failed_ = true;
        return nullptr;
    }
    return v;
}

const JSONValue* FieldReader::optionalMember(std::string_view key) {
    const JSONValue* v = find(key);
    if (v == nullptr || v->is_null()) {
        return nullptr;
    }
    return v;
}

std::string FieldReader::requiredString(std::string_view key) {
    const JSONValue* v = requiredMember(key);
    if (v == nullptr || !v->is_string()) {
        failed_ = true;
        return {};
    }
    return v->get<std::string>();
}

bool FieldReader::requiredBool(std::string_view key) {
    const JSONValue* v = requiredMember(key);
    if (v == nullptr || !v->is_boolean()) {
        failed_ = true;
        return false;
    }
    return v->get<bool>();
}

double FieldReader::requiredDouble(std::string_view key) {
    const JSONValue* v = requiredMember(key);
    if (v == nullptr || !v->is_number()) {
        failed_ = true;
        return 0;
    }
    return v->get<double>();
}

std::int64_t FieldReader::requiredInt64(std::string_view key) {
    const JSONValue* v = requiredMember(key);
    if (v == nullptr) {
        return 0;
    }
    if (auto x = platform::json::exactInteger<std::int64_t>(*v)) {
        return *x;
    }
    failed_ = true;
    return 0;
}

std::optional<std::string> FieldReader::optionalString(std::string_view key) {
    const JSONValue* v = optionalMember(key);
    if (v == nullptr) {
        return std::nullopt;
    }
    if (!v->is_string()) {
        failed_ = true;
        return std::nullopt;
    }
    return v->get<std::string>();
}

std::optional<bool> FieldReader::optionalBool(std::string_view key) {
    const JSONValue* v = optionalMember(key);
    if (v == nullptr) {
        return std::nullopt;
    }
    if (!v->is_boolean()) {
        failed_ = true;
        return std::nullopt;
    }
    return v->get<bool>();
}

std::optional<double> FieldReader::optionalDouble(std::string_view key) {
    const JSONValue* v = optionalMember(key);
    if (v == nullptr) {
        return std::nullopt;
    }
    if (!v->is_number()) {
        failed_ = true;
        return std::nullopt;
    }
    return v->get<double>();
}

} // namespace detail
} // namespace quenlith::browser

#include "platform/json/canonical_writer.hpp"

#include <algorithm>
#include <cmath>
#include <memory>
#include <vector>

#include <fmt/format.h>
#include <unicode/ucol.h>

#include "platform/json/utf8.hpp"

namespace quenlith::platform::json {
namespace {

struct CollatorCloser {
    void operator()(UCollator* c) const { ucol_close(c); }
};

// Built once and never changed afterwards; ICU allows concurrent comparisons on one collator.
const UCollator* standardCollator() {
    static const std::unique_ptr<UCollator, CollatorCloser> collator = [] {
        UErrorCode status = U_ZERO_ERROR;
        UCollator* c = ucol_open("", &status);
        if (U_FAILURE(status)) {
            return std::unique_ptr<UCollator, CollatorCloser>();
        }
        ucol_setAttribute(c, UCOL_NUMERIC_COLLATION, UCOL_ON, &status);
        ucol_setStrength(c, UCOL_SECONDARY);
        return std::unique_ptr<UCollator, CollatorCloser>(c);
    }();
    return collator.get();
}

bool standardLess(const std::string& a, const std::string& b) {
    if (const UCollator* c = standardCollator()) {
        UErrorCode status = U_ZERO_ERROR;
        const UCollationResult r = ucol_strcollUTF8(c, a.data(), static_cast<int32_t>(a.size()), b.data(),
                                                    static_cast<int32_t>(b.size()), &status);
        if (U_SUCCESS(status) && r != UCOL_EQUAL) {
            return r == UCOL_LESS;
        }
    }
    return a < b;
}

bool appendNumber(std::string& out, const Value& v) {
    switch (v.type()) {
    case Value::value_t::number_integer:
        out += fmt::format("{}", v.get<std::int64_t>());
        return true;
    case Value::value_t::number_unsigned:
        out += fmt::format("{}", v.get<std::uint64_t>());
        return true;
    case Value::value_t::number_float: {
        const double d = v.get<double>();
        if (!std::isfinite(d)) {
            return false;
        }
        std::string text = fmt::format("{}", d);
        if (text.find_first_of(".eE") == std::string::npos) {
            text += ".0";
        }
        out += text;
        return true;
    }
    default:
        return false;
    }
}

bool append(std::string& out, const Value& v, KeyOrder order) {
    switch (v.type()) {
    case Value::value_t::null:
        out += "null";
        return true;
    case Value::value_t::boolean:
        out += v.get<bool>() ? "true" : "false";
        return true;
    case Value::value_t::string:
        return appendCanonicalString(out, v.get_ref<const std::string&>());
    case Value::value_t::number_integer:
    case Value::value_t::number_unsigned:
    case Value::value_t::number_float:
        return appendNumber(out, v);
    case Value::value_t::array: {
        out += '[';
        bool first = true;
        for (const auto& element : v) {
            if (!first) {
                out += ',';
            }
            first = false;
            if (!append(out, element, order)) {
                return false;
            }
        }
        out += ']';
        return true;
    }
    case Value::value_t::object: {
        std::vector<const std::string*> keys;
        keys.reserve(v.size());
        for (const auto& [key, member] : v.items()) {
            (void)member;
            keys.push_back(&key);
        }
        // nlohmann keeps members in byte order already; only the localized order needs sorting.
        if (order == KeyOrder::localizedStandard) {
            std::stable_sort(keys.begin(), keys.end(),
                             [](const std::string* a, const std::string* b) { return standardLess(*a, *b); });
        }
        out += '{';
        bool first = true;
        for (const std::string* key : keys) {
            if (!first) {
                out += ',';
            }
            first = false;
            if (!appendCanonicalString(out, *key)) {
                return false;
            }
            out += ':';
            if (!append(out, v.at(*key), order)) {
                return false;
            }
        }
        out += '}';
        return true;
    }
    case Value::value_t::binary:
    case Value::value_t::discarded:
        return false;
    }
    return false;
}

} // namespace

bool appendCanonicalString(std::string& out, std::string_view text) {
    if (!isValidUTF8(text)) {
        return false;
    }
    static constexpr char kHex[] = "0123456789abcdef";
    out += '"';
    for (const char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        switch (c) {
        case '"':
            out += "\\\"";
            break;
        case '\\':
            out += "\\\\";
            break;
        case '\b':
            out += "\\b";
            break;
        case '\f':
            out += "\\f";
            break;
        case '\n':
            out += "\\n";
            break;
        case '\r':
            out += "\\r";
            break;
        case '\t':
            out += "\\t";
            break;
        default:
            if (c < 0x20) {
                out += "\\u00";
                out += kHex[c >> 4];
                out += kHex[c & 0x0F];
            } else {
                out += ch;
            }
        }
    }
    out += '"';
    return true;
}

std::expected<std::string, CanonicalWriteError> writeCanonical(const Value& value, KeyOrder order) {
    std::string out;
    if (!append(out, value, order)) {
        return std::unexpected(CanonicalWriteError::notSerializable);
    }
    return out;
}

} // namespace quenlith::platform::json

#include "platform/json/canonical_writer.hpp"

#include <algorithm>
#include <cmath>
#include <iterator>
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
        fmt::format_to(std::back_inserter(out), "{}", v.get<std::int64_t>());
        return true;
    case Value::value_t::number_unsigned:
        fmt::format_to(std::back_inserter(out), "{}", v.get<std::uint64_t>());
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
        const auto& members = v.get_ref<const Value::object_t&>();
        out += '{';
        bool first = true;
        const auto appendMember = [&](const std::string& key, const Value& member) {
            if (!first) {
                out += ',';
            }
            first = false;
            if (!appendCanonicalString(out, key)) {
                return false;
            }
            out += ':';
            return append(out, member, order);
        };
        // nlohmann keeps members in byte order already; only the localized order needs sorting.
        if (order == KeyOrder::bytewise) {
            for (const auto& [key, member] : members) {
                if (!appendMember(key, member)) {
                    return false;
                }
            }
        } else {
            std::vector<const Value::object_t::value_type*> sorted;
            sorted.reserve(members.size());
            for (const auto& entry : members) {
                sorted.push_back(&entry);
            }
            std::stable_sort(sorted.begin(), sorted.end(),
                             [](const auto* a, const auto* b) { return standardLess(a->first, b->first); });
            for (const auto* entry : sorted) {
                if (!appendMember(entry->first, entry->second)) {
                    return false;
                }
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
    std::size_t runStart = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c >= 0x20 && c != '"' && c != '\\') {
            continue; // plain bytes are copied in runs below
        }
        out.append(text.substr(runStart, i - runStart));
        runStart = i + 1;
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
            out += "\\u00";
            out += kHex[c >> 4];
            out += kHex[c & 0x0F];
        }
    }
    out.append(text.substr(runStart));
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

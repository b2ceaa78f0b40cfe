#include "platform/json/canonical_writer.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <memory>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <unicode/ucol.h>

#include "platform/json/utf8.hpp"

namespace quenlith::platform::json {
namespace {

// Built once and never changed or closed afterwards (a worker may still compare while the process
// exits); ICU allows concurrent comparisons on one collator.
const UCollator* standardCollator() {
    static const UCollator* const collator = [] {
        UErrorCode status = U_ZERO_ERROR;
        UCollator* c = ucol_open("", &status);
        if (U_FAILURE(status)) {
            return static_cast<UCollator*>(nullptr);
        }
        ucol_setAttribute(c, UCOL_NUMERIC_COLLATION, UCOL_ON, &status);
        ucol_setStrength(c, UCOL_SECONDARY);
        return c;
    }();
    return collator;
}

// Bytes a string may hold as they are and that need no UTF-8 check: printable ASCII other than the
// quote and the backslash (0x7F is written as itself).
constexpr bool isPlainASCII(unsigned char c) {
    return c >= 0x20 && c < 0x80 && c != '"' && c != '\\';
}

// Length of the longest prefix of `text` made of plain ASCII bytes, eight bytes at a time.
std::size_t plainASCIIPrefixLength(std::string_view text) {
    constexpr std::uint64_t ones = 0x0101010101010101ULL;
    constexpr std::uint64_t highs = 0x8080808080808080ULL;
    const char* p = text.data();
    const std::size_t n = text.size();
    std::size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        std::uint64_t word;
        std::memcpy(&word, p + i, 8);
        // Exact tests for "some byte is below 0x20" and "some byte is zero" (after the exclusive or
        // with the quote or the backslash); a byte of 0x80 or more shows in its own high bit.
        const auto hasZero = [&](std::uint64_t v) { return (v - ones) & ~v & highs; };
        const std::uint64_t special = ((word - ones * 0x20) & ~word & highs) | hasZero(word ^ (ones * '"')) |
                                      hasZero(word ^ (ones * '\\')) | (word & highs);
        if (special != 0) {
            break;
        }
    }
    while (i < n && isPlainASCII(static_cast<unsigned char>(p[i]))) {
        ++i;
    }
    return i;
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

// Writes a document into an empty string through a size of its own: the string is grown (doubling)
// ahead of the writes and cut to what was written by `finish`, so that each byte or run costs a copy
// and no call into the string's out-of-line members.
class Sink {
public:
    explicit Sink(std::string& out) : out_(out), data_(out.data()), used_(0) { out_.clear(); }
    Sink(const Sink&) = delete;
    Sink& operator=(const Sink&) = delete;

    void put(char c) {
        ensure(1);
        data_[used_++] = c;
    }
    void put(std::string_view text) {
        if (text.empty()) {
            return; // an empty view may have no data to copy from
        }
        ensure(text.size());
        std::memcpy(data_ + used_, text.data(), text.size());
        used_ += text.size();
    }
    // Gives the string exactly what was put.
    void finish() { out_.resize(used_); }

private:
    void ensure(std::size_t more) {
        if (out_.size() - used_ < more) {
            grow(used_ + more);
        }
    }
    [[gnu::noinline]] void grow(std::size_t needed) {
        out_.resize(std::max(needed, 2 * out_.size() + 64));
        data_ = out_.data();
    }

    std::string& out_;
    char* data_;
    std::size_t used_;
};

bool appendString(Sink& out, std::string_view text) {
    const std::size_t plain = plainASCIIPrefixLength(text);
    if (plain == text.size()) {
        // Nothing to escape and nothing to validate: the common case of keys, identifiers and digests.
        out.put('"');
        out.put(text);
        out.put('"');
        return true;
    }
    // Checked before anything is written, so a refused string adds nothing.
    if (!isValidUTF8(text.substr(plain))) {
        return false;
    }
    static constexpr char kHex[] = "0123456789abcdef";
    out.put('"');
    out.put(text.substr(0, plain));
    std::size_t runStart = plain;
    for (std::size_t i = plain; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c >= 0x20 && c != '"' && c != '\\') {
            continue; // plain bytes are copied in runs below
        }
        out.put(text.substr(runStart, i - runStart));
        runStart = i + 1;
        switch (c) {
        case '"':
            out.put("\\\"");
            break;
        case '\\':
            out.put("\\\\");
            break;
        case '\b':
            out.put("\\b");
            break;
        case '\f':
            out.put("\\f");
            break;
        case '\n':
            out.put("\\n");
            break;
        case '\r':
            out.put("\\r");
            break;
        case '\t':
            out.put("\\t");
            break;
        default:
            out.put("\\u00");
            out.put(kHex[c >> 4]);
            out.put(kHex[c & 0x0F]);
        }
    }
    out.put(text.substr(runStart));
    out.put('"');
    return true;
}

bool appendNumber(Sink& out, const Value& v) {
    switch (v.type()) {
    case Value::value_t::number_integer: {
        const fmt::format_int text(*v.get_ptr<const Value::number_integer_t*>());
        out.put(std::string_view(text.data(), text.size()));
        return true;
    }
    case Value::value_t::number_unsigned: {
        const fmt::format_int text(*v.get_ptr<const Value::number_unsigned_t*>());
        out.put(std::string_view(text.data(), text.size()));
        return true;
    }
    case Value::value_t::number_float: {
        const double d = *v.get_ptr<const Value::number_float_t*>();
        if (!std::isfinite(d)) {
            return false;
        }
        fmt::memory_buffer text;
        fmt::format_to(std::back_inserter(text), "{}", d);
        const std::string_view written(text.data(), text.size());
        out.put(written);
        if (written.find_first_of(".eE") == std::string_view::npos) {
            out.put(".0");
        }
        return true;
    }
    default:
        return false;
    }
}

bool append(Sink& out, const Value& v, KeyOrder order) {
    switch (v.type()) {
    case Value::value_t::null:
        out.put("null");
        return true;
    case Value::value_t::boolean:
        out.put(*v.get_ptr<const Value::boolean_t*>() ? "true" : "false");
        return true;
    case Value::value_t::string:
        return appendString(out, *v.get_ptr<const Value::string_t*>());
    case Value::value_t::number_integer:
    case Value::value_t::number_unsigned:
    case Value::value_t::number_float:
        return appendNumber(out, v);
    case Value::value_t::array: {
        out.put('[');
        bool first = true;
        for (const auto& element : *v.get_ptr<const Value::array_t*>()) {
            if (!first) {
                out.put(',');
            }
            first = false;
            if (!append(out, element, order)) {
                return false;
            }
        }
        out.put(']');
        return true;
    }
    case Value::value_t::object: {
        const auto& members = *v.get_ptr<const Value::object_t*>();
        out.put('{');
        bool first = true;
        const auto appendMember = [&](const std::string& key, const Value& member) {
            if (!first) {
                out.put(',');
            }
            first = false;
            if (!appendString(out, key)) {
                return false;
            }
            out.put(':');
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
        out.put('}');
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
    // Written apart and then appended: the sink's growth ahead of its writes is meant for one document
    // written from the start, not for a string that callers keep appending to.
    std::string piece;
    Sink sink(piece);
    if (!appendString(sink, text)) {
        return false;
    }
    sink.finish();
    out += piece;
    return true;
}

std::expected<std::string, CanonicalWriteError> writeCanonical(const Value& value, KeyOrder order) {
    std::string out;
    Sink sink(out);
    if (!append(sink, value, order)) {
        return std::unexpected(CanonicalWriteError::notSerializable);
    }
    sink.finish();
    return out;
}

} // namespace quenlith::platform::json

/*
 * Reads a JSON document in one forward pass by recursive descent and builds the value tree in
 * place. `parse` checks size and UTF-8 first, then hands the bytes to a scanner that serves a
 * single run. The scanner's methods share one cursor and one error slot: a false result means the
 * error is already filled in, and callers pass the false straight up. A number that no finite
 * double can hold only raises a flag, which is looked at after the whole text has scanned without
 * a syntax fault.
 */
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <unordered_set>

#include <unicode/normalizer2.h>
#include <unicode/bytestream.h>

#include "platform/crypto/hex.hpp"
#include "platform/json/utf8.hpp"
#include "storage/quenlith_strict_json.hpp"

namespace quenlith::storage {
namespace {

using Value = JSONValue;

// Multiplying a byte by this constant copies it into all eight lanes of a word: 0x22 becomes
// 0x2222222222222222.
constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
constexpr std::uint64_t kHigh = 0x8080808080808080ULL;

inline std::uint64_t load8(const char* p) {
    std::uint64_t w;
    // Copying avoids an unaligned or aliased read; the caller must have eight readable bytes. Byte
    // order is irrelevant, since the users of the word only ask whether some lane is marked.
    std::memcpy(&w, p, 8);
    return w;
}

// Subtracting one from a zero byte borrows and sets its top bit, while `~x` discards bytes whose
// top bit was already set. The borrow can also mark a 0x01 lying just above a zero byte, so the
// result tells reliably whether there is a zero, not where each one is.
inline std::uint64_t zeroBytes(std::uint64_t x) { return (x - kOnes) & ~x & kHigh; }

// True when the word may hold a quote, a backslash or a byte below 0x20 (false positives only after
// a true one, which the byte loop then finds).
inline bool mayHoldStringSpecial(std::uint64_t w) {
    // XOR turns a matching lane into zero, which `zeroBytes` then finds. In the last term `~w`
    // keeps non-ASCII bytes out: 0xC3 - 0x20 is 0xA3 with its top bit set, but ~0xC3 is 0x3C, so
    // nothing is marked.
    return (zeroBytes(w ^ (kOnes * '"')) | zeroBytes(w ^ (kOnes * '\\')) | ((w - kOnes * 0x20) & ~w & kHigh)) != 0;
}

// Bytes that end the fast part of a string scan.
struct StringSpecialTable {
    // Has to name the same bytes as `mayHoldStringSpecial`: a byte listed only here would be
    // jumped over by the eight-byte steps of `parseString`.
    bool special[256] = {};
    constexpr StringSpecialTable() {
        for (int i = 0; i < 0x20; ++i) {
            special[i] = true;
        }
        special[static_cast<unsigned char>('"')] = true;
        special[static_cast<unsigned char>('\\')] = true;
    }
};
constexpr StringSpecialTable kStringSpecial;

inline bool isWhitespace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
inline bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Picks the sequence length by range: U+00E9 is below 0x800 and becomes 0xC3 0xA9. Surrogates must
// be kept out by the caller, since the three-byte branch would encode them into invalid UTF-8.
void appendUTF8(std::string& out, std::uint32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

bool isASCII(const std::string& s) {
    std::size_t i = 0;
    for (; i + 8 <= s.size(); i += 8) {
        // A set top bit in one of the eight lanes means a non-ASCII byte. The loop after this one
        // covers the last one to seven bytes.
        if ((load8(s.data() + i) & kHigh) != 0) {
            return false;
        }
    }
    for (; i < s.size(); ++i) {
        if (static_cast<unsigned char>(s[i]) >= 0x80) {
            return false;
        }
    }
    return true;
}

// NFC form of valid UTF-8 text; keys equal under canonical equivalence have equal NFC forms.
std::string nfc(const std::string& text) {
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* normalizer = icu::Normalizer2::getNFCInstance(status);
    if (U_FAILURE(status) || normalizer == nullptr) {
        return text;
    }
    // The narrowing cast fits because `parse` caps the document at 4194304 bytes and decoding an
    // escape never makes text longer.
    const icu::StringPiece piece(text.data(), static_cast<int32_t>(text.size()));
    if (normalizer->isNormalizedUTF8(piece, status) && U_SUCCESS(status)) {
        return text;
    }
    // ICU calls return at once when handed a failed status, so a failure of the quick check must
    // be cleared first.
    status = U_ZERO_ERROR;
    std::string out;
    icu::StringByteSink<std::string> sink(&out);
    normalizer->normalizeUTF8(0, piece, sink, nullptr, status);
    return U_SUCCESS(status) ? out : text;
}

// Borrows the document's bytes, which must outlive it. Each parse method starts with `pos_` on the
// first byte of its item and, on success, leaves it just past the last one. The cursor and the
// flag are never reset, so every document needs a new instance.
class Scanner {
public:
    Scanner(const char* data, std::size_t size) : p_(data), n_(size) {}

    std::expected<Value, QuenlithUpdateSecurityError> run() {
        Value root;
        skipWhitespace();
        if (!parseValue(root, 0)) {
            return std::unexpected(std::move(error_));
        }
        skipWhitespace();
        if (pos_ < n_) {
            fail("trailing JSON bytes", pos_);
            return std::unexpected(std::move(error_));
        }
        // Tested last, so a syntax fault anywhere wins: `[1e999, x]` reports the unexpected token
        // at byte 8, not the number.
        if (undecodable_) {
            return std::unexpected(QuenlithUpdateSecurityError::invalid("JSON could not be decoded"));
        }
        return root;
    }

private:
    const char* p_;
    std::size_t n_;
    std::size_t pos_ = 0;
    // A number that a decoder cannot represent; reported only when the whole document scans clean.
    bool undecodable_ = false;
    QuenlithUpdateSecurityError error_;

    // The constant false lets callers record the fault and leave in one `return fail(...)`.
    // Positions count from zero.
    bool fail(const char* text, std::size_t position) {
        error_ = QuenlithUpdateSecurityError::invalid(std::string(text) + " at byte " + std::to_string(position));
        return false;
    }

    void skipWhitespace() {
        while (pos_ < n_ && isWhitespace(p_[pos_])) {
            ++pos_;
        }
    }

    bool parseValue(Value& out, int depth) {
        // The root has depth 0 and each container adds one, so this bound also limits the
        // recursion. The end test guards the read of `p_[pos_]` below: a lone `[` fails here at
        // byte 1.
        if (depth > QuenlithStrictJSON::maximumDepth || pos_ >= n_) {
            return fail("JSON nesting or truncation", pos_);
        }
        switch (p_[pos_]) {
        case '"': {
            std::string text;
            if (!parseString(text)) {
                return false;
            }
            out = std::move(text);
            return true;
        }
        case '-':
        case '0':
        case '1':
        case '2':
        case '3':
        case '4':
        case '5':
        case '6':
        case '7':
        case '8':
        case '9':
            return parseNumber(out);
        case '[':
            return parseArray(out, depth);
        case '{':
            return parseObject(out, depth);
        case 't':
            if (!consumeASCII("true", 4)) {
                return false;
            }
            out = true;
            return true;
        case 'f':
            if (!consumeASCII("false", 5)) {
                return false;
            }
            out = false;
            return true;
        case 'n':
            if (!consumeASCII("null", 4)) {
                return false;
            }
            out = nullptr;
            return true;
        default:
            return fail("unexpected JSON token", pos_);
        }
    }

    bool consumeASCII(const char* word, std::size_t length) {
        // The length is compared first so that `memcmp` stays inside the document. What follows
        // the word is left to the caller: `[truex]` fails as a missing comma.
        if (n_ - pos_ < length || std::memcmp(p_ + pos_, word, length) != 0) {
            return fail("invalid JSON literal", pos_);
        }
        pos_ += length;
        return true;
    }

    // Walks the grammar to find where the number ends and converts that span afterwards, because
    // the library conversions alone would take forms JSON forbids, such as `01` or `1.`.
    bool parseNumber(Value& out) {
        const std::size_t start = pos_;
        bool negative = false;
        if (p_[pos_] == '-') {
            negative = true;
            ++pos_;
            if (pos_ >= n_) {
                return fail("truncated JSON number", pos_);
            }
        }
        const std::size_t digitsStart = pos_;
        if (p_[pos_] == '0') {
            ++pos_;
            if (pos_ < n_ && isDigit(p_[pos_])) {
                return fail("leading zero in JSON number", pos_);
            }
        } else if (p_[pos_] >= '1' && p_[pos_] <= '9') {
            ++pos_;
            while (pos_ < n_ && isDigit(p_[pos_])) {
                ++pos_;
            }
        } else {
            return fail("invalid JSON number", pos_);
        }
        const std::size_t digitsEnd = pos_;
        bool integral = true;
        if (pos_ < n_ && p_[pos_] == '.') {
            integral = false;
            ++pos_;
            if (pos_ >= n_ || !isDigit(p_[pos_])) {
                return fail("invalid JSON fraction", pos_);
            }
            while (pos_ < n_ && isDigit(p_[pos_])) {
                ++pos_;
            }
        }
        if (pos_ < n_ && (p_[pos_] == 'e' || p_[pos_] == 'E')) {
            integral = false;
            ++pos_;
            if (pos_ < n_ && (p_[pos_] == '+' || p_[pos_] == '-')) {
                ++pos_;
            }
            if (pos_ >= n_ || !isDigit(p_[pos_])) {
                return fail("invalid JSON exponent", pos_);
            }
            while (pos_ < n_ && isDigit(p_[pos_])) {
                ++pos_;
            }
        }
        const std::size_t digits = digitsEnd - digitsStart;
        // Nineteen digits reach at most 9999999999999999999, which fits 64 unsigned bits, so the
        // sum cannot wrap. With leading zeros refused, a longer integer is out of signed range
        // anyway and goes on to the double conversion.
        if (integral && digits <= 19) {
            std::uint64_t magnitude = 0;
            for (std::size_t i = digitsStart; i < digitsEnd; ++i) {
                magnitude = magnitude * 10 + static_cast<std::uint64_t>(p_[i] - '0');
            }
            // The negative side reaches one further: -9223372036854775808 stays an integer, while
            // 9223372036854775808 becomes a double.
            const std::uint64_t limit = negative ? 9223372036854775808ULL : 9223372036854775807ULL;
            if (magnitude <= limit) {
                // Negating while still unsigned avoids signed overflow at the minimum: 0 - 2^63
                // wraps to 2^63, which converts to the lowest signed value.
                out = negative ? static_cast<std::int64_t>(0 - magnitude) : static_cast<std::int64_t>(magnitude);
                return true;
            }
        }
        double value = 0;
        const auto [end, ec] = std::from_chars(p_ + start, p_ + pos_, value);
        if (ec == std::errc::result_out_of_range || end != p_ + pos_) {
            // Tell an overflow (not representable) from an underflow (reads as zero or a subnormal).
            const std::string text(p_ + start, pos_ - start);
            // 1e400 gives infinity and is caught by the finite test below; 1e-400 gives zero and
            // is kept. The copy above supplies the terminating zero that `strtod` needs.
            value = std::strtod(text.c_str(), nullptr);
        } else if (ec != std::errc()) {
            undecodable_ = true;
            return true;
        }
        if (!std::isfinite(value)) {
            // Returning true lets the scan go on to look for syntax faults. `out` stays null here,
            // but that tree is never handed out because `run` ends in an error.
            undecodable_ = true;
            return true;
        }
        out = value;
        return true;
    }

    // Reads a \u escape whose "\u" starts at `at`; -1 when the four hex digits are not all there.
    int peekUnicodeEscape(std::size_t at) const {
        if (at + 6 > n_ || p_[at] != '\\' || p_[at + 1] != 'u') {
            return -1;
        }
        int value = 0;
        for (std::size_t k = at + 2; k < at + 6; ++k) {
            const int h = platform::crypto::hexDigitValue(p_[k]);
            if (h < 0) {
                return -1;
            }
            value = value * 16 + h;
        }
        return value;
    }

    // Plain stretches are copied in one append each, from `runStart` to the cursor; an escape
    // first flushes the stretch before it and then starts a new one. `ab\ncd` thus takes three
    // steps: "ab", the newline, "cd". Text is added to `out`, so callers pass it in empty.
    bool parseString(std::string& out) {
        ++pos_; // the opening quote
        std::size_t runStart = pos_;
        bool badText = false;
        for (;;) {
            // Strides over whole words while they hold nothing special; the byte loop below then
            // finds the exact stop or handles a tail shorter than eight bytes.
            while (pos_ + 8 <= n_ && !mayHoldStringSpecial(load8(p_ + pos_))) {
                pos_ += 8;
            }
            // The cast matters where `char` is signed: a byte from 0x80 up would otherwise be a
            // negative index.
            while (pos_ < n_ && !kStringSpecial.special[static_cast<unsigned char>(p_[pos_])]) {
                ++pos_;
            }
            if (pos_ >= n_) {
                return fail("unterminated JSON string", n_);
            }
            const char c = p_[pos_];
            if (c == '"') {
                out.append(p_ + runStart, pos_ - runStart);
                ++pos_;
                if (badText) {
                    return fail("invalid JSON string", pos_);
                }
                return true;
            }
            if (c != '\\') {
                return fail("control byte in JSON string", pos_);
            }
            out.append(p_ + runStart, pos_ - runStart);
            if (pos_ + 1 >= n_) {
                return fail("truncated JSON escape", n_);
            }
            const char e = p_[pos_ + 1];
            switch (e) {
            case '"':
            case '\\':
            case '/':
                out += e;
                pos_ += 2;
                break;
            case 'b':
                out += '\b';
                pos_ += 2;
                break;
            case 'f':
                out += '\f';
                pos_ += 2;
                break;
            case 'n':
                out += '\n';
                pos_ += 2;
                break;
            case 'r':
                out += '\r';
                pos_ += 2;
                break;
            case 't':
                out += '\t';
                pos_ += 2;
                break;
            case 'u': {
                const std::size_t afterU = pos_ + 2;
                // `afterU` is at most `n_`, thanks to the truncation test above, so the
                // subtraction cannot wrap.
                if (n_ - afterU < 4) {
                    return fail("truncated Unicode escape", afterU);
                }
                const int unit = peekUnicodeEscape(pos_);
                if (unit < 0) {
                    return fail("invalid Unicode escape", afterU);
                }
                pos_ += 6;
                if (unit >= 0xD800 && unit <= 0xDBFF) {
                    const int low = peekUnicodeEscape(pos_);
                    if (low >= 0xDC00 && low <= 0xDFFF) {
                        pos_ += 6;
                        appendUTF8(out, 0x10000 + ((static_cast<std::uint32_t>(unit) - 0xD800) << 10) +
                                            (static_cast<std::uint32_t>(low) - 0xDC00));
                    } else {
                        // The cursor stays behind the first half only, so whatever follows, even
                        // another escape, is read on its own in the next round.
                        badText = true;
                    }
                } else if (unit >= 0xDC00 && unit <= 0xDFFF) {
                    badText = true;
                } else {
                    appendUTF8(out, static_cast<std::uint32_t>(unit));
                }
                break;
            }
            default:
                return fail("invalid JSON escape", pos_ + 1);
            }
            runStart = pos_;
        }
    }

    bool parseArray(Value& out, int depth) {
        out = Value::array();
        auto& elements = out.get_ref<Value::array_t&>();
        ++pos_;
        skipWhitespace();
        if (pos_ < n_ && p_[pos_] == ']') {
            ++pos_;
            return true;
        }
        for (;;) {
            elements.emplace_back();
            // The element is filled in place. The reference from `back()` stays valid because this
            // array does not grow again until the nested call has returned.
            if (!parseValue(elements.back(), depth + 1)) {
                return false;
            }
            skipWhitespace();
            if (pos_ >= n_ || (p_[pos_] != ',' && p_[pos_] != ']')) {
                return fail("missing array comma", pos_);
            }
            if (p_[pos_] == ']') {
                ++pos_;
                return true;
            }
            // After a comma the loop demands a value, so `[1,]` fails at the bracket as an
            // unexpected token.
            ++pos_;
            skipWhitespace();
        }
    }

    bool parseObject(Value& out, int depth) {
        out = Value::object();
        auto& members = out.get_ref<Value::object_t&>();
        // NFC forms of the non-ASCII keys seen so far; created only when one appears.
        std::unique_ptr<std::unordered_set<std::string>> normalizedKeys;
        ++pos_;
        skipWhitespace();
        if (pos_ < n_ && p_[pos_] == '}') {
            ++pos_;
            return true;
        }
        std::string key;
        for (;;) {
            if (pos_ >= n_ || p_[pos_] != '"') {
                return fail("object key is not a string", pos_);
            }
            key.clear();
            if (!parseString(key)) {
                return false;
            }
            // ASCII text is its own normal form; other keys are compared by their NFC forms so that an
            // escaped, precomposed or decomposed spelling of one key counts as the same key.
            bool duplicate = false;
            std::string normalized;
            const bool ascii = isASCII(key);
            if (ascii) {
                // A non-ASCII key can have an ASCII normal form: the Kelvin sign U+212A normalizes
                // to "K". If it came first, a later "K" is caught here; in the opposite order the
                // lookup in `members` below catches it.
                duplicate = normalizedKeys && normalizedKeys->contains(key);
            } else {
                normalized = nfc(key);
                duplicate = (normalizedKeys && normalizedKeys->contains(normalized)) ||
                            (normalized != key && members.contains(normalized));
            }
            auto slot = members.end();
            if (!duplicate) {
                const std::size_t before = members.size();
                // Canonical documents list their keys in order, so the end is usually the right place.
                slot = members.emplace_hint(members.end(), key, nullptr);
                // `emplace_hint` returns only an iterator, so an unchanged size is the sign that
                // this exact spelling was already present.
                duplicate = members.size() == before;
            }
            if (duplicate) {
                error_ = QuenlithUpdateSecurityError::invalid("duplicate JSON object key: " + key + " at byte " +
                                                              std::to_string(pos_));
                return false;
            }
            if (!ascii) {
                if (!normalizedKeys) {
                    normalizedKeys = std::make_unique<std::unordered_set<std::string>>();
                }
                // Done after the duplicate test, or the key would find itself.
                normalizedKeys->insert(std::move(normalized));
            }
            skipWhitespace();
            if (pos_ >= n_ || p_[pos_] != ':') {
                return fail("missing object colon", pos_);
            }
            ++pos_;
            skipWhitespace();
            // Fills the null placeholder inserted above. The nested call writes only into this
            // member's value, so `slot` stays valid.
            if (!parseValue(slot->second, depth + 1)) {
                return false;
            }
            skipWhitespace();
            if (pos_ >= n_ || (p_[pos_] != ',' && p_[pos_] != '}')) {
                return fail("missing object comma", pos_);
            }
            if (p_[pos_] == '}') {
                ++pos_;
                return true;
            }
            ++pos_;
            skipWhitespace();
        }
    }
};

} // namespace

std::expected<JSONValue, QuenlithUpdateSecurityError> QuenlithStrictJSON::parse(std::string_view document) {
    if (document.empty() || document.size() > maximumBytes) {
        return std::unexpected(QuenlithUpdateSecurityError::invalid("JSON size is outside the accepted bounds"));
    }
    // Checking the whole document up front lets the scanner copy string bytes as they are; after
    // that only surrogate escapes could yield invalid text.
    if (!platform::json::isValidUTF8(document)) {
        return std::unexpected(QuenlithUpdateSecurityError::invalid("JSON is not valid UTF-8"));
    }
    return Scanner(document.data(), document.size()).run();
}

std::optional<std::int64_t> strictInteger(const JSONValue& value) {
    switch (value.type()) {
    case JSONValue::value_t::number_integer:
        return value.get<std::int64_t>();
    case JSONValue::value_t::number_unsigned: {
        const std::uint64_t u = value.get<std::uint64_t>();
        // Tested before the cast, which would otherwise turn 9223372036854775808 into a negative
        // number.
        if (u > static_cast<std::uint64_t>(INT64_MAX)) {
            return std::nullopt;
        }
        return static_cast<std::int64_t>(u);
    }
    default:
        return std::nullopt;
    }
}

} // namespace quenlith::storage

// What an entry of the session history may hold, read from nothing but its arguments: the settings'
// checks, the stored list's decoding, the settings' equality and an entry's label.
#include <cctype>
#include <cmath>

#include "platform/json/object_keys.hpp"
#include "platform/json/utf8.hpp"
#include "session/session_manager.hpp"
#include "platform/text/white_space.hpp"
#include "session/unicode_text.hpp"
#include "storage/quenlith_stored_state_validation.hpp"
#include "storage/quenlith_strict_json.hpp"

namespace quenlith::session {

using platform::json::Value;
using storage::QuenlithStoredStateValidation;
using storage::QuenlithStrictJSON;

namespace {

// Counts top-level keys only; nested content is held back by the byte limit below.
constexpr std::size_t kMaximumSettingsKeys = 256;
// Measured on the output of canonicalData, not on the text the settings were read from.
constexpr std::size_t kMaximumSettingsBytes = 262144;
// Applied to "apps" and "sites" separately, so 1000 entries in both still pass this check.
constexpr std::size_t kMaximumListItems = 1000;
// Seven days: 7 * 24 * 60 = 10080, and the bound itself is accepted.
constexpr double kMaximumDurationMinutes = 10080;
constexpr const char* kUntitled = "Untitled session";

// The match is exact and case-sensitive: "Block" fails where "block" is allowed. A value of
// another type, null included, is refused before its text is read.
bool oneOf(const Value& value, const std::vector<std::string_view>& allowed) {
    if (!value.is_string()) {
        return false;
    }
    const auto& text = value.get_ref<const std::string&>();
    for (const auto word : allowed) {
        if (text == word) {
            return true;
        }
    }
    return false;
}

// Accepts '#' and six hex digits in either case: "#1a2B3c" passes, the short form "#fff" fails on
// its size. The size test comes first, so text[0] is read only when it exists.
bool validAccent(const Value& value) {
    if (!value.is_string()) {
        return false;
    }
    const auto& text = value.get_ref<const std::string&>();
    if (text.size() != 7 || text[0] != '#') {
        return false;
    }
    for (std::size_t i = 1; i < text.size(); ++i) {
        // The cast matters because isxdigit is undefined for negative values, which a byte above
        // 0x7F would give where char is signed.
        if (!std::isxdigit(static_cast<unsigned char>(text[i]))) {
            return false;
        }
    }
    return true;
}

// An empty list, empty strings and duplicates pass; the text limit counts bytes, not characters.
bool validStringList(const Value& value) {
    if (!value.is_array() || value.size() > kMaximumListItems) {
        return false;
    }
    for (const auto& item : value) {
        if (!item.is_string() || item.get_ref<const std::string&>().size() > SessionManager::maximumHistoryTextBytes) {
            return false;
        }
    }
    return true;
}

// Both numbers compared by value; a boolean counts as the number 0 or 1.
bool numbersEqual(const Value& a, const Value& b) {
    const auto integral = [](const Value& v) { return v.is_boolean() || v.is_number_integer(); };
    // __int128 holds the full range of both 64-bit kinds, so -1 and 18446744073709551615 stay
    // different instead of meeting through a signed-to-unsigned conversion.
    const auto wide = [](const Value& v) -> __int128 {
        if (v.is_boolean()) {
            return v.get<bool>() ? 1 : 0;
        }
        if (v.is_number_unsigned()) {
            return static_cast<__int128>(v.get<std::uint64_t>());
        }
        return static_cast<__int128>(v.get<std::int64_t>());
    };
    // Two integral values are compared without floating point, which could round large neighbours
    // to the same number. Once either side is a double, both go through long double, so 25 equals
    // 25.0.
    if (integral(a) && integral(b)) {
        return wide(a) == wide(b);
    }
    const auto real = [&](const Value& v) -> long double {
        return v.is_number_float() ? static_cast<long double>(v.get<double>()) : static_cast<long double>(wide(v));
    };
    return real(a) == real(b);
}

bool isNumberLike(const Value& v) { return v.is_number() || v.is_boolean(); }

// Recursive comparison in which object key order is ignored but array order counts. Values of
// different kinds are unequal, except that numbers and booleans mix: true equals 1, while "1" does
// not.
bool equalValues(const Value& a, const Value& b) {
    if (a.is_object() && b.is_object()) {
        if (a.size() != b.size()) {
            return false;
        }
        // With equal sizes established, finding each key of a in b is enough to prove that the key
        // sets match.
        for (const auto& [key, value] : a.items()) {
            const auto other = b.find(key);
            if (other == b.end() || !equalValues(value, *other)) {
                return false;
            }
        }
        return true;
    }
    if (a.is_array() && b.is_array()) {
        if (a.size() != b.size()) {
            return false;
        }
        for (std::size_t i = 0; i < a.size(); ++i) {
            if (!equalValues(a[i], b[i])) {
                return false;
            }
        }
        return true;
    }
    if (isNumberLike(a) && isNumberLike(b)) {
        return numbersEqual(a, b);
    }
    if (a.is_string() && b.is_string()) {
        // String values go through canonicallyEquivalent instead of a byte comparison; object keys
        // above are looked up as they are.
        return canonicallyEquivalent(a.get_ref<const std::string&>(), b.get_ref<const std::string&>());
    }
    if (a.is_null() && b.is_null()) {
        return true;
    }
    return false;
}

} // namespace

// Checks the known keys and lets unknown ones through, limited only by the key count and total
// size. Saving, importing and decoding share this check, so tightening it can make an already
// stored list fail to decode.
bool SessionManager::validHistorySettings(const Value& settings) {
    if (!settings.is_object() || settings.size() > kMaximumSettingsKeys) {
        return false;
    }
    const auto bytes = QuenlithStrictJSON::canonicalData(settings);
    if (!bytes || bytes->size() > kMaximumSettingsBytes) {
        return false;
    }
    // Null means the key is absent, which makes each checked key optional. A key that is present
    // must have the right type: "strict": null fails because null is not a boolean.
    const auto member = [&](const char* key) -> const Value* {
        const auto it = settings.find(key);
        return it == settings.end() ? nullptr : &*it;
    };
    for (const char* key : {"name", "study_topic", "study_goal"}) {
        if (const auto* v = member(key);
            v && !QuenlithStoredStateValidation::boundedString(*v, maximumHistoryTextBytes, true)) {
            return false;
        }
    }
    if (const auto* v = member("durationMin")) {
        const auto minutes = QuenlithStoredStateValidation::finiteNumber(*v);
        // The truncation test demands a whole number but not an integer type: 25 and 25.0 pass,
        // 25.5 and 0 fail.
        if (!minutes || std::trunc(*minutes) != *minutes || *minutes < 1 || *minutes > kMaximumDurationMinutes) {
            return false;
        }
    }
    // The views point at string literals, which outlive the table.
    const struct {
        const char* key;
        std::vector<std::string_view> allowed;
    } words[] = {
        {"durMode", {"duration", "until"}},
        {"timingMode", {"fixed_finish", "pause_while_powered_off"}},
        {"appsMode", {"allow", "block"}},
        {"sitesMode", {"allow", "block"}},
        {"icon", {"write", "code", "study", "design", "target"}},
    };
    for (const auto& word : words) {
        if (const auto* v = member(word.key); v && !oneOf(*v, word.allowed)) {
            return false;
        }
    }
    for (const char* key : {"strict", "social", "unstop", "blockDisablingApps"}) {
        if (const auto* v = member(key); v && !v->is_boolean()) {
            return false;
        }
    }
    for (const char* key : {"apps", "sites"}) {
        if (const auto* v = member(key); v && !validStringList(*v)) {
            return false;
        }
    }
    if (const auto* v = member("accent"); v && !validAccent(*v)) {
        return false;
    }
    return true;
}

// All or nothing: one bad entry rejects the whole list, while an empty array is valid. Ids are not
// compared with each other, so duplicates are accepted here.
std::optional<Value> SessionManager::decodedSessionHistory(std::string_view bytes) {
    auto parsed = QuenlithStrictJSON::parse(bytes);
    if (!parsed || !parsed->is_array() || parsed->size() > maximumHistoryEntries) {
        return std::nullopt;
    }
    for (const auto& item : *parsed) {
        // The key check must stay first, since the at() calls after it rely on all four members
        // being present.
        if (!platform::json::hasExactKeys(item, {"id", "label", "ts", "settings"}) ||
            !QuenlithStoredStateValidation::boundedString(item.at("id"), maximumHistoryIDBytes, false) ||
            !QuenlithStoredStateValidation::boundedString(item.at("label"), maximumHistoryTextBytes, false)) {
            return std::nullopt;
        }
        const auto ts = QuenlithStoredStateValidation::finiteNumber(item.at("ts"));
        if (!ts || *ts < 0 || !validHistorySettings(item.at("settings"))) {
            return std::nullopt;
        }
    }
    return std::move(*parsed);
}

// Two absent values are not equal, so an entry without settings cannot match anything.
bool SessionManager::settingsEqual(const std::optional<Value>& a, const std::optional<Value>& b) {
    return a && b && equalValues(*a, *b);
}

// Uses the trimmed "study_topic" as the label; a missing, non-string or blank topic gives the
// untitled text.
std::string SessionManager::labelForSettings(const Value& settings) {
    const auto topic = settings.is_object() ? settings.find("study_topic") : settings.end();
    std::string label = topic != settings.end() && topic->is_string() ? std::string(platform::text::trimWhiteSpace(topic->get_ref<const std::string&>()))
                                                                       : std::string();
    if (label.empty()) {
        return kUntitled;
    }
    if (label.size() > maximumHistoryTextBytes) {
        std::size_t cut = maximumHistoryTextBytes;
        // Moves the cut back off UTF-8 continuation bytes (10xxxxxx) so that no character is
        // split. If a three-byte character starts at 4095, label[4096] is a continuation byte, the
        // cut drops to 4095 and the whole character is left out.
        while (cut > 0 && (static_cast<unsigned char>(label[cut]) & 0xC0) == 0x80) {
            --cut;
        }
        label.resize(cut);
        // Stepping back only helps when the text was well formed, so a shortened label that is
        // still not valid UTF-8 is replaced.
        if (!platform::json::isValidUTF8(label)) {
            return kUntitled;
        }
    }
    return label;
}

} // namespace quenlith::session

/*
 * Holds one JSON document in memory and writes it back whole on each change. loadOnce fills root_
 * on first use, readers return copies of it, and mutate edits a copy that replaces root_ once the
 * new bytes are in place on disk. validData is handed to each read and replace, so what can be
 * written and what can be loaded follow the same rules. One recursive lock covers root_ and the
 * three state flags. The static functions at the end work straight from disk, with no instance or
 * cached state.
 */
#include "storage/quenlith_state_store.hpp"

#include <array>
#include <set>

#include "platform/json/object_keys.hpp"
#include "policy_shared/domain/policy_validation.hpp"
#include "storage/quenlith_stored_state_validation.hpp"

namespace quenlith::storage {
namespace {

using platform::json::hasExactKeys;

// Depth starts at 0 for a list element. A number inside eight nested arrays sits at depth 8 and
// passes; inside nine it sits at depth 9 and the document is refused.
constexpr int kMaximumDepth = 8;
// This and the other text limits compare std::string sizes, so they count bytes: a character of
// three UTF-8 bytes uses up three.
constexpr std::size_t kMaximumStringBytes = 16384;
constexpr std::size_t kMaximumMembers = 256;
constexpr std::size_t kMaximumMemberNameBytes = 128;
constexpr std::size_t kMaximumAccentBytes = 32;


// The full list of accepted preference names. A new preference has to be added here, or
// validPreferences refuses any document that carries it and mutate cannot save it. The set is
// allocated once and not destroyed, so it stays usable during process exit.
const std::set<std::string>& preferenceKeys() {
    static const std::set<std::string>& keys =
        *new std::set<std::string>{"theme",          "ask_before_blocking", "accent",
                                   "daily_goal_min", "update_snooze",       "audio",
                                   "guardian_removed", "guardian_removal_pending"};
    return keys;
}

// An object whose members are within the generic limits and whose values pass at `valueDepth`.
bool validGenericObject(const JSONValue& value, int valueDepth) {
    if (!value.is_object() || value.size() > kMaximumMembers) {
        return false;
    }
    for (const auto& [name, member] : value.items()) {
        if (name.size() > kMaximumMemberNameBytes || !QuenlithStateStore::validGenericValue(member, valueDepth)) {
            return false;
        }
    }
    return true;
}

bool validAccent(const JSONValue& accent) {
    if (!hasExactKeys(accent, {"a1", "a2"})) {
        return false;
    }
    for (const char* key : {"a1", "a2"}) {
        if (!QuenlithStoredStateValidation::boundedString(accent.at(key), kMaximumAccentBytes, true)) {
            return false;
        }
    }
    return true;
}

// The is_string tests come before get_ref and the comparisons because get_ref throws when the
// value has another type; the short-circuit turns such input into a plain refusal.
bool validRemovalPending(const JSONValue& pending) {
    if (!hasExactKeys(pending, {"transaction_id", "scope", "previously_removed"})) {
        return false;
    }
    const auto& transaction = pending.at("transaction_id");
    const auto& scope = pending.at("scope");
    return transaction.is_string() && policy::PolicyValidation::isCanonicalUUID(transaction.get_ref<const std::string&>()) &&
           scope.is_string() && (scope == "guardian_remove" || scope == "product_remove" || scope == "product_erase") &&
           pending.at("previously_removed").is_boolean();
}

} // namespace

QuenlithStateStore::QuenlithStateStore(QuenlithSafeStorage storage) : storage_(std::move(storage)) {}

// The local static is initialised once even when several threads make the first call. The instance
// is not destroyed, so its lock and document still exist while other static objects are torn down.
QuenlithStateStore& QuenlithStateStore::shared() {
    static QuenlithStateStore& store =
        *new QuenlithStateStore{QuenlithSafeStorage(platform::layout::Layout::fromEnvironment())};
    return store;
}

bool QuenlithStateStore::validGenericValue(const JSONValue& value, int depth) {
    // Tested before descending, which also bounds the recursion between this function and
    // validGenericObject.
    if (depth > kMaximumDepth) {
        return false;
    }
    switch (value.type()) {
    case JSONValue::value_t::string:
        return value.get_ref<const std::string&>().size() <= kMaximumStringBytes;
    case JSONValue::value_t::boolean:
    case JSONValue::value_t::number_integer:
    case JSONValue::value_t::number_unsigned:
    case JSONValue::value_t::number_float:
        return true;
    case JSONValue::value_t::object:
        return validGenericObject(value, depth + 1);
    case JSONValue::value_t::array:
        // The limit applies to each array separately, not to the document's total number of
        // elements.
        if (value.size() > maximumElements) {
            return false;
        }
        for (const auto& element : value) {
            if (!validGenericValue(element, depth + 1)) {
                return false;
            }
        }
        return true;
    // Null ends up here, so a null anywhere inside a list element refuses the whole document.
    default:
        return false;
    }
}

// Unknown names are refused but absent ones are fine, so an empty object is valid. Code that reads
// a preference must therefore cope with its absence.
bool QuenlithStateStore::validPreferences(const JSONValue& preferences) {
    if (!preferences.is_object()) {
        return false;
    }
    for (const auto& [key, value] : preferences.items()) {
        (void)value;
        if (!preferenceKeys().contains(key)) {
            return false;
        }
    }
    // Returns a pointer into preferences, or nullptr when the key is absent. A key present with
    // the value null gives a non-null pointer, so "theme": null is refused while a missing theme
    // passes.
    auto present = [&](const char* key) -> const JSONValue* {
        const auto it = preferences.find(key);
        return it == preferences.end() ? nullptr : &*it;
    };
    if (const auto* theme = present("theme"); theme && !(theme->is_string() && (*theme == "dark" || *theme == "light"))) {
        return false;
    }
    if (const auto* ask = present("ask_before_blocking"); ask && !ask->is_boolean()) {
        return false;
    }
    if (const auto* accent = present("accent"); accent && !validAccent(*accent)) {
        return false;
    }
    // Both bounds are included: 1 and 1440 pass, 0 and 1441 do not. A value for which
    // strictInteger yields nothing passes too, so a reader has to check the type itself.
    if (const auto* goal = present("daily_goal_min")) {
        // Only integer values are range-checked; the rule leaves other kinds to their writer.
        if (const auto minutes = strictInteger(*goal); minutes && (*minutes < 1 || *minutes > 1440)) {
            return false;
        }
    }
    // Passing 0 puts the members at depth 0, the same level as an element of the two lists; the
    // object itself uses up no depth. The audio object is treated alike.
    if (const auto* snooze = present("update_snooze"); snooze && !validGenericObject(*snooze, 0)) {
        return false;
    }
    if (const auto* removed = present("guardian_removed"); removed && !removed->is_boolean()) {
        return false;
    }
    if (const auto* pending = present("guardian_removal_pending"); pending && !validRemovalPending(*pending)) {
        return false;
    }
    if (const auto* audio = present("audio"); audio && !validGenericObject(*audio, 0)) {
        return false;
    }
    return true;
}

bool QuenlithStateStore::validData(std::string_view bytes) {
    // The size is tested first so that an oversized input is turned away without being parsed.
    if (bytes.size() > static_cast<std::size_t>(maximumBytes)) {
        return false;
    }
    const auto document = QuenlithStoredStateValidation::object(bytes);
    if (!document || !hasExactKeys(*document, {"schema", "session_history", "completed_sessions", "preferences"})) {
        return false;
    }
    const auto schema = strictInteger(document->at("schema"));
    const auto& history = document->at("session_history");
    const auto& completed = document->at("completed_sessions");
    // The two array tests must precede the element loop below. A list of 10000 elements passes and
    // one of 10001 does not.
    if (!schema || *schema != 2 || !history.is_array() || history.size() > maximumElements || !completed.is_array() ||
        completed.size() > maximumElements || !validPreferences(document->at("preferences"))) {
        return false;
    }
    for (const auto* list : {&history, &completed}) {
        for (const auto& element : *list) {
            if (!validGenericValue(element, 0)) {
                return false;
            }
        }
    }
    return true;
}

// Has to satisfy validData itself, because loadOnce writes it through the same validator; a
// default that broke a rule would leave a new user without a store. The two guardian keys are left
// out, which validPreferences allows.
JSONValue QuenlithStateStore::defaultDocument() {
    return JSONValue{
        {"schema", 2},
        {"session_history", JSONValue::array()},
        {"completed_sessions", JSONValue::array()},
        {"preferences",
         {
             {"theme", "dark"},
             {"ask_before_blocking", true},
             {"accent", {{"a1", "#8b5cf6"}, {"a2", "#22d3ee"}}},
             {"daily_goal_min", 90},
             {"update_snooze", JSONValue::object()},
             {"audio", JSONValue::object()},
         }},
    };
}

bool QuenlithStateStore::loadOnce() {
    // Comes before the loaded_ test because freezing empties root_; a store that had already
    // loaded would otherwise hand out that empty object as the document.
    if (frozenForDataRemoval_) {
        return false;
    }
    if (loaded_) {
        return !failed_;
    }
    // Set before the attempt, so a failed load is not repeated: failed_ is then true and later
    // calls return false without touching the disk.
    loaded_ = true;
    const auto directory = storage_.dataDirectory();
    storage_.removeStaleTemporaryFiles(directory);
    auto result = storage_.read(recordName, directory, true, maximumBytes, validData);
    // Only a missing file leads to writing the defaults. A file that exists but cannot be read or
    // validated skips this branch and ends in failed_.
    if (result.kind() == QuenlithSafeStorage::ReadResult::Kind::missing) {
        const auto bytes = QuenlithStrictJSON::canonicalData(defaultDocument());
        if (bytes) {
            // A document already in place counts even when its folder could not be flushed.
            const auto written = storage_.replace(*bytes, recordName, directory, maximumBytes, validData);
            if (written || written.error().recordPublished) {
                // Reads the file back so that root_ is built from what is on disk, by the same
                // path as an ordinary load.
                result = storage_.read(recordName, directory, true, maximumBytes, validData);
            }
        }
    }
    if (const auto bytes = result.data()) {
        if (auto document = QuenlithStoredStateValidation::object(*bytes)) {
            root_ = std::move(*document);
            return true;
        }
    }
    // Whatever is on disk stays exactly as it is.
    failed_ = true;
    return false;
}

std::optional<JSONValue> QuenlithStateStore::snapshot() {
    platform::locks::LockGuard guard(lock_);
    if (!loadOnce()) {
        return std::nullopt;
    }
    return root_;
}

// An absent key, a value of another type and a store that cannot load all give nullopt, so callers
// cannot tell them apart. The value is copied while the lock is held, and changing it does not
// affect the store.
std::optional<JSONValue> QuenlithStateStore::member(std::string_view key, JSONValue::value_t type) {
    platform::locks::LockGuard guard(lock_);
    if (!loadOnce()) {
        return std::nullopt;
    }
    const auto it = root_.find(std::string(key));
    if (it == root_.end() || it->type() != type) {
        return std::nullopt;
    }
    return *it;
}

std::optional<JSONValue> QuenlithStateStore::dictionary(std::string_view key) {
    return member(key, JSONValue::value_t::object);
}

std::optional<JSONValue> QuenlithStateStore::array(std::string_view key) {
    return member(key, JSONValue::value_t::array);
}

std::optional<std::string> QuenlithStateStore::string(std::string_view key) {
    auto value = member(key, JSONValue::value_t::string);
    if (!value) {
        return std::nullopt;
    }
    return std::move(value->get_ref<std::string&>());
}

// Returns the value whatever its type, unlike the typed top-level readers, so the caller checks
// the type.
std::optional<JSONValue> QuenlithStateStore::preference(std::string_view name) {
    platform::locks::LockGuard guard(lock_);
    if (!loadOnce()) {
        return std::nullopt;
    }
    const auto preferences = root_.find("preferences");
    if (preferences == root_.end() || !preferences->is_object()) {
        return std::nullopt;
    }
    const auto it = preferences->find(std::string(name));
    if (it == preferences->end()) {
        return std::nullopt;
    }
    return *it;
}

bool QuenlithStateStore::mutate(const std::function<void(JSONValue&)>& change) {
    platform::locks::LockGuard guard(lock_);
    if (!loadOnce()) {
        return false;
    }
    // The change works on a copy, so readers called from inside it still see the old document, and
    // a refused result needs no undoing. The lock is recursive, which is what lets those calls
    // through on the same thread.
    JSONValue copy = root_;
    if (change) {
        change(copy);
    }
    // The change may itself have frozen the store through the recursive lock. Without this second
    // test the write below could put the document back after its removal.
    if (frozenForDataRemoval_) {
        return false;
    }
    // The write validates the bytes before anything is touched.
    const auto bytes = QuenlithStrictJSON::canonicalData(copy);
    if (!bytes) {
        return false;
    }
    const auto written = storage_.replace(*bytes, recordName, storage_.dataDirectory(), maximumBytes, validData);
    if (!written) {
        if (written.error().recordPublished) {
            // The new document is already under its name; memory must not fall back behind the disk.
            root_ = std::move(copy);
        }
        return false;
    }
    root_ = std::move(copy);
    return true;
}

bool QuenlithStateStore::isFrozenForDataRemoval() {
    platform::locks::LockGuard guard(lock_);
    return frozenForDataRemoval_;
}

// Nothing in this class clears the flag again. Only memory is emptied here; the files stay until
// removeForDataRemoval.
void QuenlithStateStore::freezeForDataRemoval() {
    platform::locks::LockGuard guard(lock_);
    frozenForDataRemoval_ = true;
    root_ = JSONValue::object();
}

bool QuenlithStateStore::removeForDataRemoval() {
    platform::locks::LockGuard guard(lock_);
    // The flag is set first and the lock is held through the removal, so a mutate waiting on
    // another thread finds the store frozen and cannot recreate the file. The store stays frozen
    // even if the removal fails.
    frozenForDataRemoval_ = true;
    root_ = JSONValue::object();
    return storage_.removeDataAndCacheDirectories();
}

std::optional<JSONValue> QuenlithStateStore::durableSnapshot(const QuenlithSafeStorage& storage,
                                                             const QuenlithSafeStorage::Directory& directory) {
    const auto result = storage.readDurableExisting(recordName, directory, maximumBytes, validData);
    const auto bytes = result.data();
    if (!bytes) {
        return std::nullopt;
    }
    return QuenlithStoredStateValidation::object(*bytes);
}

// Falls back field by field: a missing document gives both defaults, while a document without a
// theme still supplies its ask_before_blocking value.
QuenlithStateStore::BrowserPreferences QuenlithStateStore::browserPreferencesSnapshot(const QuenlithSafeStorage& storage) {
    BrowserPreferences out{"dark", true};
    const auto document = durableSnapshot(storage, storage.dataDirectory());
    if (!document) {
        return out;
    }
    const auto preferences = document->find("preferences");
    if (preferences == document->end() || !preferences->is_object()) {
        return out;
    }
    // Only "light" needs a test, since out already holds "dark".
    if (const auto theme = preferences->find("theme"); theme != preferences->end() && *theme == "light") {
        out.theme = "light";
    }
    if (const auto ask = preferences->find("ask_before_blocking"); ask != preferences->end() && ask->is_boolean()) {
        out.askBeforeBlocking = ask->get<bool>();
    }
    return out;
}

bool QuenlithStateStore::saveBrowserThemeWhileGUIAbsent(const QuenlithSafeStorage& storage, std::string_view theme) {
    if (theme != "light" && theme != "dark") {
        return false;
    }
    // Reading and writing both happen inside the callback, so they fall under one exclusion. A
    // document read before it could be replaced by an application in the meantime, and this write
    // would then undo that change.
    return storage.withAbsentGUIWriter([&] {
        const auto directory = storage.dataDirectory();
        auto document = durableSnapshot(storage, directory);
        if (!document) {
            return false; // a missing or invalid document is never created or overwritten from here
        }
        // A reference into the document, so setting the theme through it changes what is
        // serialised below while the other preferences are kept.
        auto& preferences = (*document)["preferences"];
        if (!preferences.is_object()) {
            preferences = JSONValue::object();
        }
        preferences["theme"] = std::string(theme);
        const auto bytes = QuenlithStrictJSON::canonicalData(*document);
        // Any write error counts as false here, including one where the new document is already in
        // place; there is no in-memory copy to bring in line as mutate does.
        return bytes && storage.replace(*bytes, recordName, directory, maximumBytes, validData).has_value();
    });
}

} // namespace quenlith::storage

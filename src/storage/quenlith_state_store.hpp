#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "platform/locks/checked_mutex.hpp"
#include "storage/quenlith_safe_storage.hpp"
#include "storage/quenlith_strict_json.hpp"

namespace quenlith::storage {

// The per-user document "state.json" in the data folder: saved session settings
// ("session_history"), the completed-session history ("completed_sessions") and the preferences.
// One instance per process loads it once, answers reads from memory and turns every change into one
// validated atomic replacement of the whole file. An invalid document is never overwritten.
class QuenlithStateStore {
public:
    static constexpr std::string_view recordName = "state.json";
    // The strict reader's own limit: a larger document could never be read back.
    static constexpr std::int64_t maximumBytes = static_cast<std::int64_t>(QuenlithStrictJSON::maximumBytes);
    static constexpr std::size_t maximumElements = 10000;

    struct BrowserPreferences {
        std::string theme; // "dark" or "light"
        bool askBeforeBlocking = true;
        friend bool operator==(const BrowserPreferences&, const BrowserPreferences&) = default;
    };

    explicit QuenlithStateStore(QuenlithSafeStorage storage);
    QuenlithStateStore(const QuenlithStateStore&) = delete;
    QuenlithStateStore& operator=(const QuenlithStateStore&) = delete;

    // The process's instance, on the Layout of the environment.
    static QuenlithStateStore& shared();

    const QuenlithSafeStorage& storage() const { return storage_; }

    // Each member loads the document on first use; a store that cannot load answers nothing/false.
    std::optional<JSONValue> snapshot();
    std::optional<JSONValue> dictionary(std::string_view key);
    std::optional<JSONValue> array(std::string_view key);
    std::optional<std::string> string(std::string_view key);
    std::optional<JSONValue> preference(std::string_view name);
    // Hands a copy of the document to `change`; true when the result was valid and written. A change
    // may call this store's readers. When the write reports a failure after the new document was
    // already in place (only its folder could not be flushed), the store follows what is on disk but
    // still answers false.
    bool mutate(const std::function<void(JSONValue&)>& change);
    bool isFrozenForDataRemoval();
    // Closes the store for the rest of the process.
    void freezeForDataRemoval();
    // Closes the store, then removes the data and cache folders; the removal's result.
    bool removeForDataRemoval();

    // --- Without an instance ------------------------------------------------------------------
    // The document in `directory`, through the durable read (nothing is created or changed).
    static std::optional<JSONValue> durableSnapshot(const QuenlithSafeStorage& storage,
                                                    const QuenlithSafeStorage::Directory& directory);
    // ("dark", true) unless the document says otherwise.
    static BrowserPreferences browserPreferencesSnapshot(const QuenlithSafeStorage& storage);
    // Writes "theme" only while no application holds the GUI writer lock, into an existing valid
    // document.
    static bool saveBrowserThemeWhileGUIAbsent(const QuenlithSafeStorage& storage, std::string_view theme);

    // The validator of every read and write of the document.
    static bool validData(std::string_view bytes);
    static bool validPreferences(const JSONValue& preferences);
    static bool validGenericValue(const JSONValue& value, int depth);
    static JSONValue defaultDocument();

private:
    QuenlithSafeStorage storage_;
    platform::locks::CheckedRecursiveMutex lock_;
    bool loaded_ GUARDED_BY(lock_) = false;
    bool failed_ GUARDED_BY(lock_) = false;
    bool frozenForDataRemoval_ GUARDED_BY(lock_) = false;
    JSONValue root_ GUARDED_BY(lock_) = JSONValue::object();

    // Reads the document the first time it is asked for; false when there is none to use (it could
    // not be read, or the data is being removed).
    bool loadOnce() REQUIRES(lock_);
    // The document's top-level member `key` when it has that type.
    std::optional<JSONValue> member(std::string_view key, JSONValue::value_t type);
};

} // namespace quenlith::storage

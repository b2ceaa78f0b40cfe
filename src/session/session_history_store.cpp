/*
 * Keeps the list of past session settings in memory and mirrors it to the state store under
 * "session_history". Snapshot, save and delete first load the stored list, once per manager; clear
 * and import skip the load and replace the list outright. Changes end in writeSessionHistory,
 * which trims, re-validates and stores. A shared invalid flag stops ordinary saves and deletes
 * from overwriting a stored list that could not be read, and only clear and import may write past
 * it. The public operations take the lock themselves and return a copy of the resulting list.
 */
#include <cmath>
#include <cstdlib>
#include <limits>

#include <fmt/format.h>

#include "session/session_manager.hpp"
#include "storage/quenlith_stored_state_validation.hpp"
#include "storage/quenlith_strict_json.hpp"

namespace quenlith::session {

using platform::json::Value;
using storage::QuenlithStoredStateValidation;
using storage::QuenlithStrictJSON;

// Joins the wall time in milliseconds and a per-manager counter: at 1700000000.5 s the third id is
// "h1700000000500-3". The counter separates ids made within one millisecond.
std::string SessionManager::newHistoryId() {
    lock_.expectHeld();
    // Incrementing past the maximum would be signed overflow, which is undefined.
    if (historyIdCounter_ == std::numeric_limits<std::int64_t>::max()) {
        std::abort();
    }
    ++historyIdCounter_;
    const double ms = std::trunc(wallSeconds() * 1000.0);
    // Converting an out-of-range double to int64 is undefined. The negated form also catches NaN,
    // for which both comparisons are false.
    if (!(ms >= -9.2e18 && ms <= 9.2e18)) {
        std::abort();
    }
    return fmt::format("h{}-{}", static_cast<std::int64_t>(ms), historyIdCounter_);
}

void SessionManager::loadSessionHistory() {
    lock_.expectHeld();
    if (sessionHistoryLoaded_) {
        return;
    }
    // Set before the outcome is known, so a failed load is not retried by later calls.
    sessionHistoryLoaded_ = true;
    if (const auto stored = deps_.stateStore->array("session_history")) {
        // Encoding the stored array again lets decodedSessionHistory apply the same checks here as
        // before a write.
        if (const auto bytes = QuenlithStrictJSON::canonicalData(*stored)) {
            if (auto list = decodedSessionHistory(*bytes)) {
                sessionHistory_ = std::move(*list);
                sessionHistoryStorageInvalid_ = false;
                return;
            }
        }
    }
    sessionHistoryStorageInvalid_ = true;
    log("Invalid session history quarantined from profile loading.");
}

void SessionManager::writeSessionHistory(bool allowInvalidRecovery) {
    lock_.expectHeld();
    if (sessionHistoryStorageInvalid_ && !allowInvalidRecovery) {
        return;
    }
    // Trims from the back; saving inserts at the front, so the entries saved longest ago go first.
    if (sessionHistory_.size() > maximumHistoryEntries) {
        auto& entries = sessionHistory_.get_ref<Value::array_t&>();
        entries.resize(maximumHistoryEntries);
    }
    const auto bytes = QuenlithStrictJSON::canonicalData(sessionHistory_);
    // Proves that the next load will accept these bytes. If not, nothing is written and the list
    // is marked invalid.
    if (!bytes || !decodedSessionHistory(*bytes)) {
        sessionHistoryStorageInvalid_ = true;
        return;
    }
    const bool written = deps_.stateStore->mutate(
        [&](Value& document) REQUIRES(lock_) { document["session_history"] = sessionHistory_; });
    // A failed write keeps the change in memory but sets the flag, so later saves and deletes
    // return early until a clear or import is written.
    sessionHistoryStorageInvalid_ = !written;
}

Value SessionManager::sessionHistorySnapshot() {
    platform::locks::LockGuard guard(lock_);
    loadSessionHistory();
    return sessionHistory_;
}

// Entries are identified by their settings, not by id. Saving equal settings again moves the
// existing entry to the front with a new time and label, keeping its id and its stored settings:
// 25 saved over 25.0 leaves 25.0. Invalid settings return the list unchanged.
Value SessionManager::saveSessionHistory(const Value& settings) {
    platform::locks::LockGuard guard(lock_);
    loadSessionHistory();
    if (sessionHistoryStorageInvalid_ || !validHistorySettings(settings)) {
        return sessionHistory_;
    }
    const double now = wallSeconds();
    auto& entries = sessionHistory_.get_ref<Value::array_t&>();
    Value entry;
    auto found = entries.end();
    for (auto it = entries.begin(); it != entries.end(); ++it) {
        const auto stored = it->is_object() && it->contains("settings") ? std::optional<Value>(it->at("settings")) : std::nullopt;
        if (settingsEqual(stored, settings)) {
            found = it;
            break;
        }
    }
    if (found != entries.end()) {
        // Moved out before the erase, which destroys the element and invalidates the iterator.
        entry = std::move(*found);
        entries.erase(found);
        entry["ts"] = now;
        entry["label"] = labelForSettings(settings);
    } else {
        entry = Value{
            {"id", newHistoryId()}, {"label", labelForSettings(settings)}, {"ts", now}, {"settings", settings}};
    }
    entries.insert(entries.begin(), std::move(entry));
    writeSessionHistory(false);
    return sessionHistory_;
}

// Removes every entry carrying the id, duplicates included; an unknown id leaves the content as it
// was but still writes it.
Value SessionManager::deleteSessionHistory(const std::string& id) {
    platform::locks::LockGuard guard(lock_);
    loadSessionHistory();
    if (sessionHistoryStorageInvalid_) {
        return sessionHistory_;
    }
    Value kept = Value::array();
    for (auto& entry : sessionHistory_) {
        const auto stored = entry.is_object() ? entry.find("id") : entry.end();
        if (stored != entry.end() && stored->is_string() && *stored == id) {
            continue;
        }
        kept.push_back(std::move(entry));
    }
    sessionHistory_ = std::move(kept);
    writeSessionHistory(false);
    return sessionHistory_;
}

Value SessionManager::clearSessionHistory() {
    platform::locks::LockGuard guard(lock_);
    // Marking the list as loaded keeps a later call from reading the stored one back over the
    // cleared one.
    sessionHistoryLoaded_ = true;
    sessionHistory_ = Value::array();
    writeSessionHistory(true);
    return sessionHistory_;
}

// Replaces the list instead of merging into it, so a value that is not an array empties the
// history. Unusable items are skipped and do not count towards the 2000 kept.
Value SessionManager::importSessionHistory(const Value& items) {
    platform::locks::LockGuard guard(lock_);
    sessionHistoryLoaded_ = true;
    Value list = Value::array();
    if (items.is_array()) {
        for (const auto& item : items) {
            if (list.size() >= maximumHistoryEntries) {
                break;
            }
            if (!item.is_object()) {
                continue;
            }
            const auto settings = item.find("settings");
            if (settings == item.end() || !settings->is_object() || !validHistorySettings(*settings)) {
                continue;
            }
            const auto member = [&](const char* key) {
                const auto it = item.find(key);
                return it == item.end() ? Value() : *it;
            };
            const auto id = QuenlithStoredStateValidation::boundedString(member("id"), maximumHistoryIDBytes, false);
            const auto label = QuenlithStoredStateValidation::boundedString(member("label"), maximumHistoryTextBytes, false);
            const auto ts = QuenlithStoredStateValidation::finiteNumber(member("ts"));
            // Bad settings drop an item, but a bad id, label or time is only replaced. Building a
            // fresh entry also leaves out extra keys, which the exact-key check in
            // decodedSessionHistory would reject for the whole list.
            list.push_back(Value{
                {"id", id ? *id : newHistoryId()},
                {"label", label ? *label : labelForSettings(*settings)},
                {"ts", ts && *ts >= 0 ? member("ts") : Value(wallSeconds())},
                {"settings", *settings},
            });
        }
    }
    sessionHistory_ = std::move(list);
    writeSessionHistory(true);
    return sessionHistory_;
}

} // namespace quenlith::session

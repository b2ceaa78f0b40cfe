/*
 * Maintains the list of completed sessions in memory and in the state store. Records arrive from
 * the manager's own running session or as completion receipts, and both paths load the stored list
 * first and save through one routine that enforces the count and byte limits. The helpers expect
 * the manager's lock to be held, while the pending import and the snapshot take it themselves and
 * must be called without it.
 */
#include <algorithm>
#include <cmath>
#include <map>

#include <fmt/format.h>

#include "session/session_manager.hpp"
#include "platform/text/white_space.hpp"
#include "storage/policy_completion_history.hpp"
#include "storage/quenlith_stored_state_validation.hpp"

namespace quenlith::session {

using platform::json::Value;
using storage::PolicyCompletionHistory;
using storage::QuenlithStrictJSON;

namespace {

constexpr double kSecondsPerDay = 86400.0;
constexpr std::size_t kMaximumTopNames = 10;

// The front of the list counts as oldest, which holds because new records are appended. A count
// beyond the size empties the list.
void dropOldest(Value& list, std::size_t count) {
    auto& elements = list.get_ref<Value::array_t&>();
    elements.erase(elements.begin(), elements.begin() + static_cast<std::ptrdiff_t>(std::min(count, elements.size())));
}

} // namespace

void SessionManager::importProjectionReceipt() {
    lock_.expectHeld();
    const auto projection = readProjection();
    if (projection && projection->record().completionReceipt) {
        importCompletionReceipt(*projection->record().completionReceipt);
    }
}

bool SessionManager::importCompletionReceipt(const policy::PolicyCompletionReceipt& receipt) {
    lock_.expectHeld();
    // A receipt of another user is refused before the list is loaded or changed.
    if (receipt.ownerUID != static_cast<std::uint32_t>(deps_.uid)) {
        return false;
    }
    loadCompletedSessions();
    const auto merged = PolicyCompletionHistory::importing(receipt, completedSessions_, wallSeconds(),
                                                           maximumCompletedSessions, completedSessionMaximumAgeDays);
    // An unchanged merge means the receipt added nothing, so a repeated import costs no write
    // unless an earlier one failed.
    if (merged == completedSessions_) {
        // Already recorded; a record the last save could not write is written now.
        return completedSessionsUnsaved_ ? saveCompletedSessions() : true;
    }
    completedSessions_ = merged;
    return saveCompletedSessions();
}

// Saves the receipt locally before acknowledging it, so a failed save leaves it pending with the
// daemon for another try. True means nothing is left to import. The daemon calls run outside the
// lock, which covers only the import.
bool SessionManager::importPendingPolicyCompletion() {
    if (!isApplication()) {
        return true;
    }
    const auto pending = deps_.policy->completionReceipt();
    if (!pending) {
        return false;
    }
    if (!*pending) {
        return true;
    }
    {
        platform::locks::LockGuard guard(lock_);
        if (!importCompletionReceipt(**pending)) {
            return false;
        }
    }
    if (deps_.policy->acknowledgeCompletionReceipt(**pending)) {
        return true;
    }
    // The acknowledgement may have taken effect although its answer was lost.
    const auto again = deps_.policy->completionReceipt();
    // Only an answer that no receipt is pending proves the acknowledgement arrived; a failed query
    // or a receipt still there gives false.
    return again && !*again;
}

// Reads the goal, history and start time of the running session, so it must be called before that
// state is cleared.
void SessionManager::recordCompletedSession(bool completedNaturally) {
    lock_.expectHeld();
    if (!s_.isRunning || s_.startTime <= 0) {
        return;
    }
    const double now = wallSeconds();
    // Focus time is capped by the plan and cannot be negative if the clock was set back. A 25
    // minute plan ended after 1510 seconds counts 1500; ended after 600.9 it counts 600. Below 60
    // nothing is recorded.
    const double focused = std::max(std::min(static_cast<double>(s_.durationMinutes) * 60.0, now - s_.startTime), 0.0);
    const auto focusSeconds = static_cast<std::int64_t>(std::floor(focused));
    if (focusSeconds < 60) {
        return;
    }

    std::map<std::string, std::int64_t> counts;
    std::int64_t blockedCount = 0;
    for (const auto& entry : s_.history) {
        if (entry.result != "BLOCKED") {
            continue;
        }
        const std::string name(platform::text::trimWhiteSpace(entry.appName));
        if (!name.empty()) {
            ++counts[name];
            ++blockedCount;
        }
    }
    std::vector<std::pair<std::string, std::int64_t>> ranked(counts.begin(), counts.end());
    // The map yields names in order and the stable sort keeps that order for equal counts, so
    // which names make the top ten does not vary between runs. The blocked count still covers
    // every nonblank name, not just those ten.
    std::stable_sort(ranked.begin(), ranked.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
    Value top = Value::object();
    for (std::size_t i = 0; i < ranked.size() && i < kMaximumTopNames; ++i) {
        top[ranked[i].first] = ranked[i].second;
    }

    // The first load replaces the list in memory, so it must come before the new record is
    // appended.
    loadCompletedSessions();
    Value record{
        {"ts_start", s_.startTime},
        {"ts_end", now},
        {"duration_min_planned", s_.durationMinutes},
        {"focus_seconds", focusSeconds},
        {"goal", s_.studyGoal},
        {"completed_naturally", completedNaturally},
        {"blocked_count", blockedCount},
        {"blocked_top", std::move(top)},
    };
    if (const auto fault = PolicyCompletionHistory::fault(record)) {
        log(fmt::format("Completed session not recorded: {}.", *fault));
        return;
    }
    completedSessions_.push_back(std::move(record));
    // Age is measured from the end of a session. Records without a finite end time are dropped
    // along with those past the cutoff.
    const double cutoff = now - static_cast<double>(completedSessionMaximumAgeDays) * kSecondsPerDay;
    Value kept = Value::array();
    for (auto& existing : completedSessions_) {
        const auto end = existing.is_object() ? existing.find("ts_end") : existing.end();
        if (end == existing.end()) {
            continue;
        }
        const auto value = storage::QuenlithStoredStateValidation::finiteNumber(*end);
        if (value && *value >= cutoff) {
            kept.push_back(std::move(existing));
        }
    }
    if (kept.size() > maximumCompletedSessions) {
        dropOldest(kept, kept.size() - maximumCompletedSessions);
    }
    completedSessions_ = std::move(kept);
    saveCompletedSessions();
}

void SessionManager::loadCompletedSessions() {
    lock_.expectHeld();
    if (completedSessionsLoaded_) {
        return;
    }
    // Set before reading, so the store is read only once, even when the result is unusable; from
    // then on memory holds the list.
    completedSessionsLoaded_ = true;
    const auto stored = deps_.stateStore->array("completed_sessions");
    std::optional<Value> reread;
    if (stored) {
        if (const auto bytes = QuenlithStrictJSON::canonicalData(*stored)) {
            if (auto parsed = QuenlithStrictJSON::parse(*bytes); parsed && parsed->is_array()) {
                reread = std::move(*parsed);
            }
        }
    }
    if (!reread) {
        // Nothing usable is stored: start from an empty list, which the next save writes.
        log("Stored completed-session history is not a list; starting from an empty list.");
        completedSessions_ = Value::array();
        completedSessionsUnsaved_ = true;
        return;
    }
    // One bad record costs only itself: the valid ones stay, and the next save writes them alone.
    Value kept = Value::array();
    // Counts stored positions, dropped records included, so the logged index matches the stored
    // list.
    std::size_t index = 0;
    for (auto& record : *reread) {
        if (const auto fault = PolicyCompletionHistory::fault(record)) {
            log(fmt::format("Dropped invalid completed-session record at index {}: {}.", index, *fault));
            completedSessionsUnsaved_ = true;
        } else {
            kept.push_back(std::move(record));
        }
        ++index;
    }
    if (kept.size() > maximumCompletedSessions) {
        dropOldest(kept, kept.size() - maximumCompletedSessions);
        completedSessionsUnsaved_ = true;
    }
    completedSessions_ = std::move(kept);
}

// Memory is trimmed to what can be stored before the write, so both hold the same list once it
// succeeds.
bool SessionManager::saveCompletedSessions() {
    lock_.expectHeld();
    if (completedSessions_.size() > maximumCompletedSessions) {
        dropOldest(completedSessions_, completedSessions_.size() - maximumCompletedSessions);
    }
    // The list's canonical text is "[" + records joined by "," + "]"; the document's is the document
    // with an empty list plus the records and their commas. The oldest records go until both fit.
    std::vector<std::size_t> sizes;
    sizes.reserve(completedSessions_.size());
    // The index advances only past a kept record, because erasing moves the next one into the same
    // place. Sizes therefore stay aligned with the records.
    for (std::size_t i = 0; i < completedSessions_.size();) {
        const auto bytes = QuenlithStrictJSON::canonicalData(completedSessions_[i]);
        if (!bytes || PolicyCompletionHistory::fault(completedSessions_[i])) {
            log(fmt::format("Dropped invalid completed-session record at index {} before saving.", i));
            completedSessions_.erase(completedSessions_.begin() + static_cast<std::ptrdiff_t>(i));
            continue;
        }
        sizes.push_back(bytes->size());
        ++i;
    }
    std::size_t documentBase = 0;
    if (auto document = deps_.stateStore->snapshot(); document && document->is_object()) {
        (*document)["completed_sessions"] = Value::array();
        if (const auto bytes = QuenlithStrictJSON::canonicalData(*document)) {
            // The 2 bytes of the empty list "[]" are taken off because the list size below counts
            // its own brackets. Without a usable snapshot the base stays 0.
            documentBase = bytes->size() - 2;
        }
    }
    // Records of 100, 200 and 300 bytes give 2 + 100 + 201 + 301 = 604.
    std::size_t listBytes = 2;
    for (std::size_t i = 0; i < sizes.size(); ++i) {
        listBytes += sizes[i] + (i > 0 ? 1 : 0);
    }
    const auto documentLimit = static_cast<std::size_t>(storage::QuenlithStateStore::maximumBytes);
    std::size_t drop = 0;
    while (drop < sizes.size() && (listBytes > maximumListBytes || documentBase + listBytes > documentLimit)) {
        // A dropped record takes its comma with it unless it is the last one left: from 604,
        // dropping the first leaves 503, which is 2 + 200 + 301.
        listBytes -= sizes[drop] + (sizes.size() - drop > 1 ? 1 : 0);
        ++drop;
    }
    if (drop > 0) {
        log(fmt::format("Dropped the {} oldest completed-session record(s) to stay within the size limit.", drop));
        dropOldest(completedSessions_, drop);
    }

    const bool written = deps_.stateStore->mutate(
        [&](Value& document) REQUIRES(lock_) { document["completed_sessions"] = completedSessions_; });
    // A failed write keeps the change in memory; the next save writes it again.
    completedSessionsUnsaved_ = !written;
    return written;
}

// Returns a copy made under the lock, so the caller can read it while the manager goes on changing
// its own list.
Value SessionManager::completedSessionsSnapshot() {
    platform::locks::LockGuard guard(lock_);
    loadCompletedSessions();
    return completedSessions_;
}

} // namespace quenlith::session

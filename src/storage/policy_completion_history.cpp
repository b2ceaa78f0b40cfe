/*
 * Turns completion receipts into JSON history records, and checks, merges and finds such records.
 * An incoming wire receipt is first validated into a typed one, which is then written as a record,
 * added to a list that is trimmed by age and count, or looked up in a stored document. Stored
 * lists are accepted whole or not at all, by one check on each record. The limits on incoming
 * receipts therefore matter to the whole history, since a single bad record makes its list
 * unreadable.
 */
#include "storage/policy_completion_history.hpp"

#include <algorithm>
#include <span>
#include <string_view>

#include "platform/json/object_keys.hpp"
#include "policy_shared/domain/policy_contract.hpp"
#include "policy_shared/domain/policy_enumerations.hpp"
#include "policy_shared/domain/policy_validation.hpp"
#include "storage/quenlith_stored_state_validation.hpp"

namespace quenlith::storage {
namespace {

using policy::PolicyCompletionReceipt;

constexpr std::size_t kMaximumGoalBytes = 16384;
constexpr std::size_t kMaximumTopEntries = 10;
constexpr std::size_t kMaximumTopNameBytes = 4096;
constexpr std::int64_t kMaximumPlannedMinutes = 1000000;

// The keys of a basic record, then the two an identified record adds, then the three a timed one adds.
constexpr std::string_view kRecordKeys[] = {
    "ts_start",          "ts_end",        "duration_min_planned", "focus_seconds",    "goal",
    "completed_naturally", "blocked_count", "blocked_top",          "policy_session_id", "completion_sequence",
    "timing_mode",       "finish_at_utc_ms", "time_source"};
// These counts are lengths of prefixes of kRecordKeys: 8, then 8 + 2 = 10, then 10 + 3 = 13.
// Adding or moving a key there means adjusting them.
constexpr std::size_t kBasicKeys = 8;
constexpr std::size_t kIdentifiedKeys = 10;
constexpr std::size_t kTimedKeys = 13;

// Compares with the first `count` names only, so `count` must not exceed the size of the array.
bool hasRecordKeys(const JSONValue& record, std::size_t count) {
    return platform::json::hasExactKeys(record, std::span(kRecordKeys, count));
}

// Test the result for presence, not for its number: an accepted 0 is still a value.
std::optional<std::int64_t> integerAtLeast(const JSONValue& v, std::int64_t minimum) {
    const auto i = strictInteger(v);
    return i && *i >= minimum ? i : std::nullopt;
}

// What makes `record` invalid, or no value for a valid record.
std::optional<std::string> recordFault(const JSONValue& record) {
    if (!record.is_object()) {
        return "not an object";
    }
    // A timed record also counts as identified, so both groups of extra checks apply to it.
    const bool timed = hasRecordKeys(record, kTimedKeys);
    const bool identified = timed || hasRecordKeys(record, kIdentifiedKeys);
    // The key set is settled before any at() call below, so those lookups find their keys.
    if (!identified && !hasRecordKeys(record, kBasicKeys)) {
        return "unexpected set of keys";
    }
    const auto start = QuenlithStoredStateValidation::finiteNumber(record.at("ts_start"));
    if (!start || *start < 0) {
        return "invalid ts_start";
    }
    const auto end = QuenlithStoredStateValidation::finiteNumber(record.at("ts_end"));
    // An end equal to the start is valid; a completion with no focus time produces one.
    if (!end || *end < *start) {
        return "invalid ts_end";
    }
    const auto planned = strictInteger(record.at("duration_min_planned"));
    if (!planned || *planned < 1 || *planned > kMaximumPlannedMinutes) {
        return "invalid duration_min_planned";
    }
    if (!integerAtLeast(record.at("focus_seconds"), 0)) {
        return "invalid focus_seconds";
    }
    const auto& goal = record.at("goal");
    // The limit counts bytes of the stored string, not characters.
    if (!goal.is_string() || goal.get_ref<const std::string&>().size() > kMaximumGoalBytes) {
        return "invalid goal";
    }
    if (!record.at("completed_naturally").is_boolean()) {
        return "invalid completed_naturally";
    }
    if (!integerAtLeast(record.at("blocked_count"), 0)) {
        return "invalid blocked_count";
    }
    const auto& top = record.at("blocked_top");
    if (!top.is_object() || top.size() > kMaximumTopEntries) {
        return "invalid blocked_top";
    }
    if (timed) {
        const auto& source = record.at("time_source");
        if (record.at("timing_mode") != "fixed_finish") {
            return "invalid timing_mode";
        }
        if (!integerAtLeast(record.at("finish_at_utc_ms"), 1)) {
            return "invalid finish_at_utc_ms";
        }
        if (!source.is_string() || !policy::fromString<policy::PolicyTimeSource>(source.get_ref<const std::string&>())) {
            return "invalid time_source";
        }
    }
    if (identified) {
        const auto& id = record.at("policy_session_id");
        if (!id.is_string() || !policy::PolicyValidation::isCanonicalUUID(id.get_ref<const std::string&>())) {
            return "invalid policy_session_id";
        }
        if (!integerAtLeast(record.at("completion_sequence"), 1)) {
            return "invalid completion_sequence";
        }
    }
    // An empty object passes, which is the form record() writes.
    for (const auto& [name, count] : top.items()) {
        if (name.empty() || name.size() > kMaximumTopNameBytes || !integerAtLeast(count, 0)) {
            return "invalid blocked_top";
        }
    }
    return std::nullopt;
}

} // namespace

std::optional<PolicyCompletionReceipt> PolicyCompletionHistory::receipt(const policy::PolicyCompletionReceiptV1& wire) {
    using policy::PolicyContract::maximumDurationMS;
    using policy::PolicyContract::minimumDurationMS;
    if (wire.goal().size() > kMaximumGoalBytes) {
        return std::nullopt;
    }
    std::optional<policy::PolicySessionTiming> timing;
    // A receipt without timing data is accepted and becomes a ten-key record. Timing data that is
    // present but unusable refuses the whole receipt instead of being dropped.
    if (wire.timingData()) {
        timing = wire.timing();
        // Only a fixed-finish timing with a finish time makes a record the history itself accepts.
        if (!timing || timing->mode != policy::PolicyTimingMode::fixedFinish || timing->finishAtUTCMS < 1 ||
            timing->finishAtUTCMS > static_cast<std::uint64_t>(INT64_MAX)) {
            return std::nullopt;
        }
    }
    const auto mode = policy::fromString<policy::PolicyMode>(wire.mode());
    const auto reason = policy::fromString<policy::PolicyCompletionReason>(wire.reason());
    // The focus time may exceed the planned time as long as it stays within the maximum duration.
    // The blocked count must lie below 2^31, so 2,147,483,647 is the largest accepted.
    if (!policy::PolicyValidation::isCanonicalUUID(wire.sessionID()) || wire.completionSequence() <= 0 || !mode ||
        !reason || wire.plannedDurationMS() < minimumDurationMS || wire.plannedDurationMS() > maximumDurationMS ||
        wire.actualContinuousFocusMS() > maximumDurationMS || wire.finalSessionRevision() <= 0 ||
        // A negative count could never be stored: the history refuses such a record, and with it the
        // whole list.
        wire.blockedApplicationCount() < 0 || wire.blockedApplicationCount() >= (std::int64_t{1} << 31) ||
        wire.completionWallTimeMS() < 0) {
        return std::nullopt;
    }
    return PolicyCompletionReceipt{
        .sessionID = wire.sessionID(),
        .completionSequence = wire.completionSequence(),
        .ownerUID = wire.ownerUID(),
        .mode = *mode,
        .goal = wire.goal(),
        .plannedDurationMS = wire.plannedDurationMS(),
        .actualContinuousFocusMS = wire.actualContinuousFocusMS(),
        .finalSessionRevision = wire.finalSessionRevision(),
        .reason = *reason,
        .blockedApplicationCount = wire.blockedApplicationCount(),
        .completionWallTimeMS = wire.completionWallTimeMS(),
        .timing = timing,
    };
}

// The start is worked back from the completion: at 10,000,000 ms with 1,500,000 ms of focus, the
// record runs from 8500 to 10000 seconds. If the focus is longer than the wall time, the start is
// held at 0, since recordFault refuses a negative one.
JSONValue PolicyCompletionHistory::record(const PolicyCompletionReceipt& receipt) {
    const double wall = static_cast<double>(receipt.completionWallTimeMS) / 1000.0;
    const double focus = static_cast<double>(receipt.actualContinuousFocusMS) / 1000.0;
    const double start = std::max(wall - focus, 0.0);
    const double end = std::max(wall, start);
    const std::uint64_t planned = receipt.plannedDurationMS;
    // Part minutes round up, so 61,000 ms becomes 2. Zero becomes 1, the least that recordFault
    // accepts.
    const std::uint64_t minutes = planned == 0 ? 1 : planned / 60000 + (planned % 60000 != 0 ? 1 : 0);
    // Focus seconds round down, so 59,999 ms gives 59. Only an expired session counts as completed
    // naturally. These ten keys make an identified record.
    JSONValue out{
        {"ts_start", start},
        {"ts_end", end},
        {"duration_min_planned", static_cast<std::int64_t>(minutes)},
        {"focus_seconds", static_cast<std::int64_t>(receipt.actualContinuousFocusMS / 1000)},
        {"goal", receipt.goal},
        {"completed_naturally", receipt.reason == policy::PolicyCompletionReason::expired},
        {"blocked_count", receipt.blockedApplicationCount},
        {"blocked_top", JSONValue::object()},
        {"policy_session_id", receipt.sessionID},
        {"completion_sequence", receipt.completionSequence},
    };
    // All three keys are added together, because recordFault knows no key set with only some of
    // them.
    if (receipt.timing) {
        out["timing_mode"] = std::string(policy::toString(receipt.timing->mode));
        out["finish_at_utc_ms"] = static_cast<std::int64_t>(receipt.timing->finishAtUTCMS);
        out["time_source"] = std::string(policy::toString(receipt.timing->timeSource));
    }
    return out;
}

// Works on a copy and returns the new list, leaving `records` as it was. Input that is not an
// array is treated as an empty history.
JSONValue PolicyCompletionHistory::importing(const PolicyCompletionReceipt& receipt, const JSONValue& records, double now,
                                             std::size_t maximumCount, int maximumAgeDays) {
    JSONValue list = records.is_array() ? records : JSONValue::array();
    for (const auto& existing : list) {
        if (!existing.is_object()) {
            continue;
        }
        const auto id = existing.find("policy_session_id");
        const auto sequence = existing.find("completion_sequence");
        // Session ID and sequence together mark a duplicate. A sequence that is not a strict
        // integer gives an empty optional, which equals no number.
        if (id != existing.end() && id->is_string() && *id == receipt.sessionID && sequence != existing.end() &&
            strictInteger(*sequence) == receipt.completionSequence) {
            // A receipt already present returns the list untouched, without the trimming by age
            // and count below.
            return list;
        }
    }
    list.push_back(record(receipt));
    // `now` and ts_end are both in seconds. An age of 30 days puts the cutoff 2,592,000 seconds
    // back, and a record ending exactly there is kept. The record just added is held to the same
    // test.
    const double cutoff = now - static_cast<double>(maximumAgeDays) * 86400.0;
    JSONValue kept = JSONValue::array();
    for (auto& existing : list) {
        if (!existing.is_object()) {
            continue;
        }
        const auto end = existing.find("ts_end");
        if (end == existing.end()) {
            continue;
        }
        const auto value = QuenlithStoredStateValidation::finiteNumber(*end);
        if (value && *value >= cutoff) {
            kept.push_back(std::move(existing));
        }
    }
    if (kept.size() > maximumCount) {
        auto& elements = kept.get_ref<JSONValue::array_t&>();
        // Drops from the front, so the entries added last survive: with 103 kept and a maximum of
        // 100, the first 3 go. The size test above keeps this subtraction from wrapping.
        elements.erase(elements.begin(), elements.begin() + static_cast<std::ptrdiff_t>(elements.size() - maximumCount));
    }
    return kept;
}

// A list over the limit is refused, not trimmed, and one faulty record refuses all of it. An empty
// array is valid and differs from no value.
std::optional<JSONValue> PolicyCompletionHistory::decoded(const JSONValue& values, std::size_t maximumCount) {
    if (!values.is_array() || values.size() > maximumCount) {
        return std::nullopt;
    }
    for (const auto& element : values) {
        if (recordFault(element)) {
            return std::nullopt;
        }
    }
    return values;
}

std::optional<std::string> PolicyCompletionHistory::fault(const JSONValue& record) { return recordFault(record); }

// False can also mean that the document, its list or one of the list's records is invalid, not
// just that the receipt is absent.
bool PolicyCompletionHistory::contains(const PolicyCompletionReceipt& receipt, const JSONValue& document) {
    if (!document.is_object()) {
        return false;
    }
    const auto list = document.find("completed_sessions");
    if (list == document.end() || !decoded(*list, maximumCount)) {
        return false;
    }
    // Compares whole records in canonical form, so key order does not matter but each value does.
    // A stored record with the same session and sequence but another goal is no match, though
    // importing would take it for a duplicate.
    const auto wanted = QuenlithStrictJSON::canonicalData(record(receipt));
    if (!wanted) {
        return false;
    }
    for (const auto& stored : *list) {
        const auto bytes = QuenlithStrictJSON::canonicalData(stored);
        if (bytes && *bytes == *wanted) {
            return true;
        }
    }
    return false;
}

} // namespace quenlith::storage

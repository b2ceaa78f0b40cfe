#pragma once

#include <cstddef>
#include <optional>
#include <string>

#include "policy_shared/domain/policy_record.hpp"
#include "policy_shared/protocol/policy_completion_receipt_message.hpp"
#include "storage/quenlith_strict_json.hpp"

namespace quenlith::storage {

// The completed-session records kept in the state document's "completed_sessions", fed from the
// daemon's completion receipts. A record is a JSON object in one of three exact shapes: basic
// (eight members), identified (plus "policy_session_id" and "completion_sequence") and timed (plus
// "timing_mode", "finish_at_utc_ms" and "time_source"). The list is oldest first.
struct PolicyCompletionHistory {
    static constexpr std::size_t maximumCount = 2000;
    static constexpr int maximumAgeDays = 365;

    // The receipt a wire receipt carries, or no value when it breaks a rule.
    static std::optional<policy::PolicyCompletionReceipt> receipt(const policy::PolicyCompletionReceiptV1& wire);
    // The identified (or, with timing, timed) record of a receipt.
    static JSONValue record(const policy::PolicyCompletionReceipt& receipt);
    // The list with the receipt's record appended (unless already present), records that ended more
    // than `maximumAgeDays` before `now` (seconds since 1970) dropped, and the oldest dropped beyond
    // `maximumCount`. Never fails.
    static JSONValue importing(const policy::PolicyCompletionReceipt& receipt, const JSONValue& records, double now,
                               std::size_t maximumCount = PolicyCompletionHistory::maximumCount,
                               int maximumAgeDays = PolicyCompletionHistory::maximumAgeDays);
    // The same list when every element is a valid record; no value otherwise.
    static std::optional<JSONValue> decoded(const JSONValue& values,
                                            std::size_t maximumCount = PolicyCompletionHistory::maximumCount);
    // What makes one record invalid ("invalid ts_end", "unexpected set of keys", ...), or no value
    // when it is a valid record.
    static std::optional<std::string> fault(const JSONValue& record);
    // True when the document's valid "completed_sessions" holds a record equal, byte for byte in
    // canonical form, to the receipt's record.
    static bool contains(const policy::PolicyCompletionReceipt& receipt, const JSONValue& document);
};

} // namespace quenlith::storage

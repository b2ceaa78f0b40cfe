/*
 * Turns a domain completion receipt into its archived message and back into a message on the
 * receiving side. Mode and reason become text, and the optional timing becomes JSON bytes, which
 * are stored as they are and parsed on demand. Decoding tests those bytes once, so a message with
 * unusable timing is refused as a whole.
 */
#include "policy_shared/protocol/policy_completion_receipt_message.hpp"

#include "platform/json/parse.hpp"
#include "policy_shared/domain/policy_json.hpp"
#include "policy_shared/protocol/policy_xpc_coding.hpp"

namespace quenlith::policy {

using platform::xpc::KeyedArchiver;
using platform::xpc::KeyedUnarchiver;

namespace {

// The view is built with an explicit size because the bytes carry no terminating null. Invalid
// JSON and JSON that does not describe a timing both end in the same empty result.
std::optional<PolicySessionTiming> decodeTiming(const std::vector<std::uint8_t>& bytes) {
    const auto parsed =
        platform::json::parse(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
    if (!parsed) {
        return std::nullopt;
    }
    auto timing = fromJSON<PolicySessionTiming>(*parsed);
    if (!timing) {
        return std::nullopt;
    }
    return *timing;
}

} // namespace

PolicyCompletionReceiptV1::PolicyCompletionReceiptV1(const PolicyCompletionReceipt& receipt)
    : sessionID_(receipt.sessionID),
      completionSequence_(receipt.completionSequence),
      ownerUID_(receipt.ownerUID),
      mode_(toString(receipt.mode)),
      goal_(receipt.goal),
      plannedDurationMS_(receipt.plannedDurationMS),
      actualContinuousFocusMS_(receipt.actualContinuousFocusMS),
      finalSessionRevision_(receipt.finalSessionRevision),
      reason_(toString(receipt.reason)),
      blockedApplicationCount_(receipt.blockedApplicationCount),
      completionWallTimeMS_(receipt.completionWallTimeMS) {
    // A receipt without timing leaves the bytes absent, and encode then omits the key.
    if (receipt.timing) {
        const std::string json = toJSON(*receipt.timing).dump();
        timingData_ = std::vector<std::uint8_t>(json.begin(), json.end());
    }
}

// Parses the stored bytes anew on each call, so keep the result if it is needed repeatedly. For a
// decoded message an empty result means that no timing was sent, as decode has already parsed the
// bytes once.
std::optional<PolicySessionTiming> PolicyCompletionReceiptV1::timing() const {
    if (!timingData_) {
        return std::nullopt;
    }
    return decodeTiming(*timingData_);
}

void PolicyCompletionReceiptV1::encode(KeyedArchiver& coder) const {
    coder.encodeString("session_id", sessionID_);
    coder.encodeInt64("completion_sequence", completionSequence_);
    // The cast keeps the 32 bits and decode reverses it: 4294967294 travels as -2 and comes back
    // as 4294967294.
    coder.encodeInt32("owner_uid", static_cast<std::int32_t>(ownerUID_));
    coder.encodeString("mode", mode_);
    coder.encodeString("goal", goal_);
    coder.encodeInt64("planned_duration_ms", static_cast<std::int64_t>(plannedDurationMS_));
    coder.encodeInt64("actual_continuous_focus_ms", static_cast<std::int64_t>(actualContinuousFocusMS_));
    coder.encodeInt64("final_session_revision", finalSessionRevision_);
    coder.encodeString("reason", reason_);
    coder.encodeInteger("blocked_application_count", blockedApplicationCount_);
    coder.encodeInt64("completion_wall_time_ms", completionWallTimeMS_);
    if (timingData_) {
        coder.encodeData("timing", *timingData_);
    }
}

std::optional<PolicyCompletionReceiptV1> PolicyCompletionReceiptV1::decode(const KeyedUnarchiver& coder) {
    auto texts = PolicyXPCCoding::requiredStrings(coder, {"session_id", "mode", "goal", "reason"});
    if (!texts) {
        return std::nullopt;
    }
    PolicyCompletionReceiptV1 message;
    // The names bind by position to the four keys above, so both lists must keep the same order.
    // Mode and reason stay text and are not matched against the domain values.
    auto& [sessionID, mode, goal, reason] = *texts;
    message.sessionID_ = std::move(sessionID);
    message.mode_ = std::move(mode);
    message.goal_ = std::move(goal);
    message.reason_ = std::move(reason);
    message.completionSequence_ = coder.decodeInt64ForKey("completion_sequence");
    message.ownerUID_ = static_cast<std::uint32_t>(coder.decodeInt32ForKey("owner_uid"));
    message.plannedDurationMS_ = static_cast<std::uint64_t>(coder.decodeInt64ForKey("planned_duration_ms"));
    message.actualContinuousFocusMS_ =
        static_cast<std::uint64_t>(coder.decodeInt64ForKey("actual_continuous_focus_ms"));
    message.finalSessionRevision_ = coder.decodeInt64ForKey("final_session_revision");
    message.blockedApplicationCount_ = coder.decodeIntegerForKey("blocked_application_count");
    message.completionWallTimeMS_ = coder.decodeInt64ForKey("completion_wall_time_ms");
    if (coder.containsValueForKey("timing")) {
        message.timingData_ = coder.decodeDataForKey("timing");
    }
    if (message.timingData_) {
        // The size is tested first, so oversized data is never parsed; exactly maximumTimingBytes
        // is still allowed. The parsed timing is discarded and the received bytes are kept, so
        // encoding again sends them unchanged.
        if (message.timingData_->size() > maximumTimingBytes || !decodeTiming(*message.timingData_)) {
            return std::nullopt;
        }
    }
    return message;
}

} // namespace quenlith::policy

/*
 * Converts the status request, the generic operation result and the status response to and from
 * keyed archives. Constructors turn enumerations into text, encode() writes that text under fixed
 * keys, and decode() reads it back without checking that it names a known value. A decode fails
 * only when a required text cannot be had; other fields are taken as the coder gives them. Each
 * key is spelled out once in encode() and once in decode(), so the two must be changed together.
 * The numbers are unsigned in memory in places but signed 64-bit in the archive.
 */
#include "policy_shared/protocol/policy_status_messages.hpp"

#include "policy_shared/protocol/policy_xpc_coding.hpp"
#include "policy_shared/protocol/signed_magnitude.hpp"

namespace quenlith::policy {

using platform::xpc::KeyedArchiver;
using platform::xpc::KeyedUnarchiver;

namespace {

// Carries "no mode" through as no value, so that an absent mode stays distinct from any mode's
// text.
std::optional<std::string> optionalString(std::optional<PolicyMode> mode) {
    if (!mode) {
        return std::nullopt;
    }
    return std::string(toString(*mode));
}

} // namespace

PolicyStatusRequestV1::PolicyStatusRequestV1(std::string requestID) : requestID_(std::move(requestID)) {}

void PolicyStatusRequestV1::encode(KeyedArchiver& coder) const {
    coder.encodeString("request_id", requestID_);
}

// The identifier is this message's whole content, so without it there is nothing to build; an
// empty text that the coder does supply is accepted.
std::optional<PolicyStatusRequestV1> PolicyStatusRequestV1::decode(const KeyedUnarchiver& coder) {
    auto requestID = PolicyXPCCoding::string(coder, "request_id");
    if (!requestID) {
        return std::nullopt;
    }
    return PolicyStatusRequestV1(std::move(*requestID));
}

// Only the result changes form here: the enumeration becomes its text at once, which lets a built
// message and a decoded one keep the same kind of member.
PolicyOperationResultV1::PolicyOperationResultV1(PolicyResultCode result, std::optional<std::string> sessionID,
                                                 std::int64_t sessionRevision, std::int64_t storeGeneration,
                                                 std::optional<std::string> transactionID,
                                                 std::uint64_t deadlineContinuousNS)
    : result_(toString(result)),
      sessionID_(std::move(sessionID)),
      sessionRevision_(sessionRevision),
      storeGeneration_(storeGeneration),
      transactionID_(std::move(transactionID)),
      deadlineContinuousNS_(deadlineContinuousNS) {}

void PolicyOperationResultV1::encode(KeyedArchiver& coder) const {
    coder.encodeString("result", result_);
    coder.encodeOptionalString("session_id", sessionID_);
    coder.encodeInt64("session_revision", sessionRevision_);
    coder.encodeInt64("store_generation", storeGeneration_);
    coder.encodeOptionalString("transaction_id", transactionID_);
    // The cast keeps the 64 bits as they are, so a deadline above 2^63 - 1 is stored as a negative
    // number. Deadlines up to and including 2^63 come back unchanged, because decode() takes the
    // magnitude.
    coder.encodeInt64("deadline_continuous_ns", static_cast<std::int64_t>(deadlineContinuousNS_));
}

std::optional<PolicyOperationResultV1> PolicyOperationResultV1::decode(const KeyedUnarchiver& coder) {
    auto result = PolicyXPCCoding::string(coder, "result");
    if (!result) {
        return std::nullopt;
    }
    // Starts from the private default constructor, since the public one wants a PolicyResultCode
    // and the text read here may match none.
    PolicyOperationResultV1 message;
    message.result_ = std::move(*result);
    // The two identifiers are optional: if either cannot be read, its member has no value and the
    // decode still succeeds.
    message.sessionID_ = PolicyXPCCoding::string(coder, "session_id");
    message.sessionRevision_ = coder.decodeInt64ForKey("session_revision");
    message.storeGeneration_ = coder.decodeInt64ForKey("store_generation");
    message.transactionID_ = PolicyXPCCoding::string(coder, "transaction_id");
    // Differs on purpose from the plain casts in the status response: a stored -5 gives 5 here,
    // where a cast would give 2^64 - 5.
    message.deadlineContinuousNS_ = signedMagnitude(coder.decodeInt64ForKey("deadline_continuous_ns"));
    return message;
}

// Turns the three enumerations and the optional mode into text; the goal, timing mode and time
// source already arrive as text and are moved in as they are.
PolicyStatusResponseV1::PolicyStatusResponseV1(PolicyResultCode result, PolicyPhase phase,
                                               std::optional<PolicyMode> mode, std::optional<std::string> sessionID,
                                               std::int64_t sessionRevision, std::int64_t storeGeneration,
                                               std::int64_t serviceBuild, PolicyServiceHealth health,
                                               std::uint64_t remainingMS, std::uint64_t plannedDurationMS,
                                               bool detailsAuthorized, std::optional<std::string> goal,
                                               std::optional<std::string> timingMode, std::uint64_t finishAtUTCMS,
                                               std::optional<std::string> timeSource,
                                               std::optional<PolicyMaintenanceHolderV1> maintenanceHolder)
    : result_(toString(result)),
      phase_(toString(phase)),
      mode_(optionalString(mode)),
      sessionID_(std::move(sessionID)),
      sessionRevision_(sessionRevision),
      storeGeneration_(storeGeneration),
      serviceBuild_(serviceBuild),
      health_(toString(health)),
      remainingMS_(remainingMS),
      plannedDurationMS_(plannedDurationMS),
      detailsAuthorized_(detailsAuthorized),
      goal_(std::move(goal)),
      timingMode_(std::move(timingMode)),
      finishAtUTCMS_(finishAtUTCMS),
      timeSource_(std::move(timeSource)),
      maintenanceHolder_(std::move(maintenanceHolder)) {}

void PolicyStatusResponseV1::encode(KeyedArchiver& coder) const {
    coder.encodeString("result", result_);
    coder.encodeString("phase", phase_);
    coder.encodeOptionalString("mode", mode_);
    coder.encodeOptionalString("session_id", sessionID_);
    coder.encodeInt64("session_revision", sessionRevision_);
    coder.encodeInt64("store_generation", storeGeneration_);
    coder.encodeInt64("service_build", serviceBuild_);
    coder.encodeString("health", health_);
    // Unsigned milliseconds go out with their bits unchanged and decode() casts them back, so each
    // 64-bit value survives the round trip: 2^64 - 1 is stored as -1 and read as 2^64 - 1 again.
    coder.encodeInt64("remaining_ms", static_cast<std::int64_t>(remainingMS_));
    coder.encodeInt64("planned_duration_ms", static_cast<std::int64_t>(plannedDurationMS_));
    coder.encodeBool("details_authorized", detailsAuthorized_);
    coder.encodeOptionalString("goal", goal_);
    coder.encodeOptionalString("timing_mode", timingMode_);
    coder.encodeInt64("finish_at_utc_ms", static_cast<std::int64_t>(finishAtUTCMS_));
    coder.encodeOptionalString("time_source", timeSource_);
    // The holder gets the same coder and no key of its own, so the keys its helper uses must not
    // clash with those above.
    PolicyMaintenanceHolderCoding::encode(coder, maintenanceHolder_);
}

std::optional<PolicyStatusResponseV1> PolicyStatusResponseV1::decode(const KeyedUnarchiver& coder) {
    // These three texts are the only ones a status cannot do without; one failed lookup rejects
    // the whole message.
    auto texts = PolicyXPCCoding::requiredStrings(coder, {"result", "phase", "health"});
    if (!texts) {
        return std::nullopt;
    }
    // The names bind by position to the key list above, so reordering one without the other would
    // still compile and mix up the texts. They are references, so the moves below empty the array
    // itself.
    auto& [result, phase, health] = *texts;
    PolicyStatusResponseV1 message;
    message.result_ = std::move(result);
    message.phase_ = std::move(phase);
    message.health_ = std::move(health);
    message.mode_ = PolicyXPCCoding::string(coder, "mode");
    message.sessionID_ = PolicyXPCCoding::string(coder, "session_id");
    message.sessionRevision_ = coder.decodeInt64ForKey("session_revision");
    message.storeGeneration_ = coder.decodeInt64ForKey("store_generation");
    message.serviceBuild_ = coder.decodeInt64ForKey("service_build");
    // Reverses the cast made in encode(). A negative number from another sender is not rejected:
    // -1 becomes 18446744073709551615.
    message.remainingMS_ = static_cast<std::uint64_t>(coder.decodeInt64ForKey("remaining_ms"));
    message.plannedDurationMS_ = static_cast<std::uint64_t>(coder.decodeInt64ForKey("planned_duration_ms"));
    message.detailsAuthorized_ = coder.decodeBoolForKey("details_authorized");
    message.goal_ = PolicyXPCCoding::string(coder, "goal");
    // A status from a build before session timing lacks these three keys altogether.
    if (coder.containsValueForKey("timing_mode")) {
        message.timingMode_ = PolicyXPCCoding::string(coder, "timing_mode");
    }
    // When the key is absent, the member keeps the 0 of its declaration, and the two timing texts
    // likewise keep no value.
    if (coder.containsValueForKey("finish_at_utc_ms")) {
        message.finishAtUTCMS_ = static_cast<std::uint64_t>(coder.decodeInt64ForKey("finish_at_utc_ms"));
    }
    if (coder.containsValueForKey("time_source")) {
        message.timeSource_ = PolicyXPCCoding::string(coder, "time_source");
    }
    // Whatever comes back is stored as it is; a missing holder does not make the status fail.
    message.maintenanceHolder_ = PolicyMaintenanceHolderCoding::decode(coder);
    return message;
}

} // namespace quenlith::policy

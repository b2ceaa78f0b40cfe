/*
 * Declares the status request and the two replies, an operation result and a full status, that
 * travel as keyed archives. The replies store result, phase, mode and health as text rather than
 * as enumerations, so a value unknown to the reader can still be decoded, compared and encoded
 * again. Senders go through the public constructors, which accept only enumeration values;
 * decode() uses a private default constructor and fills the members itself. Readers therefore have
 * to interpret the texts and be ready for ones they do not know.
 */
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/xpc/keyed_archiver.hpp"
#include "policy_shared/domain/policy_enumerations.hpp"
#include "policy_shared/protocol/policy_maintenance_holder.hpp"

namespace quenlith::policy {

// The request of the operations that need nothing but a request identifier.
class PolicyStatusRequestV1 final {
public:
    // Swift's mangled class name, in which each part follows its own length: 20 for the module and
    // 21 for the class. The counts must keep matching the letters behind them.
    static constexpr std::string_view className = "_TtC20com_quenlith_policyd21PolicyStatusRequestV1";
    static constexpr bool supportsSecureCoding = true;

    explicit PolicyStatusRequestV1(std::string requestID);

    const std::string& requestID() const { return requestID_; }

    void encode(platform::xpc::KeyedArchiver& coder) const;
    static std::optional<PolicyStatusRequestV1> decode(const platform::xpc::KeyedUnarchiver& coder);

    // Equality rests on the identifier's exact text, including its case.
    friend bool operator==(const PolicyStatusRequestV1&, const PolicyStatusRequestV1&) = default;

private:
    std::string requestID_;
};

// The generic reply: a result code and the record's identity after the operation, with the
// transaction identifier and continuous-clock deadline that some operations hand out.
class PolicyOperationResultV1 final {
public:
    // The class part is 23 letters long, and the number before it says so.
    static constexpr std::string_view className = "_TtC20com_quenlith_policyd23PolicyOperationResultV1";
    static constexpr bool supportsSecureCoding = true;

    // The two numbers in the middle have the same type and are told apart only by position:
    // session revision first, store generation second.
    PolicyOperationResultV1(PolicyResultCode result, std::optional<std::string> sessionID,
                            std::int64_t sessionRevision, std::int64_t storeGeneration,
                            std::optional<std::string> transactionID, std::uint64_t deadlineContinuousNS);

    // The result code's string value (any text when decoded).
    const std::string& result() const { return result_; }
    // A reference into this message, so it must not outlive the message; the same goes for the
    // other text getters.
    const std::optional<std::string>& sessionID() const { return sessionID_; }
    std::int64_t sessionRevision() const { return sessionRevision_; }
    std::int64_t storeGeneration() const { return storeGeneration_; }
    const std::optional<std::string>& transactionID() const { return transactionID_; }
    std::uint64_t deadlineContinuousNS() const { return deadlineContinuousNS_; }

    void encode(platform::xpc::KeyedArchiver& coder) const;
    // "deadline_continuous_ns" is read as the magnitude of the signed number: -5 reads as 5 and the
    // most negative 64-bit number as 2^63.
    static std::optional<PolicyOperationResultV1> decode(const platform::xpc::KeyedUnarchiver& coder);

    // Compares the result as text, so a decoded reply equals a constructed one when the code's
    // string and all other fields match.
    friend bool operator==(const PolicyOperationResultV1&, const PolicyOperationResultV1&) = default;

private:
    // Private because it leaves an empty result, which no caller should see; decode() overwrites
    // that before it returns the message.
    PolicyOperationResultV1() = default;

    std::string result_;
    std::optional<std::string> sessionID_;
    // The zeros matter for the default constructor, which would otherwise leave these numbers
    // indeterminate.
    std::int64_t sessionRevision_ = 0;
    std::int64_t storeGeneration_ = 0;
    std::optional<std::string> transactionID_;
    std::uint64_t deadlineContinuousNS_ = 0;
};

// The reply of `status`: phase, health and build, for a running session its details, and under
// maintenance the holder Guardian recorded for it, when it knows one.
class PolicyStatusResponseV1 final {
public:
    // Same mangled form, with 22 as the length of the class name.
    static constexpr std::string_view className = "_TtC20com_quenlith_policyd22PolicyStatusResponseV1";
    static constexpr bool supportsSecureCoding = true;

    // The holder comes last and may be left out, so calls that have none need not name it. Among
    // the others, remainingMS and plannedDurationMS are neighbours of one type and can be swapped
    // unnoticed.
    PolicyStatusResponseV1(PolicyResultCode result, PolicyPhase phase, std::optional<PolicyMode> mode,
                           std::optional<std::string> sessionID, std::int64_t sessionRevision,
                           std::int64_t storeGeneration, std::int64_t serviceBuild, PolicyServiceHealth health,
                           std::uint64_t remainingMS, std::uint64_t plannedDurationMS, bool detailsAuthorized,
                           std::optional<std::string> goal, std::optional<std::string> timingMode,
                           std::uint64_t finishAtUTCMS, std::optional<std::string> timeSource,
                           std::optional<PolicyMaintenanceHolderV1> maintenanceHolder = std::nullopt);

    const std::string& result() const { return result_; }
    const std::string& phase() const { return phase_; }
    const std::optional<std::string>& mode() const { return mode_; }
    const std::optional<std::string>& sessionID() const { return sessionID_; }
    std::int64_t sessionRevision() const { return sessionRevision_; }
    std::int64_t storeGeneration() const { return storeGeneration_; }
    std::int64_t serviceBuild() const { return serviceBuild_; }
    const std::string& health() const { return health_; }
    std::uint64_t remainingMS() const { return remainingMS_; }
    std::uint64_t plannedDurationMS() const { return plannedDurationMS_; }
    // The flag is only carried along: the getters return the goal and the other details whatever
    // it says, so the sender has to leave out what the receiver may not see.
    bool detailsAuthorized() const { return detailsAuthorized_; }
    const std::optional<std::string>& goal() const { return goal_; }
    const std::optional<std::string>& timingMode() const { return timingMode_; }
    std::uint64_t finishAtUTCMS() const { return finishAtUTCMS_; }
    const std::optional<std::string>& timeSource() const { return timeSource_; }
    const std::optional<PolicyMaintenanceHolderV1>& maintenanceHolder() const { return maintenanceHolder_; }

    void encode(platform::xpc::KeyedArchiver& coder) const;
    // Gives no value unless result, phase and health can all be read. Absent timing keys are
    // accepted, so an older status still decodes.
    static std::optional<PolicyStatusResponseV1> decode(const platform::xpc::KeyedUnarchiver& coder);

    // Includes the remaining time, so two statuses of one session taken at different moments
    // usually differ.
    friend bool operator==(const PolicyStatusResponseV1&, const PolicyStatusResponseV1&) = default;

private:
    // Reserved for decode(), which sets the three required texts before the message leaves it.
    PolicyStatusResponseV1() = default;

    std::string result_;
    std::string phase_;
    std::optional<std::string> mode_;
    std::optional<std::string> sessionID_;
    std::int64_t sessionRevision_ = 0;
    std::int64_t storeGeneration_ = 0;
    std::int64_t serviceBuild_ = 0;
    std::string health_;
    std::uint64_t remainingMS_ = 0;
    std::uint64_t plannedDurationMS_ = 0;
    bool detailsAuthorized_ = false;
    std::optional<std::string> goal_;
    std::optional<std::string> timingMode_;
    // 0 is also what a status without this key decodes to, so the number alone does not tell an
    // absent finish time from a stored 0.
    std::uint64_t finishAtUTCMS_ = 0;
    std::optional<std::string> timeSource_;
    std::optional<PolicyMaintenanceHolderV1> maintenanceHolder_;
};

} // namespace quenlith::policy

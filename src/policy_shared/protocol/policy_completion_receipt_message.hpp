#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/xpc/keyed_archiver.hpp"
#include "policy_shared/domain/policy_record.hpp"
#include "policy_shared/domain/policy_session_timing.hpp"

namespace quenlith::policy {

// The wire form of a completion receipt, the reply of `fetchCompletionReceipt`. The session timing
// travels as its JSON bytes, not as a nested archived object.
class PolicyCompletionReceiptV1 final {
public:
    static constexpr std::string_view className = "_TtC20com_quenlith_policyd25PolicyCompletionReceiptV1";
    static constexpr bool supportsSecureCoding = true;
    // Largest timing JSON a decoded receipt may carry.
    static constexpr std::size_t maximumTimingBytes = 4096;

    explicit PolicyCompletionReceiptV1(const PolicyCompletionReceipt& receipt);

    const std::string& sessionID() const { return sessionID_; }
    std::int64_t completionSequence() const { return completionSequence_; }
    std::uint32_t ownerUID() const { return ownerUID_; }
    const std::string& mode() const { return mode_; }
    const std::string& goal() const { return goal_; }
    std::uint64_t plannedDurationMS() const { return plannedDurationMS_; }
    std::uint64_t actualContinuousFocusMS() const { return actualContinuousFocusMS_; }
    std::int64_t finalSessionRevision() const { return finalSessionRevision_; }
    const std::string& reason() const { return reason_; }
    std::int64_t blockedApplicationCount() const { return blockedApplicationCount_; }
    std::int64_t completionWallTimeMS() const { return completionWallTimeMS_; }
    const std::optional<std::vector<std::uint8_t>>& timingData() const { return timingData_; }

    // The timing decoded from `timingData` on each read; no value when absent or undecodable.
    std::optional<PolicySessionTiming> timing() const;

    // "timing" is written only when present: an absent timing is an absent key.
    void encode(platform::xpc::KeyedArchiver& coder) const;
    // Refuses timing bytes over 4096 or that do not decode as a session timing (only decodability
    // is checked, not the timing rules).
    static std::optional<PolicyCompletionReceiptV1> decode(const platform::xpc::KeyedUnarchiver& coder);

    friend bool operator==(const PolicyCompletionReceiptV1&, const PolicyCompletionReceiptV1&) = default;

private:
    PolicyCompletionReceiptV1() = default;

    std::string sessionID_;
    std::int64_t completionSequence_ = 0;
    std::uint32_t ownerUID_ = 0;
    std::string mode_;
    std::string goal_;
    std::uint64_t plannedDurationMS_ = 0;
    std::uint64_t actualContinuousFocusMS_ = 0;
    std::int64_t finalSessionRevision_ = 0;
    std::string reason_;
    std::int64_t blockedApplicationCount_ = 0;
    std::int64_t completionWallTimeMS_ = 0;
    std::optional<std::vector<std::uint8_t>> timingData_;
};

} // namespace quenlith::policy

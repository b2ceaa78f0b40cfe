#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/xpc/keyed_archiver.hpp"
#include "policy_shared/domain/policy_enumerations.hpp"

namespace quenlith::policy {

// The user's application asks Guardian to write the installed update helper for the removal stage
// `stage` (its canonical path: the removal-stage prefix and a lowercase UUID), a folder of the user's:
// the copy, root's and execute-only, which the user could not make, goes into root's folder of the
// user, replacing the one there.
class PolicyRemovalHelperStageRequestV1 final {
public:
    static constexpr std::string_view className = "_TtC20com_quenlith_policyd33PolicyRemovalHelperStageRequestV1";
    static constexpr bool supportsSecureCoding = true;

    PolicyRemovalHelperStageRequestV1(std::string requestID, std::string stage);

    const std::string& requestID() const { return requestID_; }
    const std::string& stage() const { return stage_; }

    void encode(platform::xpc::KeyedArchiver& coder) const;
    static std::optional<PolicyRemovalHelperStageRequestV1> decode(const platform::xpc::KeyedUnarchiver& coder);

    friend bool operator==(const PolicyRemovalHelperStageRequestV1&,
                           const PolicyRemovalHelperStageRequestV1&) = default;

private:
    std::string requestID_;
    std::string stage_;
};

// Guardian's answer: `result` "ok" when the question was admitted and answered; then the helper was
// written unless `refusal` names why not ("ticket_used", "invalid_stage", "unsafe_stage",
// "low_disk_space", "unprotected_links", "write_failed", or the installed helper's "unsafe_installation"
// or "code"). A question without the asker's own removal ticket is refused with
// "settings_ticket_required" (no removal ticket is open) or "settings_ticket_mismatch" (another
// user's).
class PolicyRemovalHelperStageResultV1 final {
public:
    static constexpr std::string_view className = "_TtC20com_quenlith_policyd32PolicyRemovalHelperStageResultV1";
    static constexpr bool supportsSecureCoding = true;

    explicit PolicyRemovalHelperStageResultV1(PolicyResultCode result,
                                              std::optional<std::string> refusal = std::nullopt);

    const std::string& result() const { return result_; }
    const std::optional<std::string>& refusal() const { return refusal_; }

    void encode(platform::xpc::KeyedArchiver& coder) const;
    static std::optional<PolicyRemovalHelperStageResultV1> decode(const platform::xpc::KeyedUnarchiver& coder);

    friend bool operator==(const PolicyRemovalHelperStageResultV1&, const PolicyRemovalHelperStageResultV1&) = default;

private:
    PolicyRemovalHelperStageResultV1() = default;

    std::string result_;
    std::optional<std::string> refusal_;
};

} // namespace quenlith::policy

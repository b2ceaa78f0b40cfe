#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/xpc/keyed_archiver.hpp"
#include "policy_shared/protocol/policy_value_messages.hpp"

namespace quenlith::policy {

// The session to start, as the client describes it; enumeration values travel as text and the
// daemon judges everything (the list bounds here are the decoder's 512, not the domain limits).
class PolicyArmRequestV1 final {
public:
    static constexpr std::string_view className = "_TtC20com_quenlith_policyd18PolicyArmRequestV1";
    static constexpr bool supportsSecureCoding = true;
    // The timing mode of a request that names none.
    static constexpr std::string_view defaultTimingMode = "pause_while_powered_off";

    PolicyArmRequestV1(std::string requestID, std::string canonicalRequestSHA256, std::string mode, std::string goal,
                       std::uint64_t durationMS, std::string applicationMode,
                       std::vector<PolicyProcessIdentityV1> listedIdentities,
                       std::vector<PolicyProcessIdentityV1> forcedBlockedIdentities, std::string siteMode,
                       std::vector<PolicySiteRuleV1> siteRules, std::int64_t browserCatalogRevision,
                       std::vector<PolicyBrowserIdentityV1> requiredBrowsers, bool blockDisablingApps = false,
                       std::string timingMode = std::string(defaultTimingMode));

    const std::string& requestID() const { return requestID_; }
    const std::string& canonicalRequestSHA256() const { return canonicalRequestSHA256_; }
    const std::string& mode() const { return mode_; }
    const std::string& timingMode() const { return timingMode_; }
    const std::string& goal() const { return goal_; }
    std::uint64_t durationMS() const { return durationMS_; }
    bool blockDisablingApps() const { return blockDisablingApps_; }
    const std::string& applicationMode() const { return applicationMode_; }
    const std::vector<PolicyProcessIdentityV1>& listedIdentities() const { return listedIdentities_; }
    const std::vector<PolicyProcessIdentityV1>& forcedBlockedIdentities() const { return forcedBlockedIdentities_; }
    const std::string& siteMode() const { return siteMode_; }
    const std::vector<PolicySiteRuleV1>& siteRules() const { return siteRules_; }
    std::int64_t browserCatalogRevision() const { return browserCatalogRevision_; }
    const std::vector<PolicyBrowserIdentityV1>& requiredBrowsers() const { return requiredBrowsers_; }

    // "block_disabling_apps" is written only when true; "timing_mode" always.
    void encode(platform::xpc::KeyedArchiver& coder) const;
    // A missing "timing_mode" reads as the default, an unreadable one as the empty text; a negative
    // "duration_ms" reads as its magnitude.
    static std::optional<PolicyArmRequestV1> decode(const platform::xpc::KeyedUnarchiver& coder);

    friend bool operator==(const PolicyArmRequestV1&, const PolicyArmRequestV1&) = default;

private:
    std::string requestID_;
    std::string canonicalRequestSHA256_;
    std::string mode_;
    std::string timingMode_;
    std::string goal_;
    std::uint64_t durationMS_;
    bool blockDisablingApps_;
    std::string applicationMode_;
    std::vector<PolicyProcessIdentityV1> listedIdentities_;
    std::vector<PolicyProcessIdentityV1> forcedBlockedIdentities_;
    std::string siteMode_;
    std::vector<PolicySiteRuleV1> siteRules_;
    std::int64_t browserCatalogRevision_;
    std::vector<PolicyBrowserIdentityV1> requiredBrowsers_;
};

// The request of `begin`: an arm request with the sender's browser preflight and a deadline on the
// continuous clock of a named boot.
class PolicyBeginRequestV2 final {
public:
    static constexpr std::string_view className = "_TtC20com_quenlith_policyd20PolicyBeginRequestV2";
    static constexpr bool supportsSecureCoding = true;

    PolicyBeginRequestV2(PolicyArmRequestV1 armRequest, std::vector<PolicyBrowserHealthEntryV1> entries,
                         bool noRunningBrowser, std::string deadlineBootID, std::uint64_t deadlineContinuousNS);

    const PolicyArmRequestV1& armRequest() const { return armRequest_; }
    const std::vector<PolicyBrowserHealthEntryV1>& entries() const { return entries_; }
    bool noRunningBrowser() const { return noRunningBrowser_; }
    const std::string& deadlineBootID() const { return deadlineBootID_; }
    std::uint64_t deadlineContinuousNS() const { return deadlineContinuousNS_; }

    void encode(platform::xpc::KeyedArchiver& coder) const;
    static std::optional<PolicyBeginRequestV2> decode(const platform::xpc::KeyedUnarchiver& coder);

    friend bool operator==(const PolicyBeginRequestV2&, const PolicyBeginRequestV2&) = default;

private:
    PolicyArmRequestV1 armRequest_;
    std::vector<PolicyBrowserHealthEntryV1> entries_;
    bool noRunningBrowser_;
    std::string deadlineBootID_;
    std::uint64_t deadlineContinuousNS_;
};

} // namespace quenlith::policy

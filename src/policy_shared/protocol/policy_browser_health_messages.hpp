/*
 * Declares the messages that carry browser health to the daemon and enforcement health back from
 * it. Each message gets its values at construction, offers them through read-only accessors, and
 * has an encode and a static decode that form a pair over the same keys. A versioned report nests
 * the plain report, and the snapshot nests a status reply, so a change to a nested message also
 * changes what the outer one carries. Comparison is by value over all fields.
 */
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/xpc/keyed_archiver.hpp"
#include "policy_shared/protocol/policy_mutation_messages.hpp"
#include "policy_shared/protocol/policy_status_messages.hpp"
#include "policy_shared/protocol/policy_value_messages.hpp"

namespace quenlith::policy {

// One browser health report of the active session; a mutation request, so it names the request,
// its digest and the session and revision it refers to.
class PolicyBrowserHealthRequestV1 final : public PolicyMutationRequestV1 {
public:
    // The name has the form Swift uses for classes at run time, in which each number is the length
    // of the name after it: 20 for the module and 28 for the class. Renaming either means
    // adjusting its number too.
    static constexpr std::string_view className = "_TtC20com_quenlith_policyd28PolicyBrowserHealthRequestV1";
    static constexpr bool supportsSecureCoding = true;

    PolicyBrowserHealthRequestV1(std::string requestID, std::string canonicalRequestSHA256,
                                 std::string expectedSessionID, std::int64_t expectedSessionRevision, std::string kind,
                                 std::int64_t catalogRevision, bool noRunningBrowser,
                                 std::vector<PolicyBrowserHealthEntryV1> entries);

    const std::string& kind() const { return kind_; }
    std::int64_t catalogRevision() const { return catalogRevision_; }
    bool noRunningBrowser() const { return noRunningBrowser_; }
    // The reference points into this message and must not be kept beyond its lifetime; the same
    // goes for the other accessors that return references.
    const std::vector<PolicyBrowserHealthEntryV1>& entries() const { return entries_; }

    void encode(platform::xpc::KeyedArchiver& coder) const;
    // Gives an empty optional if the kind, the entries or the base class part cannot be read.
    static std::optional<PolicyBrowserHealthRequestV1> decode(const platform::xpc::KeyedUnarchiver& coder);

    // The defaulted comparison covers the base class part first and then the members below, so two
    // reports with the same entries but different request IDs are unequal. A new member is
    // included without further work.
    friend bool operator==(const PolicyBrowserHealthRequestV1&, const PolicyBrowserHealthRequestV1&) = default;

private:
    // Private because only decode starts from a finished base part; other callers pass the base
    // fields one by one.
    PolicyBrowserHealthRequestV1(PolicyMutationRequestV1 base, std::string kind, std::int64_t catalogRevision,
                                 bool noRunningBrowser, std::vector<PolicyBrowserHealthEntryV1> entries);

    // Kept as the text received; decode checks that it is readable, not that the kind is a known
    // one.
    std::string kind_;
    std::int64_t catalogRevision_;
    // Carried independently of the entries: neither the constructors nor decode compare the two.
    bool noRunningBrowser_;
    std::vector<PolicyBrowserHealthEntryV1> entries_;
};

// The request of `reportBrowserHealthV2`: a report with its sequence number and the policy digest
// the reporter holds. The daemon judges both.
class PolicyBrowserHealthRequestV2 final {
public:
    static constexpr std::string_view className = "_TtC20com_quenlith_policyd28PolicyBrowserHealthRequestV2";
    static constexpr bool supportsSecureCoding = true;

    PolicyBrowserHealthRequestV2(PolicyBrowserHealthRequestV1 report, std::int64_t sequence, std::string policyDigest);

    const PolicyBrowserHealthRequestV1& report() const { return report_; }
    std::int64_t sequence() const { return sequence_; }
    const std::string& policyDigest() const { return policyDigest_; }

    void encode(platform::xpc::KeyedArchiver& coder) const;
    // Both the nested report and the digest must be readable; the sequence number is not tested.
    static std::optional<PolicyBrowserHealthRequestV2> decode(const platform::xpc::KeyedUnarchiver& coder);

    friend bool operator==(const PolicyBrowserHealthRequestV2&, const PolicyBrowserHealthRequestV2&) = default;

private:
    PolicyBrowserHealthRequestV1 report_;
    std::int64_t sequence_;
    std::string policyDigest_;
};

// The reply of `healthSnapshot`: the status reply with the daemon's enforcement health.
class PolicyHealthSnapshotV2 final {
public:
    static constexpr std::string_view className = "_TtC20com_quenlith_policyd22PolicyHealthSnapshotV2";
    static constexpr bool supportsSecureCoding = true;

    // The flags, count and grace time stand side by side and convert into one another implicitly,
    // so arguments in the wrong order can still compile. Check the order at each call when adding
    // a parameter.
    PolicyHealthSnapshotV2(PolicyStatusResponseV1 status, std::optional<std::string> policyDigest,
                           std::optional<std::uint64_t> scanAgeMS, bool scanCoverageComplete,
                           std::int64_t failedEnforcementCount, bool browserCoverageComplete, bool browserLeaseHealthy,
                           std::uint64_t browserGraceRemainingMS, std::optional<std::string> maintenancePhase,
                           std::vector<std::string> reasonCodes, std::vector<PolicySiteRuleV1> siteRules,
                           std::optional<std::string> siteMode);

    const PolicyStatusResponseV1& status() const { return status_; }
    const std::optional<std::string>& policyDigest() const { return policyDigest_; }
    const std::optional<std::uint64_t>& scanAgeMS() const { return scanAgeMS_; }
    bool scanCoverageComplete() const { return scanCoverageComplete_; }
    std::int64_t failedEnforcementCount() const { return failedEnforcementCount_; }
    bool browserCoverageComplete() const { return browserCoverageComplete_; }
    bool browserLeaseHealthy() const { return browserLeaseHealthy_; }
    std::uint64_t browserGraceRemainingMS() const { return browserGraceRemainingMS_; }
    const std::optional<std::string>& maintenancePhase() const { return maintenancePhase_; }
    const std::vector<std::string>& reasonCodes() const { return reasonCodes_; }
    const std::vector<PolicySiteRuleV1>& siteRules() const { return siteRules_; }
    const std::optional<std::string>& siteMode() const { return siteMode_; }

    // "scanAgeMS" is written only when present; absent optional texts are written as null objects.
    void encode(platform::xpc::KeyedArchiver& coder) const;
    // Only the status, the reason codes and the site rules are required; an absent digest, scan
    // age, maintenance phase or site mode stays an empty optional.
    static std::optional<PolicyHealthSnapshotV2> decode(const platform::xpc::KeyedUnarchiver& coder);

    friend bool operator==(const PolicyHealthSnapshotV2&, const PolicyHealthSnapshotV2&) = default;

private:
    PolicyStatusResponseV1 status_;
    std::optional<std::string> policyDigest_;
    // No value and 0 differ: 0 is an age of no milliseconds, no value means that no age was given.
    std::optional<std::uint64_t> scanAgeMS_;
    bool scanCoverageComplete_;
    std::int64_t failedEnforcementCount_;
    bool browserCoverageComplete_;
    bool browserLeaseHealthy_;
    std::uint64_t browserGraceRemainingMS_;
    std::optional<std::string> maintenancePhase_;
    std::vector<std::string> reasonCodes_;
    std::vector<PolicySiteRuleV1> siteRules_;
    std::optional<std::string> siteMode_;
};

} // namespace quenlith::policy

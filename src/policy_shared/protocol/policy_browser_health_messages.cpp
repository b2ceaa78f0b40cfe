/*
 * Archives and restores browser health reports and the health snapshot sent back by the daemon.
 * The first report version extends a mutation request and writes its own keys beside those of its
 * base class; the second wraps such a report as a nested object and adds a sequence number and a
 * digest. The snapshot wraps a status reply in the same way. Decoding stops with an empty optional
 * at the first required part that cannot be read, while the optional parts of the snapshot simply
 * stay absent. Numbers and flags are passed on without range checks.
 */
#include "policy_shared/protocol/policy_browser_health_messages.hpp"

#include "policy_shared/protocol/policy_xpc_coding.hpp"

namespace quenlith::policy {

using platform::xpc::KeyedArchiver;
using platform::xpc::KeyedUnarchiver;

// The first four arguments belong to the base class, which stores them; only the remaining four
// become members here.
PolicyBrowserHealthRequestV1::PolicyBrowserHealthRequestV1(std::string requestID, std::string canonicalRequestSHA256,
                                                           std::string expectedSessionID,
                                                           std::int64_t expectedSessionRevision, std::string kind,
                                                           std::int64_t catalogRevision, bool noRunningBrowser,
                                                           std::vector<PolicyBrowserHealthEntryV1> entries)
    : PolicyMutationRequestV1(std::move(requestID), std::move(canonicalRequestSHA256), std::move(expectedSessionID),
                              expectedSessionRevision),
      kind_(std::move(kind)),
      catalogRevision_(catalogRevision),
      noRunningBrowser_(noRunningBrowser),
      entries_(std::move(entries)) {}

// Takes the base part whole, as decode gets it from the base class, so this class need not know
// which fields the base has.
PolicyBrowserHealthRequestV1::PolicyBrowserHealthRequestV1(PolicyMutationRequestV1 base, std::string kind,
                                                           std::int64_t catalogRevision, bool noRunningBrowser,
                                                           std::vector<PolicyBrowserHealthEntryV1> entries)
    : PolicyMutationRequestV1(std::move(base)),
      kind_(std::move(kind)),
      catalogRevision_(catalogRevision),
      noRunningBrowser_(noRunningBrowser),
      entries_(std::move(entries)) {}

void PolicyBrowserHealthRequestV1::encode(KeyedArchiver& coder) const {
    // The class name in front of the call is needed: a plain encode(coder) would call this same
    // method again without end. Both parts write into one archive at the same level, so a key
    // added here must differ from the keys of the base class.
    PolicyMutationRequestV1::encode(coder);
    coder.encodeString("kind", kind_);
    coder.encodeInteger("catalog_revision", catalogRevision_);
    coder.encodeBool("no_running_browser", noRunningBrowser_);
    coder.encodeObjectArray("entries", entries_);
}

std::optional<PolicyBrowserHealthRequestV1> PolicyBrowserHealthRequestV1::decode(const KeyedUnarchiver& coder) {
    auto kind = PolicyXPCCoding::string(coder, "kind");
    if (!kind) {
        return std::nullopt;
    }
    auto entries = PolicyXPCCoding::objects<PolicyBrowserHealthEntryV1>(coder, "entries");
    if (!entries) {
        return std::nullopt;
    }
    const std::int64_t catalogRevision = coder.decodeIntegerForKey("catalog_revision");
    const bool noRunningBrowser = coder.decodeBoolForKey("no_running_browser");
    // The base class picks its own keys out of the same coder, matching the shared level used by
    // encode. If it fails, the kind and entries already read are dropped and no partial report is
    // returned.
    auto base = PolicyMutationRequestV1::decode(coder);
    if (!base) {
        return std::nullopt;
    }
    return PolicyBrowserHealthRequestV1(std::move(*base), std::move(*kind), catalogRevision, noRunningBrowser,
                                        std::move(*entries));
}

PolicyBrowserHealthRequestV2::PolicyBrowserHealthRequestV2(PolicyBrowserHealthRequestV1 report, std::int64_t sequence,
                                                           std::string policyDigest)
    : report_(std::move(report)), sequence_(sequence), policyDigest_(std::move(policyDigest)) {}

void PolicyBrowserHealthRequestV2::encode(KeyedArchiver& coder) const {
    // The report is an object with keys of its own, so the two keys below cannot clash with its
    // keys, unlike fields added to the report class itself.
    coder.encodeObject("report", report_);
    coder.encodeInt64("sequence", sequence_);
    coder.encodeString("policyDigest", policyDigest_);
}

std::optional<PolicyBrowserHealthRequestV2> PolicyBrowserHealthRequestV2::decode(const KeyedUnarchiver& coder) {
    auto report = coder.decodeObjectOfClass<PolicyBrowserHealthRequestV1>("report");
    if (!report) {
        return std::nullopt;
    }
    // Zero and negative sequence numbers are passed on as they are; judging the order of reports
    // is left to the receiver.
    const std::int64_t sequence = coder.decodeInt64ForKey("sequence");
    auto policyDigest = PolicyXPCCoding::string(coder, "policyDigest");
    // The digest is required in a report, whereas the snapshot below accepts its absence.
    if (!policyDigest) {
        return std::nullopt;
    }
    return PolicyBrowserHealthRequestV2(std::move(*report), sequence, std::move(*policyDigest));
}

PolicyHealthSnapshotV2::PolicyHealthSnapshotV2(PolicyStatusResponseV1 status, std::optional<std::string> policyDigest,
                                               std::optional<std::uint64_t> scanAgeMS, bool scanCoverageComplete,
                                               std::int64_t failedEnforcementCount, bool browserCoverageComplete,
                                               bool browserLeaseHealthy, std::uint64_t browserGraceRemainingMS,
                                               std::optional<std::string> maintenancePhase,
                                               std::vector<std::string> reasonCodes,
                                               std::vector<PolicySiteRuleV1> siteRules,
                                               std::optional<std::string> siteMode)
    : status_(std::move(status)),
      policyDigest_(std::move(policyDigest)),
      scanAgeMS_(scanAgeMS),
      scanCoverageComplete_(scanCoverageComplete),
      failedEnforcementCount_(failedEnforcementCount),
      browserCoverageComplete_(browserCoverageComplete),
      browserLeaseHealthy_(browserLeaseHealthy),
      browserGraceRemainingMS_(browserGraceRemainingMS),
      maintenancePhase_(std::move(maintenancePhase)),
      reasonCodes_(std::move(reasonCodes)),
      siteRules_(std::move(siteRules)),
      siteMode_(std::move(siteMode)) {}

void PolicyHealthSnapshotV2::encode(KeyedArchiver& coder) const {
    coder.encodeObject("status", status_);
    coder.encodeOptionalString("policyDigest", policyDigest_);
    // This tests for presence, not for a nonzero value: an age of 0 ms is still written, and only
    // an absent age leaves the key out.
    if (scanAgeMS_) {
        coder.encodeInt64("scanAgeMS", static_cast<std::int64_t>(*scanAgeMS_));
    }
    coder.encodeBool("scanCoverageComplete", scanCoverageComplete_);
    coder.encodeInteger("failedEnforcementCount", failedEnforcementCount_);
    coder.encodeBool("browserCoverageComplete", browserCoverageComplete_);
    coder.encodeBool("browserLeaseHealthy", browserLeaseHealthy_);
    // Unlike the scan age, the remaining grace is always written, so 0 is the way to say that none
    // is left. The cast keeps the bits, and decode casts them back.
    coder.encodeInt64("browserGraceRemainingMS", static_cast<std::int64_t>(browserGraceRemainingMS_));
    coder.encodeOptionalString("maintenancePhase", maintenancePhase_);
    coder.encodeStringArray("reasonCodes", reasonCodes_);
    coder.encodeObjectArray("siteRules", siteRules_);
    coder.encodeOptionalString("siteMode", siteMode_);
}

std::optional<PolicyHealthSnapshotV2> PolicyHealthSnapshotV2::decode(const KeyedUnarchiver& coder) {
    auto status = coder.decodeObjectOfClass<PolicyStatusResponseV1>("status");
    if (!status) {
        return std::nullopt;
    }
    // An absent digest is a valid result here and is handed on untested. The maintenance phase and
    // the site mode are treated alike.
    auto policyDigest = PolicyXPCCoding::string(coder, "policyDigest");
    std::optional<std::uint64_t> scanAgeMS;
    // The key has to be looked for first, because the number alone could not tell a missing age
    // from a real one. Without this test the optional would be filled every time.
    if (coder.containsValueForKey("scanAgeMS")) {
        scanAgeMS = static_cast<std::uint64_t>(coder.decodeInt64ForKey("scanAgeMS"));
    }
    const bool scanCoverageComplete = coder.decodeBoolForKey("scanCoverageComplete");
    const std::int64_t failedEnforcementCount = coder.decodeIntegerForKey("failedEnforcementCount");
    const bool browserCoverageComplete = coder.decodeBoolForKey("browserCoverageComplete");
    const bool browserLeaseHealthy = coder.decodeBoolForKey("browserLeaseHealthy");
    const auto browserGraceRemainingMS = static_cast<std::uint64_t>(coder.decodeInt64ForKey("browserGraceRemainingMS"));
    auto maintenancePhase = PolicyXPCCoding::string(coder, "maintenancePhase");
    auto reasonCodes = PolicyXPCCoding::strings(coder, "reasonCodes");
    // Reason codes and site rules are required even though they may hold nothing: encode writes
    // both keys without a condition, so an unreadable list means a bad message and not an empty
    // one.
    if (!reasonCodes) {
        return std::nullopt;
    }
    auto siteRules = PolicyXPCCoding::objects<PolicySiteRuleV1>(coder, "siteRules");
    if (!siteRules) {
        return std::nullopt;
    }
    // The site mode is read directly in the argument list because its absence needs no early
    // return; the required parts have all been tested by now and can be dereferenced.
    return PolicyHealthSnapshotV2(std::move(*status), std::move(policyDigest), scanAgeMS, scanCoverageComplete,
                                  failedEnforcementCount, browserCoverageComplete, browserLeaseHealthy,
                                  browserGraceRemainingMS, std::move(maintenancePhase), std::move(*reasonCodes),
                                  std::move(*siteRules), PolicyXPCCoding::string(coder, "siteMode"));
}

} // namespace quenlith::policy

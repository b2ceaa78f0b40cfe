/*
 * Moves the arm and begin requests between C++ objects and keyed archives. In each class encode
 * writes the fields under fixed keys and decode reads the same keys back, so a key changed on one
 * side has to change on the other. A begin request carries a whole arm request as a nested object
 * and is given up when that object cannot be read. Decoding gives an empty optional when a
 * required text, list or nested object is unreadable; the modes pass through as plain text without
 * being compared with known values here.
 */
#include "policy_shared/protocol/policy_arm_begin_messages.hpp"

#include "policy_shared/protocol/policy_xpc_coding.hpp"
#include "policy_shared/protocol/signed_magnitude.hpp"

namespace quenlith::policy {

using platform::xpc::KeyedArchiver;
using platform::xpc::KeyedUnarchiver;

// The timing mode is the last parameter, so that its default argument can apply, but the fourth
// initialiser, because the initialisers follow the order of the members. Neighbouring parameters
// often share a type, as mode and goal or the two identity lists do, so swapped arguments still
// compile.
PolicyArmRequestV1::PolicyArmRequestV1(std::string requestID, std::string canonicalRequestSHA256, std::string mode,
                                       std::string goal, std::uint64_t durationMS, std::string applicationMode,
                                       std::vector<PolicyProcessIdentityV1> listedIdentities,
                                       std::vector<PolicyProcessIdentityV1> forcedBlockedIdentities,
                                       std::string siteMode, std::vector<PolicySiteRuleV1> siteRules,
                                       std::int64_t browserCatalogRevision,
                                       std::vector<PolicyBrowserIdentityV1> requiredBrowsers, bool blockDisablingApps,
                                       std::string timingMode)
    : requestID_(std::move(requestID)),
      canonicalRequestSHA256_(std::move(canonicalRequestSHA256)),
      mode_(std::move(mode)),
      timingMode_(std::move(timingMode)),
      goal_(std::move(goal)),
      durationMS_(durationMS),
      blockDisablingApps_(blockDisablingApps),
      applicationMode_(std::move(applicationMode)),
      listedIdentities_(std::move(listedIdentities)),
      forcedBlockedIdentities_(std::move(forcedBlockedIdentities)),
      siteMode_(std::move(siteMode)),
      siteRules_(std::move(siteRules)),
      browserCatalogRevision_(browserCatalogRevision),
      requiredBrowsers_(std::move(requiredBrowsers)) {}

void PolicyArmRequestV1::encode(KeyedArchiver& coder) const {
    coder.encodeString("request_id", requestID_);
    coder.encodeString("canonical_request_sha256", canonicalRequestSHA256_);
    coder.encodeString("mode", mode_);
    coder.encodeString("goal", goal_);
    coder.encodeString("timing_mode", timingMode_);
    coder.encodeInt64("duration_ms", static_cast<std::int64_t>(durationMS_));
    coder.encodeString("application_mode", applicationMode_);
    coder.encodeObjectArray("listed_identities", listedIdentities_);
    coder.encodeObjectArray("forced_blocked_identities", forcedBlockedIdentities_);
    coder.encodeString("site_mode", siteMode_);
    coder.encodeObjectArray("site_rules", siteRules_);
    coder.encodeInteger("browser_catalog_revision", browserCatalogRevision_);
    coder.encodeObjectArray("required_browsers", requiredBrowsers_);
    // A false flag leaves no key behind, and decode reads the missing key as false, so both values
    // survive the round trip.
    if (blockDisablingApps_) {
        coder.encodeBool("block_disabling_apps", true);
    }
}

std::optional<PolicyArmRequestV1> PolicyArmRequestV1::decode(const KeyedUnarchiver& coder) {
    auto texts = PolicyXPCCoding::requiredStrings(
        coder, {"request_id", "canonical_request_sha256", "mode", "goal", "application_mode"});
    if (!texts) {
        return std::nullopt;
    }
    // The names bind by position to the five keys requested above; reordering one list alone would
    // put, say, the goal into the mode and still compile. They are references into texts, which
    // has to stay alive until the moves in the return statement.
    auto& [requestID, digest, mode, goal, applicationMode] = *texts;
    auto listed = PolicyXPCCoding::objects<PolicyProcessIdentityV1>(coder, "listed_identities");
    // The test is on the optional, not on the number of elements: a list that was read but is
    // empty goes through. The other lists below are tested the same way.
    if (!listed) {
        return std::nullopt;
    }
    auto forcedBlocked = PolicyXPCCoding::objects<PolicyProcessIdentityV1>(coder, "forced_blocked_identities");
    if (!forcedBlocked) {
        return std::nullopt;
    }
    auto siteMode = PolicyXPCCoding::string(coder, "site_mode");
    if (!siteMode) {
        return std::nullopt;
    }
    auto siteRules = PolicyXPCCoding::objects<PolicySiteRuleV1>(coder, "site_rules");
    if (!siteRules) {
        return std::nullopt;
    }
    auto requiredBrowsers = PolicyXPCCoding::objects<PolicyBrowserIdentityV1>(coder, "required_browsers");
    if (!requiredBrowsers) {
        return std::nullopt;
    }
    // A request from a build before timing modes carries no "timing_mode" and means the default; one
    // that carries an unreadable value gets a text that no timing mode has, so the daemon refuses it.
    std::string timingMode(defaultTimingMode);
    // The fallback to the empty text runs only once the key is known to exist, so a missing key
    // leaves the default set above untouched.
    if (coder.containsValueForKey("timing_mode")) {
        timingMode = PolicyXPCCoding::string(coder, "timing_mode").value_or("");
    }
    // A stored -5000 becomes 5000, and 5000 stays 5000. Neither this number nor the catalog
    // revision is tested, so their values do not end the decoding.
    const std::uint64_t durationMS = signedMagnitude(coder.decodeInt64ForKey("duration_ms"));
    const std::int64_t browserCatalogRevision = coder.decodeIntegerForKey("browser_catalog_revision");
    const bool blockDisablingApps =
        coder.containsValueForKey("block_disabling_apps") && coder.decodeBoolForKey("block_disabling_apps");
    return PolicyArmRequestV1(std::move(requestID), std::move(digest), std::move(mode), std::move(goal), durationMS,
                              std::move(applicationMode), std::move(*listed), std::move(*forcedBlocked),
                              std::move(*siteMode), std::move(*siteRules), browserCatalogRevision,
                              std::move(*requiredBrowsers), blockDisablingApps, std::move(timingMode));
}

PolicyBeginRequestV2::PolicyBeginRequestV2(PolicyArmRequestV1 armRequest,
                                           std::vector<PolicyBrowserHealthEntryV1> entries, bool noRunningBrowser,
                                           std::string deadlineBootID, std::uint64_t deadlineContinuousNS)
    : armRequest_(std::move(armRequest)),
      entries_(std::move(entries)),
      noRunningBrowser_(noRunningBrowser),
      deadlineBootID_(std::move(deadlineBootID)),
      deadlineContinuousNS_(deadlineContinuousNS) {}

void PolicyBeginRequestV2::encode(KeyedArchiver& coder) const {
    coder.encodeObject("arm", armRequest_);
    coder.encodeObjectArray("entries", entries_);
    coder.encodeBool("noRunningBrowser", noRunningBrowser_);
    coder.encodeString("deadlineBootID", deadlineBootID_);
    // The cast keeps the 64 bits, and the opposite cast in decode restores them: 2^63 + 1 travels
    // as -2^63 + 1 and comes back as 2^63 + 1.
    coder.encodeInt64("deadlineContinuousNS", static_cast<std::int64_t>(deadlineContinuousNS_));
}

std::optional<PolicyBeginRequestV2> PolicyBeginRequestV2::decode(const KeyedUnarchiver& coder) {
    auto armRequest = coder.decodeObjectOfClass<PolicyArmRequestV1>("arm");
    if (!armRequest) {
        return std::nullopt;
    }
    auto entries = PolicyXPCCoding::objects<PolicyBrowserHealthEntryV1>(coder, "entries");
    if (!entries) {
        return std::nullopt;
    }
    // An unreadable boot ID becomes the empty text instead of ending the decoding, unlike an
    // unreadable arm request or entry list. Whoever uses the deadline has to expect that text.
    return PolicyBeginRequestV2(std::move(*armRequest), std::move(*entries),
                                coder.decodeBoolForKey("noRunningBrowser"),
                                PolicyXPCCoding::string(coder, "deadlineBootID").value_or(""),
                                static_cast<std::uint64_t>(coder.decodeInt64ForKey("deadlineContinuousNS")));
}

} // namespace quenlith::policy

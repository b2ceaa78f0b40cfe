/*
 * Checks the recorded evidence about a running session and builds the JSON for that evidence and
 * for the session's unchanging part. validate stops at the first rule that fails and reports it as
 * invalidJournal. The two JSON functions check nothing, so code that needs a sound proof has to
 * call validate itself.
 */
#include "policy_lifecycle/policy_active_repair.hpp"

#include "policy_shared/domain/policy_contract.hpp"
#include "policy_shared/domain/policy_json.hpp"
#include "policy_shared/domain/policy_validation.hpp"

namespace quenlith::lifecycle {

using platform::json::Value;

PolicyLifecycleResult<void> PolicyActiveRepairProof::validate() const {
    if (!policy::PolicyValidation::isCanonicalUUID(sessionID)) {
        return std::unexpected(PolicyLifecycleError::invalidJournal("proof session id is not a canonical UUID"));
    }
    // Zero is the field's default, so a proof whose revision was never set is refused here.
    if (sessionRevision <= 0) {
        return std::unexpected(PolicyLifecycleError::invalidJournal("proof session revision is not positive"));
    }
    // The value is unsigned, so only the upper end needs a test: 0 and exactly maximumDurationMS
    // both pass.
    if (maximumRemainingMS > policy::PolicyContract::maximumDurationMS) {
        return std::unexpected(PolicyLifecycleError::invalidJournal("proof remaining time exceeds the longest session"));
    }
    if (!policy::PolicyValidation::isSHA256(immutablePolicySHA256)) {
        return std::unexpected(PolicyLifecycleError::invalidJournal("proof policy digest is malformed"));
    }
    return {};
}

Value toJSON(const PolicyActiveRepairProof& proof) {
    return Value{{"session_id", proof.sessionID},
                 {"session_revision", proof.sessionRevision},
                 {"maximum_remaining_ms", proof.maximumRemainingMS},
                 {"immutable_policy_sha256", proof.immutablePolicySHA256}};
}

// Adding, dropping or renaming a member here changes the digest of a session that itself did not
// change, so it would no longer match one taken earlier.
Value PolicyActiveRepairFingerprint::json(const policy::PolicyActiveSession& session) {
    // Without required browsers this stays an empty array, and the elements keep the order of
    // requiredBrowsers.
    Value browsers = Value::array();
    for (const auto& browser : session.requiredBrowsers) {
        browsers.push_back(policy::toJSON(browser));
    }
    return Value{{"session_id", session.sessionID},
                 {"arm_request_id", session.armRequestID},
                 {"mode", policy::toJSON(session.mode)},
                 {"owner_uid", session.ownerUID},
                 {"scope", policy::toJSON(session.scope)},
                 {"goal", session.goal},
                 {"initial_duration_ms", session.initialDurationMS},
                 {"authority_service_build", session.authorityServiceBuild},
                 {"authority_binary_sha256", session.authorityBinarySHA256},
                 {"required_planes", session.requiredPlanes},
                 {"app_policy", policy::toJSON(session.appPolicy)},
                 {"site_policy", policy::toJSON(session.sitePolicy)},
                 {"browser_catalog_revision", session.browserCatalogRevision},
                 {"required_browsers", std::move(browsers)}};
}

} // namespace quenlith::lifecycle

/*
 * Checks policy records, arm requests, mutation requests and process identities field by field,
 * stopping at the first rule that fails. The small validators return nothing on success and throw
 * through invalid() with a fixed path; the four public validate overloads run them inside
 * catchValidation, which turns that throw into an unexpected value. Because the first failure
 * decides the path the caller sees, the order of the checks is part of the result. Records and arm
 * requests share the goal, duration, timing, application, site and browser rules, so changing one
 * of those changes what both accept.
 */
#include <algorithm>
#include <unordered_set>

#include "platform/crypto/sha256.hpp"
#include "platform/json/canonical_writer.hpp"
#include "platform/json/utf8.hpp"
#include "platform/text/uuid_text.hpp"
#include "policy_shared/domain/policy_contract.hpp"
#include "policy_shared/domain/policy_json.hpp"
#include "policy_shared/domain/policy_validation.hpp"
#include "policy_shared/domain/validation_rules.hpp"

namespace quenlith::policy {
namespace detail {
namespace {

constexpr std::uint64_t kEarliestFinishUTCMS = 946'684'800'000;  // 2000-01-01T00:00:00Z
constexpr std::uint64_t kLatestFinishUTCMS = 4'102'444'800'000;  // 2100-01-01T00:00:00Z
// The largest value of a signed 32-bit integer; validateReceipt still accepts a count equal to it.
constexpr std::int64_t kMaximumBlockedApplicationCount = 2'147'483'647;

// Space (0x20) and "~" (0x7E) pass, DEL and control characters do not. Bytes from 0x80 up fail
// whether char is signed (they are negative) or unsigned (they exceed 0x7E).
bool isPrintableASCII(std::string_view text, std::size_t minimum, std::size_t maximum) {
    // Both limits are inclusive. The minimum has to be tested here, since all_of answers true for
    // an empty text.
    if (text.size() < minimum || text.size() > maximum) {
        return false;
    }
    return std::all_of(text.begin(), text.end(), [](char c) { return c >= 0x20 && c <= 0x7E; });
}

// `field` must be a string literal or other text that outlives the throw, because
// ValidationFailure keeps only the pointer. The same holds for the other validators that take a
// field.
void validatePrintableASCII(std::string_view text, std::size_t minimum, std::size_t maximum, const char* field) {
    if (!isPrintableASCII(text, minimum, maximum)) {
        invalid(field);
    }
}

// Lengths count UTF-8 bytes. The text must also be well-formed UTF-8: our strings are byte strings,
// and only well-formed text can be written canonically.
void validateUTF8(std::string_view text, std::size_t minimum, std::size_t maximum, const char* field) {
    // The size tests come first, so an oversized text is refused without being scanned. A two-byte
    // character such as "é" counts as 2 towards the limits.
    if (text.size() < minimum || text.size() > maximum || !platform::json::isValidUTF8(text)) {
        invalid(field);
    }
}

void validateUUID(std::string_view text, const char* field) {
    if (!PolicyValidation::isCanonicalUUID(text)) {
        invalid(field);
    }
}

void validateSHA256(std::string_view text, const char* field) {
    if (!PolicyValidation::isSHA256(text)) {
        invalid(field);
    }
}

// The path is plain "goal" wherever the goal sits: active session, receipt and arm request all
// report the same one.
void validateGoal(std::string_view goal) {
    validateUTF8(goal, 1, static_cast<std::size_t>(PolicyContract::maximumGoalBytes), "goal");
}

// Both limits are inclusive. The path comes from the caller because sessions, receipts and arm
// requests each name their duration differently.
void validateDuration(std::uint64_t durationMS, const char* field) {
    if (durationMS < PolicyContract::minimumDurationMS || durationMS > PolicyContract::maximumDurationMS) {
        invalid(field);
    }
}

void validateHost(std::string_view host) {
    constexpr const char* field = "site_policy.host";
    // empty() has to stay ahead of front() and back(), which are undefined on an empty view.
    if (host.empty() || host.size() > 253 || host.front() == '.' || host.back() == '.' ||
        host.find("..") != std::string_view::npos) {
        invalid(field);
    }
    // Only lowercase letters, digits, "-" and "."; so the host is its own lowercase form and holds no
    // underscore or unconverted internationalised name.
    for (const char c : host) {
        if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.')) {
            invalid(field);
        }
    }
    // Walks the labels between the dots. For "a.bc" the first turn takes "a" (start 0, dot 1), the
    // second takes "bc" (start 2, dot 4), and start then becomes 5, past the size of 4, which ends
    // the loop.
    std::size_t start = 0;
    while (start <= host.size()) {
        // Without a further dot, find gives npos, the largest size_t; min turns that into the end
        // of the host, so the last label is checked like the others.
        const std::size_t dot = std::min(host.find('.', start), host.size());
        const std::string_view label = host.substr(start, dot - start);
        // A hyphen may stand inside a label ("a-b") but not at either end. No dot is required, so
        // a single label such as "localhost" passes.
        if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') {
            invalid(field);
        }
        start = dot + 1;
    }
}

// `durationMS` is the planned length of the session the timing belongs to and caps the counted
// time; counting exactly that much passes. The time source is not examined here, only in
// checkArmRequest, which is stricter for new sessions.
void validateTiming(const PolicySessionTiming& timing, std::uint64_t durationMS) {
    constexpr const char* field = "timing";
    if (timing.schema != 1 || timing.mode != PolicyTimingMode::fixedFinish ||
        timing.finishAtUTCMS < kEarliestFinishUTCMS || timing.finishAtUTCMS > kLatestFinishUTCMS ||
        timing.anchorGeneration == 0 || timing.countedContinuousMS > durationMS) {
        invalid(field);
    }
}

void validateApplicationPolicy(const PolicyApplicationPolicy& policy) {
    // The limit applies to both lists together, not to each one.
    const std::size_t count = policy.listedIdentities.size() + policy.forcedBlockedIdentities.size();
    if (count > static_cast<std::size_t>(PolicyContract::maximumApplicationIdentities)) {
        invalid("app_policy.identity_count");
    }
    // One set serves both lists, so an identity that is listed and also force-blocked counts as a
    // duplicate, just like a repeat inside one list.
    std::unordered_set<PolicyProcessIdentity> seen;
    seen.reserve(count);
    for (const auto* list : {&policy.listedIdentities, &policy.forcedBlockedIdentities}) {
        for (const auto& identity : *list) {
            // Checked before the insertion, so a malformed identity that appears twice is reported
            // by its own field and not as a duplicate.
            checkIdentity(identity);
            if (!seen.insert(identity).second) {
                invalid("app_policy.duplicate_identity");
            }
        }
    }
    // Each list is ordered on its own; nothing is compared across the two. Neighbours with equal
    // sort keys pass, since repeated identities were already refused above. Running this as a
    // second pass means identity and duplicate failures in either list are reported before any
    // order failure.
    for (const auto* list : {&policy.listedIdentities, &policy.forcedBlockedIdentities}) {
        for (std::size_t i = 1; i < list->size(); ++i) {
            if ((*list)[i].canonicalSortKey() < (*list)[i - 1].canonicalSortKey()) {
                invalid("app_policy.identity_order");
            }
        }
    }
}

void validateSitePolicy(const PolicySitePolicy& policy) {
    if (policy.rules.size() > static_cast<std::size_t>(PolicyContract::maximumSiteRules)) {
        invalid("site_policy.rules");
    }
    // The views point into policy.rules, which must stay unchanged while the set is in use.
    std::unordered_set<std::string_view> ids;
    ids.reserve(policy.rules.size());
    for (std::size_t i = 0; i < policy.rules.size(); ++i) {
        const PolicySiteRule& rule = policy.rules[i];
        validateUUID(rule.id, "site_policy.rule.id");
        // The strict order below would also refuse a repeat, but under another path. With ids a,
        // b, a the third rule is reported as "site_policy.duplicate_id" because this test runs
        // first.
        if (!ids.insert(rule.id).second) {
            invalid("site_policy.duplicate_id");
        }
        validateHost(rule.host);
        // The action must suit the mode: a blocklist rule redirects or closes, while under any
        // other mode a rule can only allow.
        if (policy.mode == PolicySiteMode::blocklist) {
            if (rule.action != PolicySiteAction::redirect && rule.action != PolicySiteAction::close) {
                invalid("site_policy.blocklist_action");
            }
        } else if (rule.action != PolicySiteAction::allow) {
            invalid("site_policy.allowlist_action");
        }
        // Ids must ascend strictly in byte order. An empty rule list never gets here and is valid
        // in both modes.
        if (i > 0 && !(policy.rules[i - 1].id < rule.id)) {
            invalid("site_policy.rule_order");
        }
    }
}

void validateBrowsers(const std::vector<PolicyBrowserIdentity>& browsers) {
    // Unlike site rules, browsers may not be empty: at least one is required.
    if (browsers.empty() || browsers.size() > static_cast<std::size_t>(PolicyContract::maximumRequiredBrowsers)) {
        invalid("required_browsers");
    }
    for (std::size_t i = 0; i < browsers.size(); ++i) {
        const PolicyBrowserIdentity& browser = browsers[i];
        validatePrintableASCII(browser.identifier, 1, 64, "browser.identifier");
        validatePrintableASCII(browser.bundleIdentifier, 1, 255, "browser.bundle_identifier");
        validateUTF8(browser.designatedRequirement, 1, 2048, "browser.designated_requirement");
        // Strictly ascending identifiers also rule out a repeated one.
        if (i > 0 && !(browsers[i - 1].identifier < browser.identifier)) {
            invalid("browser.order");
        }
    }
}

void validateActiveSession(const PolicyActiveSession& session, std::uint32_t controllerUID) {
    validateUUID(session.sessionID, "active.session_id");
    validateUUID(session.armRequestID, "active.arm_request_id");
    // Ties the session to the record's controller, whose range checkRecord has already tested.
    if (session.ownerUID != controllerUID) {
        invalid("active.owner_uid");
    }
    if (session.scope != PolicyScope::allInteractiveUsers) {
        invalid("active.scope");
    }
    validateGoal(session.goal);
    validateDuration(session.initialDurationMS, "active.initial_duration_ms");
    // Remaining time equal to the initial duration passes, as for a session that has not yet run
    // down.
    if (session.remainingMS > session.initialDurationMS) {
        invalid("active.remaining_ms");
    }
    // The initial duration is already within its limits here, so the cap it puts on the counted
    // time is a valid one.
    if (session.timing) {
        validateTiming(*session.timing, session.initialDurationMS);
    }
    validateUUID(session.bootSessionID, "active.boot_session_id");
    validatePrintableASCII(session.authorityServiceBuild, 1, 64, "active.authority_service_build");
    validateSHA256(session.authorityBinarySHA256, "active.authority_binary_sha256");
    // Compares the whole vector: the same two names in reverse order, or with a third added, are
    // refused.
    if (session.requiredPlanes != std::vector<std::string>{"applications", "browser"}) {
        invalid("active.required_planes");
    }
    validateApplicationPolicy(session.appPolicy);
    validateSitePolicy(session.sitePolicy);
    if (session.browserCatalogRevision <= 0) {
        invalid("active.browser_catalog_revision");
    }
    validateBrowsers(session.requiredBrowsers);
    if (session.browserUnhealthyUsedMS > PolicyContract::maximumBrowserAllowanceMS) {
        invalid("active.browser_unhealthy_used_ms");
    }
}

void validateReceipt(const PolicyCompletionReceipt& receipt, std::uint32_t controllerUID,
                     std::int64_t completionSequence) {
    validateUUID(receipt.sessionID, "receipt.session_id");
    // The receipt must carry the record's own sequence number, and a positive one. A record with
    // sequence 0 is valid only without a receipt.
    if (receipt.completionSequence <= 0 || receipt.completionSequence != completionSequence) {
        invalid("receipt.completion_sequence");
    }
    if (receipt.ownerUID != controllerUID) {
        invalid("receipt.owner_uid");
    }
    validateGoal(receipt.goal);
    // Runs before the planned duration is checked, so when both are wrong the path is "timing".
    if (receipt.timing) {
        validateTiming(*receipt.timing, receipt.plannedDurationMS);
    }
    validateDuration(receipt.plannedDurationMS, "receipt.planned_duration_ms");
    // Five limits share one path. Focus time is held against the general maximum, not against this
    // receipt's planned duration.
    if (receipt.actualContinuousFocusMS > PolicyContract::maximumDurationMS || receipt.finalSessionRevision <= 0 ||
        receipt.blockedApplicationCount < 0 || receipt.blockedApplicationCount > kMaximumBlockedApplicationCount ||
        receipt.completionWallTimeMS < 0) {
        invalid("receipt.bounds");
    }
}

} // namespace

// An unsigned identity is judged by its executable digest alone; a signed one needs its bundle,
// team, signing identifier and requirement to be well formed.
void checkIdentity(const PolicyProcessIdentity& identity) {
    if (const auto* u = identity.asUnsigned()) {
        validateSHA256(u->executableSHA256, "identity.executable_sha256");
        return;
    }
    // The dereference relies on an identity that is not unsigned being a signed one.
    const PolicySignedIdentity& s = *identity.asSigned();
    validatePrintableASCII(s.bundleIdentifier, 1, 255, "identity.bundle_identifier");
    // Exactly ten capitals or digits: "AB12CD34EF" passes, "ab12cd34ef" does not.
    if (s.teamIdentifier.size() != 10 || !std::all_of(s.teamIdentifier.begin(), s.teamIdentifier.end(), [](char c) {
            return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
        })) {
        invalid("identity.team_identifier");
    }
    validatePrintableASCII(s.signingIdentifier, 1, 255, "identity.signing_identifier");
    validateUTF8(s.designatedRequirement, 1, 2048, "identity.designated_requirement");
}

// Scalar fields come first, then the shape demanded by the phase, then cleanup, recent results and
// the receipt. Later steps build on earlier ones: the owner comparisons rely on a controller id
// already known to be in range.
void checkRecord(const PolicyRecord& record) {
    if (record.schema != PolicyContract::stateSchema) {
        invalid("schema");
    }
    if (record.storeGeneration < 0) {
        invalid("store_generation");
    }
    if (!PolicyValidation::validateControllerUID(record.controllerUID)) {
        invalid("controller_uid");
    }
    if (record.sessionRevision < 0) {
        invalid("session_revision");
    }
    if (record.completionSequence < 0) {
        invalid("completion_sequence");
    }
    const auto& results = record.idempotency.recentResults;
    if (results.size() > static_cast<std::size_t>(PolicyContract::maximumRecentResults)) {
        invalid("idempotency.recent_results");
    }
    // Idle means no active session and revision 0; every other phase needs both a session and a
    // revision of at least 1. invalid() does not return, so the dereference of `active` below
    // cannot meet an empty optional.
    if (record.phase == PolicyPhase::idle) {
        if (record.active || record.sessionRevision != 0) {
            invalid("idle_shape");
        }
    } else {
        if (!record.active || record.sessionRevision <= 0) {
            invalid("active_shape");
        }
        validateActiveSession(*record.active, record.controllerUID);
    }
    // Cleanup may be pending only while idle, and only for the record's own controller.
    if (record.pendingEngineCleanup) {
        if (record.phase != PolicyPhase::idle || record.active ||
            record.pendingEngineCleanup->ownerUID != record.controllerUID) {
            invalid("pending_engine_cleanup");
        }
        validateUUID(record.pendingEngineCleanup->bootSessionID, "pending_engine_cleanup.boot_session_id");
    }
    // Request ids must be unique among the recent results. The set holds views into `record`, so
    // the texts are not copied.
    std::unordered_set<std::string_view> requestIDs;
    for (const auto& result : results) {
        validateUUID(result.requestID, "idempotency.request_id");
        validateSHA256(result.canonicalRequestSHA256, "idempotency.canonical_request_sha256");
        if (result.sessionID) {
            validateUUID(*result.sessionID, "idempotency.session_id");
        }
        if (result.resultingSessionRevision < 0) {
            invalid("idempotency.resulting_session_revision");
        }
        if (!requestIDs.insert(result.requestID).second) {
            invalid("idempotency.duplicate_request_id");
        }
    }
    // A receipt is checked in whatever phase the record is.
    if (record.completionReceipt) {
        validateReceipt(*record.completionReceipt, record.controllerUID, record.completionSequence);
        // Every text of a valid receipt is well-formed UTF-8, so the writer cannot refuse it.
        const auto text = platform::json::writeCanonical(toJSON(*record.completionReceipt));
        // The limit is on the canonical JSON text, so keys, quotes and escapes count as well as
        // the values.
        if (!text || text->size() > static_cast<std::size_t>(PolicyContract::maximumReceiptBytes)) {
            invalid("completion_receipt_size");
        }
    }
}

// `controllerUID` is only compared with the owner here; its range is the concern of
// validateControllerUID.
void checkArmRequest(const PolicyArmRequest& request, std::uint32_t controllerUID) {
    validateUUID(request.requestID, "arm.request_id");
    validateSHA256(request.canonicalRequestSHA256, "arm.canonical_request_sha256");
    if (request.ownerUID != controllerUID) {
        invalid("arm.owner_uid");
    }
    validateGoal(request.goal);
    validateDuration(request.durationMS, "arm.duration_ms");
    if (request.timing) {
        validateTiming(*request.timing, request.durationMS);
        // A new session's timing must rest on trusted time and be freshly anchored.
        const PolicySessionTiming& t = *request.timing;
        // Stricter than validateTiming: a timing with anchor generation 2 or 1 ms already counted
        // can be valid in a stored record but not in a request that starts a session.
        if (t.timeSource == PolicyTimeSource::localClockFallback || t.anchorGeneration != 1 ||
            t.countedContinuousMS != 0) {
            invalid("arm.timing");
        }
    }
    validateApplicationPolicy(request.appPolicy);
    validateSitePolicy(request.sitePolicy);
    if (request.browserCatalogRevision <= 0) {
        invalid("arm.browser_catalog_revision");
    }
    validateBrowsers(request.requiredBrowsers);
    validateUUID(request.bootSessionID, "arm.boot_session_id");
    validatePrintableASCII(request.authorityServiceBuild, 1, 64, "arm.authority_service_build");
    validateSHA256(request.authorityBinarySHA256, "arm.authority_binary_sha256");
}

void checkMutationRequest(const PolicyMutationRequest& request) {
    validateUUID(request.requestID, "mutation.request_id");
    validateSHA256(request.canonicalRequestSHA256, "mutation.canonical_request_sha256");
    validateUUID(request.expectedSessionID, "mutation.expected_session_id");
    // Revision 0 belongs to an idle record, so a mutation, which names an existing session, must
    // expect at least 1.
    if (request.expectedSessionRevision <= 0) {
        invalid("mutation.expected_session_revision");
    }
}

} // namespace detail

namespace PolicyValidation {

bool isCanonicalUUID(std::string_view text) { return platform::text::isUUIDText(text); }

bool isSHA256(std::string_view text) { return platform::crypto::isSHA256Hex(text); }

std::expected<void, PolicyValidationError> validateControllerUID(std::uint32_t uid) {
    // Both ends are inclusive: 501 and 4294967293 pass, 500 and 4294967294 do not.
    if (uid < 501 || uid > 4'294'967'293U) {
        return std::unexpected(PolicyValidationError::invalid("controller_uid"));
    }
    return {};
}

// Only ValidationFailure becomes an unexpected value; anything else thrown on the way, such as
// std::bad_alloc from the sets, reaches the caller.
std::expected<void, PolicyValidationError> validate(const PolicyRecord& record) {
    return detail::catchValidation([&] { detail::checkRecord(record); });
}

std::expected<void, PolicyValidationError> validate(const PolicyArmRequest& request, std::uint32_t controllerUID) {
    return detail::catchValidation([&] { detail::checkArmRequest(request, controllerUID); });
}

std::expected<void, PolicyValidationError> validate(const PolicyMutationRequest& request) {
    return detail::catchValidation([&] { detail::checkMutationRequest(request); });
}

std::expected<void, PolicyValidationError> validate(const PolicyProcessIdentity& identity) {
    return detail::catchValidation([&] { detail::checkIdentity(identity); });
}

} // namespace PolicyValidation
} // namespace quenlith::policy

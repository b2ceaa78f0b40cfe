/*
 * Builds the request messages that tests send to the daemon. Each builder draws a fresh request
 * id; those that change a session also hash that id, most with further fields of the operation, so
 * digest and message must be built from the same values. begin wraps armRequest and adds the boot
 * session and a deadline, so its result is for prompt use; productMaintenance wraps
 * settingsMaintenance. Nothing is kept between calls.
 */
#include "policy_test_messages.hpp"

#include <algorithm>
#include <fstream>
#include <iterator>

#include "platform/clock/clock.hpp"
#include "platform/crypto/hex.hpp"
#include "platform/crypto/random.hpp"
#include "platform/crypto/sha256.hpp"
#include "policy_browser_catalog/browser_enforcement_catalog.hpp"
#include "policy_shared/domain/policy_contract.hpp"
#include "policy_shared/domain/policy_process_identity.hpp"
#include "policy_shared/protocol/policy_value_messages.hpp"

namespace quenlith::testing::guardian::Messages {

std::string newRequestID() { return platform::crypto::randomUUID(); }

// The separator keeps field borders in the hash: {"ab", "c"} and {"a", "bc"} would otherwise both
// join to "abc". It goes between fields only, so a single field is hashed as it is.
std::string canonicalDigest(std::initializer_list<std::string_view> fields) {
    std::string joined;
    bool first = true;
    for (const auto field : fields) {
        if (!first) {
            joined.push_back('\0');
        }
        first = false;
        joined.append(field);
    }
    return platform::crypto::sha256Hex(joined);
}

std::string fileSHA256(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return platform::crypto::sha256Hex(bytes);
}

policy::PolicyClientHelloV1 hello(std::int64_t clientBuild) {
    return policy::PolicyClientHelloV1(policy::PolicyContract::wireSchema, policy::PolicyContract::protocolMajor, 0,
                                       policy::PolicyContract::protocolMinor, clientBuild, newRequestID());
}

policy::PolicyStatusRequestV1 statusRequest() { return policy::PolicyStatusRequestV1(newRequestID()); }

policy::PolicyArmRequestV1 armRequest(const SessionPlan& plan) {
    std::vector<policy::PolicyProcessIdentity> identities;
    for (const auto& executable : plan.listedExecutables) {
        identities.emplace_back(policy::PolicyUnsignedIdentity{fileSHA256(executable)});
    }
    // Two paths with the same contents give the same identity, and unique drops only neighbours,
    // so the sort must come first: digests b, a, b become a, b, b and then a, b. The sort also
    // makes the list independent of the order in the plan.
    std::sort(identities.begin(), identities.end(),
              [](const auto& a, const auto& b) { return a.canonicalSortKey() < b.canonicalSortKey(); });
    identities.erase(std::unique(identities.begin(), identities.end()), identities.end());
    std::vector<policy::PolicyProcessIdentityV1> listed;
    for (const auto& identity : identities) {
        listed.emplace_back(identity);
    }
    std::vector<policy::PolicyBrowserIdentityV1> browsers;
    for (const auto& browser : browser::BrowserEnforcementCatalog::browsers()) {
        browsers.emplace_back(browser);
    }
    const std::string requestID = newRequestID();
    const std::string mode(policy::toString(plan.mode));
    // With the plan's defaults the last two fields are "1" and "Write the report"; the listed
    // programs and the application mode are not hashed. The temporary string from to_string lives
    // until the call returns, so the view of it stays valid.
    const std::string digest = canonicalDigest({requestID, mode, std::to_string(plan.durationMinutes), plan.goal});
    const bool blocklist = plan.applicationMode == policy::PolicyApplicationMode::blocklist;
    // The duration goes out in milliseconds: 1 minute becomes 60000.
    return policy::PolicyArmRequestV1(requestID, digest, mode, plan.goal,
                                      static_cast<std::uint64_t>(plan.durationMinutes) * 60000,
                                      blocklist ? "blocklist" : "allowlist", std::move(listed), {}, "blocklist", {},
                                      browser::BrowserEnforcementCatalog::revision, std::move(browsers), false,
                                      plan.timingMode);
}

policy::PolicyBeginRequestV2 begin(const SessionPlan& plan) {
    const auto clock = platform::clock::systemClock();
    std::string boot = clock->bootSessionValue().value_or("");
    // Lowercases ASCII letters only, whatever the locale: 'B' becomes 'b', while digits and
    // hyphens stay as they are.
    std::transform(boot.begin(), boot.end(), boot.begin(),
                   [](unsigned char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c); });
    // The deadline is fixed before armRequest runs below, so the time spent hashing the listed
    // executables comes out of the 8 seconds. At a clock reading of 5 s it is 13'000'000'000 ns.
    const std::uint64_t deadline = clock->continuousNanoseconds().value_or(0) + 8'000'000'000ULL;
    return policy::PolicyBeginRequestV2(armRequest(plan), {}, true, boot, deadline);
}

policy::PolicyMutationRequestV1 stopNormal(const std::string& sessionID, std::int64_t revision) {
    // Only the request id is hashed here; the session id and revision travel in the message alone.
    const std::string requestID = newRequestID();
    return policy::PolicyMutationRequestV1(requestID, canonicalDigest({requestID}), sessionID, revision);
}

policy::PolicyIdentityMutationRequestV1 addBlockedExecutable(const std::string& sessionID, std::int64_t revision,
                                                             const std::filesystem::path& executable) {
    const policy::PolicyProcessIdentity identity(policy::PolicyUnsignedIdentity{fileSHA256(executable)});
    const std::string requestID = newRequestID();
    // The order of the fields is part of the digest, so swapping two of them changes it. The
    // identity's sort key stands for the program, taken from the same identity object that the
    // message carries.
    const std::string digest = canonicalDigest({requestID, "add_blocked_application", sessionID,
                                                std::to_string(revision), identity.canonicalSortKey()});
    return policy::PolicyIdentityMutationRequestV1(requestID, digest, sessionID, revision,
                                                   policy::PolicyProcessIdentityV1(identity));
}

policy::PolicyCompletionAckRequestV1 acknowledge(const std::string& sessionID, std::int64_t completionSequence) {
    const std::string requestID = newRequestID();
    return policy::PolicyCompletionAckRequestV1(
        requestID, canonicalDigest({requestID, sessionID, std::to_string(completionSequence)}), sessionID,
        completionSequence);
}

policy::PolicyInitialEnrollmentRequestV1 enrollment(std::uint32_t controllerUID, const std::string& transactionID,
                                                    std::uint64_t device, std::uint64_t inode) {
    return policy::PolicyInitialEnrollmentRequestV1(newRequestID(), transactionID, controllerUID, device, inode);
}

// The digests are hashes of fixed words, which gives well-formed 64-digit values that are the same
// on each call without real packages or files. Between calls only the request id and the given
// kind differ.
policy::PolicySettingsMaintenanceRequestV1 settingsMaintenance(const std::string& kind) {
    const std::string zeros(64, '0');
    return policy::PolicySettingsMaintenanceRequestV1(
        newRequestID(), kind, "com.quenlith.pkg.policy-service", 1, platform::crypto::sha256Hex("declaration"),
        platform::crypto::sha256Hex("lifecycle client"), 1, platform::crypto::sha256Hex("controller"), "developer_id",
        platform::crypto::sha256Hex("package"), 47, platform::crypto::sha256Hex("daemon"),
        platform::crypto::sha256Hex("plist"), policy::PolicyContract::protocolMajor, 0,
        policy::PolicyContract::protocolMinor, {policy::PolicyContract::stateSchema});
}

// The inner request has the fixed kind "product_update" and supplies the request id; the scope and
// manifest digest pass through unchecked.
policy::PolicyProductMaintenanceRequestV2 productMaintenance(const std::string& scope,
                                                            const std::string& manifestSHA256) {
    return policy::PolicyProductMaintenanceRequestV2(settingsMaintenance("product_update"), manifestSHA256, scope);
}

policy::PolicyLeaseActionRequestV1 leaseAction(const std::string& transactionID) {
    return policy::PolicyLeaseActionRequestV1(newRequestID(), transactionID);
}

} // namespace quenlith::testing::guardian::Messages

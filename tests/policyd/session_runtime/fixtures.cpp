/*
 * Builds fixed policy values for the session tests, so that expected results can be written out by
 * hand. The builders stack: armRequest makes a request, activeSession copies that request's fields
 * into a running session, and activeRecord wraps the session in a stored record. A change to
 * armRequest therefore reaches the other two.
 */
#include "fixtures.hpp"

#include <cstdio>

namespace quenlith::policyd::testing {

using namespace policy;

// n fills the first and last groups in hex, so uuid(900) is 00000384-0000-4000-8000-000000000384.
// That is 36 characters, and the buffer has one more for the terminating null.
std::string uuid(std::uint32_t n) {
    char text[37];
    std::snprintf(text, sizeof text, "%08x-0000-4000-8000-%012x", n, n);
    return text;
}

// Has the length of a SHA-256 in hex but is no digest of anything; different characters give
// different values.
std::string sha(char c) {
    return std::string(64, c);
}

PolicyProcessIdentity unsignedIdentity(char digestCharacter) {
    return PolicyUnsignedIdentity{sha(digestCharacter)};
}

PolicyProcessIdentity signedIdentity(const std::string& bundleIdentifier) {
    return PolicySignedIdentity{bundleIdentifier, "ABCDE12345", bundleIdentifier,
                                "identifier \"" + bundleIdentifier + "\""};
}

// Only the request id varies: the digest stays sha('1') even when the id changes.
PolicyArmRequest armRequest(const std::string& requestID) {
    PolicyArmRequest r;
    r.requestID = requestID;
    r.canonicalRequestSHA256 = sha('1');
    r.mode = PolicyMode::normal;
    r.ownerUID = kController;
    r.goal = "Write the chapter";
    // 1,500,000 ms is 25 minutes.
    r.durationMS = 1'500'000;
    r.appPolicy = PolicyApplicationPolicy{.mode = PolicyApplicationMode::blocklist,
                                          .listedIdentities = {unsignedIdentity('c')}};
    r.sitePolicy = PolicySitePolicy{.mode = PolicySiteMode::blocklist,
                                    .rules = {PolicySiteRule{uuid(900), "news.example", true, PolicySiteAction::close}}};
    r.browserCatalogRevision = 1;
    r.requiredBrowsers = {PolicyBrowserIdentity{"chrome", "com.google.Chrome", "identifier \"com.google.Chrome\""}};
    r.bootSessionID = kBootA;
    r.continuousNowNS = 1'000'000'000;
    r.authorityServiceBuild = "47";
    r.authorityBinarySHA256 = sha('d');
    return r;
}

PolicyActiveSession activeSession() {
    const PolicyArmRequest r = armRequest();
    PolicyActiveSession s;
    s.sessionID = kSessionID;
    s.armRequestID = r.requestID;
    s.mode = r.mode;
    s.ownerUID = r.ownerUID;
    s.goal = r.goal;
    s.initialDurationMS = r.durationMS;
    // Remaining time equals the initial duration, and the checkpoint is the request's own clock
    // reading, so no session time has been used yet.
    s.remainingMS = r.durationMS;
    s.bootSessionID = r.bootSessionID;
    s.continuousCheckpointNS = r.continuousNowNS;
    s.authorityServiceBuild = r.authorityServiceBuild;
    s.authorityBinarySHA256 = r.authorityBinarySHA256;
    s.requiredPlanes = {"applications", "browser"};
    s.appPolicy = r.appPolicy;
    s.sitePolicy = r.sitePolicy;
    s.browserCatalogRevision = r.browserCatalogRevision;
    s.requiredBrowsers = r.requiredBrowsers;
    s.timing = r.timing;
    return s;
}

PolicyRecord activeRecord() {
    PolicyRecord record = PolicyRecord::initial(kController);
    record.storeGeneration = 2;
    record.phase = PolicyPhase::active;
    record.sessionRevision = 1;
    record.active = activeSession();
    // Id, digest, session and revision repeat those of the active session's request and record.
    // The digest is written out here, so it must change together with the one in armRequest.
    record.idempotency.recentResults.push_back(PolicyIdempotencyResult{
        armRequest().requestID, PolicyOperation::armSession, sha('1'), kSessionID, 1, PolicyResultCode::ok});
    return record;
}

} // namespace quenlith::policyd::testing

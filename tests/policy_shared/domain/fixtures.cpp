/*
 * Builds the sample policy values that the domain tests start from. Small builders for identities,
 * timing, policies and browsers feed the session, receipt and arm request, and the two record
 * builders put those on top of PolicyRecord::initial. Each call returns a fresh value, so a test
 * can alter its copy without affecting another. The numbers and identifiers agree across builders,
 * so changing one usually means changing its counterparts.
 */
#include "fixtures.hpp"

namespace quenlith::policy::testing {

// The designated requirement is kRequirement whatever the arguments are, so it names the default
// team and signing identifier even in an identity built for another application.
PolicySignedIdentity signedIdentity(std::string team, std::string signing, std::string bundle) {
    return PolicySignedIdentity{.bundleIdentifier = std::move(bundle),
                                .teamIdentifier = std::move(team),
                                .signingIdentifier = std::move(signing),
                                .designatedRequirement = kRequirement};
}

// The digest is taken as given and not checked. The default is 64 characters, the length of a
// SHA-256 in hexadecimal.
PolicyUnsignedIdentity unsignedIdentity(std::string digest) {
    return PolicyUnsignedIdentity{.executableSHA256 = std::move(digest)};
}

// The counted 120'000 ms match validActiveSession, where 3'600'000 initial less 3'480'000
// remaining is also 120'000.
PolicySessionTiming validTiming() {
    return PolicySessionTiming{.finishAtUTCMS = 1'900'000'000'000,
                               .anchorGeneration = 2,
                               .timeSource = PolicyTimeSource::httpsTime,
                               .countedContinuousMS = 120'000};
}

// Covers both kinds of identity. The forced entry uses the other digest, so no identity stands in
// both lists.
PolicyApplicationPolicy validAppPolicy() {
    return PolicyApplicationPolicy{
        .blockDisablingApps = true,
        .mode = PolicyApplicationMode::blocklist,
        .listedIdentities = {signedIdentity("ABCDE12345", "com.example.chat", "com.example.chat"),
                             signedIdentity("ZZZZZ99999", "com.example.game", "com.example.game"),
                             unsignedIdentity(kDigestA)},
        .forcedBlockedIdentities = {unsignedIdentity(kDigestB)},
    };
}

// The two rules differ in action and in includeSubdomains, so a mix-up of either field between
// rules shows.
PolicySitePolicy validSitePolicy() {
    return PolicySitePolicy{
        .mode = PolicySiteMode::blocklist,
        .rules = {PolicySiteRule{.id = "10000000-0000-4000-8000-000000000001",
                                 .host = "news.example.com",
                                 .includeSubdomains = true,
                                 .action = PolicySiteAction::close},
                  PolicySiteRule{.id = "20000000-0000-4000-8000-000000000002",
                                 .host = "video.example",
                                 .includeSubdomains = false,
                                 .action = PolicySiteAction::redirect}},
    };
}

// Each requirement names the bundle identifier of its own entry. Keep the two in step when
// changing a browser.
std::vector<PolicyBrowserIdentity> validBrowsers() {
    return {PolicyBrowserIdentity{.identifier = "chrome",
                                  .bundleIdentifier = "com.google.Chrome",
                                  .designatedRequirement = "anchor apple generic and identifier \"com.google.Chrome\""},
            PolicyBrowserIdentity{.identifier = "firefox",
                                  .bundleIdentifier = "org.mozilla.firefox",
                                  .designatedRequirement = "anchor apple generic and identifier \"org.mozilla.firefox\""}};
}

// A session two minutes into its hour. The service build "21" goes with the httpsTime source in
// validTiming, as 21 is the contract's minimum build for that source. The slash in the goal is
// used by the projection tests to try an escaped solidus, so it must stay.
PolicyActiveSession validActiveSession(std::uint32_t owner) {
    return PolicyActiveSession{
        .sessionID = kSessionID,
        .armRequestID = kArmRequestID,
        .mode = PolicyMode::unstoppable,
        .ownerUID = owner,
        .scope = PolicyScope::allInteractiveUsers,
        .goal = "Write the Q3/Q4 report",
        .initialDurationMS = 3'600'000,
        .remainingMS = 3'480'000,
        .bootSessionID = kBootSessionID,
        .continuousCheckpointNS = 987'654'321'000,
        .authorityServiceBuild = "21",
        .authorityBinarySHA256 = kDigestB,
        .requiredPlanes = {"applications", "browser"},
        .appPolicy = validAppPolicy(),
        .sitePolicy = validSitePolicy(),
        .browserCatalogRevision = 4,
        .requiredBrowsers = validBrowsers(),
        .browserUnhealthyUsedMS = 1500,
        .timing = validTiming(),
    };
}

// Describes an earlier session, hence an identifier other than kSessionID. It ran its full 30
// minutes: planned, actual and counted time are all 1'800'000 ms, the reason is expired, and the
// wall time of completion equals the planned finish.
PolicyCompletionReceipt validReceipt(std::uint32_t owner, std::int64_t sequence) {
    return PolicyCompletionReceipt{
        .sessionID = "33333333-4444-4555-8666-777777777777",
        .completionSequence = sequence,
        .ownerUID = owner,
        .mode = PolicyMode::normal,
        .goal = "Earlier goal",
        .plannedDurationMS = 1'800'000,
        .actualContinuousFocusMS = 1'800'000,
        .finalSessionRevision = 2,
        .reason = PolicyCompletionReason::expired,
        .blockedApplicationCount = 7,
        .completionWallTimeMS = 1'800'000'000'000,
        .timing = PolicySessionTiming{.finishAtUTCMS = 1'800'000'000'000, .countedContinuousMS = 1'800'000},
    };
}

// Starts from the initial record for 501, the same user that validActiveSession and validReceipt
// take by default. A test that needs another user must change the controller, the session owner
// and the receipt owner together.
PolicyRecord fullRecord() {
    PolicyRecord record = PolicyRecord::initial(501);
    record.storeGeneration = 12;
    record.phase = PolicyPhase::active;
    record.sessionRevision = 2;
    record.active = validActiveSession();
    // The arm result carries the request and session identifiers of the active session. Its
    // revision 1 lies below the record's 2, while the acknowledgement names no session and has
    // revision 0.
    record.idempotency.recentResults = {
        PolicyIdempotencyResult{.requestID = "44444444-0000-4000-8000-000000000001",
                                .operation = PolicyOperation::acknowledgeCompletionReceipt,
                                .canonicalRequestSHA256 = kDigestA,
                                .sessionID = std::nullopt,
                                .resultingSessionRevision = 0,
                                .result = PolicyResultCode::ok},
        PolicyIdempotencyResult{.requestID = kArmRequestID,
                                .operation = PolicyOperation::armSession,
                                .canonicalRequestSHA256 = kDigestB,
                                .sessionID = kSessionID,
                                .resultingSessionRevision = 1,
                                .result = PolicyResultCode::ok},
    };
    // Must equal the sequence of the receipt on the next line, which is 3 by default.
    record.completionSequence = 3;
    record.completionReceipt = validReceipt();
    return record;
}

// Sets neither a phase nor a session, so both stay as initial() leaves them. The cleanup names the
// same user as the record.
PolicyRecord idleRecordWithCleanup() {
    PolicyRecord record = PolicyRecord::initial(501);
    record.storeGeneration = 5;
    record.completionSequence = 3;
    record.completionReceipt = validReceipt();
    record.pendingEngineCleanup = PolicyEngineCleanup{.ownerUID = 501, .bootSessionID = kBootSessionID};
    return record;
}

// Shares its request identifier with the arm result in fullRecord but has the other digest,
// kDigestA against kDigestB. Its timing sets only the finish and the source, as nothing has been
// counted before arming.
PolicyArmRequest validArmRequest() {
    return PolicyArmRequest{
        .requestID = kArmRequestID,
        .canonicalRequestSHA256 = kDigestA,
        .mode = PolicyMode::normal,
        .ownerUID = 501,
        .goal = "Write the quarterly report",
        .durationMS = 3'600'000,
        .appPolicy = validAppPolicy(),
        .sitePolicy = validSitePolicy(),
        .browserCatalogRevision = 4,
        .requiredBrowsers = validBrowsers(),
        .bootSessionID = kBootSessionID,
        .continuousNowNS = 5'000'000,
        .authorityServiceBuild = "21",
        .authorityBinarySHA256 = kDigestB,
        .timing = PolicySessionTiming{.finishAtUTCMS = 1'900'000'000'000, .timeSource = PolicyTimeSource::signedTime},
    };
}

} // namespace quenlith::policy::testing

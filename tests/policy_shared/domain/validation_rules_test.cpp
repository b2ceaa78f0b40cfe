/*
 * Pins down which policy values the validator accepts and, for a refused value, the exact path
 * string it reports. The table tests take a value that passes, apply one edit or substitute one
 * input, and compare the path taken from the result with the expected one. Arm requests go through
 * a helper that supplies the controller UID, while records, identities and mutation requests go
 * straight to the matching validate overload. A result carries a single path, so a case with two
 * faults also fixes the order in which the checks run.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "fixtures.hpp"
#include "policy_shared/domain/policy_validation.hpp"

using namespace quenlith::policy;
using namespace quenlith::policy::testing;

namespace {

// Folds a result into one string, so acceptance and refusal can share the same EXPECT_EQ. The
// template covers the different value types the validators return; the error's path is the one
// part of it that gets compared.
template <class T>
std::string pathOf(const std::expected<T, PolicyValidationError>& result) {
    return result ? "<valid>" : result.error().path;
}

// 501 is the controller the request is checked against, and the owner has to match it: changing
// ownerUID to 502, itself inside the accepted UID range, gives arm.owner_uid.
std::string armPath(const PolicyArmRequest& request) {
    return pathOf(PolicyValidation::validate(request, 501));
}

// Builds a rule for one exact host. includeSubdomains stays false, so tests using this helper vary
// the id, host and action. The strings are taken by value and moved, which lets callers reuse
// their own copies.
PolicySiteRule rule(std::string id, std::string host, PolicySiteAction action) {
    return PolicySiteRule{.id = std::move(id), .host = std::move(host), .includeSubdomains = false, .action = action};
}

} // namespace

TEST(PolicyValidationPrimitives, ControllerUID) {
    // Both ends of the accepted range are tried here, 501 and 4294967293. Their outer neighbours,
    // 500 and 4294967294, are in the refused list below, so moving either limit by one breaks a
    // case.
    for (std::uint32_t uid : {501U, 1000U, 4294967293U}) {
        EXPECT_TRUE(PolicyValidation::validateControllerUID(uid).has_value()) << uid;
    }
    for (std::uint32_t uid : {0U, 500U, 4294967294U, 4294967295U}) {
        EXPECT_EQ(pathOf(PolicyValidation::validateControllerUID(uid)), "controller_uid") << uid;
    }
}

TEST(PolicyValidationPrimitives, CanonicalUUIDAndDigest) {
    // The nil UUID passes because the check looks at form alone, without asking for particular
    // version or variant digits.
    EXPECT_TRUE(PolicyValidation::isCanonicalUUID("00000000-0000-0000-0000-000000000000"));
    EXPECT_TRUE(PolicyValidation::isCanonicalUUID(kSessionID));
    // These break the form in turn: an upper-case digit, no hyphens, braces, a trailing space, a
    // hyphen one place early with the total still 36 characters, a non-hex letter, and no text.
    for (const char* text : {"00000000-0000-0000-0000-00000000000A", "00000000000000000000000000000000",
                             "{00000000-0000-0000-0000-000000000000}", "00000000-0000-0000-0000-000000000000 ",
                             "0000000-00000-0000-0000-000000000000", "g0000000-0000-0000-0000-000000000000", ""}) {
        EXPECT_FALSE(PolicyValidation::isCanonicalUUID(text)) << text;
    }
    EXPECT_TRUE(PolicyValidation::isSHA256(std::string(64, 'f')));
    EXPECT_TRUE(PolicyValidation::isSHA256("0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef"));
    // 63 and 65 characters fail on length. The last case has the right length, 63 + 1 = 64, so its
    // upper-case digit is what gets it refused.
    EXPECT_FALSE(PolicyValidation::isSHA256(std::string(63, 'a')));
    EXPECT_FALSE(PolicyValidation::isSHA256(std::string(65, 'a')));
    EXPECT_FALSE(PolicyValidation::isSHA256(std::string(63, 'a') + "A"));
}

TEST(PolicyValidationRules, Hosts) {
    const std::string label63(63, 'a');
    // 253 bytes of valid labels: 3 x 63 + 61 + 3 dots.
    const std::string host253 = label63 + "." + label63 + "." + label63 + "." + std::string(61, 'b');
    // If this sum were off, the two length cases below would probe some other limit and could pass
    // for the wrong reason, so the test stops here.
    ASSERT_EQ(host253.size(), 253u);
    // The two length limits are tested apart. Adding "b" to host253 makes its last label 62 long,
    // still within 63, so the total of 254 is what fails. The label63 + "a.com" case has a 64-byte
    // label in a host of just 68 bytes. Upper case and a trailing dot are refused, not normalised.
    const std::pair<std::string, bool> cases[] = {
        {"example.com", true},
        {"localhost", true},
        {"192.168.0.1", true},
        {"a-b.c0", true},
        {host253, true},
        {host253 + "b", false},
        {label63 + ".com", true},
        {label63 + "a.com", false},
        {"-a.com", false},
        {"a-.com", false},
        {"a..com", false},
        {".a.com", false},
        {"a.com.", false},
        {"Example.com", false},
        {"a_b.com", false},
        {"bücher.de", false},
        {"", false},
    };
    for (const auto& [host, valid] : cases) {
        PolicyArmRequest request = validArmRequest();
        // Replacing the whole list leaves this rule as the one whose host is judged, so no fixture
        // rule can be the cause of a failure.
        request.sitePolicy.rules = {rule("10000000-0000-4000-8000-000000000001", host, PolicySiteAction::close)};
        EXPECT_EQ(armPath(request), valid ? "<valid>" : "site_policy.host") << host;
    }
}

TEST(PolicyValidationRules, Timing) {
    struct Case {
        const char* name;
        std::function<void(PolicySessionTiming&)> edit;
        bool valid;
    };
    // Both finish limits are inclusive, and one millisecond beyond either is refused. The last two
    // cases rely on the fixture session lasting 3'600'000 ms: counted time may equal the duration
    // but not pass it.
    const Case cases[] = {
        {"earliest finish", [](PolicySessionTiming& t) { t.finishAtUTCMS = 946'684'800'000; }, true},
        {"latest finish", [](PolicySessionTiming& t) { t.finishAtUTCMS = 4'102'444'800'000; }, true},
        {"finish too early", [](PolicySessionTiming& t) { t.finishAtUTCMS = 946'684'799'999; }, false},
        {"finish too late", [](PolicySessionTiming& t) { t.finishAtUTCMS = 4'102'444'800'001; }, false},
        {"anchor generation 0", [](PolicySessionTiming& t) { t.anchorGeneration = 0; }, false},
        {"paused mode", [](PolicySessionTiming& t) { t.mode = PolicyTimingMode::pauseWhilePoweredOff; }, false},
        {"schema 2", [](PolicySessionTiming& t) { t.schema = 2; }, false},
        {"counted equals duration", [](PolicySessionTiming& t) { t.countedContinuousMS = 3'600'000; }, true},
        {"counted above duration", [](PolicySessionTiming& t) { t.countedContinuousMS = 3'600'001; }, false},
    };
    for (const auto& c : cases) {
        PolicyRecord record = fullRecord();
        // Both pointers are followed without a check, so fullRecord has to supply an active
        // session that has timing.
        c.edit(*record.active->timing);
        EXPECT_EQ(pathOf(PolicyValidation::validate(record)), c.valid ? "<valid>" : "timing") << c.name;
    }
    // The arm request demands a fresh anchor on trusted time; a running session does not.
    PolicyArmRequest request = validArmRequest();
    // The refusal comes back as arm.timing, not as the plain timing path used for records, which
    // lets a caller tell the stricter arm check from the general one.
    request.timing->anchorGeneration = 2;
    EXPECT_EQ(armPath(request), "arm.timing");
    PolicyRecord record = fullRecord();
    record.active->timing->anchorGeneration = 2;
    EXPECT_TRUE(PolicyValidation::validate(record).has_value());
}

TEST(PolicyValidationRules, Goal) {
    PolicyArmRequest request = validArmRequest();
    // 4096 is the largest accepted size. Adding one byte to the same string below gives 4097 and
    // must fail, and an empty goal is refused as well.
    request.goal = std::string(4096, 'g');
    EXPECT_EQ(armPath(request), "<valid>");
    request.goal += "g";
    EXPECT_EQ(armPath(request), "goal");
    request.goal = "";
    EXPECT_EQ(armPath(request), "goal");
    // Bytes, not characters: 2048 two-byte letters are 4096 bytes.
    std::string umlauts;
    for (int i = 0; i < 2048; ++i) {
        umlauts += "ü";
    }
    request.goal = umlauts;
    EXPECT_EQ(armPath(request), "<valid>");
    // This is 4097 bytes but just 2049 characters, so a limit counted in characters would wrongly
    // let it through.
    request.goal = umlauts + "a";
    EXPECT_EQ(armPath(request), "goal");
    // Bytes that are not UTF-8 are not text.
    request.goal = "abc\xff";
    // The byte 0xFF cannot occur in well-formed UTF-8. The goal is four bytes long, so its size
    // cannot be the cause.
    EXPECT_EQ(armPath(request), "goal");

    // A completion receipt holds its own goal under the same byte limit. It reports the same bare
    // path as an arm request, so the path does not say which copy failed.
    PolicyRecord record = fullRecord();
    record.completionReceipt->goal = std::string(4097, 'g');
    EXPECT_EQ(pathOf(PolicyValidation::validate(record)), "goal");
}

TEST(PolicyValidationRules, ArmRequest) {
    using Edit = std::function<void(PolicyArmRequest&)>;
    // The first case leaves the fixture untouched and proves that it passes; without that, a
    // failure below could come from the fixture and not from the edit. The edits assume the
    // fixture has timing and at least two browsers. Timing may be absent, but when present it must
    // have no counted time and must not come from the local clock fallback.
    const std::pair<Edit, const char*> cases[] = {
        {[](PolicyArmRequest&) {}, "<valid>"},
        {[](PolicyArmRequest& r) { r.timing.reset(); }, "<valid>"},
        {[](PolicyArmRequest& r) { r.requestID = "x"; }, "arm.request_id"},
        {[](PolicyArmRequest& r) { r.canonicalRequestSHA256 = "x"; }, "arm.canonical_request_sha256"},
        {[](PolicyArmRequest& r) { r.ownerUID = 502; }, "arm.owner_uid"},
        {[](PolicyArmRequest& r) { r.durationMS = 59'999; }, "arm.duration_ms"},
        {[](PolicyArmRequest& r) { r.durationMS = 28'800'001; }, "arm.duration_ms"},
        {[](PolicyArmRequest& r) { r.durationMS = 28'800'000; }, "<valid>"},
        {[](PolicyArmRequest& r) { r.timing->timeSource = PolicyTimeSource::localClockFallback; }, "arm.timing"},
        {[](PolicyArmRequest& r) { r.timing->timeSource = PolicyTimeSource::httpsTime; }, "<valid>"},
        {[](PolicyArmRequest& r) { r.timing->countedContinuousMS = 1; }, "arm.timing"},
        {[](PolicyArmRequest& r) { r.browserCatalogRevision = 0; }, "arm.browser_catalog_revision"},
        {[](PolicyArmRequest& r) { r.requiredBrowsers.clear(); }, "required_browsers"},
        {[](PolicyArmRequest& r) { r.requiredBrowsers[1].identifier = "chrome"; }, "browser.order"},
        {[](PolicyArmRequest& r) { r.requiredBrowsers.resize(17, r.requiredBrowsers[0]); }, "required_browsers"},
        {[](PolicyArmRequest& r) { r.requiredBrowsers[0].identifier = std::string(65, 'a'); }, "browser.identifier"},
        {[](PolicyArmRequest& r) { r.requiredBrowsers[0].bundleIdentifier = ""; }, "browser.bundle_identifier"},
        {[](PolicyArmRequest& r) { r.requiredBrowsers[0].designatedRequirement = std::string(2049, 'r'); },
         "browser.designated_requirement"},
        {[](PolicyArmRequest& r) { r.bootSessionID = "x"; }, "arm.boot_session_id"},
        {[](PolicyArmRequest& r) { r.authorityServiceBuild = std::string(65, '1'); }, "arm.authority_service_build"},
        {[](PolicyArmRequest& r) { r.authorityServiceBuild = "2\t1"; }, "arm.authority_service_build"},
        {[](PolicyArmRequest& r) { r.authorityBinarySHA256 = ""; }, "arm.authority_binary_sha256"},
        // The arm request checks its boot session and authority fields last.
        {[](PolicyArmRequest& r) {
             // With both fields bad, the one path that comes back shows which check ran first.
             // Moving the boot session check earlier would fail this case.
             r.bootSessionID = "x";
             r.browserCatalogRevision = 0;
         },
         "arm.browser_catalog_revision"},
    };
    // The edits are lambdas with no printable name, so a failure is identified by its position in
    // the table, counted from zero.
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        // The edit changes the request in place, so a fresh one per case keeps earlier faults from
        // leaking into later cases.
        PolicyArmRequest request = validArmRequest();
        cases[i].first(request);
        EXPECT_EQ(armPath(request), cases[i].second) << "case " << i;
    }
}

TEST(PolicyValidationRules, ApplicationPolicy) {
    // Makes distinct identities already in ascending digest order, so the count is the sole thing
    // that can fail. The leading digit keeps two generated lists apart: digit '1' with i = 10
    // gives "1", then 62 zeros, then "a".
    const auto many = [](int count, char digit) {
        std::vector<PolicyProcessIdentity> out;
        for (int i = 0; i < count; ++i) {
            // Room for 64 hex digits and the terminating zero. %x prints lower-case digits, which
            // the digest check requires.
            char digest[65];
            std::snprintf(digest, sizeof digest, "%c%063x", digit, i);
            out.push_back(unsignedIdentity(digest));
        }
        return out;
    };
    PolicyArmRequest request = validArmRequest();
    // The limit covers both lists together: 200 + 56 = 256 passes, and 200 + 57 = 257 fails,
    // although neither list is that long by itself.
    request.appPolicy.listedIdentities = many(200, '0');
    request.appPolicy.forcedBlockedIdentities = many(56, '1');
    EXPECT_EQ(armPath(request), "<valid>");
    request.appPolicy.forcedBlockedIdentities = many(57, '1');
    EXPECT_EQ(armPath(request), "app_policy.identity_count");

    request = validArmRequest();
    request.appPolicy.forcedBlockedIdentities.push_back(request.appPolicy.listedIdentities[0]);
    EXPECT_EQ(armPath(request), "app_policy.duplicate_identity");

    request = validArmRequest();
    // A copy of the first identity at the end also breaks the ascending order, yet the duplicate
    // is what gets reported, so repeats are found before order is judged.
    request.appPolicy.listedIdentities.push_back(request.appPolicy.listedIdentities[0]);
    EXPECT_EQ(armPath(request), "app_policy.duplicate_identity");

    // An invalid first identity is reported even when the lists are also out of order.
    request = validArmRequest();
    // A reference, not a copy, so the edits below change the request that armPath validates.
    auto& listed = request.appPolicy.listedIdentities;
    std::swap(listed[0], listed[1]);
    EXPECT_EQ(armPath(request), "app_policy.identity_order");
    // After the swap the lists are still out of order, and the team identifier now has nine
    // characters. std::get throws if this element is not a signed identity.
    std::get<PolicySignedIdentity>(listed[0].value).teamIdentifier = "ZZZZZ9999";
    EXPECT_EQ(armPath(request), "identity.team_identifier");
}

TEST(PolicyValidationRules, SitePolicy) {
    const std::string id1 = "10000000-0000-4000-8000-000000000001";
    const std::string id2 = "20000000-0000-4000-8000-000000000002";
    // Replaces the whole site policy, so nothing from the fixture's rules affects the outcome and
    // the reported path depends on the mode and rules given.
    const auto withSites = [](PolicySiteMode mode, std::vector<PolicySiteRule> rules) {
        PolicyArmRequest request = validArmRequest();
        request.sitePolicy = PolicySitePolicy{.mode = mode, .rules = std::move(rules)};
        return armPath(request);
    };
    // An allowlist with no rules is accepted, so an empty list must not be treated as a missing
    // policy.
    EXPECT_EQ(withSites(PolicySiteMode::allowlist, {}), "<valid>");
    EXPECT_EQ(withSites(PolicySiteMode::allowlist, {rule(id1, "a.com", PolicySiteAction::allow)}), "<valid>");
    EXPECT_EQ(withSites(PolicySiteMode::allowlist, {rule(id1, "a.com", PolicySiteAction::redirect)}),
              "site_policy.allowlist_action");
    EXPECT_EQ(withSites(PolicySiteMode::blocklist, {rule(id1, "a.com", PolicySiteAction::allow)}),
              "site_policy.blocklist_action");
    // Rules must ascend by id. The hosts here are in order, so the ids, "2..." before "1...", are
    // what breaks it.
    EXPECT_EQ(withSites(PolicySiteMode::blocklist,
                        {rule(id2, "a.com", PolicySiteAction::close), rule(id1, "b.com", PolicySiteAction::close)}),
              "site_policy.rule_order");
    // The duplicate id is found before the second rule's host is looked at.
    EXPECT_EQ(withSites(PolicySiteMode::blocklist,
                        {rule(id1, "a.com", PolicySiteAction::close), rule(id1, "B_D", PolicySiteAction::close)}),
              "site_policy.duplicate_id");
    EXPECT_EQ(withSites(PolicySiteMode::blocklist, {rule("x", "a.com", PolicySiteAction::close)}), "site_policy.rule.id");

    std::vector<PolicySiteRule> rules;
    for (int i = 0; i < 513; ++i) {
        char id[37];
        // Zero padding makes text order follow number order, so the ids stay ascending and unique.
        // The buffer holds 36 characters and the terminating zero.
        std::snprintf(id, sizeof id, "00000000-0000-4000-8000-%012d", i);
        rules.push_back(rule(id, "a.com", PolicySiteAction::close));
    }
    EXPECT_EQ(withSites(PolicySiteMode::blocklist, rules), "site_policy.rules");
    // Dropping one rule leaves 512, the largest accepted count. These rules share a single host,
    // so hosts need not be unique.
    rules.pop_back();
    EXPECT_EQ(withSites(PolicySiteMode::blocklist, rules), "<valid>");
}

TEST(PolicyValidationRules, Identity) {
    // The signed identities are filled by position: bundle identifier, team identifier, signing
    // identifier, designated requirement. Reordering the struct's members would silently point
    // these cases at other fields. A control character such as 0x7F is refused, as is a bundle
    // identifier of 256 bytes.
    const std::pair<PolicyProcessIdentity, const char*> cases[] = {
        {signedIdentity(), "<valid>"},
        {unsignedIdentity(), "<valid>"},
        {unsignedIdentity(std::string(64, 'A')), "identity.executable_sha256"},
        {PolicySignedIdentity{"", "ABCDE12345", "s", "r"}, "identity.bundle_identifier"},
        {PolicySignedIdentity{std::string(256, 'b'), "ABCDE12345", "s", "r"}, "identity.bundle_identifier"},
        {PolicySignedIdentity{"b\x7f", "ABCDE12345", "s", "r"}, "identity.bundle_identifier"},
        {PolicySignedIdentity{"b", "ABCDE1234", "s", "r"}, "identity.team_identifier"},
        {PolicySignedIdentity{"b", "ABCDE-1234", "s", "r"}, "identity.team_identifier"},
        {PolicySignedIdentity{"b", "ABCDE12345", "", "r"}, "identity.signing_identifier"},
        {PolicySignedIdentity{"b", "ABCDE12345", "s", ""}, "identity.designated_requirement"},
        {PolicySignedIdentity{"b", "ABCDE12345", "s", std::string(2048, 'r')}, "<valid>"},
        {PolicySignedIdentity{"b", "ABCDE12345", "s", std::string(2049, 'r')}, "identity.designated_requirement"},
    };
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        EXPECT_EQ(pathOf(PolicyValidation::validate(cases[i].first)), cases[i].second) << "case " << i;
    }
}

TEST(PolicyValidationRules, MutationRequest) {
    // No record or controller is passed to this overload, so it judges the request's own form.
    // Whether the expected session is the current one is not decided here.
    const PolicyMutationRequest valid{.requestID = kArmRequestID,
                                      .canonicalRequestSHA256 = kDigestA,
                                      .expectedSessionID = kSessionID,
                                      .expectedSessionRevision = 1};
    using Edit = std::function<void(PolicyMutationRequest&)>;
    const std::pair<Edit, const char*> cases[] = {
        {[](PolicyMutationRequest&) {}, "<valid>"},
        {[](PolicyMutationRequest& r) { r.requestID = ""; }, "mutation.request_id"},
        {[](PolicyMutationRequest& r) { r.canonicalRequestSHA256 = ""; }, "mutation.canonical_request_sha256"},
        {[](PolicyMutationRequest& r) { r.expectedSessionID = ""; }, "mutation.expected_session_id"},
        {[](PolicyMutationRequest& r) { r.expectedSessionRevision = 0; }, "mutation.expected_session_revision"},
    };
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        PolicyMutationRequest request = valid;
        cases[i].first(request);
        EXPECT_EQ(pathOf(PolicyValidation::validate(request)), cases[i].second) << "case " << i;
    }
}

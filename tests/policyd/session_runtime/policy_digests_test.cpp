/*
 * Tests the SHA-256 digests taken over canonical JSON for a session's policy and for a begin
 * request. Golden vectors fix the exact bytes: object keys in alphabetical order, no spaces, lists
 * in the order given. Further tests change one input at a time to show what a digest depends on,
 * and run reducer transitions to show that the policy digest moves with the enforced policy and
 * not with elapsed time.
 */
#include <gtest/gtest.h>

#include "fixtures.hpp"
#include "platform/crypto/sha256.hpp"
#include "policyd/session_runtime/policy_digests.hpp"
#include "policyd/session_runtime/policy_reducer.hpp"

using namespace quenlith;
using namespace quenlith::policy;
using namespace quenlith::policyd;
using namespace quenlith::policyd::testing;

// The expected digests were computed apart from this code: the canonical text below was written by
// hand and hashed with `printf '%s' '<text>' | sha256sum`. The text is checked against its digest
// here too, so a typo in either shows at once.

namespace {

const std::string kControllerRequirement =
    "anchor apple generic and identifier \"com.quenlith.app\" and certificate leaf[subject.OU] = \"7QK2M5ZR9W\"";

// Derives the requirement from the bundle name with quotes inside it, so every browser also
// exercises the escaping of quotes in the canonical text.
PolicyBrowserIdentity browser(const std::string& identifier, const std::string& bundle) {
    return PolicyBrowserIdentity{identifier, bundle, "identifier \"" + bundle + "\""};
}

// Holds one complete set of begin inputs that tests alter field by field. The defaults match the
// hand-written text of the golden vector, so changing any of them here means writing that text and
// its digests anew.
struct BeginInput {
    PolicyApplicationPolicy app{.mode = PolicyApplicationMode::blocklist, .listedIdentities = {unsignedIdentity('a')}};
    PolicySitePolicy site{.mode = PolicySiteMode::blocklist,
                          .rules = {PolicySiteRule{"22222222-2222-4222-8222-222222222222", "video.example", true,
                                                   PolicySiteAction::redirect}}};
    std::vector<PolicyBrowserIdentity> browsers{browser("chrome", "com.google.Chrome"),
                                                browser("brave", "com.brave.Browser")};
    // The literal is split after \x9c because a hex escape takes in every hex digit that follows,
    // and the D of "Dune" is one. The curly quotes, the slash and the final line break each test a
    // different escaping rule.
    std::string goal = "Read \xe2\x80\x9c" "Dune\xe2\x80\x9d / ch. 3\n";
    std::optional<PolicyTimingMode> timing = PolicyTimingMode::fixedFinish;

    std::optional<std::string> digest() const {
        return PolicyDigests::beginDigest(501, PolicyMode::unstoppable, goal, 3'600'000, timing, app, site, 1, browsers);
    }
};

} // namespace

TEST(PolicyDigests, PolicyDigestGoldenVector) {
    const std::string text =
        R"({"app":{"block_disabling_apps":true,"forced_blocked_identities":[{"executable_sha256":")" +
        std::string(64, 'f') +
        R"(","kind":"unsigned"}],"listed_identities":[{"bundle_identifier":"com.quenlith.app","designated_requirement":"anchor apple generic and identifier \"com.quenlith.app\" and certificate leaf[subject.OU] = \"7QK2M5ZR9W\"","kind":"signed","signing_identifier":"com.quenlith.app","team_identifier":"7QK2M5ZR9W"}],"mode":"allowlist"},"browsers":[{"bundle_identifier":"org.mozilla.firefox","designated_requirement":"identifier \"org.mozilla.firefox\" and anchor apple generic","identifier":"firefox"}],"site":{"mode":"allowlist","rules":[{"action":"allow","host":"docs.example.org","id":"11111111-1111-4111-8111-111111111111","include_subdomains":false}]}})";
    const std::string expected = "5c3e17abbf64cd156f6137484d0913402a8dd7f379425e520c327e29876112a6";
    // Checks the written text before the code under test is involved. If this fails, the vector
    // itself is wrong; if only the later comparison fails, the canonical form has changed.
    ASSERT_EQ(platform::crypto::sha256Hex(text), expected);

    PolicyActiveSession session = activeSession();
    // Only the application policy, the site policy and the required browsers are replaced, since
    // the expected text holds nothing else. The remaining fields of activeSession() have no part
    // in this digest.
    session.appPolicy = PolicyApplicationPolicy{
        .blockDisablingApps = true,
        .mode = PolicyApplicationMode::allowlist,
        .listedIdentities = {PolicySignedIdentity{"com.quenlith.app", "7QK2M5ZR9W", "com.quenlith.app",
                                                  kControllerRequirement}},
        .forcedBlockedIdentities = {unsignedIdentity('f')}};
    session.sitePolicy = PolicySitePolicy{
        .mode = PolicySiteMode::allowlist,
        .rules = {PolicySiteRule{"11111111-1111-4111-8111-111111111111", "docs.example.org", false,
                                 PolicySiteAction::allow}}};
    session.requiredBrowsers = {PolicyBrowserIdentity{"firefox", "org.mozilla.firefox",
                                                      "identifier \"org.mozilla.firefox\" and anchor apple generic"}};
    EXPECT_EQ(PolicyDigests::policyDigest(session), expected);
}

TEST(PolicyDigests, BeginDigestGoldenVectors) {
    // Non-ASCII text and "/" as their own bytes, the line break escaped, browsers in message order.
    const std::string app = R"({"forced_blocked_identities":[],"listed_identities":[{"executable_sha256":")" +
                            std::string(64, 'a') + R"(","kind":"unsigned"}],"mode":"blocklist"})";
    // The application object has no block_disabling_apps key here, while the policy vector above
    // has one set to true: the key is written only when the setting is on. An empty
    // forced_blocked_identities list, in contrast, is written as [].
    const std::string common =
        R"({"appPolicy":)" + app +
        R"(,"browsers":[{"bundle_identifier":"com.google.Chrome","designated_requirement":"identifier \"com.google.Chrome\"","identifier":"chrome"},{"bundle_identifier":"com.brave.Browser","designated_requirement":"identifier \"com.brave.Browser\"","identifier":"brave"}],"catalogRevision":1,"durationMS":3600000,"goal":"Read )"
        "\xe2\x80\x9c" "Dune\xe2\x80\x9d"
        R"( / ch. 3\n","mode":"unstoppable","ownerUID":501,"sitePolicy":{"mode":"blocklist","rules":[{"action":"redirect","host":"video.example","id":"22222222-2222-4222-8222-222222222222","include_subdomains":true}]})";
    // The common part leaves the outer object open. timingMode sorts after sitePolicy, so it can
    // simply be appended last, and leaving it out needs only the closing brace.
    const std::string fixedText = common + R"(,"timingMode":"fixed_finish"})";
    const std::string pausedText = common + "}";
    const std::string fixed = "8912415266d1d240e304f9b4bf89ddcd1be695c6d59a6a2219d162d56f2f5860";
    const std::string paused = "ba7325f39ff72ae2b8d8ac70cba05b6344549a09da9cc7b2901ac712a89a0480";
    ASSERT_EQ(platform::crypto::sha256Hex(fixedText), fixed);
    ASSERT_EQ(platform::crypto::sha256Hex(pausedText), paused);

    BeginInput input;
    EXPECT_EQ(input.digest(), fixed);
    input.timing = std::nullopt; // a "pause_while_powered_off" begin has no timingMode key
    EXPECT_EQ(input.digest(), paused);
}

TEST(PolicyDigests, WhatChangesTheBeginDigest) {
    const BeginInput base;
    const auto digest = base.digest();
    ASSERT_TRUE(digest.has_value());
    EXPECT_EQ(digest->size(), 64u);
    // Each entry changes a single thing. Swapping the browsers shows that their order counts, so
    // the same set in another order is a different request. Lambdas without captures convert to
    // the plain function pointers stored here.
    const std::vector<std::pair<const char*, void (*)(BeginInput&)>> changes = {
        {"goal", [](BeginInput& b) { b.goal = "Other goal"; }},
        {"browser order", [](BeginInput& b) { std::swap(b.browsers[0], b.browsers[1]); }},
        {"site rule", [](BeginInput& b) { b.site.rules[0].includeSubdomains = false; }},
        {"listed identity", [](BeginInput& b) { b.app.listedIdentities.push_back(unsignedIdentity('b')); }},
        {"disabling apps", [](BeginInput& b) { b.app.blockDisablingApps = true; }},
    };
    for (const auto& [name, change] : changes) {
        // A fresh input for each entry keeps the changes from adding up, so a digest that ignores
        // one field cannot be hidden by an earlier change.
        BeginInput changed;
        change(changed);
        EXPECT_NE(changed.digest(), digest) << name;
    }
    // A goal that is not UTF-8 cannot be written canonically: no digest rather than a wrong one.
    BeginInput broken;
    // The byte 0xff cannot occur anywhere in UTF-8, so this goal is invalid whatever surrounds it.
    broken.goal = "\xff";
    EXPECT_EQ(broken.digest(), std::nullopt);
}

TEST(PolicyDigests, PolicyDigestFollowsOnlyWhatTheBrowserEnforces) {
    const PolicyRecord record = activeRecord();
    const auto digest = PolicyDigests::policyDigest(*record.active);
    ASSERT_TRUE(digest.has_value());

    // Time, revision and allowance move; the digest does not.
    auto later = PolicyReducer::checkpoint(record, PolicyClockReading{kBootA, 9'000'000'000, 0, 0, std::nullopt,
                                                                     PolicyTimeSource::signedTime});
    // Works on the record that the checkpoint returned, so both transitions are present when the
    // digest is compared.
    later = PolicyReducer::reserveBrowserAllowance(later.record);
    ASSERT_EQ(later.result, PolicyResultCode::ok);
    EXPECT_EQ(PolicyDigests::policyDigest(*later.record.active), digest);

    // An application added to the session's lists changes it.
    const auto blocked = PolicyReducer::addBlockedApplication(
        later.record, PolicyMutationRequest{uuid(50), sha('2'), kSessionID, later.record.sessionRevision},
        unsignedIdentity('a'));
    // The request carries the record's current revision because a stale one would be refused and
    // leave the policy unchanged. The digest comparison below would then say nothing about added
    // applications.
    ASSERT_EQ(blocked.result, PolicyResultCode::ok);
    EXPECT_NE(PolicyDigests::policyDigest(*blocked.record.active), digest);
}

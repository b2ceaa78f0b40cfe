/*
 * Checks how an arm request and the begin request that wraps it survive the XPC archive. Builders
 * make a valid message. Each table row then edits the "keys" object of its archive and states
 * whether decoding must refuse it or which values must come out. The tables show the decoding
 * policy: missing texts and lists mostly refuse the message, while missing numbers and flags fall
 * back to defaults. A last test holds a maximal begin request under the size limit the service
 * publishes.
 */
#include <gtest/gtest.h>

#include <limits>

#include "policy_shared/protocol/policy_arm_begin_messages.hpp"
#include "policy_shared/protocol/policy_xpc_service.hpp"
#include "protocol_test_support.hpp"

namespace quenlith::policy {
namespace {

using namespace testing;

// Valid baseline for the edit tables. Its lists, goal, revision and timing mode are all non-empty
// or differ from the defaults, so a value lost on the way shows up as inequality.
PolicyArmRequestV1 armRequest(bool blockDisablingApps = false) {
    return PolicyArmRequestV1(
        kUUID, kDigest, "unstoppable", "finish the draft", 1'500'000, "blocklist",
        {PolicyProcessIdentityV1(PolicyUnsignedIdentity{kDigest})},
        {PolicyProcessIdentityV1(PolicySignedIdentity{"com.a", "TEAM", "com.a", "identifier \"com.a\""})},
        "allowlist", {PolicySiteRuleV1(PolicySiteRule{kUUID, "docs.example", true, PolicySiteAction::allow})}, 7,
        {PolicyBrowserIdentityV1(PolicyBrowserIdentity{"firefox", "org.mozilla.firefox", "identifier x"})},
        blockDisablingApps, "fixed_finish");
}

// Repeats one archived element, so a list can be made exactly at or one past a count limit while
// each element stays valid. A refusal then comes from the count alone.
ArchiveValue archivedList(const ArchiveValue& element, std::size_t count) {
    return ArchiveValue(std::vector<ArchiveValue>(count, element));
}

TEST(ArmRequest, DefaultsAndTheOptionalFlagKey) {
    // The last two constructor arguments are left out here, so the two expectations below read the
    // constructor's own defaults.
    const PolicyArmRequestV1 plain(kUUID, kDigest, "normal", "", 60'000, "allowlist", {}, {}, "blocklist", {}, 0, {});
    EXPECT_FALSE(plain.blockDisablingApps());
    EXPECT_EQ(plain.timingMode(), "pause_while_powered_off");
    const ArchiveValue keys = platform::xpc::archive(plain)["keys"];
    // The timing mode is written even when it holds the default, whereas the blocking flag is
    // written only when true. A reader must therefore take a missing flag as false.
    EXPECT_TRUE(keys.contains("timing_mode"));
    EXPECT_FALSE(keys.contains("block_disabling_apps"));
    EXPECT_EQ(roundTrip(plain), plain); // empty lists and an empty goal decode

    const auto blocking = armRequest(true);
    EXPECT_EQ(platform::xpc::archive(blocking)["keys"]["block_disabling_apps"], ArchiveValue(true));
    EXPECT_EQ(roundTrip(blocking), blocking);
    EXPECT_EQ(roundTrip(armRequest()), armRequest());
}

TEST(ArmRequest, ArchiveEdits) {
    using A = PolicyArmRequestV1;
    // Both elements decode on their own. The rule serves the count limit and also stands in as a
    // wrong-class element for an identity list.
    const ArchiveValue rule = platform::xpc::archive(PolicySiteRuleV1(PolicySiteRule{kUUID, "h", false, {}}));
    const ArchiveValue identity = platform::xpc::archive(PolicyProcessIdentityV1(PolicyUnsignedIdentity{kDigest}));
    std::vector<ArchiveEdit<A>> table;
    // Dropping any one of these keys refuses the whole message, even where an empty value would be
    // accepted: an empty goal decodes, an absent goal does not.
    for (const char* key : {"request_id", "canonical_request_sha256", "mode", "goal", "application_mode",
                            "listed_identities", "forced_blocked_identities", "site_mode", "site_rules",
                            "required_browsers"}) {
        table.push_back(refused<A>(std::string("no ") + key, drop(key)));
    }
    // The goal limit counts bytes and is inclusive: 65536 decodes further down, 65537 is refused
    // rather than cut short.
    table.push_back(refused<A>("goal 65537 bytes", set("goal", utf8Text(65537))));
    table.push_back(refused<A>("513 rules", set("site_rules", archivedList(rule, 513))));
    table.push_back(refused<A>("513 listed identities", set("listed_identities", archivedList(identity, 513))));
    // Elements are checked by class, and one bad element refuses the whole message instead of
    // being skipped. The next row has the right class but no keys, so there the element's own
    // decoding fails.
    table.push_back(refused<A>("a rule among the identities", set("listed_identities", ArchiveValue::array({rule}))));
    table.push_back(refused<A>("an undecodable identity",
                               set("forced_blocked_identities", ArchiveValue::array({ArchiveValue{
                                                                    {"class", PolicyProcessIdentityV1::className},
                                                                    {"keys", ArchiveValue::object()}}}))));
    table.push_back(decodes<A>("512 rules", set("site_rules", archivedList(rule, 512)),
                               [](const A& a) { EXPECT_EQ(a.siteRules().size(), 512u); }));
    table.push_back(decodes<A>("goal 65536 bytes", set("goal", utf8Text(65536)),
                               [](const A& a) { EXPECT_EQ(a.goal().size(), 65536u); }));
    // Absent and malformed differ here. Without the key the default mode applies, but a number or
    // null under the key yields an empty text, so a bad value is not mistaken for the default.
    table.push_back(decodes<A>("no timing_mode", drop("timing_mode"),
                               [](const A& a) { EXPECT_EQ(a.timingMode(), "pause_while_powered_off"); }));
    table.push_back(decodes<A>("timing_mode a number", set("timing_mode", 3),
                               [](const A& a) { EXPECT_EQ(a.timingMode(), ""); }));
    table.push_back(decodes<A>("timing_mode null", set("timing_mode", nullptr),
                               [](const A& a) { EXPECT_EQ(a.timingMode(), ""); }));
    // A negative duration is read as its magnitude, so -60000 becomes 60000.
    table.push_back(decodes<A>("duration -60000", set("duration_ms", -60000),
                               [](const A& a) { EXPECT_EQ(a.durationMS(), 60000u); }));
    // The magnitude of the smallest signed value is 2^63, which no signed 64-bit integer can hold.
    // The conversion has to go through unsigned arithmetic, as plain negation would overflow.
    table.push_back(decodes<A>("duration most negative", set("duration_ms", std::numeric_limits<std::int64_t>::min()),
                               [](const A& a) { EXPECT_EQ(a.durationMS(), std::uint64_t{1} << 63); }));
    table.push_back(decodes<A>("no duration or revision",
                               [](ArchiveValue& k) {
                                   // Unlike the texts and lists, these two numbers are optional on
                                   // the wire and read as 0. The baseline holds 1500000 and 7, so
                                   // the zeros can't be left over from it.
                                   k.erase("duration_ms");
                                   k.erase("browser_catalog_revision");
                               },
                               [](const A& a) {
                                   EXPECT_EQ(a.durationMS(), 0u);
                                   EXPECT_EQ(a.browserCatalogRevision(), 0);
                               }));
    // An explicit false is accepted although the writer leaves the key out in that case.
    table.push_back(decodes<A>("block_disabling_apps false", set("block_disabling_apps", false),
                               [](const A& a) { EXPECT_FALSE(a.blockDisablingApps()); }));
    table.push_back(decodes<A>("block_disabling_apps true", set("block_disabling_apps", true),
                               [](const A& a) { EXPECT_TRUE(a.blockDisablingApps()); }));
    checkEdits<A>(armRequest(), table);
}

TEST(BeginRequest, RoundTripAndArchiveEdits) {
    using B = PolicyBeginRequestV2;
    // The largest unsigned deadline has no positive signed form, so it is archived with the same
    // bits, as -1. Reading it back must restore 2^64 - 1. This field keeps its bits, unlike the
    // arm request's duration, where -1 would read as 1.
    const B begin(armRequest(), {PolicyBrowserHealthEntryV1("firefox", 4242, 1'700'000'000'123'456, "default", true)},
                  false, kUUID, std::numeric_limits<std::uint64_t>::max());
    EXPECT_EQ(platform::xpc::archive(begin)["keys"]["deadlineContinuousNS"], ArchiveValue(-1));
    EXPECT_EQ(roundTrip(begin), begin);
    // An empty entry list is valid and differs from a missing one, which the table below refuses.
    const B none(armRequest(), {}, true, kUUID, 5);
    EXPECT_EQ(roundTrip(none), none);

    const ArchiveValue entry = platform::xpc::archive(PolicyBrowserHealthEntryV1("c", 1, 2, "p", false));
    // The nested arm request is held to its own rules: losing its request_id refuses the outer
    // message too, and an object of another class is not accepted in its place. The entry list
    // takes up to 512 elements. The boot ID is lenient, reading as empty text when absent or not
    // text.
    checkEdits<B>(
        begin,
        {
            refused<B>("no arm", drop("arm")),
            refused<B>("arm lacks request_id", [](ArchiveValue& k) { k["arm"]["keys"].erase("request_id"); }),
            refused<B>("arm of another class",
                       set("arm", platform::xpc::archive(PolicyBrowserIdentityV1(PolicyBrowserIdentity{"a", "b", "c"})))),
            refused<B>("no entries", drop("entries")),
            refused<B>("513 entries", set("entries", archivedList(entry, 513))),
            decodes<B>("512 entries", set("entries", archivedList(entry, 512)),
                       [](const B& b) { EXPECT_EQ(b.entries().size(), 512u); }),
            decodes<B>("no deadlineBootID", drop("deadlineBootID"),
                       [](const B& b) { EXPECT_EQ(b.deadlineBootID(), ""); }),
            decodes<B>("deadlineBootID not text", set("deadlineBootID", 5),
                       [](const B& b) { EXPECT_EQ(b.deadlineBootID(), ""); }),
            decodes<B>("no deadline or flag",
                       [](ArchiveValue& k) {
                           // With both keys gone the deadline falls from the largest value to 0,
                           // and the flag reads as false.
                           k.erase("deadlineContinuousNS");
                           k.erase("noRunningBrowser");
                       },
                       [](const B& b) {
                           EXPECT_EQ(b.deadlineContinuousNS(), 0u);
                           EXPECT_FALSE(b.noRunningBrowser());
                       }),
        });
}

using ::quenlith::testing::maximalBeginRequest;

TEST(BeginRequest, MaximalRequestFitsThePublishedBound) {
    const auto begin = maximalBeginRequest();
    const auto bytes = platform::xpc::archivedData(begin);
    // The size is cast to signed to match the type of the bound, and streamed so that a failure
    // shows how far over it went. A new field or a raised list or text limit can break this.
    EXPECT_LE(static_cast<std::int64_t>(bytes.size()), PolicyXPCService::maximumArmMessageBytes) << bytes.size();
    // Puts the measured size in the test report, so growth towards the bound is visible while the
    // test still passes.
    RecordProperty("archived_bytes", static_cast<int>(bytes.size()));
    // Fitting the bound is not enough: the same bytes must also pass every decoding limit.
    EXPECT_EQ(platform::xpc::unarchivedObject<PolicyBeginRequestV2>(bytes), begin);
}

} // namespace
} // namespace quenlith::policy

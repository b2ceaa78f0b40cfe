/*
 * Checks the archive form of the browser health reports and of the health snapshot sent back. The
 * second report version wraps the first, and the snapshot wraps a status response, so the tables
 * also check that a fault in a nested message refuses the outer one. For the snapshot they
 * separate required lists, whose faults refuse the message, from optional values, which merely
 * come out absent.
 */
#include <gtest/gtest.h>

#include "policy_shared/protocol/policy_browser_health_messages.hpp"
#include "protocol_test_support.hpp"

namespace quenlith::policy {
namespace {

using namespace testing;

// Baseline report with a non-zero revision and one entry, so both the list and the number have
// something to lose when a row edits them.
PolicyBrowserHealthRequestV1 report() {
    return PolicyBrowserHealthRequestV1(kUUID, kDigest, kUUID, 6, "heartbeat", 3, false,
                                        {PolicyBrowserHealthEntryV1("chrome", 77, 123, "Default", true)});
}

// Smallest useful status to nest in a snapshot: idle, with its optional values absent.
PolicyStatusResponseV1 status() {
    return PolicyStatusResponseV1(PolicyResultCode::ok, PolicyPhase::idle, std::nullopt, std::nullopt, 0, 1, 47,
                                  PolicyServiceHealth::ready, 0, 0, false, std::nullopt, std::nullopt, 0, std::nullopt);
}

// Copies of one valid archived entry, so the 513 case fails on the count and not on an element.
ArchiveValue entries(std::size_t count) {
    return ArchiveValue(std::vector<ArchiveValue>(
        count, platform::xpc::archive(PolicyBrowserHealthEntryV1("c", 1, 2, "p", false))));
}

TEST(BrowserHealthMessages, ReportV1) {
    using R = PolicyBrowserHealthRequestV1;
    EXPECT_EQ(roundTrip(report()), report());
    // The domain value carries only the mutation part: request, digest, session-side identifier
    // and revision 6. Kind, catalog revision and entries are not in it.
    EXPECT_EQ(report().domainValue(), (PolicyMutationRequest{kUUID, kDigest, kUUID, 6}));
    // A missing kind is refused but an empty one is kept as it is, so decoding checks presence and
    // type, not meaning. The same split holds for entries: absent refuses, empty decodes, and 512
    // is the last accepted count. One entry without its profile refuses the whole report.
    checkEdits<R>(report(), {
                                refused<R>("no kind", drop("kind")),
                                refused<R>("no entries", drop("entries")),
                                refused<R>("513 entries", set("entries", entries(513))),
                                refused<R>("no request_id", drop("request_id")),
                                refused<R>("entry without profile",
                                           [](ArchiveValue& k) { k["entries"][0]["keys"].erase("profile_identifier"); }),
                                decodes<R>("512 entries", set("entries", entries(512)),
                                           [](const R& r) { EXPECT_EQ(r.entries().size(), 512u); }),
                                decodes<R>("empty entries", set("entries", ArchiveValue::array()),
                                           [](const R& r) { EXPECT_TRUE(r.entries().empty()); }),
                                decodes<R>("empty kind", set("kind", ""),
                                           [](const R& r) { EXPECT_EQ(r.kind(), ""); }),
                                decodes<R>("no revision or flag",
                                           [](ArchiveValue& k) {
                                               // The baseline revision is 3, so reading 0 shows the
                                               // default for a missing number.
                                               k.erase("catalog_revision");
                                               k.erase("no_running_browser");
                                           },
                                           [](const R& r) {
                                               EXPECT_EQ(r.catalogRevision(), 0);
                                               EXPECT_FALSE(r.noRunningBrowser());
                                           }),
                            });
}

TEST(BrowserHealthMessages, ReportV2) {
    using V = PolicyBrowserHealthRequestV2;
    const V request(report(), 42, kDigest);
    EXPECT_EQ(roundTrip(request), request);
    // The nested report must be of the exact class: an archive of its base class is refused
    // although it decodes on its own. Breaking a rule of the first version, here the missing kind,
    // also refuses the second. A missing sequence, by contrast, reads as 0.
    checkEdits<V>(request,
                  {
                      refused<V>("no report", drop("report")),
                      refused<V>("report fails a V1 rule", [](ArchiveValue& k) { k["report"]["keys"].erase("kind"); }),
                      refused<V>("report as its base class",
                                 set("report", platform::xpc::archive(PolicyMutationRequestV1("a", "b", "c", 1)))),
                      refused<V>("no policyDigest", drop("policyDigest")),
                      decodes<V>("no sequence", drop("sequence"), [](const V& v) { EXPECT_EQ(v.sequence(), 0); }),
                  });
}

TEST(BrowserHealthMessages, HealthSnapshot) {
    using H = PolicyHealthSnapshotV2;
    // The snapshot with nothing to tell: each optional value is absent and both lists are empty.
    const H idle(status(), std::nullopt, std::nullopt, false, 0, false, false, 0, std::nullopt, {}, {}, std::nullopt);
    const ArchiveValue keys = platform::xpc::archive(idle)["keys"];
    // Two ways of writing an absent value meet here. The scan age leaves its key out, while the
    // policy digest keeps its key with a null object. Changing either one changes the wire form.
    EXPECT_FALSE(keys.contains("scanAgeMS"));
    EXPECT_TRUE(keys["policyDigest"].is_null());
    EXPECT_EQ(roundTrip(idle), idle);

    // The scan age is 0 on purpose, a real value that must stay distinct from no scan age. The
    // grace time of 2^63 is the first value too large for a positive signed 64-bit integer.
    const H busy(status(), kDigest, 0, true, 2, true, true, std::uint64_t{1} << 63, "package_owned",
                 {"scan_stale", "browser_unhealthy"},
                 {PolicySiteRuleV1(PolicySiteRule{kUUID, "a.example", false, PolicySiteAction::close})}, "blocklist");
    EXPECT_EQ(platform::xpc::archive(busy)["keys"]["scanAgeMS"], ArchiveValue(0));
    const auto back = roundTrip(busy);
    EXPECT_EQ(back, busy);
    // Comparing with a filled optional makes an absent age fail here; 0 must not collapse into
    // "none" on the way.
    EXPECT_EQ(back->scanAgeMS(), std::optional<std::uint64_t>(0));
    EXPECT_EQ(back->browserGraceRemainingMS(), std::uint64_t{1} << 63);

    // The same kind of fault has two outcomes. A reason code over 4096 bytes, or a 513th code,
    // refuses the snapshot because the list is required. A policy digest over 65536 bytes or a
    // numeric site mode only leaves that optional value empty, and the rest still decodes.
    checkEdits<H>(busy, {
                            refused<H>("no status", drop("status")),
                            refused<H>("status without phase",
                                       [](ArchiveValue& k) { k["status"]["keys"].erase("phase"); }),
                            refused<H>("no reasonCodes", drop("reasonCodes")),
                            refused<H>("reason code of 4097 bytes", set("reasonCodes", ArchiveValue::array({utf8Text(4097)}))),
                            refused<H>("513 reason codes",
                                       set("reasonCodes", ArchiveValue(std::vector<std::string>(513, "x")))),
                            refused<H>("no siteRules", drop("siteRules")),
                            decodes<H>("policyDigest of 65537 bytes", set("policyDigest", utf8Text(65537)),
                                       [](const H& h) { EXPECT_FALSE(h.policyDigest().has_value()); }),
                            decodes<H>("siteMode a number", set("siteMode", 1),
                                       [](const H& h) { EXPECT_FALSE(h.siteMode().has_value()); }),
                            decodes<H>("no scanAgeMS", drop("scanAgeMS"),
                                       [](const H& h) { EXPECT_FALSE(h.scanAgeMS().has_value()); }),
                        });
}

} // namespace
} // namespace quenlith::policy

/*
 * Covers the small value messages that carry process identities, site rules, browser identities
 * and browser health entries. Each is built from domain values or plain arguments, sent through
 * roundTrip, and then damaged key by key with checkEdits. Two kinds of failure are kept apart:
 * decoding gives no object when a required text is missing or has the wrong type, whereas an
 * object whose parts contradict each other still decodes and is turned down later, by
 * domainValue() in the case of process identities.
 */
#include <gtest/gtest.h>

#include <limits>

#include "policy_shared/protocol/policy_value_messages.hpp"
#include "protocol_test_support.hpp"

namespace quenlith::policy {
namespace {

using namespace testing;

// All four texts are filled in, so an edit that drops or adds one key is the only reason for a
// later failure.
const PolicySignedIdentity kSigned{"com.example.editor", "ABCDE12345", "com.example.editor",
                                   "anchor apple generic and identifier \"com.example.editor\""};

TEST(ValueMessages, ProcessIdentityConvertsBothWays) {
    // The third identity is signed but has four empty texts. It must come back as the same signed
    // identity, so an empty text may not be treated as an absent one.
    for (const PolicyProcessIdentity& identity :
         {PolicyProcessIdentity(kSigned), PolicyProcessIdentity(PolicyUnsignedIdentity{kDigest}),
          PolicyProcessIdentity(PolicySignedIdentity{"", "", "", ""})}) {
        const PolicyProcessIdentityV1 message(identity);
        const auto back = roundTrip(message);
        ASSERT_TRUE(back.has_value());
        EXPECT_EQ(*back, message);
        EXPECT_EQ(back->domainValue(), identity);
    }
    const PolicyProcessIdentityV1 unsignedMessage(PolicyUnsignedIdentity{kDigest});
    EXPECT_EQ(unsignedMessage.kind(), "unsigned");
    EXPECT_FALSE(unsignedMessage.bundleIdentifier().has_value());
    // Every key is written, the absent ones as null objects.
    const ArchiveValue keys = platform::xpc::archive(unsignedMessage)["keys"];
    EXPECT_EQ(keys.size(), 6u);
    EXPECT_TRUE(keys["team_identifier"].is_null());
}

TEST(ValueMessages, ProcessIdentityShapesAreJudgedOnlyByDomainValue) {
    using I = PolicyProcessIdentityV1;
    const I signedMessage{PolicyProcessIdentity(kSigned)};
    const I unsignedMessage{PolicyProcessIdentity(PolicyUnsignedIdentity{kDigest})};
    // Rows with this check do decode to an object, but it converts to no identity. A receiver must
    // test domainValue() and cannot take successful decoding as proof of a usable identity.
    auto noDomainValue = [](const I& i) { EXPECT_FALSE(i.domainValue().has_value()); };
    // Only the edits to kind stop decoding here. A requirement that holds the number 1 ends like a
    // dropped one, with an object but no domain value. Kinds are compared exactly, so "Signed" is
    // not "signed", and a signed identity may not have a digest as well, even a well-formed one.
    checkEdits<I>(signedMessage,
                  {
                      refused<I>("no kind", drop("kind")),
                      refused<I>("kind 65537 bytes", set("kind", utf8Text(65537))),
                      decodes<I>("signed with a digest too", set("executable_sha256", kDigest), noDomainValue),
                      decodes<I>("kind with a capital", set("kind", "Signed"), noDomainValue),
                      decodes<I>("signed lacking its requirement", drop("designated_requirement"), noDomainValue),
                      decodes<I>("requirement not text", set("designated_requirement", 1), noDomainValue),
                      decodes<I>("only kind",
                                 [](ArchiveValue& k) { k = ArchiveValue{{"kind", "signed"}}; },
                                 [](const I& i) {
                                     // The other keys are missing altogether here instead of being
                                     // null, and they read as no value in the same way.
                                     EXPECT_FALSE(i.bundleIdentifier().has_value());
                                     EXPECT_FALSE(i.executableSHA256().has_value());
                                     EXPECT_FALSE(i.domainValue().has_value());
                                 }),
                  });
    // The mirror image of the signed rows: an unsigned identity needs its digest, and even a
    // one-letter bundle identifier beside it takes the domain value away.
    checkEdits<I>(unsignedMessage,
                  {
                      decodes<I>("unsigned with a bundle identifier", set("bundle_identifier", "x"), noDomainValue),
                      decodes<I>("unsigned without its digest", drop("executable_sha256"), noDomainValue),
                      decodes<I>("unknown kind", set("kind", "script"), noDomainValue),
                  });
}

TEST(ValueMessages, SiteRuleAndBrowserIdentity) {
    using R = PolicySiteRuleV1;
    const R rule(PolicySiteRule{kUUID, "news.example.org", true, PolicySiteAction::redirect});
    EXPECT_EQ(rule.action(), "redirect");
    EXPECT_EQ(roundTrip(rule), rule);
    const R plain(PolicySiteRule{kUUID, "a.example", false, PolicySiteAction::allow});
    // A false flag is written out as false, although a missing one would read as false too.
    EXPECT_EQ(platform::xpc::archive(plain)["keys"]["include_subdomains"], ArchiveValue(false));
    // The action is kept as the text that arrived, so "block" decodes unchanged even though it
    // names no action. Whoever turns it into a PolicySiteAction has to handle unknown texts. A
    // host of the wrong type is refused just like a missing one.
    checkEdits<R>(rule, {
                            refused<R>("no id", drop("id")),
                            refused<R>("no host", drop("host")),
                            refused<R>("no action", drop("action")),
                            refused<R>("host a number", set("host", 1)),
                            decodes<R>("no include_subdomains", drop("include_subdomains"),
                                       [](const R& r) { EXPECT_FALSE(r.includeSubdomains()); }),
                            decodes<R>("action no action value", set("action", "block"),
                                       [](const R& r) { EXPECT_EQ(r.action(), "block"); }),
                        });

    using B = PolicyBrowserIdentityV1;
    const B browser(PolicyBrowserIdentity{"chrome", "com.google.Chrome", "identifier \"com.google.Chrome\""});
    EXPECT_EQ(roundTrip(browser), browser);
    // A null requirement counts as missing here. This differs from PolicyProcessIdentityV1, which
    // writes nulls for its absent texts and still decodes them.
    checkEdits<B>(browser, {
                               refused<B>("no identifier", drop("identifier")),
                               refused<B>("no bundle_identifier", drop("bundle_identifier")),
                               refused<B>("no designated_requirement", drop("designated_requirement")),
                               refused<B>("requirement null", set("designated_requirement", nullptr)),
                           });
}

TEST(ValueMessages, BrowserHealthEntryKeepsBitPatterns) {
    using E = PolicyBrowserHealthEntryV1;
    const E entry("chrome", -1, std::numeric_limits<std::uint64_t>::max(), "Default", true);
    const ArchiveValue keys = platform::xpc::archive(entry)["keys"];
    // The archive holds the start identity as a signed number. The largest unsigned value,
    // 18446744073709551615, has all 64 bits set, which is -1 when signed, and reading it back as
    // unsigned restores the original.
    EXPECT_EQ(keys["start_identity"], ArchiveValue(-1));
    const auto back = roundTrip(entry);
    EXPECT_EQ(back, entry);
    EXPECT_EQ(back->pid(), -1);
    EXPECT_EQ(back->startIdentity(), std::numeric_limits<std::uint64_t>::max());
    // An empty profile is present and so accepted, while a dropped one is refused. A pid of 1 <<
    // 40, or 1099511627776, does not fit in 32 bits: it reads as 0 and the rest of the entry still
    // decodes.
    checkEdits<E>(entry, {
                             refused<E>("no browser_identifier", drop("browser_identifier")),
                             refused<E>("no profile_identifier", drop("profile_identifier")),
                             decodes<E>("empty profile", set("profile_identifier", ""),
                                        [](const E& e) { EXPECT_EQ(e.profileIdentifier(), ""); }),
                             decodes<E>("no numbers or flag",
                                        [](ArchiveValue& k) {
                                            k.erase("pid");
                                            k.erase("start_identity");
                                            k.erase("ready");
                                        },
                                        [](const E& e) {
                                            EXPECT_EQ(e.pid(), 0);
                                            EXPECT_EQ(e.startIdentity(), 0u);
                                            EXPECT_FALSE(e.ready());
                                        }),
                             decodes<E>("pid wider than 32 bits", set("pid", std::int64_t{1} << 40),
                                        [](const E& e) { EXPECT_EQ(e.pid(), 0); }),
                         });
}

} // namespace
} // namespace quenlith::policy

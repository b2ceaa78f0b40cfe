/*
 * Checks policy types as plain values: their JSON form, the errors from decoding, equality,
 * hashing, sort keys and the build number that a record's contents call for. The JSON tests encode
 * a value or parse a literal, often edit the tree, then decode it and compare the value or the
 * error's kind and path. Decoding is looser than validation: it checks structure, types and known
 * names, but not limits such as digest length. Several tests therefore decode values that the
 * validator would refuse.
 */
#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <string>
#include <unordered_set>

#include "fixtures.hpp"
#include "policy_shared/domain/policy_json.hpp"

using namespace quenlith::policy;
using namespace quenlith::policy::testing;

namespace {

// Collects the top-level keys, not nested ones. Comparing whole sets ignores key order but still
// fails on an extra key as well as on a missing one.
std::set<std::string> keysOf(const JSONValue& object) {
    std::set<std::string> keys;
    for (const auto& [key, value] : object.items()) {
        keys.insert(key);
    }
    return keys;
}

// Inputs must be well-formed JSON, since nothing here deals with a parse failure. The decoding
// cases are about the shape of valid JSON.
JSONValue parsed(const char* text) {
    return JSONValue::parse(text);
}

} // namespace

TEST(PolicyProcessIdentity, JSONFormIsFlat) {
    const PolicyProcessIdentity s = signedIdentity();
    const PolicyProcessIdentity u = unsignedIdentity();
    // The kind sits beside the variant's own fields and not around them. The extra parentheses
    // stop the commas inside the braces from being read as macro argument separators.
    EXPECT_EQ(keysOf(toJSON(s)), (std::set<std::string>{"kind", "bundle_identifier", "team_identifier",
                                                        "signing_identifier", "designated_requirement"}));
    EXPECT_EQ(keysOf(toJSON(u)), (std::set<std::string>{"kind", "executable_sha256"}));
    EXPECT_EQ(toJSON(u)["kind"], "unsigned");
    // value() throws when decoding failed, so a failed round trip shows up as a failed test and
    // not as a comparison with garbage.
    EXPECT_EQ(fromJSON<PolicyProcessIdentity>(toJSON(s)).value(), s);
    EXPECT_EQ(fromJSON<PolicyProcessIdentity>(toJSON(u)).value(), u);
}

TEST(PolicyProcessIdentity, Decoding) {
    // Keys of the other variant are ignored by this decoding (the closed shape rejects them).
    auto u = fromJSON<PolicyProcessIdentity>(
        parsed(R"({"kind":"unsigned","executable_sha256":"ab","bundle_identifier":"x"})"));
    ASSERT_TRUE(u.has_value());
    // Two characters are no valid digest, yet decoding takes them; the digest's form is left to
    // the validator.
    EXPECT_EQ(u->asUnsigned()->executableSHA256, "ab");

    struct Case {
        const char* json;
        PolicyJSONError::Kind kind;
        const char* path;
    };
    // The kinds separate four faults: an unknown name is dataCorrupted, an absent key keyNotFound,
    // an explicit null valueNotFound and a wrong type typeMismatch. Kind names are case-sensitive,
    // so "Unsigned" is unknown. When the root itself has the wrong type, the path is empty.
    const Case cases[] = {
        {R"({"kind":"Unsigned","executable_sha256":"ab"})", PolicyJSONError::Kind::dataCorrupted, "kind"},
        {R"({"executable_sha256":"ab"})", PolicyJSONError::Kind::keyNotFound, "kind"},
        {R"({"kind":"signed","bundle_identifier":"b","team_identifier":"T","signing_identifier":"s"})",
         PolicyJSONError::Kind::keyNotFound, "designated_requirement"},
        {R"({"kind":"signed","bundle_identifier":"b","team_identifier":null,"signing_identifier":"s","designated_requirement":"r"})",
         PolicyJSONError::Kind::valueNotFound, "team_identifier"},
        {R"({"kind":"unsigned","executable_sha256":5})", PolicyJSONError::Kind::typeMismatch, "executable_sha256"},
        {R"(["kind"])", PolicyJSONError::Kind::typeMismatch, ""},
    };
    for (const auto& c : cases) {
        auto decoded = fromJSON<PolicyProcessIdentity>(parsed(c.json));
        // Stops the test on an unexpected success, because reading error() from a result that
        // holds a value is undefined.
        ASSERT_FALSE(decoded.has_value()) << c.json;
        EXPECT_EQ(decoded.error().kind, c.kind) << c.json;
        EXPECT_EQ(decoded.error().codingPath, c.path) << c.json;
    }
}

TEST(PolicyProcessIdentity, PayloadRecordsHaveTheirOwnForm) {
    const PolicySignedIdentity s = signedIdentity();
    // Encoded alone, the signed payload uses camelCase keys and has no kind, while the wrapping
    // identity uses snake_case. The two forms are separate, so a key renamed in one must not carry
    // over to the other.
    EXPECT_EQ(keysOf(toJSON(s)), (std::set<std::string>{"bundleIdentifier", "teamIdentifier", "signingIdentifier",
                                                        "designatedRequirement"}));
    EXPECT_EQ(fromJSON<PolicySignedIdentity>(toJSON(s)).value(), s);
    EXPECT_EQ(fromJSON<PolicyUnsignedIdentity>(toJSON(unsignedIdentity())).value(), unsignedIdentity());
}

TEST(PolicyProcessIdentity, CanonicalSortKey) {
    using namespace std::string_literals;
    const PolicyProcessIdentity s = PolicySignedIdentity{"b", "T", "s", "r"};
    // The key is the kind, team, signing identifier, bundle identifier and requirement, joined by
    // zero bytes. The s suffix is needed because a plain literal would end at the first zero byte.
    EXPECT_EQ(s.canonicalSortKey(), "signed\0T\0s\0b\0r"s);
    // "signed" has 6 characters, the four fields 1 each, and there are 4 separators: 6 + 4 + 4 =
    // 14.
    EXPECT_EQ(s.canonicalSortKey().size(), 14u);
    const PolicyProcessIdentity u = unsignedIdentity(kDigestA);
    EXPECT_EQ(u.canonicalSortKey(), "unsigned\0"s + kDigestA);
    // 8 characters for "unsigned", 1 separator and 64 digest characters make 73.
    EXPECT_EQ(u.canonicalSortKey().size(), 73u);

    // The braces follow the struct's order: bundle, team, signing, requirement. The key reorders
    // them, so {"z", "T", "a", "z"} gives signed, T, a, z, z, and the large bundle "z" counts only
    // after the signing identifier.
    auto key = [](PolicySignedIdentity id) { return PolicyProcessIdentity(std::move(id)).canonicalSortKey(); };
    // Team first, then signing id, then bundle id, then requirement.
    EXPECT_LT(key({"z", "T", "a", "z"}), key({"a", "T", "b", "a"}));
    EXPECT_LT(key({"a", "T", "s", "z"}), key({"b", "T", "s", "a"}));
    EXPECT_LT(key({"b", "T", "s", "a"}), key({"b", "T", "s", "b"}));
    // After "AB" comes the zero separator, which is lower than the "C" in "ABC", so the later
    // fields are not reached. Joining the fields without a separator would compare the following
    // "z" with "C" and reverse the result.
    EXPECT_LT(key({"z", "AB", "z", "z"}), key({"a", "ABC", "a", "a"})); // a prefix sorts first
    EXPECT_LT(key({"z", "ZZZZ", "z", "z"}), u.canonicalSortKey());      // signed before unsigned
}

TEST(PolicyProcessIdentity, EqualityAndHashing) {
    // The digest is used as the team identifier so both variants hold the same text, and equality
    // has to tell them apart by kind.
    const PolicyProcessIdentity s = PolicySignedIdentity{"b", kDigestA, "s", "r"};
    const PolicyProcessIdentity u = unsignedIdentity(kDigestA);
    EXPECT_NE(s, u);
    EXPECT_EQ(s, PolicyProcessIdentity(PolicySignedIdentity{"b", kDigestA, "s", "r"}));
    EXPECT_NE(s, PolicyProcessIdentity(PolicySignedIdentity{"b", kDigestA, "s", "r2"}));
    // The repeated s collapses into one entry, which needs the hash and equality to agree: equal
    // identities must have equal hashes, or the set could keep both.
    const std::unordered_set<PolicyProcessIdentity> set{s, u, s};
    EXPECT_EQ(set.size(), 2u);
}

TEST(PolicyApplicationPolicy, BlockDisablingAppsIsWrittenOnlyWhenTrue) {
    PolicyApplicationPolicy policy{.mode = PolicyApplicationMode::allowlist};
    // The member defaults to false, and a false value leaves its key out of the JSON, so the
    // encoded policy has three keys. Setting it to true adds the fourth.
    EXPECT_FALSE(policy.blockDisablingApps);
    EXPECT_EQ(keysOf(toJSON(policy)),
              (std::set<std::string>{"mode", "listed_identities", "forced_blocked_identities"}));
    policy.blockDisablingApps = true;
    EXPECT_EQ(toJSON(policy)["block_disabling_apps"], true);
    EXPECT_EQ(keysOf(toJSON(policy)).size(), 4u);

    // Left without its closing brace so that each case can add its own ending. Appending just "}"
    // gives the form with no block_disabling_apps key, which decodes as false.
    const char* base = R"({"mode":"blocklist","listed_identities":[],"forced_blocked_identities":[])";
    EXPECT_FALSE(fromJSON<PolicyApplicationPolicy>(parsed((std::string(base) + "}").c_str()))->blockDisablingApps);
    EXPECT_TRUE(fromJSON<PolicyApplicationPolicy>(
                    parsed((std::string(base) + R"(,"block_disabling_apps":true})").c_str()))
                    ->blockDisablingApps);
    // The encoder does not write an explicit false, but the decoder still has to accept it.
    EXPECT_TRUE(fromJSON<PolicyApplicationPolicy>(
                    parsed((std::string(base) + R"(,"block_disabling_apps":false})").c_str()))
                    .has_value());
    // An absent key means false, but an explicit null is an error. This differs from a session's
    // timing, where null counts as absent.
    EXPECT_FALSE(fromJSON<PolicyApplicationPolicy>(
                     parsed((std::string(base) + R"(,"block_disabling_apps":null})").c_str()))
                     .has_value());
    EXPECT_FALSE(fromJSON<PolicyApplicationPolicy>(parsed(R"({"mode":"blocklist","listed_identities":[]})")).has_value());
    // Differ only in blockDisablingApps: not equal.
    EXPECT_NE(PolicyApplicationPolicy{.blockDisablingApps = true}, PolicyApplicationPolicy{});
}

TEST(PolicySitePolicy, JSONForm) {
    const PolicySiteRule rule{.id = "x", .host = "h", .includeSubdomains = false, .action = PolicySiteAction::close};
    // A false include_subdomains is written out, unlike a false block_disabling_apps. The decoder
    // relies on that, since a rule without the key is refused just below.
    EXPECT_EQ(toJSON(rule)["include_subdomains"], false);
    EXPECT_EQ(fromJSON<PolicySiteRule>(toJSON(rule)).value(), rule);
    EXPECT_FALSE(fromJSON<PolicySiteRule>(parsed(R"({"id":"x","host":"h","action":"close"})")).has_value());
    EXPECT_FALSE(
        fromJSON<PolicySiteRule>(parsed(R"({"id":"x","host":"h","include_subdomains":true,"action":"block"})"))
            .has_value());

    const PolicySitePolicy policy = validSitePolicy();
    EXPECT_EQ(fromJSON<PolicySitePolicy>(toJSON(policy)).value(), policy);
    // Rule order is part of the value, so the same two rules swapped make a different policy.
    PolicySitePolicy reversed = policy;
    std::swap(reversed.rules[0], reversed.rules[1]);
    EXPECT_NE(reversed, policy);
}

TEST(PolicyBrowserIdentity, JSONFormEqualityAndHash) {
    const PolicyBrowserIdentity a{.identifier = "chrome", .bundleIdentifier = "b", .designatedRequirement = "r"};
    PolicyBrowserIdentity b = a;
    // Equal values must hash alike. After the edit below, just inequality is checked, because
    // different values are allowed to share a hash.
    EXPECT_EQ(std::hash<PolicyBrowserIdentity>{}(a), std::hash<PolicyBrowserIdentity>{}(b));
    b.designatedRequirement = "r2";
    EXPECT_NE(a, b);
    EXPECT_EQ(fromJSON<PolicyBrowserIdentity>(toJSON(a)).value(), a);
    EXPECT_FALSE(fromJSON<PolicyBrowserIdentity>(parsed(R"({"identifier":"c","bundle_identifier":"b"})")).has_value());
    EXPECT_FALSE(fromJSON<PolicyBrowserIdentity>(
                     parsed(R"({"identifier":"c","bundle_identifier":"b","designatedRequirement":"r"})"))
                     .has_value());
}

TEST(PolicySessionTiming, DefaultsAndJSON) {
    // Just the finish is set, so the checks that follow pin the member defaults. Those defaults
    // serve code that builds a timing, not JSON that lacks a key.
    const PolicySessionTiming timing{.finishAtUTCMS = 1'900'000'000'000};
    EXPECT_EQ(timing.schema, 1);
    EXPECT_EQ(timing.mode, PolicyTimingMode::fixedFinish);
    EXPECT_EQ(timing.anchorGeneration, 1u);
    EXPECT_EQ(timing.timeSource, PolicyTimeSource::signedTime);
    EXPECT_EQ(timing.countedContinuousMS, 0u);
    const JSONValue json = toJSON(timing);
    EXPECT_EQ(keysOf(json).size(), 6u);
    EXPECT_EQ(json["mode"], "fixed_finish");
    EXPECT_EQ(json["time_source"], "signed_time");
    EXPECT_EQ(fromJSON<PolicySessionTiming>(json).value(), timing);

    // No decoding defaults.
    for (const auto& [key, value] : json.items()) {
        // Removing the key from a copy keeps the tree being iterated intact and leaves exactly one
        // key missing per pass.
        JSONValue without = json;
        without.erase(key);
        EXPECT_FALSE(fromJSON<PolicySessionTiming>(without).has_value()) << key;
    }
    // The type does not judge the mode.
    JSONValue paused = json;
    paused["mode"] = "pause_while_powered_off";
    // The paused mode decodes here, while record validation refuses a timing that carries it under
    // the path "timing".
    EXPECT_EQ(fromJSON<PolicySessionTiming>(paused)->mode, PolicyTimingMode::pauseWhilePoweredOff);
    PolicySessionTiming other = timing;
    other.anchorGeneration = 2;
    EXPECT_NE(other, timing);
}

TEST(PolicyActiveSession, TimingKeyAndTimingMode) {
    PolicyActiveSession session = validActiveSession();
    // With timing there are 19 keys; without it the key is left out altogether and 18 remain.
    EXPECT_EQ(keysOf(toJSON(session)).size(), 19u);
    EXPECT_EQ(session.timingMode(), PolicyTimingMode::fixedFinish);
    EXPECT_EQ(fromJSON<PolicyActiveSession>(toJSON(session)).value(), session);

    session.timing.reset();
    const JSONValue json = toJSON(session);
    EXPECT_EQ(keysOf(json).size(), 18u);
    EXPECT_FALSE(json.contains("timing"));
    // A session without timing reports the paused mode, so that mode is expressed by absence and
    // not by a stored timing value.
    EXPECT_EQ(session.timingMode(), PolicyTimingMode::pauseWhilePoweredOff);
    JSONValue withNull = json;
    // The encoder leaves the key out, but a null written there must decode to the same session as
    // a missing key.
    withNull["timing"] = nullptr;
    EXPECT_EQ(fromJSON<PolicyActiveSession>(withNull).value(), session);

    // Every one of the eighteen keys is required; no default of 0.
    for (const auto& [key, value] : json.items()) {
        JSONValue without = json;
        without.erase(key);
        EXPECT_FALSE(fromJSON<PolicyActiveSession>(without).has_value()) << key;
    }
}

TEST(PolicyActiveSession, IntegersMustFitTheirFields) {
    const JSONValue json = toJSON(validActiveSession());
    struct Case {
        const char* key;
        JSONValue value;
        bool decodes;
    };
    // Each integer is checked against its own field's range, with no wrapping, rounding or
    // conversion from text. owner_uid stops at 2^32 - 1, remaining_ms reaches 2^64 - 1, and the
    // signed browser_catalog_revision takes -4 but not 2^63. A negative revision is a fault for
    // the validator and not for the decoder.
    const Case cases[] = {
        {"owner_uid", JSONValue(-1), false},
        {"owner_uid", JSONValue(4294967296ULL), false},
        {"owner_uid", JSONValue(4294967295ULL), true},
        {"remaining_ms", JSONValue(-1), false},
        {"remaining_ms", JSONValue(18446744073709551615ULL), true},
        {"remaining_ms", JSONValue(1.5), false},
        {"remaining_ms", JSONValue("5"), false},
        {"browser_catalog_revision", JSONValue(-4), true},
        {"browser_catalog_revision", JSONValue(9223372036854775808ULL), false},
    };
    for (const auto& c : cases) {
        JSONValue edited = json;
        edited[c.key] = c.value;
        EXPECT_EQ(fromJSON<PolicyActiveSession>(edited).has_value(), c.decodes) << c.key << '=' << c.value.dump();
    }
}

TEST(PolicyActiveSession, EqualityCoversEveryField) {
    const PolicyActiveSession session = validActiveSession();
    PolicyActiveSession other = session;
    other.browserUnhealthyUsedMS += 1;
    EXPECT_NE(other, session);
    other = session;
    // The same browsers in another order make a different session, because the list is compared
    // position by position.
    std::swap(other.requiredBrowsers[0], other.requiredBrowsers[1]);
    EXPECT_NE(other, session);
}

TEST(PolicyRecord, OptionalMembers) {
    const PolicyRecord initial = PolicyRecord::initial(501);
    // Two calls with the same UID give equal records, so an initial record holds nothing random or
    // taken from a clock.
    EXPECT_EQ(initial, PolicyRecord::initial(501));
    PolicyRecord bumped = initial;
    bumped.storeGeneration = 2;
    EXPECT_NE(bumped, initial);

    const JSONValue json = toJSON(initial);
    // Absent members take two forms. active and completion_receipt are written as null, while
    // pending_engine_cleanup is left out, so a reader cannot treat the two alike.
    EXPECT_EQ(keysOf(json), (std::set<std::string>{"active", "completion_receipt", "completion_sequence",
                                                   "controller_uid", "idempotency", "phase", "schema",
                                                   "session_revision", "store_generation"}));
    EXPECT_TRUE(json["active"].is_null());
    EXPECT_TRUE(json["completion_receipt"].is_null());

    PolicyRecord withCleanup = idleRecordWithCleanup();
    const JSONValue cleanupJSON = toJSON(withCleanup);
    EXPECT_EQ(keysOf(cleanupJSON["pending_engine_cleanup"]), (std::set<std::string>{"boot_session_id", "owner_uid"}));
    EXPECT_EQ(fromJSON<PolicyRecord>(cleanupJSON).value(), withCleanup);
    // Clearing the optional must remove the key again and not turn it into null.
    withCleanup.pendingEngineCleanup.reset();
    EXPECT_FALSE(toJSON(withCleanup).contains("pending_engine_cleanup"));

    // The receipt carries its timing as a nested object, and leaves the key out without one.
    EXPECT_TRUE(cleanupJSON["completion_receipt"]["timing"].is_object());
    PolicyCompletionReceipt receipt = validReceipt();
    receipt.timing.reset();
    EXPECT_FALSE(toJSON(receipt).contains("timing"));
    EXPECT_EQ(fromJSON<PolicyCompletionReceipt>(toJSON(receipt)).value(), receipt);

    // Runs the whole record through encoding and back, so a field lost or altered at a deeper
    // level shows up as inequality.
    const PolicyRecord full = fullRecord();
    EXPECT_EQ(fromJSON<PolicyRecord>(toJSON(full)).value(), full);
}

TEST(PolicyRecord, ListElementErrorsNameTheirIndex) {
    struct Case {
        const char* name;
        std::function<void(JSONValue&)> change;
        PolicyJSONError::Kind kind;
        const char* path;
    };
    // Paths join object keys with dots and put a zero-based index in brackets straight after the
    // list's key, so recent_results[1] is the second result. When the element itself is null or of
    // the wrong type, the path ends at the index. The edits need a fixture with enough entries in
    // each list they touch.
    const Case cases[] = {
        {"result field of the wrong type", [](JSONValue& r) { r["idempotency"]["recent_results"][1]["request_id"] = 5; },
         PolicyJSONError::Kind::typeMismatch, "idempotency.recent_results[1].request_id"},
        {"null plane", [](JSONValue& r) { r["active"]["required_planes"][1] = nullptr; },
         PolicyJSONError::Kind::valueNotFound, "active.required_planes[1]"},
        {"planes not an array", [](JSONValue& r) { r["active"]["required_planes"] = "applications"; },
         PolicyJSONError::Kind::typeMismatch, "active.required_planes"},
        {"unknown identity kind", [](JSONValue& r) { r["active"]["app_policy"]["listed_identities"][0]["kind"] = "x"; },
         PolicyJSONError::Kind::dataCorrupted, "active.app_policy.listed_identities[0].kind"},
        {"rule without host", [](JSONValue& r) { r["active"]["site_policy"]["rules"][0].erase("host"); },
         PolicyJSONError::Kind::keyNotFound, "active.site_policy.rules[0].host"},
        {"browser a number", [](JSONValue& r) { r["active"]["required_browsers"][0] = 1; },
         PolicyJSONError::Kind::typeMismatch, "active.required_browsers[0]"},
    };
    for (const auto& c : cases) {
        // The change damages the tree, so each case encodes a new one.
        JSONValue json = toJSON(fullRecord());
        c.change(json);
        const auto decoded = fromJSON<PolicyRecord>(json);
        ASSERT_FALSE(decoded.has_value()) << c.name;
        EXPECT_EQ(decoded.error().kind, c.kind) << c.name;
        EXPECT_EQ(decoded.error().codingPath, c.path) << c.name;
    }
}

TEST(PolicyIdempotencyResult, AbsentSessionIDIsNull) {
    PolicyIdempotencyResult result = fullRecord().idempotency.recentResults[0];
    // The test depends on the first fixture result having no session ID, so it stops here if the
    // fixture changes.
    ASSERT_FALSE(result.sessionID.has_value());
    JSONValue json = toJSON(result);
    // Checking that the key exists separates a written null from a missing key.
    ASSERT_TRUE(json.contains("session_id"));
    EXPECT_TRUE(json["session_id"].is_null());
    EXPECT_EQ(fromJSON<PolicyIdempotencyResult>(json).value(), result);
    // The encoder writes null for an absent ID, but the decoder accepts a missing key too and
    // gives the same result.
    json.erase("session_id");
    EXPECT_EQ(fromJSON<PolicyIdempotencyResult>(json).value(), result);
}

TEST(PolicyContract, MinimumReaderServiceBuild) {
    using PolicyContract::minimumReaderServiceBuild;
    // The answer depends on what the record contains: 1 for an initial record, 20 once it has a
    // pending cleanup or signed timing, and 21 once a timing uses httpsTime.
    EXPECT_EQ(minimumReaderServiceBuild(PolicyRecord::initial(501)), 1);

    PolicyRecord cleanupOnly = PolicyRecord::initial(501);
    cleanupOnly.pendingEngineCleanup = PolicyEngineCleanup{501, kBootSessionID};
    EXPECT_EQ(minimumReaderServiceBuild(cleanupOnly), 20);

    // There is no active session here, so the receipt's time source is enough by itself to raise
    // the answer to 21.
    PolicyRecord receiptHTTPS = PolicyRecord::initial(501);
    receiptHTTPS.completionReceipt = validReceipt();
    receiptHTTPS.completionReceipt->timing->timeSource = PolicyTimeSource::httpsTime;
    EXPECT_EQ(minimumReaderServiceBuild(receiptHTTPS), 21);

    PolicyRecord activeSigned = PolicyRecord::initial(501);
    activeSigned.active = validActiveSession();
    activeSigned.active->timing->timeSource = PolicyTimeSource::signedTime;
    EXPECT_EQ(minimumReaderServiceBuild(activeSigned), 20);
    // The active session asks for 20 and the receipt for 21, and the higher one wins. Looking at
    // the active session alone would give a number too low for this record.
    activeSigned.completionReceipt = receiptHTTPS.completionReceipt;
    EXPECT_EQ(minimumReaderServiceBuild(activeSigned), 21);

    PolicyRecord activeUntimed = PolicyRecord::initial(501);
    activeUntimed.active = validActiveSession();
    // An active session does not raise the number by being there; without timing it stays at 1.
    activeUntimed.active->timing.reset();
    EXPECT_EQ(minimumReaderServiceBuild(activeUntimed), 1);
}

TEST(PolicyReducerValues, Equality) {
    PolicyArmRequest a = validArmRequest();
    PolicyArmRequest b = a;
    EXPECT_EQ(a, b);
    // Presence of timing counts in the comparison: with it on one side the requests differ, and
    // once both have dropped it they are equal again.
    b.timing.reset();
    EXPECT_NE(a, b);
    a.timing.reset();
    EXPECT_EQ(a, b);

    const PolicyReduction rejected{.record = fullRecord(), .result = PolicyResultCode::staleSession};
    EXPECT_EQ(rejected.record, fullRecord());
    EXPECT_FALSE(rejected.replayed);
    // replayed defaults to false, and setting it to true must make the reduction unequal even
    // though the record and result code are the same.
    EXPECT_NE(rejected, (PolicyReduction{.record = fullRecord(), .result = PolicyResultCode::staleSession, .replayed = true}));
}

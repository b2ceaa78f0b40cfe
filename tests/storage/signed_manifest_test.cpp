/*
 * Checks signed update manifests from the wrapper text to the decision to accept an update. A
 * Signer makes a fresh key pair, encodes a payload as base64url, signs that text and wraps both,
 * and the verifier is then given the wrapper with a key table. The fault tables change one thing
 * in an otherwise good manifest and compare the exact message, which shows the stage that refused
 * it. Later tests cover the freshness window, rollback against an earlier manifest, system
 * versions, key and signature shapes, and the Wycheproof vectors.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "platform/crypto/base64.hpp"
#include "platform/crypto/ed25519.hpp"
#include "platform/crypto/hex.hpp"
#include "storage/quenlith_signed_manifest.hpp"
#include "storage/quenlith_strict_json.hpp"
#include "storage/quenlith_update_policies.hpp"
#include "support/temp_root.hpp"
#include "support/text_file.hpp"
#include "support/canonical_text.hpp"

using namespace quenlith::storage;
namespace crypto = quenlith::platform::crypto;

namespace {

using quenlith::testing::canonicalText;

// Both digests are 64 lowercase hex digits, the form the payload check accepts. They differ, so a
// swap of the update and installer fields would show.
const std::string kDigestA(64, 'a');
const std::string kDigestB = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

// The false leaves out the padding; the verifier refuses a wrapper whose parts carry "=".
std::string b64url(std::string_view bytes) { return crypto::base64Encode(bytes, crypto::Base64Alphabet::url, false); }

// The valid payload that the fault cases edit. Its numbers leave room on both sides: sequence 7
// can become 6 or 8, build 42 can become 41 or 43, and the window from 1000 to 2000 can be tested
// at each edge.
JSONValue validPayload() {
    return JSONValue{
        {"schema", 2},
        {"channel", "stable"},
        {"version", "1.2.3"},
        {"build", 42},
        {"minimum_os", "26.1"},
        {"notes", "Fixes."},
        {"update", {{"bytes", 1000}, {"sha256", kDigestA}}},
        {"installer", {{"bytes", 2000}, {"sha256", kDigestB}}},
        {"issued_at", 1000},
        {"expires_at", 2000},
        {"sequence", 7},
    };
}


// Signs with a key generated for this test run; nothing secret is stored anywhere.
struct Signer {
    // Each Signer has its own pair, so a second Signer serves as a well-formed but wrong key.
    crypto::Ed25519KeyPair keys = crypto::ed25519Generate();
    std::map<std::string, std::string> table() const {
        // Table keys use standard base64 with padding, unlike the wrapper's unpadded base64url.
        // The ID is the same as that of the embedded key, so verification without this table must
        // fail on the key itself and not on an unknown name.
        return {{"quenlith-2026", crypto::base64Encode(keys.publicKey)}};
    }
    std::string sign(std::string_view message) const { return *crypto::ed25519Sign(keys.privateKey, message); }
    // A wrapper around payload bytes, signed over the payload's base64url text.
    std::string wrap(std::string_view payloadBytes) const {
        // The signature covers this text and not the bytes it decodes to. A case below signs the
        // decoded bytes instead and must be refused.
        const std::string text = b64url(payloadBytes);
        return canonicalText(JSONValue{{"payload", text}, {"signature", b64url(sign(text))}});
    }
};

// Reduces a result to "ok" or its message, so one table can hold accepted and refused cases. The
// second overload does this for checks that return no value.
std::string outcome(const std::expected<QuenlithSignedManifest, QuenlithUpdateSecurityError>& r) {
    return r ? std::string("ok") : r.error().message;
}

std::string outcome(const std::expected<void, QuenlithUpdateSecurityError>& r) {
    return r ? std::string("ok") : r.error().message;
}

// The messages for size, wrapper, signature, payload and freshness values come from verify; the
// stale and rollback texts come from the later checks on a verified manifest.
const std::string kSize = "signed manifest size is invalid";
const std::string kWrapper = "signed manifest wrapper is invalid";
const std::string kSignature = "signed manifest signature is invalid";
const std::string kPayload = "signed manifest payload is invalid";
const std::string kFreshness = "signed freshness metadata is invalid";
const std::string kStale =
    "Update metadata is stale or unavailable. Check your clock and retry when fresh signed metadata is available.";
const std::string kRollback = "Update metadata rollback was rejected.";

} // namespace

TEST(SignedManifest, VerifiesAndKeepsWhatItVerified) {
    Signer signer;
    const std::string payload = canonicalText(validPayload());
    const std::string wrapper = signer.wrap(payload);
    auto m = QuenlithSignedManifestVerifier::verify(wrapper, signer.table());
    ASSERT_TRUE(m.has_value()) << m.error().message;
    // The wrapper is kept byte for byte as it arrived, and the payload segment as its base64url
    // text, not decoded.
    EXPECT_EQ(m->exactTransport, wrapper);
    EXPECT_EQ(m->payloadSegment, b64url(payload));
    EXPECT_EQ(m->channel, "stable");
    EXPECT_EQ(m->version, "1.2.3");
    EXPECT_EQ(m->build, 42);
    EXPECT_EQ(m->minimumOS, "26.1");
    EXPECT_EQ(m->notes, "Fixes.");
    EXPECT_EQ(m->update, (QuenlithManifestArtifact{1000, kDigestA}));
    EXPECT_EQ(m->installer, (QuenlithManifestArtifact{2000, kDigestB}));
    EXPECT_EQ(m->schema, 2);
    EXPECT_EQ(m->issuedAt, 1000);
    EXPECT_EQ(m->expiresAt, 2000);
    EXPECT_EQ(m->sequence, 7);
    // The link is built from the channel, the asset and the build; the version does not appear in
    // it.
    EXPECT_EQ(m->updateURL("https://example.test"),
              "https://example.test/update/serve.php?channel=stable&asset=update&build=42");
    EXPECT_EQ(m->installerURL("https://example.test"),
              "https://example.test/update/serve.php?channel=stable&asset=installer&build=42");

    // Every key of the table is tried; unusable keys are skipped.
    Signer other;
    // A std::map runs in key order, so the right key under "z" comes after four that cannot
    // succeed: another signer's key, one of 31 bytes, the identity point and text that is not
    // base64. None of them may end the search early.
    std::map<std::string, std::string> keys = {
        {"a", other.table().begin()->second},
        {"b", crypto::base64Encode(std::string(31, 'k'))},
        {"c", crypto::base64Encode(QuenlithEd25519Policy::compressedIdentity())},
        {"d", "not base64!"},
        {"z", signer.table().begin()->second},
    };
    EXPECT_EQ(outcome(QuenlithSignedManifestVerifier::verify(wrapper, keys)), "ok");

    // A schema 1 manifest carries no freshness fields.
    JSONValue one = validPayload();
    // Schema 1 must lack all three freshness fields, so they are erased together with the schema
    // change; leaving just the sequence is refused in the payload cases.
    one.erase("issued_at");
    one.erase("expires_at");
    one.erase("sequence");
    one["schema"] = 1;
    auto m1 = QuenlithSignedManifestVerifier::verify(signer.wrap(canonicalText(one)), signer.table());
    ASSERT_TRUE(m1.has_value()) << m1.error().message;
    // The sequence is left unset rather than 0, so later checks can tell a missing sequence from a
    // real one.
    EXPECT_EQ(m1->sequence, std::nullopt);
    // The build's own table is never the test key.
    EXPECT_EQ(outcome(QuenlithSignedManifestVerifier::verify(wrapper)), kSignature);
}

TEST(SignedManifest, WrapperAndSignatureFaults) {
    Signer signer;
    const std::string payloadText = b64url(canonicalText(validPayload()));
    const std::string goodSignature = b64url(signer.sign(payloadText));
    auto wrapper = [](const std::string& payload, const std::string& signature) {
        return canonicalText(JSONValue{{"payload", payload}, {"signature", signature}});
    };
    // An Ed25519 signature is 32 bytes of R followed by 32 bytes of S. Only R is replaced, so the
    // length stays 64 and the refusal must come from the identity check.
    std::string identityR = QuenlithEd25519Policy::compressedIdentity() + signer.sign(payloadText).substr(32);
    // A signature text whose last character carries non-zero leftover bits (64 bytes leave four).
    const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    std::string leftover = goodSignature;
    // 64 bytes are 512 bits, which take 86 characters or 516 bits: 86 % 4 is 2, and the last
    // character has four unused low bits.
    ASSERT_EQ(leftover.size() % 4, 2u);
    // Setting the lowest unused bit turns "A" (0) into "B" (1), or "Q" (16) into "R" (17). A
    // lenient decoder would still produce the same 64 bytes, so accepting this would allow two
    // texts for one signature.
    leftover.back() = alphabet[alphabet.find(leftover.back()) | 1];

    struct Case {
        std::string name;
        std::string wrapper;
        std::string message;
    };
    // Byte positions count from 0. The truncated text is 11 bytes long and fails at byte 11; the
    // repeated key ends at byte 23 and is reported at 24, just after it. Faults in the form of the
    // wrapper or signature give the wrapper message, while a well-formed signature that does not
    // match gives the signature message. The payload with a trailing space is not canonical
    // either, yet it reports the signature, so the signature is checked before the payload is
    // judged.
    const std::vector<Case> cases = {
        {"empty", "", kSize},
        {"65537 bytes", std::string(65537, ' '), kSize},
        {"not JSON", "{\"payload\":", "JSON nesting or truncation at byte 11"},
        {"duplicate key", "{\"payload\":\"a\",\"payload\":\"b\"}", "duplicate JSON object key: payload at byte 24"},
        {"third key", canonicalText(JSONValue{{"payload", payloadText}, {"signature", goodSignature}, {"x", 1}}), kWrapper},
        {"payload object", canonicalText(JSONValue{{"payload", {{"a", 1}}}, {"signature", goodSignature}}), kWrapper},
        {"array", "[]", kWrapper},
        {"padded payload", wrapper(payloadText + "=", goodSignature), kWrapper},
        {"padded signature", wrapper(payloadText, goodSignature + "=="), kWrapper},
        {"plus in payload", wrapper("+" + payloadText.substr(1), goodSignature), kWrapper},
        {"slash in signature", wrapper(payloadText, "/" + goodSignature.substr(1)), kWrapper},
        {"leftover bits", wrapper(payloadText, leftover), kWrapper},
        {"empty payload", wrapper("", goodSignature), kWrapper},
        {"63-byte signature", wrapper(payloadText, b64url(signer.sign(payloadText).substr(1))), kWrapper},
        {"65-byte signature", wrapper(payloadText, b64url(signer.sign(payloadText) + "x")), kWrapper},
        {"identity R", wrapper(payloadText, b64url(identityR)), kWrapper},
        {"signed over decoded bytes",
         wrapper(payloadText, b64url(signer.sign(canonicalText(validPayload())))), kSignature},
        {"another key's signature", wrapper(payloadText, b64url(Signer().sign(payloadText))), kSignature},
        {"payload changed after signing", wrapper(b64url(canonicalText(validPayload()) + " "), goodSignature), kSignature},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(outcome(QuenlithSignedManifestVerifier::verify(c.wrapper, signer.table())), c.message) << c.name;
    }
    // This wrapper is good, so each refusal below comes from the key table alone.
    const std::string good = wrapper(payloadText, goodSignature);
    // An unusable key is skipped and not reported as such, so these tables end like an empty one,
    // with the signature message. Table keys must keep their padding: 32 bytes make 43 characters
    // and one "=".
    const std::vector<std::pair<std::string, std::map<std::string, std::string>>> tables = {
        {"empty table", {}},
        {"31-byte key", {{"quenlith-2026", crypto::base64Encode(signer.keys.publicKey.substr(1))}}},
        {"identity key", {{"quenlith-2026", crypto::base64Encode(QuenlithEd25519Policy::compressedIdentity())}}},
        {"unpadded key", {{"quenlith-2026", crypto::base64Encode(signer.keys.publicKey, crypto::Base64Alphabet::standard, false)}}},
    };
    for (const auto& [name, table] : tables) {
        EXPECT_EQ(outcome(QuenlithSignedManifestVerifier::verify(good, table)), kSignature) << name;
    }
}

TEST(SignedManifest, PayloadAndFreshnessFaults) {
    Signer signer;
    using Edit = std::function<void(JSONValue&)>;
    // Each edit is applied to a fresh valid payload which is then signed, so the signature holds
    // and the message comes from the payload or freshness checks.
    struct Case {
        std::string name;
        Edit edit;
        std::string message;
    };
    // Numbers must be true integers: true, 2.0 and 3.0 are refused even where the value would fit.
    // Limits are tested on both sides, such as 4294967296 bytes (4 GiB) accepted and one more
    // refused. The longest window is 30 * 86400 = 2592000 seconds, so an expiry of 2593000 passes
    // with an issue time of 1000 and 2593001 does not. A missing or surplus freshness field is a
    // payload fault, while a present field with a bad value is a freshness fault.
    const std::vector<Case> cases = {
        {"schema 1 with sequence",
         [](JSONValue& p) {
             // The sequence stays behind on purpose: two of the three fields are gone, and the one
             // left over is enough to refuse schema 1.
             p["schema"] = 1;
             p.erase("issued_at");
             p.erase("expires_at");
         },
         kPayload},
        {"schema 2 without sequence", [](JSONValue& p) { p.erase("sequence"); }, kPayload},
        {"schema 3", [](JSONValue& p) { p["schema"] = 3; }, kPayload},
        {"schema true", [](JSONValue& p) { p["schema"] = true; }, kPayload},
        {"schema 2.0", [](JSONValue& p) { p["schema"] = 2.0; }, kPayload},
        {"extra key", [](JSONValue& p) { p["extra"] = 1; }, kPayload},
        {"channel nightly", [](JSONValue& p) { p["channel"] = "nightly"; }, kPayload},
        {"channel beta", [](JSONValue& p) { p["channel"] = "beta"; }, "ok"},
        {"version 1", [](JSONValue& p) { p["version"] = "1"; }, kPayload},
        {"version 1.2.3.4", [](JSONValue& p) { p["version"] = "1.2.3.4"; }, "ok"},
        {"version 1.2.3.4.5", [](JSONValue& p) { p["version"] = "1.2.3.4.5"; }, kPayload},
        {"version with line break", [](JSONValue& p) { p["version"] = "1.2\n"; }, kPayload},
        {"version 1..2", [](JSONValue& p) { p["version"] = "1..2"; }, kPayload},
        {"build 0", [](JSONValue& p) { p["build"] = 0; }, kPayload},
        {"build true", [](JSONValue& p) { p["build"] = true; }, kPayload},
        {"build 3.0", [](JSONValue& p) { p["build"] = 3.0; }, kPayload},
        {"build lowest int64", [](JSONValue& p) { p["build"] = INT64_MIN; }, kPayload},
        {"minimum_os 26", [](JSONValue& p) { p["minimum_os"] = "26"; }, "ok"},
        {"minimum_os 26.1.2", [](JSONValue& p) { p["minimum_os"] = "26.1.2"; }, "ok"},
        {"minimum_os 26.", [](JSONValue& p) { p["minimum_os"] = "26."; }, kPayload},
        {"minimum_os 26.1.2.3", [](JSONValue& p) { p["minimum_os"] = "26.1.2.3"; }, kPayload},
        {"notes 16384 bytes", [](JSONValue& p) { p["notes"] = std::string(16384, 'n'); }, "ok"},
        {"notes 16385 bytes", [](JSONValue& p) { p["notes"] = std::string(16385, 'n'); }, kPayload},
        {"notes empty", [](JSONValue& p) { p["notes"] = ""; }, "ok"},
        {"update bytes 0", [](JSONValue& p) { p["update"]["bytes"] = 0; }, kPayload},
        {"update bytes 4 GiB", [](JSONValue& p) { p["update"]["bytes"] = 4294967296LL; }, "ok"},
        {"installer bytes above 4 GiB", [](JSONValue& p) { p["installer"]["bytes"] = 4294967297LL; }, kPayload},
        {"uppercase digest", [](JSONValue& p) { p["installer"]["sha256"] = std::string(64, 'A'); }, kPayload},
        {"artifact extra key", [](JSONValue& p) { p["update"]["url"] = "x"; }, kPayload},
        {"window of 30 days", [](JSONValue& p) { p["expires_at"] = 1000 + 2592000; }, "ok"},
        {"window of 30 days and a second", [](JSONValue& p) { p["expires_at"] = 1000 + 2592001; }, kFreshness},
        {"expires before issue", [](JSONValue& p) { p["expires_at"] = 1000; }, kFreshness},
        {"issued_at 0", [](JSONValue& p) { p["issued_at"] = 0; }, kFreshness},
        {"sequence 0", [](JSONValue& p) { p["sequence"] = 0; }, kFreshness},
        {"sequence 2^53", [](JSONValue& p) { p["sequence"] = 9007199254740992LL; }, kFreshness},
        {"sequence 1.5", [](JSONValue& p) { p["sequence"] = 1.5; }, kFreshness},
    };
    for (const auto& c : cases) {
        // A new copy for each case keeps one edit from leaking into the next.
        JSONValue p = validPayload();
        c.edit(p);
        EXPECT_EQ(outcome(QuenlithSignedManifestVerifier::verify(signer.wrap(canonicalText(p)), signer.table())), c.message)
            << c.name;
    }
    // Same values, but not the canonical bytes.
    const std::string canonicalBytes = canonicalText(validPayload());
    std::string spaced = canonicalBytes;
    // One space after the first colon changes the bytes but not the values.
    spaced.insert(spaced.find(':') + 1, " ");
    // Moves the schema member to the front: the opening piece supplies it with its comma, the
    // middle runs from after the brace to the old member, and the tail skips the 11 characters of
    // that member and its leading comma.
    const std::string reordered = "{\"schema\":2," + canonicalBytes.substr(1, canonicalBytes.find(",\"schema\":2") - 1) +
                                  canonicalBytes.substr(canonicalBytes.find(",\"schema\":2") + 11);
    // Confirms that the spliced text still parses, so the refusal below is about key order and not
    // broken JSON.
    ASSERT_TRUE(QuenlithStrictJSON::parse(reordered).has_value()) << reordered;
    for (const auto& text : {spaced, reordered, canonicalBytes + "\n"}) {
        EXPECT_EQ(outcome(QuenlithSignedManifestVerifier::verify(signer.wrap(text), signer.table())), kPayload) << text;
    }
    // The payload's own JSON faults come through unchanged.
    EXPECT_EQ(outcome(QuenlithSignedManifestVerifier::verify(signer.wrap("{\"a\":1,\"a\":1}"), signer.table())),
              "duplicate JSON object key: a at byte 10");
    // The syntax is valid, but 1.5e400 is beyond the range of a double, so it fails in decoding
    // and has no byte position.
    EXPECT_EQ(outcome(QuenlithSignedManifestVerifier::verify(signer.wrap("[1.5e400]"), signer.table())),
              "JSON could not be decoded");
}

TEST(SignedManifest, FreshnessAndRollback) {
    Signer signer;
    // Gives back a verified manifest and dereferences the result unchecked, so an edit passed here
    // must leave the payload valid.
    auto make = [&](const std::function<void(JSONValue&)>& edit) {
        JSONValue p = validPayload();
        edit(p);
        return *QuenlithSignedManifestVerifier::verify(signer.wrap(canonicalText(p)), signer.table());
    };
    const auto m = make([](JSONValue&) {});
    // The manifest is issued at 1000 and accepted from 700, which allows a clock 300 seconds
    // behind; 699.9 is too early.
    EXPECT_EQ(outcome(m.requireFreshness(700)), "ok");
    EXPECT_EQ(outcome(m.requireFreshness(1999.5)), "ok");
    EXPECT_EQ(outcome(m.requireFreshness(699.9)), kStale);
    // The expiry is exclusive: 1999.5 is still fresh and 2000 is not.
    EXPECT_EQ(outcome(m.requireFreshness(2000)), kStale);
    // Comparisons with NaN are false, so a check written only as "too early or too late" would let
    // it through. It has to count as stale.
    EXPECT_EQ(outcome(m.requireFreshness(std::nan(""))), kStale);
    EXPECT_EQ(outcome(m.requireFreshness(INFINITY)), kStale);
    EXPECT_EQ(outcome(m.requireFreshness()), kStale); // the wall clock is far past 2000
    const auto schema1 = make([](JSONValue& p) {
        p["schema"] = 1;
        p.erase("issued_at");
        p.erase("expires_at");
        p.erase("sequence");
    });
    // 1500 is inside the window of the schema 2 manifest, so the refusal comes from the missing
    // freshness fields and not from the time.
    EXPECT_EQ(outcome(schema1.requireFreshness(1500)), kStale);

    struct Case {
        std::string name;
        QuenlithSignedManifest next;
        std::string message;
    };
    // Each candidate is compared with m, which has sequence 7 and build 42. The same sequence is
    // accepted only for the same manifest; a higher one may keep or raise the build but not lower
    // it.
    const std::vector<Case> cases = {
        {"same manifest", m, "ok"},
        {"higher sequence and build", make([](JSONValue& p) {
             p["sequence"] = 8;
             p["build"] = 43;
         }),
         "ok"},
        {"higher sequence, same build", make([](JSONValue& p) { p["sequence"] = 8; }), "ok"},
        {"same sequence, other bytes", make([](JSONValue& p) { p["notes"] = "Re-issued."; }), kRollback},
        {"higher sequence, lower build", make([](JSONValue& p) {
             // The sequence rises to 8, so the drop from 42 to 41 alone causes the refusal.
             p["sequence"] = 8;
             p["build"] = 41;
         }),
         kRollback},
        {"lower sequence", make([](JSONValue& p) { p["sequence"] = 6; }), kRollback},
        {"other channel", make([](JSONValue& p) {
             p["channel"] = "beta";
             // A higher sequence rules out the sequence as the reason, which leaves the change of
             // channel.
             p["sequence"] = 9;
         }),
         kRollback},
        {"schema 1", schema1, kRollback},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(outcome(c.next.requireNoRollback(m)), c.message) << c.name;
    }
    // The rule also holds the other way round: an earlier manifest without a sequence gives
    // nothing to compare with, so the newer one is refused.
    EXPECT_EQ(outcome(m.requireNoRollback(schema1)), kRollback);
}

TEST(UpdatePolicies, OperatingSystemVersionsAndKeyShapes) {
    using OS = QuenlithOperatingSystemPolicy;
    // Parts left out count as 0, so "26" and "26.0.0" compare alike.
    EXPECT_EQ(OS::parse("26"), (OS::Version{26, 0, 0}));
    EXPECT_EQ(OS::parse("26.1"), (OS::Version{26, 1, 0}));
    EXPECT_EQ(OS::parse("26.1.2"), (OS::Version{26, 1, 2}));
    // The last text is larger than a 64-bit integer can hold and must be refused, not wrapped
    // round to a small version.
    for (const char* bad : {"", "26.", ".1", "26..1", "26.1.2.3", "a", "26.1a", "-1", "99999999999999999999"}) {
        EXPECT_EQ(OS::parse(bad), std::nullopt) << bad;
    }
    EXPECT_TRUE(OS::meets("6.1", OS::Version{6, 1, 0}));
    // The first argument is the required minimum and the second the running system: 5 is met by
    // 6.1.0, while 6.1.1 is not. A minimum that does not parse counts as not met.
    EXPECT_TRUE(OS::meets("5", OS::Version{6, 1, 0}));
    EXPECT_FALSE(OS::meets("6.1.1", OS::Version{6, 1, 0}));
    EXPECT_FALSE(OS::meets("6.", OS::Version{6, 1, 0}));
    // These use the real system version, so the bounds are far apart and do not depend on the
    // machine.
    EXPECT_TRUE(OS::currentSystemMeets("1"));
    EXPECT_FALSE(OS::currentSystemMeets("100000"));
    EXPECT_FALSE(OS::currentSystemMeets("x"));

    const std::string identity = QuenlithEd25519Policy::compressedIdentity();
    EXPECT_EQ(identity.size(), 32u);
    // The identity point has y = 1, stored with the lowest byte first, so the 32 bytes begin with
    // 1.
    EXPECT_EQ(identity[0], '\x01');
    EXPECT_FALSE(QuenlithEd25519Policy::acceptsPublicKey(identity));
    EXPECT_FALSE(QuenlithEd25519Policy::acceptsPublicKey(std::string(31, 'k')));
    // Repeated letters pass because only the shape is judged here; whether a key matches a
    // signature is left to verify.
    EXPECT_TRUE(QuenlithEd25519Policy::acceptsPublicKey(std::string(32, 'k')));
    // The total is 64 bytes, so the length is right and the identity in the first half is the
    // reason for the refusal.
    EXPECT_FALSE(QuenlithEd25519Policy::acceptsSignature(identity + std::string(32, 's')));
    EXPECT_TRUE(QuenlithEd25519Policy::acceptsSignature(std::string(64, 's')));
    EXPECT_FALSE(QuenlithEd25519Policy::acceptsSignature(std::string(65, 's')));

    const auto& anchors = QuenlithUpdateTrustAnchors::embeddedPublicKeysBase64();
    // Adding or replacing an embedded key means changing this count and the ID below along with
    // it.
    ASSERT_EQ(anchors.size(), 1u);
    EXPECT_EQ(anchors.begin()->first, "quenlith-2026");
}

// Wycheproof's Ed25519 vectors: the verification the manifest verifier uses accepts exactly the
// valid ones.
TEST(UpdatePolicies, WycheproofEd25519) {
    const auto file = quenlith::testing::sharedTestData("wycheproof/ed25519_test.json");
    if (!file) {
        // Without the shared data the test is reported as skipped, so a run that checked no
        // vectors does not look like a pass.
        GTEST_SKIP() << "shared test data wycheproof/ed25519_test.json is absent; Wycheproof vectors not run";
    }
    auto document = QuenlithStrictJSON::parse(quenlith::testing::readText(*file));
    ASSERT_TRUE(document.has_value()) << document.error().message;
    int checked = 0;
    for (const auto& group : document->at("testGroups")) {
        // One public key serves a whole group, so a key that does not decode stops the test at
        // once.
        const auto key = crypto::hexDecode(group.at("publicKey").at("pk").get<std::string>());
        ASSERT_TRUE(key.has_value());
        for (const auto& test : group.at("tests")) {
            const auto message = crypto::hexDecode(test.at("msg").get<std::string>());
            const auto signature = crypto::hexDecode(test.at("sig").get<std::string>());
            // A result other than "valid" means that the signature must be refused.
            const bool valid = test.at("result") == "valid";
            // A message or signature whose hex does not decode counts as refused, so verify runs
            // only on decoded bytes.
            const bool accepted = message && signature && QuenlithEd25519Policy::verify(*key, *message, *signature);
            EXPECT_EQ(accepted, valid) << "tcId " << test.at("tcId") << " " << test.at("comment");
            ++checked;
        }
    }
    // The file states its own number of tests; comparing it with the count catches groups that
    // were empty or passed over.
    EXPECT_EQ(checked, document->at("numberOfTests").get<int>());
}

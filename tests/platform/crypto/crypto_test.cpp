/*
 * Pins the crypto helpers to fixed vectors, to round trips and to inputs they must refuse. Keys,
 * signatures, digests and messages all travel as std::string holding raw bytes, with hex or Base64
 * as their text form. Decoding and signing answer with an optional, so a refusal shows as an empty
 * result. The tests share no state and can run in any order.
 */
#include <gtest/gtest.h>

#include <set>

#include "platform/crypto/base64.hpp"
#include "platform/crypto/ed25519.hpp"
#include "platform/crypto/hex.hpp"
#include "platform/crypto/random.hpp"
#include "platform/crypto/sha256.hpp"

namespace c = quenlith::platform::crypto;

TEST(Sha256, KnownVectors) {
    EXPECT_EQ(c::sha256Hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(c::sha256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    // Feeding "a" and then "bc" must hash like "abc" in one piece: the state carries over between
    // updates, and finish() yields the raw digest, not its hex text.
    c::Sha256 h;
    h.update("a");
    h.update("bc");
    EXPECT_EQ(h.finish(), c::sha256("abc"));
}

// A digest's text is exactly what sha256Hex writes; anything near it is not one.
TEST(Sha256, DigestTextIsSixtyFourLowercaseHexCharacters) {
    EXPECT_TRUE(c::isSHA256Hex(c::sha256Hex("abc")));
    const std::string good(64, 'f');
    // The NUL case is a full 64 characters long, so only a check of each character refuses it; 'g'
    // is the first letter past the hex digits.
    for (const std::string& text : {std::string(63, 'f'), good + "0", std::string(64, 'F'), std::string(63, 'f') + "g",
                                    std::string(63, 'f') + " ", std::string(63, 'f') + '\0', std::string()}) {
        EXPECT_FALSE(c::isSHA256Hex(text)) << text;
    }
}

TEST(Ed25519, Rfc8032TestVector1) {
    const auto seed = *c::hexDecode("9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60");
    const auto pub = *c::hexDecode("d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a");
    const auto sig = *c::hexDecode(
        "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe24655141438e7a100b");
    EXPECT_EQ(c::ed25519PublicKey(seed), pub);
    // Ed25519 signing is deterministic, which is why a fixed signature can be expected here.
    EXPECT_EQ(c::ed25519Sign(seed, ""), sig);
    EXPECT_TRUE(c::ed25519Verify(pub, "", sig));
    EXPECT_FALSE(c::ed25519Verify(pub, "x", sig));
    // A 31-byte key and a 65-byte signature must fail on length, even though the remaining bytes
    // are genuine.
    EXPECT_FALSE(c::ed25519Verify(pub.substr(1), "", sig));
    EXPECT_FALSE(c::ed25519Verify(pub, "", sig + "x"));
}

TEST(Ed25519, GeneratedPairsSignAndVerify) {
    const auto pair = c::ed25519Generate();
    ASSERT_EQ(pair.publicKey.size(), 32u);
    const auto sig = c::ed25519Sign(pair.privateKey, "payload");
    ASSERT_TRUE(sig.has_value());
    EXPECT_TRUE(c::ed25519Verify(pair.publicKey, "payload", *sig));
    EXPECT_FALSE(c::ed25519Verify(c::ed25519Generate().publicKey, "payload", *sig));
}

// A verification that succeeded answers for exactly those bytes: a change of one bit anywhere in the
// key, the message or the signature fails, also right after the same verification succeeded.
TEST(Ed25519, ASucceededVerificationAnswersOnlyForTheSameBytes) {
    const auto pair = c::ed25519Generate();
    const std::string message = "certificate bytes";
    const auto sig = *c::ed25519Sign(pair.privateKey, message);
    ASSERT_TRUE(c::ed25519Verify(pair.publicKey, message, sig));
    ASSERT_TRUE(c::ed25519Verify(pair.publicKey, message, sig));
    // Takes its text by value, so the originals stay intact for the next case; 'c' (0x63) becomes
    // 'b' (0x62).
    const auto flipped = [](std::string text, std::size_t at) {
        text[at] = static_cast<char>(text[at] ^ 0x01);
        return text;
    };
    for (const std::size_t at : {std::size_t{0}, std::size_t{31}}) {
        EXPECT_FALSE(c::ed25519Verify(flipped(pair.publicKey, at), message, sig)) << "key byte " << at;
    }
    for (const std::size_t at : {std::size_t{0}, message.size() - 1}) {
        EXPECT_FALSE(c::ed25519Verify(pair.publicKey, flipped(message, at), sig)) << "message byte " << at;
    }
    // Bytes 0 and 32 open the signature's two 32-byte halves, and 63 is its last.
    for (const std::size_t at : {std::size_t{0}, std::size_t{32}, std::size_t{63}}) {
        EXPECT_FALSE(c::ed25519Verify(pair.publicKey, message, flipped(sig, at))) << "signature byte " << at;
    }
    // The message's bytes moved into the signature's place and back are other inputs too.
    EXPECT_FALSE(c::ed25519Verify(pair.publicKey, message + sig.substr(0, 1), sig));
}

TEST(Base64, StrictRoundTrips) {
    struct Row {
        const char* bytes;
        const char* standard;
        const char* urlUnpadded;
    };
    // The last row's bits split into 62, 63 and 60, reaching the two characters where the
    // alphabets differ: "+/8" against "-_8".
    const Row rows[] = {{"", "", ""}, {"f", "Zg==", "Zg"}, {"fo", "Zm8=", "Zm8"}, {"foo", "Zm9v", "Zm9v"},
                        {"\xfb\xff", "+/8=", "-_8"}};
    for (const auto& r : rows) {
        EXPECT_EQ(c::base64Encode(r.bytes), r.standard);
        EXPECT_EQ(c::base64Encode(r.bytes, c::Base64Alphabet::url, false), r.urlUnpadded);
        EXPECT_EQ(c::base64Decode(r.standard), r.bytes);
        EXPECT_EQ(c::base64Decode(r.urlUnpadded, c::Base64Alphabet::url, false), r.bytes);
    }
    // "Zh==" has correct padding, but 'h' is 33 (100001), leaving a set bit beyond the single
    // byte; 'g' is 32 and leaves none.
    for (const char* bad : {"Zg=", "Zh==", "Z", "Zg=a", "Z===", "Zm9v\n", "-_8="}) {
        EXPECT_EQ(c::base64Decode(bad), std::nullopt) << bad;
    }
    for (const char* bad : {"Zg==", "Zh", "+/8", "Z"}) {
        EXPECT_EQ(c::base64Decode(bad, c::Base64Alphabet::url, false), std::nullopt) << bad;
    }
}

TEST(Random, UUIDsAreCanonicalAndDistinct) {
    std::set<std::string> seen;
    for (int i = 0; i < 100; ++i) {
        const auto u = c::randomUUID();
        ASSERT_EQ(u.size(), 36u);
        // Index 14 follows 8 digits, a hyphen, 4 digits and a hyphen: the version digit, 4 for
        // random UUIDs.
        EXPECT_EQ(u[14], '4');
        EXPECT_EQ(u.find_first_not_of("0123456789abcdef-"), std::string::npos);
        seen.insert(u);
    }
    EXPECT_EQ(seen.size(), 100u);
}

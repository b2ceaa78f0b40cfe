/*
 * Offers Ed25519 key derivation, signing and verification on raw byte strings through OpenSSL's
 * EVP interface. Each operation builds its own key object and, where needed, digest context, and
 * the unique_ptr deleters release them on every return path. Nothing is kept between calls.
 */
#include "platform/crypto/ed25519.hpp"

#include <openssl/evp.h>

#include <memory>

#include "platform/crypto/random.hpp"

namespace quenlith::platform::crypto {
namespace {

struct KeyFree {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct CtxFree {
    void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
using KeyPtr = std::unique_ptr<EVP_PKEY, KeyFree>;
using CtxPtr = std::unique_ptr<EVP_MD_CTX, CtxFree>;

const unsigned char* bytes(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }

KeyPtr privateKeyFrom(std::string_view seed) {
    // A wrong size and a refusal by OpenSSL both end as a null key, so the callers need a single
    // test.
    if (seed.size() != 32) {
        return nullptr;
    }
    return KeyPtr(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, bytes(seed), seed.size()));
}

} // namespace

std::optional<std::string> ed25519PublicKey(std::string_view privateKey) {
    KeyPtr key = privateKeyFrom(privateKey);
    if (!key) {
        return std::nullopt;
    }
    std::string out(32, '\0');
    // Goes in as the buffer's capacity and comes back as the number of bytes written, hence the
    // check afterwards.
    std::size_t length = out.size();
    if (EVP_PKEY_get_raw_public_key(key.get(), reinterpret_cast<unsigned char*>(out.data()), &length) != 1 ||
        length != 32) {
        return std::nullopt;
    }
    return out;
}

Ed25519KeyPair ed25519Generate() {
    Ed25519KeyPair pair;
    // Any 32 bytes are a valid Ed25519 seed, so one draw is enough and the public key is derived
    // from it.
    pair.privateKey = randomBytes(32);
    pair.publicKey = ed25519PublicKey(pair.privateKey).value_or(std::string());
    return pair;
}

std::optional<std::string> ed25519Sign(std::string_view privateKey, std::string_view message) {
    KeyPtr key = privateKeyFrom(privateKey);
    CtxPtr ctx(EVP_MD_CTX_new());
    // The digest argument stays null because Ed25519 fixes its own hash. For the same reason the
    // message goes through the one-shot EVP_DigestSign and not through separate updates.
    if (!key || !ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1) {
        return std::nullopt;
    }
    std::string signature(64, '\0');
    std::size_t length = signature.size();
    if (EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(signature.data()), &length, bytes(message),
                       message.size()) != 1 ||
        length != 64) {
        return std::nullopt;
    }
    return signature;
}

bool ed25519Verify(std::string_view publicKey, std::string_view message, std::string_view signature) {
    if (publicKey.size() != 32 || signature.size() != 64) {
        return false;
    }
    KeyPtr key(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, bytes(publicKey), publicKey.size()));
    CtxPtr ctx(EVP_MD_CTX_new());
    if (!key || !ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1) {
        return false;
    }
    // Only 1 means a valid signature. OpenSSL can also return a negative number for an error,
    // which a plain truth test would take for success.
    if (EVP_DigestVerify(ctx.get(), bytes(signature), signature.size(), bytes(message), message.size()) != 1) {
        return false;
    }
    return true;
}

} // namespace quenlith::platform::crypto

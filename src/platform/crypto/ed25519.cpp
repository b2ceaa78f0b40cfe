#include "platform/crypto/ed25519.hpp"

#include <openssl/evp.h>

#include <memory>
#include <mutex>
#include <set>

#include "platform/crypto/random.hpp"
#include "platform/crypto/sha256.hpp"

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
    if (seed.size() != 32) {
        return nullptr;
    }
    return KeyPtr(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, bytes(seed), seed.size()));
}

// Verifications that succeeded, by a digest of their inputs. The peer checks of every connection
// verify the same certificates and code signatures again, and setting up a key costs far more than
// hashing the few bytes verified. The answer is a function of the inputs alone, so a hit is exactly
// the answer a verification would give. At most 4096 entries; starts afresh when full.
class VerifiedSignatures {
public:
    static VerifiedSignatures& shared() {
        // Never destroyed: a thread may still verify while the process exits.
        static auto* instance = new VerifiedSignatures();
        return *instance;
    }
    bool contains(const Sha256Digest& key) const {
        std::lock_guard guard(mutex_);
        return keys_.contains(key);
    }
    void insert(const Sha256Digest& key) {
        std::lock_guard guard(mutex_);
        if (keys_.size() >= 4096) {
            keys_.clear();
        }
        keys_.insert(key);
    }

private:
    mutable std::mutex mutex_;
    std::set<Sha256Digest> keys_;
};

// Key and signature have fixed sizes, so their concatenation with the message is unambiguous.
Sha256Digest verificationKey(std::string_view publicKey, std::string_view message, std::string_view signature) {
    Sha256 hash;
    hash.update(publicKey.data(), publicKey.size());
    hash.update(signature.data(), signature.size());
    hash.update(message.data(), message.size());
    return hash.finish();
}

} // namespace

std::optional<std::string> ed25519PublicKey(std::string_view privateKey) {
    KeyPtr key = privateKeyFrom(privateKey);
    if (!key) {
        return std::nullopt;
    }
    std::string out(32, '\0');
    std::size_t length = out.size();
    if (EVP_PKEY_get_raw_public_key(key.get(), reinterpret_cast<unsigned char*>(out.data()), &length) != 1 ||
        length != 32) {
        return std::nullopt;
    }
    return out;
}

Ed25519KeyPair ed25519Generate() {
    Ed25519KeyPair pair;
    pair.privateKey = randomBytes(32);
    pair.publicKey = ed25519PublicKey(pair.privateKey).value_or(std::string());
    return pair;
}

std::optional<std::string> ed25519Sign(std::string_view privateKey, std::string_view message) {
    KeyPtr key = privateKeyFrom(privateKey);
    CtxPtr ctx(EVP_MD_CTX_new());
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
    const auto verification = verificationKey(publicKey, message, signature);
    if (VerifiedSignatures::shared().contains(verification)) {
        return true;
    }
    KeyPtr key(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, bytes(publicKey), publicKey.size()));
    CtxPtr ctx(EVP_MD_CTX_new());
    if (!key || !ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1) {
        return false;
    }
    if (EVP_DigestVerify(ctx.get(), bytes(signature), signature.size(), bytes(message), message.size()) != 1) {
        return false;
    }
    VerifiedSignatures::shared().insert(verification);
    return true;
}

} // namespace quenlith::platform::crypto

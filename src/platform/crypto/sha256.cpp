/*
 * Computes SHA-256 with an OpenSSL digest context, either piece by piece through the class or in
 * one call through the free functions, which build on it. A hasher is constructed, updated as
 * often as needed and finished once.
 */
#include "platform/crypto/sha256.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <stdexcept>

#include "platform/crypto/hex.hpp"

namespace quenlith::platform::crypto {

struct Sha256::State {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    ~State() { EVP_MD_CTX_free(ctx); }
};

Sha256::Sha256() : state_(std::make_unique<State>()) {
    // When this throws, state_ is already constructed, so its destructor still frees the context.
    if (state_->ctx == nullptr || EVP_DigestInit_ex(state_->ctx, EVP_sha256(), nullptr) != 1) {
        throw std::runtime_error("SHA-256 is unavailable");
    }
}

// Defined here because unique_ptr can delete State only where that type is complete.
Sha256::~Sha256() = default;

// Declaring the copy operations leaves the class without move operations, so moving a hasher
// copies it and the source stays usable.
Sha256::Sha256(const Sha256& other) : state_(std::make_unique<State>()) {
    if (state_->ctx == nullptr || EVP_MD_CTX_copy_ex(state_->ctx, other.state_->ctx) != 1) {
        throw std::runtime_error("SHA-256 is unavailable");
    }
}

Sha256& Sha256::operator=(const Sha256& other) {
    if (this != &other && EVP_MD_CTX_copy_ex(state_->ctx, other.state_->ctx) != 1) {
        throw std::runtime_error("SHA-256 is unavailable");
    }
    return *this;
}

void Sha256::update(const void* data, std::size_t size) {
    // An empty string_view may hold a null pointer, which is not passed on.
    if (size > 0) {
        EVP_DigestUpdate(state_->ctx, data, size);
    }
}

void Sha256::update(std::string_view bytes) { update(bytes.data(), bytes.size()); }

// Finalises the context, so this object must not be updated or finished again; copy it beforehand
// to continue from the same bytes.
Sha256Digest Sha256::finish() {
    Sha256Digest digest{};
    unsigned int length = 0;
    EVP_DigestFinal_ex(state_->ctx, digest.data(), &length);
    return digest;
}

Sha256Digest sha256(std::string_view bytes) {
    Sha256 hasher;
    hasher.update(bytes);
    return hasher.finish();
}

bool isSHA256Hex(std::string_view text) {
    return text.size() == 64 &&
           std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

std::string sha256Hex(std::string_view bytes) {
    const auto digest = sha256(bytes);
    return hexLower(std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size()));
}

} // namespace quenlith::platform::crypto

/*
 * Keeps decoded signature documents, and the anchors that certified them, in one map guarded by a
 * single mutex. A caller derives the key with keyOf, stores the decoded form first and the anchor
 * second, because a verification is attached to an existing entry. Lookups return copies, so a
 * result outlives a later clearing of the map.
 */
#include "platform/codesign/signature_document_cache.hpp"

#include "platform/locks/checked_mutex.hpp"

namespace quenlith::platform::codesign {
namespace {
constexpr std::size_t kMaximumDocuments = 256;
}

SignatureDocumentCache& SignatureDocumentCache::processWide() {
    static auto* cache = new SignatureDocumentCache();
    return *cache;
}

SignatureDocumentCache::Key SignatureDocumentCache::keyOf(std::string_view document) { return crypto::sha256(document); }

std::optional<SignatureDocumentCache::Decoded> SignatureDocumentCache::decoded(const Key& key) const {
    platform::locks::LockGuard guard(mutex_);
    const auto it = entries_.find(key);
    if (it == entries_.end()) {
        return std::nullopt;
    }
    return it->second.decoded;
}

void SignatureDocumentCache::storeDecoded(const Key& key, Decoded decoded) {
    platform::locks::LockGuard guard(mutex_);
    // An entry already present stays as it is, along with its recorded verification, and a
    // repeated key does not empty a full map.
    if (entries_.contains(key)) {
        return;
    }
    if (entries_.size() >= kMaximumDocuments) {
        entries_.clear();
    }
    entries_.emplace(key, Entry{std::move(decoded), std::nullopt, {}});
}

std::optional<TrustAnchor> SignatureDocumentCache::verifiedAnchor(const Key& key,
                                                                  const std::vector<TrustAnchor>& anchors) const {
    platform::locks::LockGuard guard(mutex_);
    const auto it = entries_.find(key);
    // An entry with no verification yet holds nullopt, which differs from every vector, so it
    // misses too. The comparison also depends on the order of the anchors.
    if (it == entries_.end() || it->second.verifiedAgainst != anchors) {
        return std::nullopt;
    }
    return it->second.anchor;
}

void SignatureDocumentCache::storeVerified(const Key& key, const std::vector<TrustAnchor>& anchors, TrustAnchor anchor) {
    platform::locks::LockGuard guard(mutex_);
    const auto it = entries_.find(key);
    if (it == entries_.end()) {
        return; // only a document decoded here is verified here
    }
    it->second.verifiedAgainst = anchors;
    it->second.anchor = std::move(anchor);
}

std::size_t SignatureDocumentCache::size() const {
    platform::locks::LockGuard guard(mutex_);
    return entries_.size();
}

} // namespace quenlith::platform::codesign

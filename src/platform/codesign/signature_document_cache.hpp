#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/codesign/certificate.hpp"
#include "platform/codesign/signature_envelope.hpp"
#include "platform/crypto/sha256.hpp"
#include "platform/locks/checked_mutex.hpp"

namespace quenlith::platform::codesign {

// Signature documents already decoded, and those already verified, by a digest of their exact bytes.
// The peer checks of every connection read the same signatures again; decoding one, hashing its code
// directory and checking it against the trust anchors costs far more than hashing its bytes. Both are
// functions of the bytes alone (and, for a verification, of the anchors, which must be the same ones
// again), so a hit answers exactly what decoding or verifying afresh would. Failures are never kept.
// Safe to share between threads; holds at most 256 documents and starts afresh when full.
class SignatureDocumentCache {
public:
    // The one cache of this process: never destroyed, since a connection thread may still check a peer
    // while the process exits.
    static SignatureDocumentCache& processWide();

    struct Decoded {
        SignatureEnvelope envelope;
        std::string cdhash; // codeDirectoryHash(envelope.codeDirectory)
    };
    using Key = crypto::Sha256Digest;
    static Key keyOf(std::string_view document);

    // The document of `key` as decoded before, or nothing.
    std::optional<Decoded> decoded(const Key& key) const;
    void storeDecoded(const Key& key, Decoded decoded);

    // The anchor that certified the document of `key` when it was verified against exactly `anchors`.
    std::optional<TrustAnchor> verifiedAnchor(const Key& key, const std::vector<TrustAnchor>& anchors) const;
    void storeVerified(const Key& key, const std::vector<TrustAnchor>& anchors, TrustAnchor anchor);

    std::size_t size() const;

private:
    struct Entry {
        Decoded decoded;
        std::optional<std::vector<TrustAnchor>> verifiedAgainst;
        TrustAnchor anchor;
    };
    mutable platform::locks::CheckedMutex mutex_;
    std::map<Key, Entry> entries_;
};

} // namespace quenlith::platform::codesign

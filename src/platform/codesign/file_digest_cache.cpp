/*
 * Keeps digests in a map keyed by file identity, beside a deque of the same keys in order of first
 * insertion that decides which entry is dropped. Both change under one hold of mutex_, so they
 * must be updated together.
 */
#include "platform/codesign/file_digest_cache.hpp"

#include "platform/locks/checked_mutex.hpp"

namespace quenlith::platform::codesign {
namespace {
constexpr std::size_t kMaximumCachedDigests = 8192;
}

const std::shared_ptr<FileDigestCache>& FileDigestCache::processWide() {
    // Never destroyed: a connection thread may still check a peer while the process exits.
    static const auto* cache = new std::shared_ptr<FileDigestCache>(std::make_shared<FileDigestCache>());
    return *cache;
}

// The hashed length is part of the key, so digests of one file over different lengths do not
// replace each other.
FileDigestCache::Key FileDigestCache::keyOf(const struct stat& st, std::uint64_t hashedBytes) {
    return Key{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino),
               static_cast<std::int64_t>(st.st_size), static_cast<std::int64_t>(st.st_mtim.tv_sec),
               static_cast<std::int64_t>(st.st_mtim.tv_nsec), static_cast<std::int64_t>(st.st_ctim.tv_sec),
               static_cast<std::int64_t>(st.st_ctim.tv_nsec), hashedBytes};
}

std::optional<std::string> FileDigestCache::find(const struct stat& st, std::uint64_t hashedBytes) const {
    platform::locks::LockGuard lock(mutex_);
    const auto it = digests_.find(keyOf(st, hashedBytes));
    if (it == digests_.end()) {
        return std::nullopt;
    }
    return it->second;
}

void FileDigestCache::store(const struct stat& st, std::uint64_t hashedBytes, std::string sha256Hex) {
    const Key key = keyOf(st, hashedBytes);
    platform::locks::LockGuard lock(mutex_);
    // A key already present gets the new digest but keeps its place in order_. Adding it again
    // would let the older copy evict an entry still in use.
    if (!digests_.insert_or_assign(key, std::move(sha256Hex)).second) {
        return;
    }
    order_.push_back(key);
    // A call adds at most one entry, so dropping one restores the bound.
    if (digests_.size() > kMaximumCachedDigests) {
        digests_.erase(order_.front());
        order_.pop_front();
    }
}

std::size_t FileDigestCache::size() const {
    platform::locks::LockGuard lock(mutex_);
    return digests_.size();
}

} // namespace quenlith::platform::codesign

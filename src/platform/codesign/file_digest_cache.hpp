#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <tuple>

#include "platform/locks/checked_mutex.hpp"

namespace quenlith::platform::codesign {

// Remembers SHA-256 digests of files by their identity (device, inode, size, modification and
// status-change times) and the number of bytes hashed, so repeated checks of the same installed
// code (a process scan every 600 ms, a connection re-checked on each message) do not re-read files
// that have not changed. Any write, rename over, or mode change gives the file a new identity. Safe to
// share between threads; holds at most 8192 entries, the oldest forgotten first: a user whose programs
// fill it makes those read again, not every digest the cache held.
class FileDigestCache {
public:
    // The one cache of this process for checks that have no cache of their own to share (the peer
    // checks of a connection, made afresh for each one): so a peer whose files have not changed is not
    // read again on every connection.
    static const std::shared_ptr<FileDigestCache>& processWide();

    std::optional<std::string> find(const struct stat& st, std::uint64_t hashedBytes) const;
    void store(const struct stat& st, std::uint64_t hashedBytes, std::string sha256Hex);
    std::size_t size() const;

private:
    using Key = std::tuple<std::uint64_t, std::uint64_t, std::int64_t, std::int64_t, std::int64_t, std::int64_t,
                           std::int64_t, std::uint64_t>;
    static Key keyOf(const struct stat& st, std::uint64_t hashedBytes);
    mutable platform::locks::CheckedMutex mutex_;
    std::map<Key, std::string> digests_;
    std::deque<Key> order_; // the keys of digests_, oldest first
};

} // namespace quenlith::platform::codesign

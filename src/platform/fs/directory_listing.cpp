#include "platform/fs/directory_listing.hpp"

#include <dirent.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace quenlith::platform::fs {

Result<DirectoryListing> listDirectory(int fd, std::size_t maxEntries) {
    // Read through `fd` itself, from its start: a directory stream would cost a duplicate descriptor,
    // a status, a 32 KiB buffer and a close on every listing, and the peer checks list the folders of
    // a bundle on every connection.
    if (::lseek(fd, 0, SEEK_SET) < 0) {
        return std::unexpected(errno);
    }
    alignas(dirent64) char buffer[8192];
    DirectoryListing listing;
    for (;;) {
        const ssize_t n = ::getdents64(fd, buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return std::unexpected(errno);
        }
        if (n == 0) {
            return listing;
        }
        for (ssize_t at = 0; at < n;) {
            const auto* entry = reinterpret_cast<const dirent64*>(buffer + at);
            at += entry->d_reclen;
            if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) {
                continue;
            }
            if (listing.entries.size() >= maxEntries) {
                listing.truncated = true;
                return listing;
            }
            listing.entries.push_back(DirectoryEntry{entry->d_name, entry->d_type});
        }
    }
}

} // namespace quenlith::platform::fs

#include "platform/fs/directory_listing.hpp"

#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstring>

namespace quenlith::platform::fs {

Result<DirectoryListing> listDirectory(int fd, std::size_t maxEntries) {
    const int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (copy < 0) {
        return std::unexpected(errno);
    }
    DIR* dir = ::fdopendir(copy);
    if (dir == nullptr) {
        const int error = errno;
        ::close(copy);
        return std::unexpected(error);
    }
    // The duplicate shares its offset with `fd`: start from the beginning whatever was read before.
    ::rewinddir(dir);
    DirectoryListing listing;
    for (;;) {
        errno = 0;
        const dirent* entry = ::readdir(dir);
        if (entry == nullptr) {
            const int error = errno;
            ::closedir(dir);
            if (error != 0) {
                return std::unexpected(error);
            }
            return listing;
        }
        if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) {
            continue;
        }
        if (listing.entries.size() >= maxEntries) {
            listing.truncated = true;
            ::closedir(dir);
            return listing;
        }
        listing.entries.push_back(DirectoryEntry{entry->d_name, entry->d_type});
    }
}

} // namespace quenlith::platform::fs

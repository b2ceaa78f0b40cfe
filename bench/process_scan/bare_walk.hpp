#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstddef>

namespace quenlith::bench {

// The floor: every listed pid's stat and status read (one read each) and its exe link read, nothing
// interpreted. The scan reads less than this for a process it passes over (its owner, and its link when
// the owner is a user) and more for one it resolves (its image opened, and everything read again at the
// end), so the floor is neither a process's minimum nor its most.
inline std::size_t bareWalk() {
    std::size_t bytes = 0;
    DIR* folder = ::opendir("/proc");
    char path[320];
    char buffer[4096];
    while (const dirent* entry = ::readdir(folder)) {
        if (entry->d_name[0] < '0' || entry->d_name[0] > '9') {
            continue;
        }
        for (const char* file : {"stat", "status"}) {
            std::snprintf(path, sizeof path, "/proc/%s/%s", entry->d_name, file);
            const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
            if (fd >= 0) {
                const ssize_t n = ::read(fd, buffer, sizeof buffer);
                bytes += n > 0 ? static_cast<std::size_t>(n) : 0;
                ::close(fd);
            }
        }
        std::snprintf(path, sizeof path, "/proc/%s/exe", entry->d_name);
        const ssize_t n = ::readlink(path, buffer, sizeof buffer);
        bytes += n > 0 ? static_cast<std::size_t>(n) : 0;
    }
    ::closedir(folder);
    return bytes;
}

} // namespace quenlith::bench

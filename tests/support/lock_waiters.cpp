#include "support/lock_waiters.hpp"

#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

namespace quenlith::testing {

int blockedLockWaiters(const std::filesystem::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        return 0;
    }
    // A line names its file as "major:minor:inode", the device numbers in hex; a waiter's line has
    // "->" after its number.
    char file[64];
    std::snprintf(file, sizeof file, "%02x:%02x:%lu", major(st.st_dev), minor(st.st_dev),
                  static_cast<unsigned long>(st.st_ino));
    std::ifstream locks("/proc/locks");
    int waiters = 0;
    for (std::string line; std::getline(locks, line);) {
        std::istringstream fields(line);
        std::string number;
        std::string arrow;
        fields >> number >> arrow;
        if (arrow != "->") {
            continue;
        }
        for (std::string field; fields >> field;) {
            if (field == file) {
                ++waiters;
                break;
            }
        }
    }
    return waiters;
}

} // namespace quenlith::testing

#include "support/lock_waiters.hpp"

#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

namespace quenlith::testing {

namespace {

// The pids of /proc/locks' entries for the file at `path` that wait (`waiting`) or hold.
std::vector<pid_t> lockEntries(const std::filesystem::path& path, bool waiting) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        return {};
    }
    // A line is "N: [->] KIND ADVISORY|MANDATORY READ|WRITE PID MAJOR:MINOR:INODE START END", the
    // device numbers in hex; a waiter's line has "->" after its number.
    char file[64];
    std::snprintf(file, sizeof file, "%02x:%02x:%lu", major(st.st_dev), minor(st.st_dev),
                  static_cast<unsigned long>(st.st_ino));
    std::ifstream locks("/proc/locks");
    std::vector<pid_t> pids;
    for (std::string line; std::getline(locks, line);) {
        std::istringstream fields(line);
        std::string number, arrow, kind, mandatory, access, pid, id;
        fields >> number >> arrow;
        if (arrow != "->") {
            kind = arrow;
        } else {
            fields >> kind;
        }
        fields >> mandatory >> access >> pid >> id;
        // An open file description's lock names no process (-1): never a pid to signal.
        const long process = id == file ? std::strtol(pid.c_str(), nullptr, 10) : 0;
        if ((arrow == "->") == waiting && process > 0) {
            pids.push_back(static_cast<pid_t>(process));
        }
    }
    return pids;
}

} // namespace

std::vector<pid_t> lockWaiters(const std::filesystem::path& path) { return lockEntries(path, true); }

std::vector<pid_t> lockHolders(const std::filesystem::path& path) { return lockEntries(path, false); }

} // namespace quenlith::testing

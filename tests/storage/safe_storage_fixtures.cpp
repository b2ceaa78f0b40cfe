/*
 * Puts files and folders on disk with an exact owner, mode, ACL or age for the storage tests, and
 * reads modes back. The helpers that set owner, mode or ACL throw with the path when that step
 * fails, so a test stops at its setup instead of at a misleading expectation.
 */
#include "safe_storage_fixtures.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>
#include <fstream>
#include <stdexcept>

#include "platform/fs/acl.hpp"

namespace quenlith::storage::testing {

void makeDirectory(const std::filesystem::path& path, mode_t mode, uid_t uid, gid_t gid) {
    std::filesystem::create_directories(path);
    // Ownership goes first because chown may clear set-ID bits that chmod has just set. Parents
    // made on the way keep their default owner and mode.
    if (::chown(path.c_str(), uid, gid) != 0 || ::chmod(path.c_str(), mode) != 0) {
        throw std::runtime_error("fixture folder " + path.string());
    }
}

void makeFile(const std::filesystem::path& path, const std::string& bytes, mode_t mode, uid_t uid, gid_t gid) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
    if (::chown(path.c_str(), uid, gid) != 0 || ::chmod(path.c_str(), mode) != 0) {
        throw std::runtime_error("fixture file " + path.string());
    }
}

mode_t modeOf(const std::filesystem::path& path) {
    struct stat st {};
    // A link reports its own mode, not its target's. A failed lookup gives 0, which cannot pass
    // for an expected 0600.
    if (::lstat(path.c_str(), &st) != 0) {
        return 0;
    }
    return st.st_mode & 07777;
}

void addUserACLEntry(const std::filesystem::path& path, uid_t uid, unsigned permissions) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) {
        throw std::runtime_error("fixture ACL open " + path.string());
    }
    // The result is kept so that the descriptor is closed before the throw below.
    const bool ok = platform::fs::grantUserAccess(fd, uid, permissions).has_value();
    ::close(fd);
    if (!ok) {
        throw std::runtime_error("fixture ACL " + path.string());
    }
}

void ageBy(const std::filesystem::path& path, long seconds) {
    const timespec times[2] = {{std::time(nullptr) - seconds, 0}, {std::time(nullptr) - seconds, 0}};
    ::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW);
}

} // namespace quenlith::storage::testing

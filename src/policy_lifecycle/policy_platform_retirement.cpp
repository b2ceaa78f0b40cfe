/*
 * Removes the checked tools and trust anchors and then their emptied folders, either at once or
 * from a detached process that first waits for another process to end. Both ways go through
 * prepare, productAbsent and removeFiles; the waiting one also holds the installer's lock around
 * the check and the removal. prepare has to run before the fork, and what it returns points into
 * the caller's Plan, which must stay unchanged while it is used.
 */
#include "policy_lifecycle/policy_platform_retirement.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "platform/proc/pidfd.hpp"
#include "platform/proc/process_stat.hpp"
#include "platform/proc/removed_image_mark.hpp"
#include "policy_identity/policy_process_table.hpp"

namespace quenlith::lifecycle::PolicyPlatformRetirement {

namespace {

constexpr const char* kLockName = "install.lock";
constexpr int kWaitMilliseconds = 3600 * 1000;

// What the retiring process uses, made before it is started: it allocates nothing.
struct Prepared {
    int toolFolder = -1;
    int anchorsFolder = -1;
    const char* anchorsName = nullptr;
    std::vector<const char*> names;
    const Plan* plan = nullptr;
    std::vector<const char*> productPaths;
};

// The inode number alone would not do, as a file system may give it to a new file once the old one
// is gone; size and modification time tell the two apart. A file with a second hard link is not
// accepted either.
bool sameFile(const struct stat& st, const Tool& tool) {
    return S_ISREG(st.st_mode) && st.st_dev == tool.device && st.st_ino == tool.inode && st.st_size == tool.size &&
           st.st_mtim.tv_sec == tool.modified.tv_sec && st.st_mtim.tv_nsec == tool.modified.tv_nsec && st.st_nlink == 1;
}

// System calls only from here on (it runs in a child of a process with threads).
bool productAbsent(const Prepared& prepared) {
    struct stat st {};
    for (const char* path : prepared.productPaths) {
        // ENOENT alone counts as absent. Any other error, such as a denied access, and even a
        // dangling symbolic link count as present, so in doubt nothing is removed.
        if (::lstat(path, &st) == 0 || errno != ENOENT) {
            return false;
        }
    }
    return true;
}

void removeFiles(const Prepared& prepared) {
    struct stat st {};
    if (prepared.toolFolder >= 0) {
        for (std::size_t i = 0; i < prepared.names.size(); ++i) {
            // names[i] and tools[i] belong together because prepare fills names in the order of
            // the plan.
            if (::fstatat(prepared.toolFolder, prepared.names[i], &st, AT_SYMLINK_NOFOLLOW) == 0 &&
                sameFile(st, prepared.plan->tools[i])) {
                ::unlinkat(prepared.toolFolder, prepared.names[i], 0);
            }
        }
        ::fsync(prepared.toolFolder);
        // rmdir refuses a folder that still holds something, so a file that was kept also keeps
        // its folder, and the parent is then not tried.
        if (::rmdir(prepared.plan->toolFolder.c_str()) == 0) {
            ::rmdir(prepared.plan->toolFolder.parent_path().c_str());
        }
    }
    if (prepared.anchorsFolder >= 0) {
        // anchorsName is null when the plan has no anchors; the folder is still removed below if
        // it is empty.
        if (prepared.anchorsName &&
            ::fstatat(prepared.anchorsFolder, prepared.anchorsName, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
            sameFile(st, *prepared.plan->anchors)) {
            ::unlinkat(prepared.anchorsFolder, prepared.anchorsName, 0);
            ::fsync(prepared.anchorsFolder);
        }
        ::rmdir(prepared.plan->anchorsFolder.c_str());
    }
}

void closePrepared(const Prepared& prepared) {
    for (const int fd : {prepared.toolFolder, prepared.anchorsFolder}) {
        if (fd >= 0) {
            ::close(fd);
        }
    }
}

// The installer's lock as the installer takes it, and its release: the file goes while it is held.
int lockInstaller(const char* folder, int& directory) {
    for (int attempt = 0; attempt < 100; ++attempt) {
        if (::mkdir(folder, 0755) != 0 && errno != EEXIST) {
            return -1;
        }
        // The folder can vanish between mkdir and open, because unlockInstaller removes it; hence
        // another attempt instead of a failure.
        directory = ::open(folder, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (directory < 0) {
            continue;
        }
        const int lock = ::openat(directory, kLockName, O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (lock < 0) {
            ::close(directory);
            continue;
        }
        struct stat held {};
        struct stat named {};
        // flock waits for the present holder, who unlinks the file before letting go. The lock
        // then won may be on a file that no longer has the name, while a newcomer locks a fresh
        // one; comparing device and inode detects this and starts again.
        if (::flock(lock, LOCK_EX) == 0 && ::fstat(lock, &held) == 0 &&
            ::fstatat(directory, kLockName, &named, AT_SYMLINK_NOFOLLOW) == 0 && held.st_dev == named.st_dev &&
            held.st_ino == named.st_ino) {
            // The caller now owns both descriptors and gives them back through unlockInstaller.
            // After a result of -1, `directory` must not be used.
            return lock;
        }
        ::close(lock);
        ::close(directory);
    }
    return -1;
}

void unlockInstaller(const char* folder, int directory, int lock) {
    ::unlinkat(directory, kLockName, 0);
    ::close(lock);
    ::close(directory);
    ::rmdir(folder);
}

[[noreturn]] void retireWhenEnded(int pidfd, const Prepared& prepared) {
    // The inherited standard streams are let go, so that a reader waiting for the end of a pipe is
    // not held up for as long as this process waits.
    const int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    if (null >= 0) {
        ::dup2(null, 0);
        ::dup2(null, 1);
        ::dup2(null, 2);
    }
    // A pidfd becomes readable when its process ends. A timeout makes poll return 0, which leaves
    // the loop in the same way; an interrupted wait starts again with the full time.
    pollfd ended{pidfd, POLLIN, 0};
    while (::poll(&ended, 1, kWaitMilliseconds) < 0 && errno == EINTR) {
    }
    int directory = -1;
    const char* folder = prepared.plan->installerFolder.c_str();
    const int lock = lockInstaller(folder, directory);
    if (lock >= 0) {
        // Checked under the lock and after the wait, since the product may have been installed
        // again in the meantime.
        if (productAbsent(prepared)) {
            removeFiles(prepared);
        }
        unlockInstaller(folder, directory, lock);
    }
    ::_exit(0);
}

// Opens the folders and collects the names. A folder that cannot be opened stays -1 and is skipped
// by removeFiles; closePrepared closes the others.
Prepared prepare(const Plan& plan) {
    Prepared prepared;
    prepared.plan = &plan;
    prepared.toolFolder = ::open(plan.toolFolder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    for (const auto& tool : plan.tools) {
        prepared.names.push_back(tool.name.c_str());
    }
    if (!plan.anchorsFolder.empty()) {
        prepared.anchorsFolder = ::open(plan.anchorsFolder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    }
    if (plan.anchors) {
        prepared.anchorsName = plan.anchors->name.c_str();
    }
    for (const auto& path : plan.productPaths) {
        prepared.productPaths.push_back(path.c_str());
    }
    return prepared;
}

} // namespace

std::optional<pid_t> installerCaller(const std::vector<std::filesystem::path>& installerFolders) {
    pid_t pid = ::getppid();
    // Looks at no more than 16 ancestors, starting with the parent and stopping before process 1.
    for (int depth = 0; depth < 16 && pid > 1; ++depth) {
        const auto stat = platform::proc::readProcessStat(pid);
        if (!stat) {
            return std::nullopt;
        }
        if (auto link = policyd::processExecutableLink(pid)) {
            // The kernel marks the link of a program whose file was removed or replaced; with the
            // mark left on, the file name would not equal "installer".
            const std::filesystem::path program(platform::proc::withoutRemovedImageMark(*link));
            for (const auto& folder : installerFolders) {
                if (program.filename() == "installer" &&
                    program.parent_path().lexically_normal() == folder.lexically_normal()) {
                    // An installer whose parent is process 1 has no caller worth waiting for, so
                    // the result is none.
                    return stat->parentPid > 1 ? std::optional<pid_t>(stat->parentPid) : std::nullopt;
                }
            }
        }
        pid = stat->parentPid;
    }
    return std::nullopt;
}

bool retireNow(const Plan& plan) {
    const auto prepared = prepare(plan);
    const bool absent = productAbsent(prepared);
    if (absent) {
        removeFiles(prepared);
    }
    closePrepared(prepared);
    return absent;
}

bool retireAfter(pid_t caller, const Plan& plan) {
    auto opened = platform::proc::openPidfd(caller);
    if (!opened) {
        // Already gone: nothing of the removal runs the tools any more.
        retireNow(plan);
        return true;
    }
    const int pidfd = opened->get();
    const auto prepared = prepare(plan);
    const pid_t child = ::fork();
    if (child == 0) {
        // Its own session, and a grandchild that nobody waits for: it outlives this process.
        ::setsid();
        if (::fork() == 0) {
            retireWhenEnded(pidfd, prepared);
        }
        ::_exit(0);
    }
    // The forked processes have their own copies of these descriptors, so closing them here does
    // not disturb the wait.
    opened->reset();
    closePrepared(prepared);
    if (child < 0) {
        // retireNow opens the folders anew, as the prepared ones were closed just above.
        retireNow(plan);
        return false;
    }
    int status = 0;
    // Reaps the intermediate child, which exits right after its own fork, so this wait is short
    // and leaves no zombie.
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    return true;
}

} // namespace quenlith::lifecycle::PolicyPlatformRetirement

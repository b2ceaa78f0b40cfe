/*
 * Two nested forks isolate the scene, and its exit code is handed back through both waits.
 */
#include "support/private_pid_namespace.hpp"

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

namespace quenlith::testing {

int runInPrivatePidNamespace(const std::function<int()>& scene) {
    const pid_t outer = ::fork();
    if (outer < 0) {
        return 1;
    }
    if (outer == 0) {
        // Done in a child so the test process keeps its own namespaces. CLONE_NEWPID affects only
        // later children, hence the second fork.
        if (::unshare(CLONE_NEWPID | CLONE_NEWNS) != 0) {
            ::_exit(2);
        }
        const pid_t first = ::fork();
        if (first == 0) {
            // Mounts must become private first, or the new /proc could spread to the machine's
            // own.
            if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
                ::mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) != 0) {
                ::_exit(3);
            }
            ::_exit(scene());
        }
        int status = 0;
        if (first < 0 || ::waitpid(first, &status, 0) != first) {
            ::_exit(4);
        }
        ::_exit(WIFEXITED(status) ? WEXITSTATUS(status) : 9);
    }
    int status = 0;
    if (::waitpid(outer, &status, 0) != outer) {
        return 5;
    }
    // An exit status keeps eight bits, so a scene returning 256 reads as 0.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 9;
}

bool nextPidWillBe(pid_t pid) {
    const int lastPid = ::open("/proc/sys/kernel/ns_last_pid", O_WRONLY | O_CLOEXEC);
    if (lastPid < 0) {
        return false;
    }
    // The kernel searches upwards from the last pid: for 500, write 499.
    const std::string previous = std::to_string(pid - 1);
    const bool written = ::write(lastPid, previous.data(), previous.size()) == static_cast<ssize_t>(previous.size());
    ::close(lastPid);
    return written;
}

} // namespace quenlith::testing

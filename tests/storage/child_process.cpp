/*
 * Runs a test body in a forked child and carries its text answer back to the parent through a
 * pipe, which is read to its end before the child is reaped.
 */
#include "child_process.hpp"

#include <grp.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>

namespace quenlith::storage::testing {

std::string inChild(const std::function<std::string()>& body, uid_t uid, gid_t gid) {
    int pipeFds[2];
    if (::pipe(pipeFds) != 0) {
        return "child pipe failed";
    }
    // Pending stdio output is flushed first, so the child holds no copy to print again.
    std::fflush(nullptr);
    const pid_t pid = ::fork();
    if (pid < 0) {
        return "child fork failed";
    }
    if (pid == 0) {
        ::close(pipeFds[0]);
        std::string answer;
        // Groups go first, since after setuid the child would no longer have the right to change
        // them.
        if (uid != static_cast<uid_t>(-1) &&
            (::setgroups(0, nullptr) != 0 || ::setgid(gid) != 0 || ::setuid(uid) != 0)) {
            answer = "child could not drop privileges";
        } else {
            answer = body();
        }
        std::size_t done = 0;
        while (done < answer.size()) {
            const ssize_t n = ::write(pipeFds[1], answer.data() + done, answer.size() - done);
            if (n <= 0) {
                break;
            }
            done += static_cast<std::size_t>(n);
        }
        ::_exit(0);
    }
    ::close(pipeFds[1]);
    std::string answer;
    char buffer[4096];
    ssize_t n;
    // Reading comes before waitpid: a child whose answer is larger than the pipe would otherwise
    // block in write and never exit.
    while ((n = ::read(pipeFds[0], buffer, sizeof buffer)) > 0) {
        answer.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(pipeFds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        return "child crashed";
    }
    return answer;
}

} // namespace quenlith::storage::testing

#pragma once

#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <stdexcept>
#include <vector>

namespace quenlith::testing {

// `count` paused processes of user `uid` (group `gid`), all children of one holder process of that user:
// a user who runs thousands of processes, for the scans' tests and benchmarks. Needs root. Each
// process dies with its holder, and the holder with the thread that made it (or with this object). `renew(n)` has
// the holder kill n of them and fork n new ones, and returns once they exist.
class IdlePopulation {
public:
    IdlePopulation(uid_t uid, gid_t gid, int count) {
        int toHolder[2];
        int fromHolder[2];
        if (::pipe2(toHolder, O_CLOEXEC) != 0 || ::pipe2(fromHolder, O_CLOEXEC) != 0) {
            throw std::runtime_error("pipe");
        }
        std::vector<pid_t> members(static_cast<std::size_t>(count), 0); // the holder's, made before it forks
        const pid_t parent = ::getpid();
        holder_ = ::fork();
        if (holder_ < 0) {
            throw std::runtime_error("fork");
        }
        if (holder_ == 0) {
            // Only calls that are safe after a fork of a threaded process from here on.
            ::close(toHolder[1]);
            ::close(fromHolder[0]);
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);
            if (::getppid() != parent || ::setgroups(0, nullptr) != 0 || ::setgid(gid) != 0 ||
                ::setuid(uid) != 0) {
                ::_exit(1);
            }
            hold(members, toHolder[0], fromHolder[1]);
        }
        ::close(toHolder[0]);
        ::close(fromHolder[1]);
        commands_ = toHolder[1];
        answers_ = fromHolder[0];
        if (!awaitAnswer()) {
            throw std::runtime_error("the holder did not start its processes");
        }
    }
    ~IdlePopulation() {
        ::close(commands_);
        ::close(answers_);
        ::kill(holder_, SIGKILL); // its processes die with it
        ::waitpid(holder_, nullptr, 0);
    }
    IdlePopulation(const IdlePopulation&) = delete;
    IdlePopulation& operator=(const IdlePopulation&) = delete;

    void renew(int n) {
        if (::write(commands_, &n, sizeof n) != static_cast<ssize_t>(sizeof n) || !awaitAnswer()) {
            throw std::runtime_error("the holder did not renew its processes");
        }
    }

private:
    [[noreturn]] static void hold(std::vector<pid_t>& members, int commands, int answers) {
        const auto start = [](pid_t& slot) {
            slot = ::fork();
            if (slot == 0) {
                ::prctl(PR_SET_PDEATHSIG, SIGKILL);
                for (;;) {
                    ::pause();
                }
            }
        };
        for (auto& member : members) {
            start(member);
        }
        int ok = 1;
        (void)!::write(answers, &ok, sizeof ok);
        std::size_t next = 0;
        for (int n = 0; ::read(commands, &n, sizeof n) == static_cast<ssize_t>(sizeof n);) {
            for (int i = 0; i < n; ++i, next = (next + 1) % members.size()) {
                ::kill(members[next], SIGKILL);
                ::waitpid(members[next], nullptr, 0);
                start(members[next]);
            }
            (void)!::write(answers, &ok, sizeof ok);
        }
        ::_exit(0);
    }

    bool awaitAnswer() {
        int ok = 0;
        return ::read(answers_, &ok, sizeof ok) == static_cast<ssize_t>(sizeof ok) && ok == 1;
    }

    pid_t holder_ = -1;
    int commands_ = -1;
    int answers_ = -1;
};

} // namespace quenlith::testing

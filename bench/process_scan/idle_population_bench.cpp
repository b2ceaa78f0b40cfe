// The process scan with many idle processes of one judged user: 1,000, 6,000 and 10,000 of them, the
// table unchanged between two scans or with 10 % of them replaced by new processes before each (the
// replacement outside the timing). A digest is asked for, as in a session that names a program by its
// digest: every process of the user outside an application is then judged, the worst case.
//
// Measured in the same iteration: the scan with what the earlier scans saw (the daemon's steady state),
// a bare walk over the same pids (each process's stat and status files and its exe link read, nothing
// interpreted) and, once per run, the first scan of a fresh inventory, which has seen nothing: what
// every scan cost before scans kept what they saw. Counters, from 6 iterations: scan_ms and walk_ms as
// min/median/max (scan_min_ms, scan_ms, scan_max_ms, ...), ratio (median scan over median walk) and
// first_ms (the fresh scan).
//
// Needs root: the processes belong to a throwaway account made for the run, and the scan judges that
// account alone (the judged-users scope of its temporary root), whatever else runs on the machine. The
// processes are forks of one holder that pause; each dies with its holder, and the holder with the run.
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench/support/brief_run.hpp"
#include "policyd/enforcement/system_policy_process_inventory.hpp"
#include "support/test_user.hpp"

namespace {

namespace stdfs = std::filesystem;
using quenlith::policyd::PolicyProcessIdentityResolver;
using quenlith::policyd::SystemPolicyProcessInventory;
using Clock = std::chrono::steady_clock;

constexpr int kIterations = 6;
const std::set<std::string> kDigests{std::string(64, 'a')};

// `count` paused processes of `user`, all children of one holder process of that user. `renew(n)` has
// the holder kill n of them and fork n new ones, and returns once they exist.
class IdlePopulation {
public:
    IdlePopulation(const quenlith::testing::TestUser& user, int count) {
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
            if (::getppid() != parent || ::setgroups(0, nullptr) != 0 || ::setgid(user.gid()) != 0 ||
                ::setuid(user.uid()) != 0) {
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

// Each listed process's stat and status files and its exe link, nothing interpreted.
std::size_t bareWalk() {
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

double millisecondsSince(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

void minMedianMax(benchmark::State& state, const std::string& name, std::vector<double> values) {
    std::sort(values.begin(), values.end());
    state.counters[name + "_min_ms"] = values.front();
    state.counters[name + "_ms"] = values[values.size() / 2];
    state.counters[name + "_max_ms"] = values.back();
}

void IdleProcesses(benchmark::State& state) {
    if (::geteuid() != 0) {
        state.SkipWithError("run as root: the processes belong to an account made for the run");
        return;
    }
    const bool brief = quenlith::bench::briefRun();
    const int count = brief ? 50 : static_cast<int>(state.range(0));
    const int renewed = static_cast<int>(count * state.range(1) / 100);

    std::string pattern = (stdfs::temp_directory_path() / "quenlith-bench-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) {
        state.SkipWithError("mkdtemp");
        return;
    }
    const stdfs::path root = pattern;
    stdfs::permissions(root, stdfs::perms(0755));
    {
        const quenlith::platform::layout::Layout layout(root);
        quenlith::testing::TestUser user;
        quenlith::testing::judgeOnly(layout, {user.uid()});
        IdlePopulation population(user, count);
        const auto resolver = std::make_shared<PolicyProcessIdentityResolver>(layout);

        const auto first = Clock::now();
        SystemPolicyProcessInventory inventory(resolver);
        const auto fresh = inventory.coverageSnapshot({}, kDigests);
        state.counters["first_ms"] = millisecondsSince(first);
        if (!fresh) {
            state.SkipWithError(fresh.error().message.c_str());
        }
        std::vector<double> scans;
        std::vector<double> walks;
        std::size_t observed = 0;
        bool walkFirst = false;
        for (auto _ : state) {
            state.PauseTiming();
            if (renewed > 0) {
                population.renew(renewed);
            }
            state.ResumeTiming();
            const auto run = [&](bool ofScan) {
                const auto t0 = Clock::now();
                if (ofScan) {
                    const auto coverage = inventory.coverageSnapshot({}, kDigests);
                    observed = coverage ? coverage->observations.size() : 0;
                    scans.push_back(millisecondsSince(t0));
                } else {
                    benchmark::DoNotOptimize(bareWalk());
                    walks.push_back(millisecondsSince(t0));
                }
            };
            run(!walkFirst);
            run(walkFirst);
            walkFirst = !walkFirst;
        }
        minMedianMax(state, "scan", scans);
        minMedianMax(state, "walk", walks);
        state.counters["ratio"] = state.counters["scan_ms"] / state.counters["walk_ms"];
        state.counters["observed"] = static_cast<double>(observed);
    }
    std::error_code ignored;
    stdfs::remove_all(root, ignored);
}

BENCHMARK(IdleProcesses)
    ->ArgNames({"processes", "new_percent"})
    ->ArgsProduct({{1000, 6000, 10000}, {0, 10}})
    ->Apply(quenlith::bench::iterations<kIterations>)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

} // namespace

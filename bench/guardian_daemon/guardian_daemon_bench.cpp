// The Guardian daemon end to end, under a temporary root with the supervisor (root only):
// - BM_BlockedProgramTermination: 50 launches of a program a running session blocks, each timed from
//   just before its start (before its fork and execve) until it has ended; one that SIGTERM did not end
//   within 5 s counts 5 s, and not_by_sigterm counts the launches SIGTERM did not end; the launches
//   are spread over the daemon's 600 ms tick by a random pause before each, as programs start when
//   they will, rather than each following the last termination (which would make every one wait a
//   whole tick). Counters p50_ms and p95_ms (the goal: p95 at most 50 ms, since the daemon judges a
//   program when the kernel reports its exec; the tick alone gave about 600 ms), and early: the share
//   of launches that the daemon's early look found blocked (its log's "event=exec_blocked" lines).
//   The baseline, in the same run: as many launches, taking turns with the blocked ones, of the blocked
//   program with a byte appended, which the session does not list (so that its exec, loading and exit
//   cost the same), and which a thread of the benchmark ends as soon as the kernel reports its exec
//   (the process-events connector, nothing judged): floor_p50_ms, floor_p95_ms, and
//   over_floor_p95_ms, the daemon's p95 less the floor's; the floor's launches are timed the same way.
//   The same by the kernel's own clock, from its report of each launch's fork until its report of the
//   launch's exit: kernel_p95_ms, kernel_floor_p95_ms and kernel_over_floor_p95_ms (the benchmark's own
//   spawning and reaping of its children, which stall beside thousands of processes on some machines,
//   stay out of both), and kernel_missing, the launches whose reports did not come. And from the report
//   of each launch's exec until its exit: kernel_exec_p95_ms, kernel_exec_floor_p95_ms and
//   kernel_exec_over_floor_p95_ms (the execve itself, which maps the program's libraries and waits with
//   every other process that maps them, stays out of both). And, where tracefs names the kernel's
//   signal_generate tracepoint, from the report of each launch's exec until the kernel generated its
//   SIGTERM: exec_term_p95_ms, exec_term_floor_p95_ms and exec_term_over_floor_p95_ms (what the daemon
//   adds, and nothing of how long a program caught in its loader takes to end; below zero for a launch
//   a scan met before the kernel reported its exec, which it does once the program is loaded).
// - BM_BlockedProgramTerminationBusyCores: the same while one spinning thread per core keeps every core
//   busy (the goal: over_floor_p95_ms at most 20).
// - BM_BlockedProgramTerminationIdleProcesses: the same with 6,000 paused processes of the session's user
//   and 200 launches of each (the floor's p95 moves by tens of milliseconds from run to run beside them,
//   and of 50 launches the p95 is the fourth-worst), then 6 starts of a listed program that forks every 30
//   ms and lets each parent exit, each timed until every member has gone: family_min_ms, family_ms
//   (median), family_max_ms (the goal: at most 700); and 3 times a process of the user's, idle for two
//   seconds, whose helper sharing its address space maps the blocked program over a region it reserved at
//   the same size, timed from the signal that makes it map until the process has ended: mapped_min_ms,
//   mapped_ms, mapped_max_ms (the goal: at most 1,000); and 3 times each, the same process mapping the
//   blocked program itself, touching none of its pages, over a region that could already run: an anonymous
//   executable reservation left untouched (reservation_*), one whose pages it read (reservation_read_*),
//   and an executable data file of the same size of the user's (data_swap_*), each as min_ms, ms (median)
//   and max_ms (the goal: at most 1,000 each). The baseline, in the same run, for each of the four: the
//   same process mapping a program the session leaves alone the same way, which a thread of the benchmark
//   ends as soon as the kernel reports the mapping (its perf mapping records, nothing judged):
//   <variant>_floor_ms (median) and <variant>_over_floor_ms, the median's excess over it.
// - BM_BlockedProgramTerminationIdleProcessesBusyCores: the same beside 6,000 while every core spins
//   (the goal for the exec row: over_floor_p95_ms at most 20).
// - BM_BlockedProgramTerminationManyFolders: the same with 50,000 empty folders (250 of 200), the
//   user's own, under the user's applications folder, made before the first launch (the goal:
//   over_floor_p95_ms at most 20: what a user makes there never stands in the exec path).
// - BM_BlockedProgramTerminationOwnChurn: the same while the session's user starts 100 short programs
//   a second (each /bin/true, started in the background by shells of the user's); churn_per_s is
//   the rate they kept (the goal: p95_ms at most 700).
// - BM_GuardianAtRest: the daemon's processor time (user and system, all its threads) a second while a
//   session runs and nothing happens, over 20 s, beside 0, then 6,000, then 20,000 idle processes of
//   the session's user (each started before and given time to be seen): cpu_ms_per_s_0,
//   cpu_ms_per_s_6000, cpu_ms_per_s_20000, and the ratios of the last two to the first, the baseline
//   of the same run (the goal: at most 100 ms a second beside 6,000 and beside 20,000, since a process
//   that does nothing costs nothing per tick where the kernel reports forks, execs and exits).
// - BM_HelloStatusRoundTrip: a hello and a status over one daemon connection kept for the whole run
//   (its first message, outside the timing), against the same two messages' raw CBOR echo over a Unix
//   socket pair by a process of its own, each frame written by one write(); "ratio" is the daemon's
//   time over the echo's (the goal: at most 2), "median_ratio" the same of the medians. The connection
//   admits ten status requests a second, so the round trips are paced to stay inside that window. Both
//   sides are timed under the same conditions: each round trip, the daemon's and the echo's alike,
//   follows the same idle pause (the processor and the threads that serve it equally cold), and the
//   two take turns going first, so neither is timed right after the other has warmed the caches and
//   the cores. The daemon's client is the application as the daemon meets it: the test peer signed as
//   the application, running as the test user and timing the two calls itself, with both messages in
//   hand before its timing starts, as the echo's are (each side times the encoding, not the making of
//   the messages); with sealed:1 it is not dumpable, as the product's programs are, so the daemon
//   checks on each message that it stays so, and with sealed:0 (every program before they made
//   themselves so) the daemon reads the status of each of its threads instead. The application runs
//   9 threads, as the real one does; peer_threads and daemon_threads count the two ends' threads (the
//   client reads the daemon's threads once, when it verifies it: no process of the user can attach to
//   a root process, so its replies are not checked for a tracer).
// - BM_FirstHelloStatus: the same two messages as the first ones on a fresh connection (opened
//   outside the timing): what a new client pays once; first_us is its median.
// - BM_MemoryAfterBurst: the daemon's resident memory while idle, then after 50 concurrent status
//   clients have come and gone and 30 s have passed; "ratio" is after over idle (the goal: at most
//   1.1), with the threads at the burst's peak and after.
// - BM_IdleDaemonMemory: the resident memory of the started, idle daemon (rss_kib), and its ratio to a
//   test peer process (a small program over the same transport libraries) measured in the same run.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <stdexcept>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <tuple>
#include <vector>

#include <fmt/format.h>

#include <map>

#include "daemon_connection.hpp"
#include "guardian_system.hpp"
#include "platform/xpc/archive.hpp"
#include "policy_shared/protocol/policy_xpc_interfaces.hpp"
#include "policy_test_messages.hpp"
#include "remote_peer.hpp"
#include "bench/support/brief_run.hpp"
#include "signal_times.hpp"
#include "support/idle_population.hpp"
#include "platform/locks/checked_mutex.hpp"
#include "platform/proc/exec_reports.hpp"
#include "platform/proc/executable_mapping_reports.hpp"
#include "platform/proc/shared_address_space.hpp"
#include "platform/proc/process_status.hpp"

namespace g = quenlith::testing::guardian;
namespace x = quenlith::platform::xpc;
namespace S = quenlith::policy::PolicyXPCSelectors;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

// Runs a benchmark's body and makes what it throws (a supervisor or peer that was slow to start, a
// link that timed out) the benchmark's error. Thrown out of the benchmark, it would end the program
// at once, before the systems' destructors stop their supervisors and peers and remove their roots.
template <class Body>
void guarded(benchmark::State& state, Body&& body) {
    try {
        body(state);
    } catch (const std::exception& error) {
        state.SkipWithError(error.what());
    }
}

bool rootOrSkip(benchmark::State& state) {
    if (::geteuid() != 0) {
        state.SkipWithError("the Guardian daemon runs as root; run this benchmark as root");
        return false;
    }
    return true;
}

// What /proc/<pid>/status says of process `pid`; no field when it cannot be read.
quenlith::platform::proc::ProcessStatus statusOf(pid_t pid) {
    const std::string path = "/proc/" + std::to_string(pid) + "/status";
    return quenlith::platform::proc::readProcessStatusAt(AT_FDCWD, path.c_str())
        .value_or(quenlith::platform::proc::ProcessStatus{});
}

long residentKiB(pid_t pid) {
    return static_cast<long>(statusOf(pid).residentKiB.value_or(0));
}

int threadsOf(pid_t pid) {
    return static_cast<int>(statusOf(pid).threads.value_or(0));
}

// Keeps every core busy while it lives: one spinning thread per core, at the default priority. A brief
// run spins one: it only proves the path, and the suite it runs in needs the other cores.
class BusyCores {
public:
    BusyCores() {
        const unsigned cores = quenlith::bench::briefRun() ? 1u : std::max(1u, std::thread::hardware_concurrency());
        for (unsigned i = 0; i < cores; ++i) {
            threads_.emplace_back([this] {
                std::uint64_t spins = 0;
                while (!stop_.load(std::memory_order_relaxed)) {
                    benchmark::DoNotOptimize(++spins);
                }
            });
        }
    }
    ~BusyCores() {
        stop_ = true;
        for (auto& thread : threads_) {
            thread.join();
        }
    }
    BusyCores(const BusyCores&) = delete;
    BusyCores& operator=(const BusyCores&) = delete;

private:
    std::atomic<bool> stop_{false};
    std::vector<std::thread> threads_;
};

// The kernel's milliseconds of a launch: from the report of its fork, and of its exec, until the report
// of its exit.
struct KernelLaunch {
    double fromFork = 0;
    double fromExec = 0;
    std::uint64_t fork = 0; // the fork's and the exec's times (CLOCK_MONOTONIC nanoseconds)
    std::uint64_t exec = 0;
};

// How a launch ended: the time from just before its start (the fork and the execve come after it)
// until it had gone, and whether SIGTERM ended it; and the kernel's times of it, when its reports came.
// One that nothing ended within 5 s is killed and counted at 5 s.
struct LaunchEnd {
    double ms = 0;
    bool byTerm = false;
    std::optional<KernelLaunch> kernel;
    pid_t pid = 0;
};

// The floor of any exec-to-SIGTERM: the kernel's exec reports alone, read by a thread of this process
// that sends SIGTERM to each process whose image is `target`, judging nothing else. It also keeps the
// kernel's times of the forks and exits of this process's children, for kernelLaunch.
class ExecFloor {
public:
    explicit ExecFloor(std::filesystem::path target) : target_(std::move(target)) {
        auto reports = quenlith::platform::proc::ExecReports::listen();
        if (!reports) {
            throw std::runtime_error("the kernel's exec reports cannot be read");
        }
        reports_.emplace(std::move(*reports));
        thread_ = std::thread([this] { run(); });
    }
    ~ExecFloor() {
        stop_ = true;
        thread_.join();
    }
    ExecFloor(const ExecFloor&) = delete;
    ExecFloor& operator=(const ExecFloor&) = delete;

    // The kernel's times of this process's child `pid`, waiting a second at most for the report of its
    // exit; none when a report did not come.
    std::optional<KernelLaunch> kernelLaunch(pid_t pid) {
        const auto until = Clock::now() + 1s;
        for (;;) {
            {
                quenlith::platform::locks::LockGuard lock(mutex_);
                const auto it = launches_.find(pid);
                if (it != launches_.end() && it->second.ended != 0 && it->second.execed != 0) {
                    const auto& launch = it->second;
                    const KernelLaunch times{static_cast<double>(launch.ended - launch.forked) / 1e6,
                                             static_cast<double>(launch.ended - launch.execed) / 1e6, launch.forked,
                                             launch.execed};
                    launches_.erase(it);
                    return times;
                }
            }
            if (Clock::now() > until) {
                return std::nullopt;
            }
            std::this_thread::sleep_for(1ms);
        }
    }

private:
    // The children whose times are kept at once, at most; beyond it they are forgotten.
    static constexpr std::size_t kMaximumLaunches = 65536;
    struct Launch {
        std::uint64_t forked = 0;
        std::uint64_t execed = 0; // its last exec
        std::uint64_t ended = 0;
    };

    void run() {
        pollfd ready{reports_->descriptor(), POLLIN, 0};
        char link[4096];
        const pid_t self = ::getpid();
        using Report = quenlith::platform::proc::ExecReports::Report;
        while (!stop_) {
            if (::poll(&ready, 1, 50) <= 0) {
                continue;
            }
            reports_->readEach(256, [&](const Report& report) {
                if (report.kind == Report::Kind::fork && report.parent == self) {
                    quenlith::platform::locks::LockGuard lock(mutex_);
                    if (launches_.size() >= kMaximumLaunches) {
                        launches_.clear();
                    }
                    launches_[report.pid] = Launch{report.nanoseconds, 0, 0};
                } else if (report.kind == Report::Kind::exit) {
                    quenlith::platform::locks::LockGuard lock(mutex_);
                    if (const auto it = launches_.find(report.pid); it != launches_.end()) {
                        it->second.ended = report.nanoseconds;
                    }
                } else if (report.kind == Report::Kind::exec) {
                    {
                        quenlith::platform::locks::LockGuard lock(mutex_);
                        if (const auto it = launches_.find(report.pid); it != launches_.end()) {
                            it->second.execed = report.nanoseconds;
                        }
                    }
                    const std::string path = "/proc/" + std::to_string(report.pid) + "/exe";
                    const ssize_t n = ::readlink(path.c_str(), link, sizeof link);
                    if (n > 0 && std::string_view(link, static_cast<std::size_t>(n)) == target_.string()) {
                        ::kill(report.pid, SIGTERM);
                    }
                }
            });
        }
    }

    quenlith::platform::locks::CheckedMutex mutex_;
    std::map<pid_t, Launch> launches_ GUARDED_BY(mutex_);

    const std::filesystem::path target_;
    std::optional<quenlith::platform::proc::ExecReports> reports_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// The floor of any mapping-to-SIGTERM: the kernel's mapping reports alone, read by a thread of this
// process that sends SIGTERM to the one process it is told to watch as soon as that process, or a helper
// sharing its address space, maps code.
class MappingFloor {
public:
    MappingFloor() {
        auto reports = quenlith::platform::proc::ExecutableMappingReports::open();
        if (!reports) {
            throw std::runtime_error("the kernel's mapping reports cannot be read");
        }
        reports_.emplace(std::move(*reports));
        thread_ = std::thread([this] { run(); });
    }
    ~MappingFloor() {
        stop_ = true;
        thread_.join();
    }
    MappingFloor(const MappingFloor&) = delete;
    MappingFloor& operator=(const MappingFloor&) = delete;

    // The process to end at its next mapping of code; 0: none.
    void watch(pid_t pid) { watched_ = pid; }

private:
    void run() {
        std::vector<pollfd> ready;
        for (const int descriptor : reports_->descriptors()) {
            ready.push_back({descriptor, POLLIN, 0});
        }
        while (!stop_) {
            (void)::poll(ready.data(), ready.size(), 50);
            reports_->read(4096, [&](const quenlith::platform::proc::ExecutableMappingReports::Mapping& mapping) {
                // The process itself, or a helper it started that shares its address space (as the
                // daemon looks).
                const pid_t watched = watched_.load();
                if (watched != 0 && (mapping.pid == watched || mapping.parent == watched ||
                                     quenlith::platform::proc::shareAddressSpace(mapping.pid, watched).value_or(false))) {
                    ::kill(watched, SIGTERM);
                }
            });
        }
    }

    std::optional<quenlith::platform::proc::ExecutableMappingReports> reports_;
    std::atomic<pid_t> watched_{0};
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// With `kernel`, the kernel's times of the launch are taken from it as well.
LaunchEnd launchUntilTerminated(g::GuardianSystem& system, const std::filesystem::path& program,
                                const std::vector<std::string>& arguments, ExecFloor* kernel = nullptr) {
    const auto started = Clock::now();
    auto child = system.startAsUser(program, arguments);
    const auto exit = child.wait(5s);
    const auto elapsed = std::chrono::duration<double, std::milli>(Clock::now() - started).count();
    if (!exit) {
        child.signal(SIGKILL);
        child.wait();
        return {5'000.0, false, std::nullopt, child.pid()};
    }
    return {elapsed, !exit->exited && exit->signal == SIGTERM,
            kernel ? kernel->kernelLaunch(child.pid()) : std::nullopt, child.pid()};
}

// The time from its start until every member of a family that forks every 30 ms (each parent exiting)
// has gone; none when some member was still there after 15 s. Each member holds the write end of a
// pipe, whose reader sees it hung up once the last has gone.
std::optional<double> hoppingFamilyEnd(g::GuardianSystem& system, const std::filesystem::path& hopper) {
    const auto pipe = system.root() / ("family-" + std::to_string(::getpid()) + ".fifo");
    std::filesystem::remove(pipe);
    if (::mkfifo(pipe.c_str(), 0600) != 0 || ::chown(pipe.c_str(), system.user(), system.user()) != 0) {
        throw std::runtime_error("cannot make the family's pipe");
    }
    const int reading = ::open(pipe.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    const auto started = Clock::now();
    auto first = system.startAsUser("/bin/sh", {"-c", "exec 3>'" + pipe.string() + "'; exec '" + hopper.string() + "' hop 30"});
    std::optional<double> ended;
    pollfd hangup{reading, POLLIN, 0};
    while (Clock::now() - started < 15s) {
        if (::poll(&hangup, 1, 100) > 0) {
            if ((hangup.revents & POLLHUP) != 0) {
                ended = std::chrono::duration<double, std::milli>(Clock::now() - started).count();
                break;
            }
            char drain[64];
            (void)!::read(reading, drain, sizeof drain);
        }
    }
    ::close(reading);
    first.signal(SIGKILL);
    first.wait();
    std::filesystem::remove(pipe);
    return ended;
}

double percentile(std::vector<double> values, int percent) {
    std::sort(values.begin(), values.end());
    const std::size_t at = std::max<std::size_t>(1, (values.size() * static_cast<std::size_t>(percent)) / 100) - 1;
    return values[percent == 50 ? values.size() / 2 : at];
}

// A copy of `program` at `target`, owned by root and readable by all.
std::filesystem::path rootOwnedCopy(const std::filesystem::path& program, const std::filesystem::path& target) {
    std::filesystem::create_directories(target.parent_path());
    std::filesystem::permissions(target.parent_path(), std::filesystem::perms(0755));
    std::filesystem::copy_file(program, target, std::filesystem::copy_options::overwrite_existing);
    std::filesystem::permissions(target, std::filesystem::perms(0755));
    return target;
}

// A process of the user's (`mapper`, started with `arguments` after "sleep"), seen idle for two seconds,
// that then maps a program as its arguments say on SIGUSR2: the milliseconds from that signal until the
// process has ended; none when it still ran after 15 s. With `floor`, the floor's thread watches it.
std::optional<double> mappedProgramEnd(g::GuardianSystem& system, const std::filesystem::path& mapper,
                                       const std::vector<std::string>& arguments, MappingFloor* floor = nullptr) {
    const auto ready = system.makeUserHome() / ("mapper-" + std::to_string(::getpid()) + ".ready");
    std::filesystem::remove(ready);
    std::vector<std::string> all{"sleep"};
    all.insert(all.end(), arguments.begin(), arguments.end());
    all.insert(all.end(), {"--ready", ready.string()});
    auto process = system.startAsUser(mapper, all);
    const auto deadline = Clock::now() + 15s;
    while (!std::filesystem::exists(ready) && Clock::now() < deadline && !process.poll()) {
        std::this_thread::sleep_for(10ms);
    }
    std::optional<double> ended;
    if (std::filesystem::exists(ready) && !process.poll()) {
        std::this_thread::sleep_for(2s);
        if (floor != nullptr) {
            floor->watch(process.pid());
        }
        const auto mapped = Clock::now();
        if (process.signal(SIGUSR2) && process.wait(15s)) {
            ended = std::chrono::duration<double, std::milli>(Clock::now() - mapped).count();
        }
    }
    if (floor != nullptr) {
        floor->watch(0);
    }
    process.signal(SIGKILL);
    process.wait();
    return ended;
}

// A file of the user's of `program`'s size that holds no program, for a mapping to be swapped over.
std::filesystem::path sameSizeDataFile(g::GuardianSystem& system, const std::filesystem::path& program,
                                       const std::string& name) {
    const auto data = system.makeUserHome() / name;
    std::ofstream(data, std::ios::binary) << std::string(static_cast<std::size_t>(std::filesystem::file_size(program)), 'x');
    if (::chown(data.c_str(), system.user(), system.user()) != 0) {
        throw std::runtime_error("cannot hand the data file to the test user");
    }
    return data;
}

// Makes `folders` empty folders, 200 in each of as many folders as that takes, under the applications
// folder of the system's user, every one the user's own.
void crowdApplicationsFolder(g::GuardianSystem& system, int folders) {
    auto folder = system.makeUserHome();
    const auto own = [&](const std::filesystem::path& path) {
        std::filesystem::create_directory(path);
        if (::chown(path.c_str(), system.user(), system.user()) != 0) {
            throw std::runtime_error("cannot hand " + path.string() + " to the test user");
        }
    };
    for (const char* part : {".local", "share", "applications"}) {
        folder /= part;
        own(folder);
    }
    constexpr int kInner = 200;
    for (int top = 0; top * kInner < folders; ++top) {
        const auto outer = folder / ("f" + std::to_string(top));
        own(outer);
        for (int inner = 0; inner < kInner && top * kInner + inner < folders; ++inner) {
            own(outer / std::to_string(inner));
        }
    }
}

// The session user's own churn while it lives: shells of the user's that start short programs
// (/bin/true) about `perSecond` times a second between them, each program in the background, each shell
// pausing with its own built-in read in between, so that the pauses start no program. A shell starts
// about ten a second at most on a busy machine (each start forks it), so there is one for each ten. Each
// counts what it started, and writes the count when it is stopped.
class UserChurn {
public:
    UserChurn(g::GuardianSystem& system, int perSecond) : since_(Clock::now()) {
        const auto home = system.makeUserHome();
        const int shells = std::max(1, perSecond / 10);
        const std::string pause = fmt::format("{:.4f}", static_cast<double>(shells) / perSecond);
        for (int i = 0; i < shells; ++i) {
            // The pause reads a pipe that no one writes and that never ends (the shell holds both ends).
            const auto pipe = home / fmt::format("churn-{}.fifo", i);
            std::filesystem::remove(pipe);
            if (::mkfifo(pipe.c_str(), 0600) != 0 || ::chown(pipe.c_str(), system.user(), system.user()) != 0) {
                throw std::runtime_error("cannot make the churn's pipe");
            }
            counts_.push_back(home / fmt::format("churn-{}.count", i));
            shells_.push_back(system.startAsUser(
                "/bin/bash", {"-c", "n=0; trap 'echo $n > \"$0\"; exit 0' TERM; exec 3<>\"$1\"; "
                                    "while :; do /bin/true & n=$((n + 1)); read -t " + pause + " -u 3; done",
                              counts_.back().string(), pipe.string()}));
        }
    }
    ~UserChurn() { stop(); }
    UserChurn(const UserChurn&) = delete;
    UserChurn& operator=(const UserChurn&) = delete;

    // Stops the shells; the programs they started a second.
    double stop() {
        if (shells_.empty()) {
            return rate_;
        }
        const double seconds = std::chrono::duration<double>(Clock::now() - since_).count();
        for (auto& shell : shells_) {
            shell.signal(SIGTERM);
        }
        double started = 0;
        for (std::size_t i = 0; i < shells_.size(); ++i) {
            if (!shells_[i].wait(10s)) {
                shells_[i].signal(SIGKILL);
                shells_[i].wait();
            }
            std::ifstream in(counts_[i]);
            double count = 0;
            in >> count;
            started += count;
        }
        shells_.clear();
        rate_ = seconds > 0 ? started / seconds : 0;
        return rate_;
    }

private:
    Clock::time_point since_;
    std::vector<std::filesystem::path> counts_;
    std::vector<quenlith::platform::proc::Child> shells_;
    double rate_ = 0;
};

// What runs beside the launches of blockedProgramTermination.
struct Beside {
    bool busy = false;      // every core spins
    int idle = 0;           // paused processes of the session's user, and 6 hopping families
    int folders = 0;        // empty folders under the user's applications folder
    int churnPerSecond = 0; // short programs of the session's user a second
    int launches = 50;      // of the blocked program, and as many of the floor's
};

// `beside.launches` launches of a program a running session blocks, and as many of a program the
// session leaves alone that the exec floor (ExecFloor) ends, taking turns, each after a random pause over the tick;
// with `beside.busy`, every core spins meanwhile; with `beside.idle`, that many paused processes of the
// session's user run meanwhile, a hopping family of a listed program is started 6 times, and a
// helper maps the blocked program into a process seen idle 3 times; with
// `beside.folders`, the user's applications folder holds that many empty folders; with
// `beside.churnPerSecond`, the user starts that many short programs a second meanwhile.
void blockedProgramTermination(benchmark::State& state, Beside beside) {
    const bool busy = beside.busy;
    const int idle = beside.idle;
    if (!rootOrSkip(state)) {
        return;
    }
    g::GuardianSystem system;
    system.startSupervisor();
    system.enrollUser();
    // The blocked program with a byte more, which the session does not list: its exec, its loading and
    // its exit cost what the blocked program's do, so the machine's own stalls weigh on both rows alike.
    const auto floorTarget = rootOwnedCopy(system.installedDemoApplication(), system.root() / "opt/floor/floor-demo");
    std::ofstream(floorTarget, std::ios::app) << '\n';
    const auto hopper = rootOwnedCopy(IDENTITY_TEST_PROCESS, system.root() / "opt/hopper/hopper");
    // The same program with a byte more, which the session does not list.
    const auto mapper = rootOwnedCopy(IDENTITY_TEST_PROCESS, system.root() / "opt/mapper/mapper");
    std::ofstream(mapper, std::ios::app) << '\n';
    auto app = system.startPeer(system.programs().applicationPeer, "app", system.user());
    auto link = app->link();
    link.hello();
    if (link.prepareRuntime().result() != "ok") {
        state.SkipWithError("runtime preparation failed");
        return;
    }
    auto agent = system.agent();
    const auto begun = agent->request({{"op", "begin"},
                                       {"duration_minutes", 10},
                                       {"listed", quenlith::platform::json::Value::array(
                                                      {system.installedDemoApplication().string(), hopper.string()})}});
    if (!begun.contains("value")) {
        state.SkipWithError("the session did not start");
        return;
    }
    std::optional<quenlith::testing::IdlePopulation> population;
    if (idle > 0) {
        population.emplace(system.user(), system.user(), quenlith::bench::briefRun() ? 50 : idle);
    }
    if (beside.folders > 0) {
        crowdApplicationsFolder(system, quenlith::bench::briefRun() ? 4 : beside.folders);
    }
    std::optional<UserChurn> churn;
    if (beside.churnPerSecond > 0) {
        churn.emplace(system, beside.churnPerSecond);
    }
    ExecFloor floor(floorTarget);
    auto signals = quenlith::bench::SignalTimes::open();
    std::vector<double> execTerms;
    std::vector<double> execTermFloors;
    std::optional<BusyCores> cores;
    if (busy) {
        cores.emplace();
    }
    std::vector<double> latencies;
    std::vector<double> floors;
    std::vector<double> kernelLatencies;
    std::vector<double> kernelFloors;
    std::vector<double> kernelExecLatencies;
    std::vector<double> kernelExecFloors;
    std::size_t kernelMissing = 0;
    std::vector<double> families;
    // Launches of the blocked program that SIGTERM did not end (late, or ended otherwise): a figure,
    // not a reason to stop the run.
    std::size_t notByTerm = 0;
    std::mt19937 random(std::random_device{}());
    std::uniform_int_distribution<int> phase(0, 599);
    for (auto _ : state) {
        latencies.clear();
        floors.clear();
        kernelLatencies.clear();
        kernelFloors.clear();
        kernelExecLatencies.clear();
        kernelExecFloors.clear();
        execTerms.clear();
        execTermFloors.clear();
        kernelMissing = 0;
        const int launches = quenlith::bench::briefRun() ? 2 : beside.launches;
        for (int i = 0; i < launches; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(phase(random)));
            const auto daemon = launchUntilTerminated(system, system.installedDemoApplication(), {}, &floor);
            std::this_thread::sleep_for(std::chrono::milliseconds(phase(random)));
            const auto kernel = launchUntilTerminated(system, floorTarget, {}, &floor);
            if (!kernel.byTerm) {
                state.SkipWithError("the exec floor did not end its program");
                return;
            }
            notByTerm += daemon.byTerm ? 0 : 1;
            latencies.push_back(daemon.ms);
            floors.push_back(kernel.ms);
            for (const auto& [end, fromFork, fromExec] :
                 {std::tuple{&daemon, &kernelLatencies, &kernelExecLatencies},
                  std::tuple{&kernel, &kernelFloors, &kernelExecFloors}}) {
                if (end->kernel) {
                    fromFork->push_back(end->kernel->fromFork);
                    fromExec->push_back(end->kernel->fromExec);
                } else {
                    ++kernelMissing;
                }
            }
            for (const auto& [end, into] : {std::pair{&daemon, &execTerms}, std::pair{&kernel, &execTermFloors}}) {
                if (signals && end->kernel) {
                    // Since its fork: a scan that meets the new image before the kernel reports the exec
                    // (the report comes once the program is loaded) signals it first.
                    if (const auto term = (*signals)->firstTermSince(end->pid, end->kernel->fork)) {
                        into->push_back((static_cast<double>(*term) - static_cast<double>(end->kernel->exec)) / 1e6);
                    }
                }
            }
        }
        for (int i = 0; idle > 0 && i < (quenlith::bench::briefRun() ? 1 : 6); ++i) {
            const auto end = hoppingFamilyEnd(system, hopper);
            families.push_back(end ? *end : 15'000.0);
        }
    }
    // Each way of mapping a program where nothing a scan keys on moves: the blocked program, and the
    // floor's program (one the session leaves alone, of its own size and data file) the same way.
    struct Variant {
        std::string name;
        std::vector<std::string> blocked;
        std::vector<std::string> unblocked;
        std::vector<double> ends;
        std::vector<double> floors;
    };
    std::vector<Variant> variants;
    if (idle > 0) {
        const auto demo = system.installedDemoApplication().string();
        const auto floorProgram = floorTarget.string();
        const auto demoData = sameSizeDataFile(system, demo, "demo-size.data").string();
        const auto floorData = sameSizeDataFile(system, floorProgram, "floor-size.data").string();
        variants = {
            {"mapped", {"--map-over-on-usr2", demo}, {"--map-over-on-usr2", floorProgram}, {}, {}},
            {"reservation", {"--map-in-place-on-usr2", demo, "executable"}, {"--map-in-place-on-usr2", floorProgram, "executable"}, {}, {}},
            {"reservation_read", {"--map-in-place-on-usr2", demo, "executable-read"},
             {"--map-in-place-on-usr2", floorProgram, "executable-read"}, {}, {}},
            {"data_swap", {"--map-in-place-on-usr2", demo, demoData}, {"--map-in-place-on-usr2", floorProgram, floorData}, {}, {}},
        };
    }
    std::optional<MappingFloor> mappingFloor;
    if (!variants.empty()) {
        mappingFloor.emplace();
    }
    for (auto& variant : variants) {
        for (int i = 0; i < (quenlith::bench::briefRun() ? 1 : 3); ++i) {
            const auto end = mappedProgramEnd(system, mapper, variant.blocked);
            variant.ends.push_back(end ? *end : 15'000.0);
            const auto floorEnd = mappedProgramEnd(system, mapper, variant.unblocked, &*mappingFloor);
            variant.floors.push_back(floorEnd ? *floorEnd : 15'000.0);
        }
    }
    if (churn) {
        state.counters["churn_per_s"] = churn->stop();
    }
    const auto log = system.supervisorLog();
    // Each process once: the look its exec report starts and the looks its mappings of code start may
    // each find it blocked before it has gone.
    std::set<std::string> early;
    const std::string blockedLine = "event=exec_blocked pid=";
    for (auto at = log.find(blockedLine); at != std::string::npos; at = log.find(blockedLine, at + 1)) {
        const auto from = at + blockedLine.size();
        early.insert(log.substr(from, log.find_first_not_of("0123456789", from) - from));
    }
    state.counters["early"] = static_cast<double>(early.size()) / static_cast<double>(latencies.size());
    state.counters["p50_ms"] = percentile(latencies, 50);
    state.counters["p95_ms"] = percentile(latencies, 95);
    state.counters["floor_p50_ms"] = percentile(floors, 50);
    state.counters["floor_p95_ms"] = percentile(floors, 95);
    state.counters["over_floor_p95_ms"] = state.counters["p95_ms"] - state.counters["floor_p95_ms"];
    if (!kernelLatencies.empty() && !kernelFloors.empty()) {
        state.counters["kernel_p95_ms"] = percentile(kernelLatencies, 95);
        state.counters["kernel_floor_p95_ms"] = percentile(kernelFloors, 95);
        state.counters["kernel_over_floor_p95_ms"] =
            state.counters["kernel_p95_ms"] - state.counters["kernel_floor_p95_ms"];
        state.counters["kernel_exec_p95_ms"] = percentile(kernelExecLatencies, 95);
        state.counters["kernel_exec_floor_p95_ms"] = percentile(kernelExecFloors, 95);
        state.counters["kernel_exec_over_floor_p95_ms"] =
            state.counters["kernel_exec_p95_ms"] - state.counters["kernel_exec_floor_p95_ms"];
    }
    if (!execTerms.empty() && !execTermFloors.empty()) {
        state.counters["exec_term_p95_ms"] = percentile(execTerms, 95);
        state.counters["exec_term_floor_p95_ms"] = percentile(execTermFloors, 95);
        state.counters["exec_term_over_floor_p95_ms"] =
            state.counters["exec_term_p95_ms"] - state.counters["exec_term_floor_p95_ms"];
        state.counters["exec_term_missing"] =
            static_cast<double>(2 * latencies.size() - execTerms.size() - execTermFloors.size());
    }
    state.counters["kernel_missing"] = static_cast<double>(kernelMissing);
    state.counters["not_by_sigterm"] = static_cast<double>(notByTerm);
    if (!families.empty()) {
        std::sort(families.begin(), families.end());
        state.counters["family_min_ms"] = families.front();
        state.counters["family_ms"] = families[families.size() / 2];
        state.counters["family_max_ms"] = families.back();
    }
    for (auto& variant : variants) {
        std::sort(variant.ends.begin(), variant.ends.end());
        state.counters[variant.name + "_min_ms"] = variant.ends.front();
        state.counters[variant.name + "_ms"] = variant.ends[variant.ends.size() / 2];
        state.counters[variant.name + "_max_ms"] = variant.ends.back();
        const double floorMedian = percentile(variant.floors, 50);
        state.counters[variant.name + "_floor_ms"] = floorMedian;
        state.counters[variant.name + "_over_floor_ms"] = variant.ends[variant.ends.size() / 2] - floorMedian;
    }
}

// The processor time process `pid` has used (all its threads, those that ended too), in ms.
double processorMs(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const auto close = text.rfind(')');
    if (close == std::string::npos) {
        return 0;
    }
    // After the command: state (3) and on; utime and stime are fields 14 and 15.
    std::istringstream fields(text.substr(close + 2));
    std::string field;
    double utime = 0;
    double stime = 0;
    for (int index = 3; fields >> field && index <= 15; ++index) {
        if (index == 14) {
            utime = std::stod(field);
        } else if (index == 15) {
            stime = std::stod(field);
        }
    }
    return (utime + stime) * 1000.0 / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

void guardianAtRest(benchmark::State& state) {
    if (!rootOrSkip(state)) {
        return;
    }
    g::GuardianSystem system;
    system.startSupervisor();
    system.enrollUser();
    auto app = system.startPeer(system.programs().applicationPeer, "app", system.user());
    auto link = app->link();
    link.hello();
    if (link.prepareRuntime().result() != "ok") {
        state.SkipWithError("runtime preparation failed");
        return;
    }
    auto agent = system.agent();
    // Long enough for 26,000 processes to be started on a busy machine.
    const auto begun = agent->request(
        {{"op", "begin"},
         {"duration_minutes", 60},
         {"listed", quenlith::platform::json::Value::array({system.installedDemoApplication().string()})}});
    if (!begun.contains("value")) {
        state.SkipWithError("the session did not start");
        return;
    }
    const pid_t daemon = system.daemonPid();
    const bool brief = quenlith::bench::briefRun();
    const auto window = brief ? 2s : 20s;
    // What the daemon uses a second over the window, after `settle`.
    const auto atRest = [&](std::chrono::seconds settle) {
        std::this_thread::sleep_for(settle);
        const double before = processorMs(daemon);
        const auto began = Clock::now();
        std::this_thread::sleep_for(window);
        const double used = processorMs(daemon) - before;
        const double perSecond = used / std::chrono::duration<double>(Clock::now() - began).count();
        fmt::print(stderr, "at rest: {:.1f} ms of processor time a second\n", perSecond);
        return perSecond;
    };
    double none = 0;
    double six = 0;
    double twenty = 0;
    for (auto _ : state) {
        none = atRest(brief ? 1s : 5s);
        {
            quenlith::testing::IdlePopulation population(system.user(), system.user(), brief ? 50 : 6000);
            six = atRest(brief ? 1s : 15s);
        }
        {
            quenlith::testing::IdlePopulation population(system.user(), system.user(), brief ? 100 : 20000);
            twenty = atRest(brief ? 1s : 30s);
        }
    }
    // The daemon measured is the one still running (asked of the kernel: the supervisor's own answer
    // needs a process started beside 20,000).
    if (::kill(daemon, 0) != 0) {
        state.SkipWithError("the daemon restarted during the run");
        return;
    }
    state.counters["cpu_ms_per_s_0"] = none;
    state.counters["cpu_ms_per_s_6000"] = six;
    state.counters["cpu_ms_per_s_20000"] = twenty;
    state.counters["ratio_6000"] = none > 0 ? six / none : 0;
    state.counters["ratio_20000"] = none > 0 ? twenty / none : 0;
}
void BM_GuardianAtRest(benchmark::State& state) { guarded(state, guardianAtRest); }
BENCHMARK(BM_GuardianAtRest)->Apply(quenlith::bench::iterations<1>)->Unit(benchmark::kSecond)->UseRealTime();

void BM_BlockedProgramTermination(benchmark::State& state) {
    guarded(state, [](benchmark::State& s) { blockedProgramTermination(s, {}); });
}
void BM_BlockedProgramTerminationBusyCores(benchmark::State& state) {
    guarded(state, [](benchmark::State& s) { blockedProgramTermination(s, {.busy = true}); });
}
void BM_BlockedProgramTerminationIdleProcesses(benchmark::State& state) {
    guarded(state, [](benchmark::State& s) { blockedProgramTermination(s, {.idle = 6000, .launches = 200}); });
}
void BM_BlockedProgramTerminationIdleProcessesBusyCores(benchmark::State& state) {
    guarded(state, [](benchmark::State& s) { blockedProgramTermination(s, {.busy = true, .idle = 6000, .launches = 200}); });
}
void BM_BlockedProgramTerminationManyFolders(benchmark::State& state) {
    guarded(state, [](benchmark::State& s) { blockedProgramTermination(s, {.folders = 50'000}); });
}
void BM_BlockedProgramTerminationOwnChurn(benchmark::State& state) {
    guarded(state, [](benchmark::State& s) { blockedProgramTermination(s, {.churnPerSecond = 100}); });
}
BENCHMARK(BM_BlockedProgramTermination)->Apply(quenlith::bench::iterations<1>)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_BlockedProgramTerminationBusyCores)
    ->Apply(quenlith::bench::iterations<1>)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_BlockedProgramTerminationIdleProcesses)
    ->Apply(quenlith::bench::iterations<1>)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_BlockedProgramTerminationIdleProcessesBusyCores)
    ->Apply(quenlith::bench::iterations<1>)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_BlockedProgramTerminationManyFolders)
    ->Apply(quenlith::bench::iterations<1>)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_BlockedProgramTerminationOwnChurn)
    ->Apply(quenlith::bench::iterations<1>)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// The length and the CBOR in one buffer, so each frame takes one write(), as the transport sends it.
std::vector<std::uint8_t> framed(const x::ArchiveValue& value) {
    std::vector<std::uint8_t> frame(4);
    x::ArchiveValue::to_cbor(value, frame);
    const auto size = static_cast<std::uint32_t>(frame.size() - 4);
    std::memcpy(frame.data(), &size, sizeof size);
    return frame;
}

// Echoes length-prefixed frames back on a socket until it closes.
void echo(int fd) {
    std::vector<char> buffer(1 << 16);
    for (;;) {
        std::uint32_t size = 0;
        if (::read(fd, &size, sizeof size) != static_cast<ssize_t>(sizeof size)) {
            return;
        }
        std::size_t got = 0;
        while (got < size) {
            const ssize_t n = ::read(fd, buffer.data() + got, size - got);
            if (n <= 0) {
                return;
            }
            got += static_cast<std::size_t>(n);
        }
        const auto value = x::decodeCBOR(std::span<const std::uint8_t>(
            reinterpret_cast<const std::uint8_t*>(buffer.data()), size));
        const auto frame = framed(value ? *value : x::ArchiveValue());
        if (::write(fd, frame.data(), frame.size()) != static_cast<ssize_t>(frame.size())) {
            return;
        }
    }
}

bool exchange(int fd, const x::ArchiveValue& value) {
    const auto frame = framed(value);
    if (::write(fd, frame.data(), frame.size()) != static_cast<ssize_t>(frame.size())) {
        return false;
    }
    std::uint32_t back = 0;
    if (::read(fd, &back, sizeof back) != static_cast<ssize_t>(sizeof back)) {
        return false;
    }
    std::vector<std::uint8_t> reply(back);
    std::size_t got = 0;
    while (got < back) {
        const ssize_t n = ::read(fd, reply.data() + got, back - got);
        if (n <= 0) {
            return false;
        }
        got += static_cast<std::size_t>(n);
    }
    return true;
}

double median(std::vector<double> values) {
    if (values.empty()) {
        return 0;
    }
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// A fresh connection to the system's daemon; none when it cannot be reached.
std::shared_ptr<g::DaemonConnection> connectTo(const g::GuardianSystem& system) {
    auto opened = g::DaemonConnection::open(system.layout(), g::DaemonConnectOptions{15s, true, true});
    return opened ? *opened : nullptr;
}

// A connection that holds the daemon up beside the benchmark's own, greeted once; none (and the benchmark
// skipped) when the daemon does not answer.
std::shared_ptr<g::DaemonConnection> heldConnection(const g::GuardianSystem& system, const x::ArchiveValue& hello,
                                                    benchmark::State& state) {
    auto held = connectTo(system);
    if (!held || !held->call(S::negotiate, hello)) {
        state.SkipWithError("cannot reach the daemon");
        return nullptr;
    }
    return held;
}

// An idle daemon ends itself once its connections are older than 2 s: a fresh connection now and then
// (opened outside any timing, the previous one closed) holds it up while a benchmark takes its time.
class Keeper {
public:
    explicit Keeper(const g::GuardianSystem& system) : system_(system) {}
    bool refresh() {
        auto fresh = connectTo(system_);
        if (!fresh) {
            return false;
        }
        if (current_) {
            current_->close();
        }
        current_ = std::move(fresh);
        return true;
    }

private:
    const g::GuardianSystem& system_;
    std::shared_ptr<g::DaemonConnection> current_;
};

// The daemon's status window: ten status requests a second per connection. Each round times the
// daemon and the echo, each after a pause of kIdlePause; as the two take turns going first, the
// daemon's turns of two rounds may follow each other with one pause between. One pause of 105 ms
// keeps even those inside the window, so every status is served in full, never refused as rate
// limited.
constexpr auto kIdlePause = 105ms;

// The threads of the running application (its GTK main loop, WebKit's, the dispatcher's).
constexpr int kApplicationThreads = 9;

void helloStatusRoundTrip(benchmark::State& state) {
    if (!rootOrSkip(state)) {
        return;
    }
    const bool sealed = state.range(0) != 0;
    g::GuardianSystem system;
    system.startSupervisor();
    int fds[2];
    ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds);
    // The echo serves from a process of its own, as the daemon does, so both sides pay a switch
    // between processes rather than one between threads of one process.
    const pid_t echoer = ::fork();
    if (echoer == 0) {
        ::close(fds[0]);
        echo(fds[1]);
        ::_exit(0);
    }
    ::close(fds[1]);
    if (echoer < 0) {
        state.SkipWithError("cannot start the echo");
        ::close(fds[0]);
        return;
    }
    const auto hello = x::archive(g::Messages::hello());
    const auto status = x::archive(g::Messages::statusRequest());
    auto application = system.startPeer(system.programs().applicationPeer, "app", system.user());
    // As many threads as the application runs.
    application->request({{"op", "threads"}, {"at_least", kApplicationThreads}});
    if (sealed && application->request({{"op", "dumpable"}, {"value", false}}).contains("error")) {
        state.SkipWithError("the application cannot make itself not dumpable");
    }
    std::optional<g::DaemonLink> link;
    try {
        link.emplace(application->link(15s));
    } catch (const std::exception& error) {
        state.SkipWithError(error.what());
    }
    // The first message's cost is BM_FirstHelloStatus's: here it is paid before the timing.
    if (link && (!link->call(S::negotiate, hello) || !exchange(fds[0], hello))) {
        state.SkipWithError("the first exchange failed");
        link.reset();
    }
    const quenlith::platform::json::Value calls = quenlith::platform::json::Value::array(
        {quenlith::platform::json::Value{{"selector", std::string(S::negotiate)}, {"argument", hello}},
         quenlith::platform::json::Value{{"selector", std::string(S::status)}, {"argument", status}}});
    double daemonSeconds = 0;
    double echoSeconds = 0;
    std::vector<double> daemonTimes;
    std::vector<double> echoTimes;
    Keeper keeper(system);
    int round = 0;
    // Times one side after the same idle pause as the other; false (and the benchmark skipped) when it
    // failed.
    auto timed = [&](bool daemonSide) {
        if (daemonSide) {
            // The application pauses and times the two calls itself.
            const auto answer = application->request({{"op", "timed_calls"},
                                                      {"connection", link->id()},
                                                      {"pause_ms", kIdlePause.count()},
                                                      {"calls", calls}});
            if (!answer.contains("elapsed_ns")) {
                const std::string why = "the daemon did not answer: " + answer.dump();
                state.SkipWithError(why.c_str());
                return false;
            }
            const double seconds = static_cast<double>(answer["elapsed_ns"].get<std::int64_t>()) / 1e9;
            daemonSeconds += seconds;
            daemonTimes.push_back(seconds);
            return true;
        }
        state.PauseTiming();
        std::this_thread::sleep_for(kIdlePause);
        state.ResumeTiming();
        const auto start = Clock::now();
        const bool echoed = exchange(fds[0], hello) && exchange(fds[0], status);
        const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
        if (!echoed) {
            state.SkipWithError("the echo failed");
            return false;
        }
        echoSeconds += seconds;
        echoTimes.push_back(seconds);
        return true;
    };
    for (auto _ : state) {
        if (!link) {
            break;
        }
        state.PauseTiming();
        // Every third round: an odd period, so the daemon's work for a fresh connection comes before a
        // round that the daemon begins as often as before one that the echo begins.
        const bool refreshed = round % 3 != 0 || keeper.refresh();
        state.ResumeTiming();
        if (!refreshed) {
            state.SkipWithError("cannot hold the daemon up");
            break;
        }
        const bool daemonFirst = round++ % 2 == 0;
        if (!timed(daemonFirst) || !timed(!daemonFirst)) {
            break;
        }
    }
    ::close(fds[0]);
    ::waitpid(echoer, nullptr, 0);
    state.counters["ratio"] = echoSeconds > 0 ? daemonSeconds / echoSeconds : 0;
    const double echoMedian = median(echoTimes);
    state.counters["median_ratio"] = echoMedian > 0 ? median(daemonTimes) / echoMedian : 0;
    state.counters["daemon_us"] = median(daemonTimes) * 1e6;
    state.counters["echo_us"] = echoMedian * 1e6;
    state.counters["peer_threads"] = application->request({{"op", "threads"}}).value("threads", 0);
    state.counters["daemon_threads"] = threadsOf(system.daemonPid());
}
void BM_HelloStatusRoundTrip(benchmark::State& state) { guarded(state, helloStatusRoundTrip); }
BENCHMARK(BM_HelloStatusRoundTrip)
    ->ArgNames({"sealed"})
    ->Arg(1)
    ->Arg(0)
    ->Apply(quenlith::bench::iterations<60>)
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();

void firstHelloStatus(benchmark::State& state) {
    if (!rootOrSkip(state)) {
        return;
    }
    g::GuardianSystem system;
    system.startSupervisor();
    const auto hello = x::archive(g::Messages::hello());
    const auto status = x::archive(g::Messages::statusRequest());
    // Holds the daemon up between the fresh connections.
    const auto held = heldConnection(system, hello, state);
    if (!held) {
        return;
    }
    std::vector<double> firsts;
    for (auto _ : state) {
        state.PauseTiming();
        const auto opened = connectTo(system);
        state.ResumeTiming();
        if (!opened) {
            state.SkipWithError("cannot reach the daemon");
            break;
        }
        const auto start = Clock::now();
        const auto greeted = opened->call(S::negotiate, hello);
        const auto answered = opened->call(S::status, status);
        firsts.push_back(std::chrono::duration<double>(Clock::now() - start).count());
        if (!greeted || !answered) {
            state.SkipWithError("the daemon did not answer");
            break;
        }
        state.PauseTiming();
        opened->close();
        state.ResumeTiming();
    }
    state.counters["first_us"] = median(firsts) * 1e6;
}
void BM_FirstHelloStatus(benchmark::State& state) { guarded(state, firstHelloStatus); }
BENCHMARK(BM_FirstHelloStatus)->Apply(quenlith::bench::iterations<30>)->Unit(benchmark::kMicrosecond)->UseRealTime();

void memoryAfterBurst(benchmark::State& state) {
    if (!rootOrSkip(state)) {
        return;
    }
    g::GuardianSystem system;
    system.startSupervisor();
    const auto hello = x::archive(g::Messages::hello());
    const auto status = x::archive(g::Messages::statusRequest());
    const auto held = heldConnection(system, hello, state);
    if (!held) {
        return;
    }
    const pid_t daemon = system.daemonPid();
    Keeper keeper(system);
    auto idleFor = [&](std::chrono::seconds span) {
        const auto until = Clock::now() + span;
        while (Clock::now() < until) {
            keeper.refresh();
            std::this_thread::sleep_for(500ms);
        }
    };
    long idle = 0;
    long after = 0;
    int peakThreads = 0;
    for (auto _ : state) {
        idleFor(5s);
        idle = residentKiB(daemon);
        std::atomic<int> failures{0};
        std::atomic<int> ready{0};
        std::atomic<bool> done{false};
        std::vector<std::thread> clients;
        for (int i = 0; i < 50; ++i) {
            clients.emplace_back([&] {
                // What a client meets is counted, never thrown: out of a thread it would end the program.
                std::shared_ptr<g::DaemonConnection> opened;
                bool ok = false;
                try {
                    opened = connectTo(system);
                    ok = opened && opened->call(S::negotiate, hello);
                    for (int k = 0; ok && k < 5; ++k) {
                        ok = opened->call(S::status, status).has_value();
                    }
                } catch (const std::exception&) {
                    ok = false;
                }
                if (!ok) {
                    ++failures;
                }
                ++ready;
                while (!done) {
                    std::this_thread::sleep_for(10ms); // all 50 stay connected at once
                }
            });
        }
        while (ready < 50) {
            peakThreads = std::max(peakThreads, threadsOf(daemon));
            std::this_thread::sleep_for(5ms);
        }
        peakThreads = std::max(peakThreads, threadsOf(daemon));
        done = true;
        for (auto& client : clients) {
            client.join();
        }
        if (failures > 0) {
            state.SkipWithError("a status client failed");
            return;
        }
        idleFor(quenlith::bench::briefRun() ? 1s : 30s);
        after = residentKiB(daemon);
    }
    if (system.daemonPid() != daemon) {
        state.SkipWithError("the daemon restarted during the run");
        return;
    }
    state.counters["rss_idle_kib"] = static_cast<double>(idle);
    state.counters["rss_after_kib"] = static_cast<double>(after);
    state.counters["ratio"] = idle > 0 ? static_cast<double>(after) / static_cast<double>(idle) : 0;
    state.counters["peak_threads"] = peakThreads;
    state.counters["threads_after"] = threadsOf(daemon);
}
void BM_MemoryAfterBurst(benchmark::State& state) { guarded(state, memoryAfterBurst); }
BENCHMARK(BM_MemoryAfterBurst)->Apply(quenlith::bench::iterations<1>)->Unit(benchmark::kSecond)->UseRealTime();

void idleDaemonMemory(benchmark::State& state) {
    if (!rootOrSkip(state)) {
        return;
    }
    g::GuardianSystem system;
    system.startSupervisor();
    auto peer = system.startPeer(system.programs().applicationPeer, "app");
    auto link = peer->link();
    link.hello();
    long daemon = 0;
    long reference = 0;
    for (auto _ : state) {
        daemon = residentKiB(system.daemonPid());
        reference = residentKiB(peer->pid());
    }
    state.counters["rss_kib"] = static_cast<double>(daemon);
    state.counters["ratio_to_peer"] = reference > 0 ? static_cast<double>(daemon) / static_cast<double>(reference) : 0;
}
void BM_IdleDaemonMemory(benchmark::State& state) { guarded(state, idleDaemonMemory); }
BENCHMARK(BM_IdleDaemonMemory)->Apply(quenlith::bench::iterations<1>)->UseRealTime();

} // namespace

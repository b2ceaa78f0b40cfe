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
// IdleProcessesFromTheTable: the same scan, unchanged table, where the kernel's reports keep the table
// of processes (PolicyLiveProcesses, told here that reports flow and that nothing changed): after its
// first scan, which walks, a scan reads nothing of a process that did nothing but the full looks of
// the rotation, which come round from the 16th scan (40 scans). Counters as above, with
// walk_ms the bare walk of the same run, the baseline: ratio is the scan's median over the walk's.
//
// Needs root: the processes belong to a throwaway account made for the run, and the scan judges that
// account alone (the judged-users scope of its temporary root), whatever else runs on the machine. The
// processes are forks of one holder that pause; each dies with its holder, and the holder with the run.
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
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

#include "bare_walk.hpp"
#include "bench/support/brief_run.hpp"
#include "support/idle_population.hpp"
#include "policyd/enforcement/system_policy_process_inventory.hpp"
#include "support/test_user.hpp"

namespace {

namespace stdfs = std::filesystem;
using quenlith::policyd::PolicyProcessIdentityResolver;
using quenlith::policyd::SystemPolicyProcessInventory;
using Clock = std::chrono::steady_clock;

constexpr int kIterations = 6;
// Enough scans for the full looks at unchanged processes to come round (PolicySeenProcesses).
constexpr int kTableIterations = 40;
const std::set<std::string> kDigests{std::string(64, 'a')};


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
        quenlith::testing::IdlePopulation population(user.uid(), user.gid(), count);
        const auto resolver = std::make_shared<PolicyProcessIdentityResolver>(layout);

        const auto first = Clock::now();
        std::shared_ptr<quenlith::policyd::PolicyLiveProcesses> live;
        if (state.range(2) != 0) {
            live = std::make_shared<quenlith::policyd::PolicyLiveProcesses>(std::chrono::hours(1));
            live->listening(true);
            live->mappingsReported(true);
        }
        SystemPolicyProcessInventory inventory(resolver, nullptr, live);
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
                    benchmark::DoNotOptimize(quenlith::bench::bareWalk());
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
    ->ArgNames({"processes", "new_percent", "table"})
    ->ArgsProduct({{1000, 6000, 10000}, {0, 10}, {0}})
    ->Apply(quenlith::bench::iterations<kIterations>)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(IdleProcesses)
    ->Name("IdleProcessesFromTheTable")
    ->ArgNames({"processes", "new_percent", "table"})
    ->ArgsProduct({{6000, 20000}, {0}, {1}})
    ->Apply(quenlith::bench::iterations<kTableIterations>)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

} // namespace

// One full process scan against a bare /proc walk over the same pids, measured in the same iteration:
// the walk reads each listed process's stat and status files and its exe link and nothing more. The
// "ratio" counter is scan time divided by walk time, both wall time (the goal is at most 1.2 in steady
// state, with the digest cache warm). The scan works on two threads as it does in the daemon, the walk
// on one; on a machine with a single free core the ratio is that of the work done.
//
// About 300 processes are started for it, as an account of the bench's own when run as root (made
// and removed by the tests' user support; otherwise as the current user, which must be 500 or above
// for the scan to look at them), in a temporary root whose judged-users file names that user alone, so
// the scan's work is the population's whatever else runs on the machine:
//   Applications: 10 desktop-entry applications of 30 processes each; no digests asked for, so only
//                 processes of applications are resolved (the usual scan of a session).
//   Digests:      30 unsigned programs outside any application, 10 processes each, with a digest
//                 asked for, so every one of them is resolved and hashed (through the cache).
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "bare_walk.hpp"
#include "platform/proc/child_process.hpp"
#include "policyd/enforcement/system_policy_process_inventory.hpp"
#include "bench/support/brief_run.hpp"
#ifdef QUENLITH_BENCH_TEST_USERS
#include "support/test_user.hpp"
#endif

namespace {

namespace stdfs = std::filesystem;
namespace proc = quenlith::platform::proc;
using quenlith::policyd::PolicyProcessIdentityResolver;
using quenlith::policyd::SystemPolicyProcessInventory;

constexpr int kGroups = 10;
constexpr int kPerGroup = 30;
constexpr int kPrograms = 30;
constexpr int kPerProgram = 10;

const std::set<std::string> kRequirements{
    "identifier com.google.Chrome and anchor apple generic",
    "identifier org.mozilla.firefox and anchor apple generic",
    "identifier com.apple.Safari and anchor apple",
    "anchor apple generic and certificate leaf[subject.OU] = \"7QK2M5ZR9W\" and identifier \"com.quenlith.app\"",
};

// A temporary root with copies of a small system program and the processes running them.
class Population {
public:
    Population(bool applications, uid_t uid, gid_t gid) {
        std::string pattern = (stdfs::temp_directory_path() / "quenlith-bench-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) {
            throw std::runtime_error("mkdtemp");
        }
        root_ = pattern;
        stdfs::permissions(root_, stdfs::perms(0755));
        const auto scope = layout().judgedUsersScope();
        stdfs::create_directories(scope->parent_path());
        std::ofstream(*scope) << uid << "\n";
        stdfs::permissions(*scope, stdfs::perms(0644));
        const int programs = applications ? kGroups : kPrograms;
        const int each = applications ? kPerGroup : kPerProgram;
        for (int p = 0; p < programs; ++p) {
            const std::string name = "program" + std::to_string(p);
            const auto folder = root_ / "opt" / name;
            stdfs::create_directories(folder);
            for (auto f = folder; f != root_; f = f.parent_path()) {
                stdfs::permissions(f, stdfs::perms(0755));
            }
            const auto program = folder / name;
            stdfs::copy_file("/bin/sleep", program);
            stdfs::permissions(program, stdfs::perms(0755));
            if (applications) {
                const auto entries = root_ / "usr/share/applications";
                stdfs::create_directories(entries);
                std::ofstream(entries / ("org.example." + name + ".desktop"))
                    << "[Desktop Entry]\nType=Application\nName=" << name << "\nExec=" << program.string() << "\n";
            }
            for (int i = 0; i < each; ++i) {
                proc::ChildOptions options;
                options.endsWithParent = true; // a killed run must not leave its population behind
                if (::geteuid() == 0) {
                    options.identity = proc::ChildIdentity{uid, gid, {}};
                }
                auto child = proc::spawnChild(program, {"3600"}, options);
                if (!child) {
                    throw std::runtime_error("cannot start a process");
                }
                children_.push_back(std::move(*child));
            }
        }
    }
    ~Population() {
        for (auto& child : children_) {
            child.signal(SIGKILL);
            child.wait();
        }
        std::error_code ignored;
        stdfs::remove_all(root_, ignored);
    }
    quenlith::platform::layout::Layout layout() const { return quenlith::platform::layout::Layout(root_); }

private:
    stdfs::path root_;
    std::vector<proc::Child> children_;
};


double seconds(std::chrono::steady_clock::duration d) { return std::chrono::duration<double>(d).count(); }

void ScanVersusBareWalk(benchmark::State& state, bool applications) {
    if (::geteuid() != 0 && ::geteuid() < 500) {
        state.SkipWithError("run as root, or as a user of uid 500 or above");
        return;
    }
#ifdef QUENLITH_BENCH_TEST_USERS
    std::optional<quenlith::testing::TestUser> user;
    if (::geteuid() == 0) {
        user.emplace();
    }
    const uid_t uid = user ? user->uid() : ::geteuid();
    const gid_t gid = user ? user->gid() : ::getegid();
#else
    if (::geteuid() == 0) {
        state.SkipWithError("as root, the population needs an account of its own: build with the tests");
        return;
    }
    const uid_t uid = ::geteuid();
    const gid_t gid = ::getegid();
#endif
    Population population(applications, uid, gid);
    SystemPolicyProcessInventory inventory(std::make_shared<PolicyProcessIdentityResolver>(population.layout()));
    const std::set<std::string> digests = applications ? std::set<std::string>{} : std::set<std::string>{std::string(64, 'a')};
    // Warm: the digests of the programs are cached from here on.
    auto warm = inventory.coverageSnapshot(kRequirements, digests);
    if (!warm) {
        state.SkipWithError(warm.error().message.c_str());
        return;
    }
    double scan = 0;
    double walk = 0;
    std::size_t observed = 0;
    bool walkFirst = true;
    for (auto _ : state) {
        auto run = [&](bool ofScan) {
            const auto t0 = std::chrono::steady_clock::now();
            if (ofScan) {
                auto coverage = inventory.coverageSnapshot(kRequirements, digests);
                observed = coverage ? coverage->observations.size() : 0;
            } else {
                benchmark::DoNotOptimize(quenlith::bench::bareWalk());
            }
            (ofScan ? scan : walk) += seconds(std::chrono::steady_clock::now() - t0);
        };
        run(!walkFirst);
        run(walkFirst);
        walkFirst = !walkFirst;
    }
    state.counters["ratio"] = scan / walk;
    state.counters["scan_us"] = scan / static_cast<double>(state.iterations()) * 1e6;
    state.counters["walk_us"] = walk / static_cast<double>(state.iterations()) * 1e6;
    state.counters["observed"] = static_cast<double>(observed);
}

void Applications(benchmark::State& state) { ScanVersusBareWalk(state, true); }
void Digests(benchmark::State& state) { ScanVersusBareWalk(state, false); }

BENCHMARK(Applications)->Unit(benchmark::kMillisecond)->Apply(quenlith::bench::minTime<2000>);
BENCHMARK(Digests)->Unit(benchmark::kMillisecond)->Apply(quenlith::bench::minTime<2000>);

} // namespace

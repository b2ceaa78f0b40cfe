// One commit of the policy store against its floor, measured in the same iteration: the floor is the
// bare durable protocol the store follows (for each of two files: write a temporary, fsync it, rename
// it into place, fsync the folder), with the same byte count and no JSON, no slot reads and no sweep.
// The "ratio" counter is commit time divided by floor time (the goal is at most 1.2).
//
// The folder is made under $QUENLITH_BENCH_DIR, else the system's temporary folder; put it on the
// disk whose fsync cost you want to see.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/crypto/random.hpp"
#include "policy_shared/domain/policy_record.hpp"
#include "policy_shared/domain/policy_validation.hpp"
#include "policyd/session_runtime/policy_store.hpp"
#include "bench/support/brief_run.hpp"

namespace {

using namespace quenlith;
using namespace quenlith::policy;

std::string uuidFrom(unsigned n) {
    char text[37];
    std::snprintf(text, sizeof text, "%08x-0000-4000-8000-%012x", n, n);
    return text;
}

std::string hexFrom(unsigned n) {
    char tail[9];
    std::snprintf(tail, sizeof tail, "%08x", n);
    return std::string(56, 'a') + tail;
}

// A record as a long session leaves it: 24 identities, 12 site rules, 4 browsers, 32 remembered
// results.
PolicyRecord sessionRecord() {
    PolicyRecord record = PolicyRecord::initial(501);
    record.phase = PolicyPhase::active;
    record.sessionRevision = 33;
    PolicyActiveSession s;
    s.sessionID = uuidFrom(1);
    s.armRequestID = uuidFrom(2);
    s.ownerUID = 501;
    s.goal = "Finish the quarterly report \xe2\x80\x94 sections 3/4 and the appendix";
    s.initialDurationMS = 5'400'000;
    s.remainingMS = 4'000'000;
    s.bootSessionID = uuidFrom(3);
    s.continuousCheckpointNS = 123'456'789'000;
    s.authorityServiceBuild = "47";
    s.authorityBinarySHA256 = hexFrom(4);
    s.requiredPlanes = {"applications", "browser"};
    s.appPolicy.mode = PolicyApplicationMode::blocklist;
    for (unsigned i = 0; i < 24; ++i) {
        s.appPolicy.listedIdentities.push_back(PolicyUnsignedIdentity{hexFrom(100 + i)});
    }
    s.sitePolicy.mode = PolicySiteMode::blocklist;
    for (unsigned i = 0; i < 12; ++i) {
        s.sitePolicy.rules.push_back(
            PolicySiteRule{uuidFrom(200 + i), "site" + std::to_string(i) + ".example.com", true, PolicySiteAction::close});
    }
    s.browserCatalogRevision = 1;
    for (const char* id : {"brave", "chrome", "edge", "firefox"}) {
        s.requiredBrowsers.push_back(PolicyBrowserIdentity{id, std::string("com.example.") + id,
                                                           std::string("identifier \"com.example.") + id + "\""});
    }
    record.active = s;
    for (unsigned i = 0; i < 32; ++i) {
        record.idempotency.recentResults.push_back(PolicyIdempotencyResult{
            uuidFrom(300 + i), PolicyOperation::addBlockedApplication, hexFrom(400 + i), s.sessionID, 2 + i,
            PolicyResultCode::ok});
    }
    return record;
}

std::filesystem::path makeFolder(const char* tag) {
    const char* base = std::getenv("QUENLITH_BENCH_DIR");
    const auto parent = base != nullptr ? std::filesystem::path(base) : std::filesystem::temp_directory_path();
    std::string pattern = (parent / (std::string("quenlith-bench-") + tag + "-XXXXXX")).string();
    if (::mkdtemp(pattern.data()) == nullptr) {
        std::perror("mkdtemp");
        std::abort();
    }
    ::chmod(pattern.c_str(), 0700);
    return pattern;
}

void check(bool ok, const char* what) {
    if (!ok) {
        std::perror(what);
        std::abort();
    }
}

// The floor: the store's file protocol for two files, nothing else.
void writeTwoFilesDurably(int folder, const std::string& bytes) {
    for (const char* name : {"B.json", "A.json"}) {
        const std::string temporary = ".floor-" + platform::crypto::randomUUID() + ".tmp";
        const int fd = ::openat(folder, temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        check(fd >= 0, "open");
        check(::write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size()), "write");
        check(::fchmod(fd, 0600) == 0, "fchmod");
        check(::fsync(fd) == 0, "fsync");
        check(::renameat(folder, temporary.c_str(), folder, name) == 0, "rename");
        check(::fsync(folder) == 0, "fsync folder");
        ::close(fd);
    }
}

double seconds(std::chrono::steady_clock::duration d) {
    return std::chrono::duration<double>(d).count();
}

// Removes the folder it was given, however the benchmark ends.
struct RemovedAtEnd {
    std::filesystem::path folder;
    ~RemovedAtEnd() {
        std::error_code ignored;
        std::filesystem::remove_all(folder, ignored);
    }
};

void CommitVersusFloor(benchmark::State& state) {
    const auto storeFolder = makeFolder("store");
    const RemovedAtEnd storeRemoved{storeFolder};
    const auto floorFolder = makeFolder("floor");
    const RemovedAtEnd floorRemoved{floorFolder};
    const int floorFD = ::open(floorFolder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    check(floorFD >= 0, "open floor folder");
    policyd::PolicyStore store(storeFolder, ::geteuid(), ::getegid());

    PolicyRecord record = sessionRecord();
    record.storeGeneration = 1;
    const std::string bytes = *PolicyValidation::canonicalData(record);
    if (!store.commit(record)) {
        ::close(floorFD);
        state.SkipWithError("first commit failed");
        return;
    }

    double commit = 0;
    double floor = 0;
    bool floorFirst = true;
    for (auto _ : state) {
        record.storeGeneration += 1;
        record.active->remainingMS -= 1; // a checkpoint's worth of change
        auto run = [&](bool ofStore) {
            const auto t0 = std::chrono::steady_clock::now();
            if (ofStore) {
                if (!store.commit(record)) {
                    state.SkipWithError("commit failed");
                }
            } else {
                writeTwoFilesDurably(floorFD, bytes);
            }
            (ofStore ? commit : floor) += seconds(std::chrono::steady_clock::now() - t0);
        };
        // Alternate the order so neither side always follows the other's journal flush.
        run(!floorFirst);
        run(floorFirst);
        floorFirst = !floorFirst;
    }
    state.counters["ratio"] = commit / floor;
    state.counters["commit_us"] = commit / static_cast<double>(state.iterations()) * 1e6;
    state.counters["floor_us"] = floor / static_cast<double>(state.iterations()) * 1e6;
    state.counters["record_bytes"] = static_cast<double>(bytes.size());
    ::close(floorFD);
}
BENCHMARK(CommitVersusFloor)->Unit(benchmark::kMillisecond)->Apply(quenlith::bench::minTime<2000>);

} // namespace

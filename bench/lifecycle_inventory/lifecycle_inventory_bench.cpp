// The bundle inventory with its copy (inventory(copyTo:)) of a generated bundle of 2 000 files and
// 64 MiB, against its floor in the same iteration: a plain copy of the same files that reads each
// through the same 1 MiB buffer, hashes it with SHA-256, writes it and syncs it, and creates and
// syncs the same folders, through held folder descriptors as the inventory works, with no status
// checks, no name rules, no modes set, no entries and no sorting: the least the copy must do. The
// "ratio" counter is inventory time divided by floor time (the goal is at most 1.3).
//
// The folders are made under $QUENLITH_BENCH_DIR, else the system's temporary folder; put them on
// the disk whose costs you want to see.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/crypto/sha256.hpp"
#include "policy_lifecycle/policy_product_tree.hpp"
#include "bench/support/brief_run.hpp"

namespace {

namespace fs = std::filesystem;
namespace Tree = quenlith::lifecycle::PolicyProductTree;

constexpr int kFolders = 40;
constexpr int kFilesPerFolder = 50;
constexpr std::uint64_t kTotalBytes = 64u << 20;

fs::path benchFolder() {
    const char* base = std::getenv("QUENLITH_BENCH_DIR");
    std::string pattern = ((base != nullptr && base[0] == '/') ? fs::path(base) : fs::temp_directory_path()) /
                          "quenlith-inventory-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) {
        throw std::runtime_error("cannot create the benchmark folder");
    }
    return pattern;
}

struct Bundle {
    fs::path folder = benchFolder();
    fs::path root = folder / "Quenlith.app";
    std::vector<std::string> folders;           // relative, parents first
    std::vector<std::string> files;             // relative

    Bundle() {
        ::umask(022);
        std::uint64_t seed = 7;
        auto next = [&seed] {
            seed = seed * 6364136223846793005ULL + 1442695040888963407ULL;
            return seed >> 33;
        };
        const std::uint64_t average = kTotalBytes / (kFolders * kFilesPerFolder);
        std::uint64_t written = 0;
        fs::create_directories(root / "Contents/Resources");
        folders = {"Contents", "Contents/Resources"};
        for (int f = 0; f < kFolders; ++f) {
            const std::string folder = "Contents/Resources/Folder" + std::to_string(f);
            fs::create_directory(root / folder);
            folders.push_back(folder);
            for (int i = 0; i < kFilesPerFolder; ++i) {
                const bool last = f == kFolders - 1 && i == kFilesPerFolder - 1;
                const std::uint64_t size = last ? kTotalBytes - written : average / 2 + next() % average;
                const std::string file = folder + "/file" + std::to_string(i) + ".bin";
                std::string bytes(size, '\0');
                for (auto& b : bytes) {
                    b = static_cast<char>(next());
                }
                std::ofstream(root / file, std::ios::binary) << bytes;
                ::chmod((root / file).c_str(), i % 10 == 0 ? 0755 : 0644);
                files.push_back(file);
                written += size;
            }
        }
    }
    ~Bundle() {
        std::error_code ignored;
        fs::remove_all(folder, ignored);
    }
};

// Read, hash, write and sync every file; create and sync every folder: what the inventory's copy must
// do at the least, through descriptors of the folders held open as the inventory holds them (no path
// is looked up from the top), so the inventory cannot beat it by doing the same work more cheaply.
void plainCopy(const Bundle& bundle, const fs::path& destination, char* buffer) {
    struct Folder {
        int source;
        int copy;
    };
    std::unordered_map<std::string, Folder> open;
    ::mkdir(destination.c_str(), 0755);
    open[""] = Folder{::open(bundle.root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC),
                      ::open(destination.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
    const auto split = [](const std::string& relative) {
        const auto slash = relative.rfind('/');
        return slash == std::string::npos ? std::pair<std::string, std::string>{"", relative}
                                          : std::pair<std::string, std::string>{relative.substr(0, slash),
                                                                                relative.substr(slash + 1)};
    };
    for (const auto& folder : bundle.folders) {
        const auto [parent, name] = split(folder);
        const Folder& above = open.at(parent);
        ::mkdirat(above.copy, name.c_str(), 0755);
        open[folder] = Folder{::openat(above.source, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC),
                              ::openat(above.copy, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)};
    }
    for (const auto& file : bundle.files) {
        const auto [parent, name] = split(file);
        const Folder& folder = open.at(parent);
        const int in = ::openat(folder.source, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
        const int out = ::openat(folder.copy, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
        if (in < 0 || out < 0) {
            throw std::runtime_error("cannot open " + file);
        }
        quenlith::platform::crypto::Sha256 hash;
        for (ssize_t n; (n = ::read(in, buffer, Tree::bufferBytes)) > 0;) {
            hash.update(buffer, static_cast<std::size_t>(n));
            if (::write(out, buffer, static_cast<std::size_t>(n)) != n) {
                throw std::runtime_error("short write");
            }
        }
        benchmark::DoNotOptimize(hash.finish());
        ::fsync(out);
        ::close(out);
        ::close(in);
    }
    for (auto it = bundle.folders.rbegin(); it != bundle.folders.rend(); ++it) {
        ::fsync(open.at(*it).copy);
    }
    ::fsync(open.at("").copy);
    for (const auto& [name, folder] : open) {
        ::close(folder.source);
        ::close(folder.copy);
    }
}

double seconds(std::chrono::steady_clock::duration d) { return std::chrono::duration<double>(d).count(); }

void InventoryWithCopyVsPlainCopy(benchmark::State& state) {
    const Bundle bundle;
    auto buffer = std::make_unique<char[]>(Tree::bufferBytes);
    const fs::path ours = bundle.folder / "inventory-copy";
    const fs::path theirs = bundle.folder / "plain-copy";
    double inventoryTime = 0;
    double floorTime = 0;
    bool inventoryFirst = true; // alternated, so neither side always meets the other's writeback
    for (auto _ : state) {
        auto runInventory = [&] {
            const auto t0 = std::chrono::steady_clock::now();
            auto entries = Tree::inventory(bundle.root, ours);
            inventoryTime += seconds(std::chrono::steady_clock::now() - t0);
            return entries;
        };
        auto runFloor = [&] {
            const auto t0 = std::chrono::steady_clock::now();
            plainCopy(bundle, theirs, buffer.get());
            floorTime += seconds(std::chrono::steady_clock::now() - t0);
        };
        // Untimed: whatever the other side left to write back is written before a side starts, so
        // neither pays for the other's data in its own syncs.
        const auto settle = [&] {
            const int fd = ::open(bundle.folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
            ::syncfs(fd);
            ::close(fd);
        };
        std::optional<quenlith::lifecycle::PolicyLifecycleResult<quenlith::lifecycle::PolicyProductInventory>> entries;
        if (inventoryFirst) {
            settle();
            entries = runInventory();
            settle();
            runFloor();
        } else {
            settle();
            runFloor();
            settle();
            entries = runInventory();
        }
        inventoryFirst = !inventoryFirst;
        if (!*entries) {
            state.SkipWithError((*entries).error().message.c_str());
            return;
        }
        benchmark::DoNotOptimize(entries);
        state.PauseTiming();
        fs::remove_all(ours);
        fs::remove_all(theirs);
        state.ResumeTiming();
    }
    state.counters["ratio"] = inventoryTime / floorTime;
    state.SetBytesProcessed(static_cast<std::int64_t>(kTotalBytes) * state.iterations());
}
BENCHMARK(InventoryWithCopyVsPlainCopy)->Unit(benchmark::kMillisecond)->Apply(quenlith::bench::minTime<2000>);

} // namespace

// What the desktop catalogue costs a scan for one user, against the same user with a plain folder of
// ten desktop entries, in the same iteration: a user folder holding 50,000 empty folders (250 of 200),
// left alone or touched before every scan (so that it is walked again), and 4,000 entry files touched
// before every scan. The "ratio" counter is the shape's time divided by the plain one's; "shape_ms" is
// the shape's own time (a scan's tick is 250 ms).
//
// Runs in a temporary root; the user is the current one, or uid 65534 when run as root (whose home
// folder is made under the root: only the password database's spelling of it is used).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>

#include <fmt/format.h>

#include "bench/support/brief_run.hpp"
#include "policy_identity/policy_application_catalog.hpp"

namespace {

namespace stdfs = std::filesystem;
using quenlith::policyd::PolicyApplicationCatalog;

enum class Shape { folders, touchedFolders, touchedEntries };

class Home {
public:
    Home() {
        std::string pattern = (stdfs::temp_directory_path() / "quenlith-bench-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) {
            throw std::runtime_error("mkdtemp");
        }
        root_ = pattern;
        uid_ = ::geteuid() == 0 ? 65534 : ::geteuid();
        const passwd* account = ::getpwuid(uid_);
        if (account == nullptr || account->pw_dir == nullptr || account->pw_dir[0] != '/') {
            throw std::runtime_error("the user has no home folder");
        }
        applications_ = root_ / stdfs::path(account->pw_dir).relative_path() / ".local/share/applications";
        stdfs::create_directories(applications_);
        stdfs::create_directories(root_ / "usr/bin");
        stdfs::copy_file("/bin/true", root_ / "usr/bin/program");
    }
    ~Home() {
        std::error_code ignored;
        stdfs::remove_all(root_, ignored);
    }
    void entry(const std::string& name) const {
        std::ofstream(applications_ / (name + ".desktop"))
            << "[Desktop Entry]\nType=Application\nName=" << name << "\nExec=" << (root_ / "usr/bin/program").string() << "\n";
    }
    void touch() const {
        const auto marker = applications_ / "marker";
        std::ofstream(marker).flush();
        stdfs::remove(marker);
    }
    void touchEntries(int count) const {
        for (int i = 0; i < count; ++i) {
            ::utimensat(AT_FDCWD, (applications_ / fmt::format("entry{:04}.desktop", i)).c_str(), nullptr, 0);
        }
    }
    const stdfs::path& root() const { return root_; }
    const stdfs::path& applications() const { return applications_; }
    uid_t uid() const { return uid_; }

private:
    stdfs::path root_;
    stdfs::path applications_;
    uid_t uid_ = 0;
};

double secondsOf(PolicyApplicationCatalog& catalog, uid_t uid) {
    const auto start = std::chrono::steady_clock::now();
    auto view = catalog.view(uid);
    benchmark::DoNotOptimize(view);
    const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
    return elapsed.count();
}

void Catalogue(benchmark::State& state, Shape shape) {
    const Home plain;
    for (int i = 0; i < 10; ++i) {
        plain.entry(fmt::format("plain{}", i));
    }
    const Home home;
    // A brief run (the check that the benchmark leaves nothing behind) still passes the cap of a reading
    // (4,096), with a tenth of the files and folders.
    const int kEntries = quenlith::bench::briefRun() ? 400 : 4000;
    const int kTopFolders = quenlith::bench::briefRun() ? 25 : 250;
    if (shape == Shape::touchedEntries) {
        for (int i = 0; i < kEntries; ++i) {
            home.entry(fmt::format("entry{:04}", i));
        }
    } else {
        home.entry("first");
        for (int top = 0; top < kTopFolders; ++top) {
            const auto folder = home.applications() / fmt::format("f{:03}", top);
            stdfs::create_directory(folder);
            for (int inner = 0; inner < 200; ++inner) {
                stdfs::create_directory(folder / std::to_string(inner));
            }
        }
    }
    PolicyApplicationCatalog plainCatalog{quenlith::platform::layout::Layout(plain.root())};
    PolicyApplicationCatalog catalog{quenlith::platform::layout::Layout(home.root())};
    // The first scan walks everything; the figures are those of the scans after it.
    const double first = secondsOf(catalog, home.uid());
    secondsOf(plainCatalog, plain.uid());
    double plainSeconds = 0;
    double shapeSeconds = 0;
    for (auto _ : state) {
        state.PauseTiming();
        if (shape == Shape::touchedFolders) {
            home.touch();
        } else if (shape == Shape::touchedEntries) {
            home.touch();
            home.touchEntries(kEntries);
        }
        state.ResumeTiming();
        plainSeconds += secondsOf(plainCatalog, plain.uid());
        shapeSeconds += secondsOf(catalog, home.uid());
    }
    const double iterations = static_cast<double>(state.iterations());
    state.counters["ratio"] = shapeSeconds / plainSeconds;
    state.counters["shape_ms"] = shapeSeconds / iterations * 1e3;
    state.counters["plain_ms"] = plainSeconds / iterations * 1e3;
    state.counters["first_ms"] = first * 1e3;
}

} // namespace

BENCHMARK_CAPTURE(Catalogue, folders_unchanged, Shape::folders)
    ->Unit(benchmark::kMillisecond)
    ->Apply(quenlith::bench::iterations<20>);
BENCHMARK_CAPTURE(Catalogue, folders_touched, Shape::touchedFolders)
    ->Unit(benchmark::kMillisecond)
    ->Apply(quenlith::bench::iterations<20>);
BENCHMARK_CAPTURE(Catalogue, entries_touched, Shape::touchedEntries)
    ->Unit(benchmark::kMillisecond)
    ->Apply(quenlith::bench::iterations<20>);

// The signature check of a 64 MiB installer package (trailer, certificate chain, leaf signature and
// the SHA-256 of its archive bytes, read from the file in 1 MiB blocks), paired in each iteration with
// a plain SHA-256 of the same file read the same way; the "ratio" counter is the check divided by the
// plain digest (the goal is at most 1.02, as measured: beside the digest the check does little).
// The package is written to the system's temporary folder and removed when the run ends; a run that
// cannot remove it fails.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include "platform/codesign/signing_identity.hpp"
#include "platform/crypto/random.hpp"
#include "platform/crypto/sha256.hpp"
#include "platform/fs/io.hpp"
#include "platform/packages/byte_source.hpp"
#include "platform/packages/package_info.hpp"
#include "platform/packages/signed_package.hpp"
#include "platform/packages/xar_archive.hpp"
#include "bench/support/brief_run.hpp"

namespace {

namespace cs = quenlith::platform::codesign;
namespace pk = quenlith::platform::packages;

constexpr std::size_t kScriptsBytes = std::size_t{64} << 20;

struct Package {
    std::filesystem::path path;
    std::vector<cs::TrustAnchor> anchors;
};

// The package file once it exists, for main() to remove.
std::optional<std::filesystem::path> packageFile;

// Removes the package file; false (with a message) when it is still there.
bool removePackage() {
    if (!packageFile) {
        return true;
    }
    std::error_code ec;
    std::filesystem::remove(*packageFile, ec);
    if (ec && std::filesystem::exists(*packageFile)) {
        std::fprintf(stderr, "cannot remove %s: %s\n", packageFile->c_str(), ec.message().c_str());
        return false;
    }
    packageFile.reset();
    return true;
}

[[noreturn]] void failMaking(const char* what) {
    std::fprintf(stderr, "cannot make the benchmark package: %s\n", what);
    removePackage();
    std::exit(1);
}

// A signed package whose Scripts member holds 64 MiB of random bytes, written once to a temporary file.
const Package& package() {
    static const Package made = [] {
        const auto anchor = cs::generateAnchorKey("Bench Anchor");
        const auto identity = *cs::issueSigningIdentity(anchor, "Quenlith Bench", "7QK2M5ZR9W",
                                                        cs::CertificateKind::developerIDInstaller);
        const std::string info = pk::packageInfoDocument(pk::PackageInfo{"com.quenlith.pkg.product", "1.0", "/"});
        std::string scripts;
        scripts.reserve(kScriptsBytes);
        while (scripts.size() < kScriptsBytes) {
            scripts += quenlith::platform::crypto::randomBytes(1 << 16);
        }
        Package out{std::filesystem::temp_directory_path() / ("quenlith-bench-" + quenlith::platform::crypto::randomUUID() + ".pkg"),
                    {anchor.trustAnchor()}};
        const int fd = ::open(out.path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd < 0) {
            failMaking("the file cannot be created");
        }
        packageFile = out.path;
        const pk::MemoryBytes infoBytes(info);
        const pk::MemoryBytes scriptsBytes(scripts);
        if (!pk::writeXarArchive(fd, {{"PackageInfo", 0644, &infoBytes}, {"Scripts", 0644, &scriptsBytes}})) {
            failMaking("the archive cannot be written");
        }
        struct stat st {};
        ::fstat(fd, &st);
        auto trailer = pk::packageSignatureTrailer(pk::FileBytes(fd, static_cast<std::uint64_t>(st.st_size)),
                                                   "com.quenlith.pkg.product", identity);
        if (!trailer || ::lseek(fd, 0, SEEK_END) < 0 || !quenlith::platform::fs::writeAll(fd, *trailer)) {
            failMaking("the signature cannot be written");
        }
        ::close(fd);
        return out;
    }();
    return made;
}

double seconds(std::chrono::steady_clock::duration d) { return std::chrono::duration<double>(d).count(); }

void PackageSignatureVsPlainDigest(benchmark::State& state) {
    const auto& made = package();
    const int fd = ::open(made.path.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat st {};
    ::fstat(fd, &st);
    const pk::FileBytes file(fd, static_cast<std::uint64_t>(st.st_size));
    double ours = 0;
    double plain = 0;
    for (auto _ : state) {
        auto t0 = std::chrono::steady_clock::now();
        auto checked = pk::checkPackageSignature(file, made.anchors);
        auto t1 = std::chrono::steady_clock::now();
        auto digest = pk::digestOfLeadingBytes(file, file.size());
        auto t2 = std::chrono::steady_clock::now();
        benchmark::DoNotOptimize(checked);
        benchmark::DoNotOptimize(digest);
        if (!checked) {
            state.SkipWithError(checked.error().message.c_str());
            break;
        }
        ours += seconds(t1 - t0);
        plain += seconds(t2 - t1);
    }
    ::close(fd);
    state.counters["ratio"] = ours / plain;
    state.SetBytesProcessed(static_cast<std::int64_t>(st.st_size) * state.iterations());
}
BENCHMARK(PackageSignatureVsPlainDigest)->Unit(benchmark::kMillisecond)->Apply(quenlith::bench::minTime<2000>);

} // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 1;
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return removePackage() ? 0 : 1;
}

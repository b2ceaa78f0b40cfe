// The signature check of a 64 MiB installer package (trailer, certificate chain, leaf signature and
// the SHA-256 of its archive bytes, read from the file in 1 MiB blocks), paired in each iteration with
// a plain SHA-256 of the same file read the same way; the "ratio" counter is the check divided by the
// plain digest (the goal is at most 1.2).
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "platform/codesign/signing_identity.hpp"
#include "platform/crypto/random.hpp"
#include "platform/crypto/sha256.hpp"
#include "platform/fs/io.hpp"
#include "platform/packages/byte_source.hpp"
#include "platform/packages/package_info.hpp"
#include "platform/packages/signed_package.hpp"
#include "platform/packages/xar_archive.hpp"

namespace {

namespace cs = quenlith::platform::codesign;
namespace pk = quenlith::platform::packages;

constexpr std::size_t kScriptsBytes = std::size_t{64} << 20;

struct Package {
    std::filesystem::path path;
    std::vector<cs::TrustAnchor> anchors;
};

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
        const pk::MemoryBytes infoBytes(info);
        const pk::MemoryBytes scriptsBytes(scripts);
        if (fd < 0 || !pk::writeXarArchive(fd, {{"PackageInfo", 0644, &infoBytes}, {"Scripts", 0644, &scriptsBytes}})) {
            std::abort();
        }
        struct stat st {};
        ::fstat(fd, &st);
        auto trailer = pk::packageSignatureTrailer(pk::FileBytes(fd, static_cast<std::uint64_t>(st.st_size)),
                                                   "com.quenlith.pkg.product", identity);
        if (!trailer || ::lseek(fd, 0, SEEK_END) < 0 || !quenlith::platform::fs::writeAll(fd, *trailer)) {
            std::abort();
        }
        ::close(fd);
        std::atexit([] { std::filesystem::remove(package().path); });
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
BENCHMARK(PackageSignatureVsPlainDigest)->Unit(benchmark::kMillisecond)->MinTime(2.0);

} // namespace

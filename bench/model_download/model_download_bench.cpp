// Fetching and verifying a 64 MiB model archive from the local HTTPS server (four 16 MiB ranges,
// appended to the partial file, then its SHA-256), paired in each iteration with one plain libcurl GET
// of the same file to disk over the same server; the "ratio" counter is the manager's time divided by
// the plain GET's (the goal is at most 1.5).
//
// The archive is random bytes: once it is verified the extractor is looked for in an empty tool
// folder, so the job ends there and the installation is not part of the figure.
#include <benchmark/benchmark.h>

#include <curl/curl.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

#include "model/download/model_download_manager.hpp"
#include "platform/crypto/random.hpp"
#include "platform/crypto/sha256.hpp"
#include "platform/dispatch/virtual_dispatcher.hpp"
#include "platform/log/logger.hpp"
#include "support/https_server/https_test_server.hpp"

namespace {

namespace stdfs = std::filesystem;
using quenlith::model::ModelDownloadManager;

constexpr std::size_t kArchiveBytes = std::size_t{64} << 20;

double seconds(std::chrono::steady_clock::duration d) { return std::chrono::duration<double>(d).count(); }

std::size_t writeToFile(char* data, std::size_t size, std::size_t count, void* fd) {
    const std::size_t bytes = size * count;
    std::size_t written = 0;
    while (written < bytes) {
        const auto n = ::write(*static_cast<int*>(fd), data + written, bytes - written);
        if (n <= 0) {
            return 0;
        }
        written += static_cast<std::size_t>(n);
    }
    return bytes;
}

// One GET of the whole file into `target`; true on a 200 with every byte.
bool plainGet(const std::string& url, const stdfs::path& authority, const stdfs::path& target) {
    int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    CURL* curl = curl_easy_init();
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_CAINFO, authority.c_str());
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, writeToFile);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &fd);
    const CURLcode code = curl_easy_perform(curl);
    long status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    curl_easy_cleanup(curl);
    ::close(fd);
    return code == CURLE_OK && status == 200 && stdfs::file_size(target) == kArchiveBytes;
}

void FetchAndVerifyVsPlainGet(benchmark::State& state) {
    const stdfs::path work = stdfs::temp_directory_path() / ("quenlith-bench-" + quenlith::platform::crypto::randomUUID());
    stdfs::create_directories(work / "served");
    stdfs::create_directories(work / "no-tools");
    std::string archive;
    archive.reserve(kArchiveBytes);
    while (archive.size() < kArchiveBytes) {
        archive += quenlith::platform::crypto::randomBytes(1 << 16);
    }
    std::ofstream(work / "served" / "QuenlithModel", std::ios::binary) << archive;

    quenlith::testing::HttpsTestServer server;
    server.serveFolder("/background-assets/", work / "served");
    const std::string url = server.url("/background-assets/QuenlithModel");

    ModelDownloadManager::Dependencies deps;
    deps.layout = quenlith::platform::layout::Layout(work / "root", work / "no-tools");
    deps.configuration.archiveName = "QuenlithModel-1.0.0.aar";
    deps.configuration.defaultURL = url;
    deps.configuration.archiveBytes = static_cast<std::int64_t>(kArchiveBytes);
    deps.configuration.archiveSHA256 = quenlith::platform::crypto::sha256Hex(archive);
    deps.configuration.specs = {{"Qwen3VL-4B-Instruct-Q4_K_M.gguf", std::string(64, '0'), 1},
                                {"mmproj-Qwen3VL-4B-Instruct-F16.gguf", std::string(64, '0'), 1}};
    deps.transport.certificateAuthorities = server.authorityFile();
    deps.logSink = std::make_shared<quenlith::platform::log::CapturingSink>();
    archive.clear();
    archive.shrink_to_fit();

    double ours = 0;
    double plain = 0;
    for (auto _ : state) {
        auto dispatcher = std::make_shared<quenlith::platform::dispatch::VirtualDispatcher>();
        deps.dispatcher = dispatcher;
        auto manager = std::make_shared<ModelDownloadManager>(deps);
        stdfs::remove_all(manager->dataDirectory() + "/model-download");

        auto t0 = std::chrono::steady_clock::now();
        manager->startDownload();
        dispatcher->runUntilIdle();
        auto t1 = std::chrono::steady_clock::now();
        const bool fetched = plainGet(url, server.authorityFile(), work / "plain");
        auto t2 = std::chrono::steady_clock::now();

        const auto status = manager->statusDict();
        if (status.value("error", std::string()) != "Could not start the model installer.") {
            state.SkipWithError(("the archive was not fetched and verified: " + status.dump()).c_str());
            break;
        }
        if (!fetched) {
            state.SkipWithError("the plain GET failed");
            break;
        }
        ours += seconds(t1 - t0);
        plain += seconds(t2 - t1);
    }
    server.stop();
    stdfs::remove_all(work);
    state.counters["ratio"] = plain > 0 ? ours / plain : 0;
    state.SetBytesProcessed(static_cast<std::int64_t>(kArchiveBytes) * state.iterations());
}
BENCHMARK(FetchAndVerifyVsPlainGet)->Unit(benchmark::kMillisecond)->MinTime(2.0);

} // namespace

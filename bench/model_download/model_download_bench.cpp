// Fetching and verifying a 64 MiB model archive from the local HTTPS server (four 16 MiB ranges over
// one connection, appended to the partial file and hashed behind them, then the rename that marks it
// verified), paired in each iteration with one plain libcurl GET of the same file to disk from the
// same server. The "ratio" counter is the median over the pairs of the manager's time divided by the
// plain GET's (the goal is at most 1.1); "ratio_of_totals" divides the summed times.
//
// The manager's time ends when the verified archive takes its final name (seen through inotify): what
// follows is the installation, which the plain GET has no counterpart for. The archive is random
// bytes and the extractor is looked for in an empty tool folder, so the job ends there. Each side
// starts from a fresh client (one TLS handshake each) and an absent target file; the pairs alternate
// which side goes first, and one untimed pair warms the server, the page cache and the TLS code.
//
// Every iteration also times the floor: a minimal hand-written client (OpenSSL, HTTP/1.1) that asks
// for the same ranges, resumes its TLS session on each new connection, after a drop asks for the rest
// of the range from the next byte, and does nothing else (no digest, no checks past the status line
// and the body's length). "minimal_to_plain_get" is its time over the plain GET's, "ratio_to_minimal_get"
// the manager's over its: what the manager adds to what any client pays. The "*_cpu_ms" counters are
// the process's processor time over one fetch of each (the server's share is alike for all three),
// over the same window as its time: the manager's ends where the archive takes its final name, so
// the installation that follows (its staging folder, the extractor's launch) is not counted.
//
// CutAt75PercentAndRetryVsPlainGet does the same with ranges of 20 MiB, and the server drops the
// connection once 75% of the archive is on disk (8 MiB into the third range); the manager keeps what
// arrived, asks at once for the rest of that range from the next byte (If-Range with the archive's
// ETag) and finishes. Its "digest_hashed_ratio" is what the digest hashed divided by the archive's
// size: 1 when nothing is hashed twice (1.125 if the range were fetched again from its start, 1.75 if
// the digest started again from the first byte); "digest_read_back_ratio", the share of it read back
// from the partial file rather than taken as written (0 while the digest keeps up).
//
// DropEvery4MiBVsPlainGet: 16 MiB ranges, and the server closes the connection each time the archive
// reaches a multiple of 4 MiB inside a range, 12 drops in all (every fourth multiple is a range's own
// end); each costs one new connection (resuming the client's TLS session) and request, and nothing
// received is fetched again. The server hands a new connection to a worker that waits for one, as a
// web server's running workers take it: a thread started per connection waited for a processor on a
// loaded machine for most of the cost of each drop (7-14 ms at a load of 30 on 8 cores), which no
// client could save. Goal: at most 1.15 (the floor's own ratio is about 1.02); for the cut at 75%,
// at most 1.2.
//
// The drops cost any client their reconnections, so DropEvery4MiBVsPlainGet also times, in each
// iteration, a plain libcurl client that meets the same drops: one easy handle (its own connection
// and TLS session caches), the same 16 MiB ranges, and after a drop a range from the byte after the
// last one it got. "ratio_to_resuming_get" is the median of the manager's time over that client's.
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <curl/curl.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "model/download/model_download_manager.hpp"
#include "platform/crypto/random.hpp"
#include "platform/crypto/sha256.hpp"
#include "platform/dispatch/virtual_dispatcher.hpp"
#include "platform/log/logger.hpp"
#include "storage/quenlith_safe_storage.hpp"
#include "support/https_server/https_test_server.hpp"
#include "bench/support/brief_run.hpp"

namespace {

namespace stdfs = std::filesystem;
using quenlith::model::ModelDownloadManager;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kArchiveBytes = std::size_t{64} << 20;
constexpr const char* kArchiveName = "QuenlithModel-1.0.0.aar";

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

// Where a resuming GET writes: the file and the bytes it holds so far.
struct CountingFile {
    int fd = -1;
    std::uint64_t bytes = 0;
};

std::size_t writeCounted(char* data, std::size_t size, std::size_t count, void* sink) {
    auto* file = static_cast<CountingFile*>(sink);
    const std::size_t written = writeToFile(data, size, count, &file->fd);
    file->bytes += written;
    return written;
}

// The file in ranges of `rangeBytes` by a plain libcurl client that asks again from the next byte
// whenever a connection drops; true once every byte is in `target`. A drop ends a transfer with a
// partial body; any other failure, a status other than 206 or an answer without a byte ends it.
bool resumingGet(const std::string& url, const stdfs::path& authority, const stdfs::path& target,
                 std::uint64_t rangeBytes) {
    CountingFile file{::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600)};
    CURL* curl = curl_easy_init();
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_CAINFO, authority.c_str());
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, writeCounted);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &file);
    bool ok = file.fd >= 0;
    while (ok && file.bytes < kArchiveBytes) {
        const std::uint64_t first = file.bytes;
        const std::uint64_t last = std::min((first / rangeBytes + 1) * rangeBytes, std::uint64_t{kArchiveBytes}) - 1;
        const std::string range = std::to_string(first) + "-" + std::to_string(last);
        curl_easy_setopt(curl, CURLOPT_RANGE, range.c_str());
        const CURLcode code = curl_easy_perform(curl);
        long status = 0;
        curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
        ok = (code == CURLE_OK || code == CURLE_PARTIAL_FILE) && status == 206 && file.bytes > first;
    }
    curl_easy_cleanup(curl);
    if (file.fd >= 0) {
        ::close(file.fd);
    }
    return ok && stdfs::file_size(target) == kArchiveBytes;
}

// The least any client pays for the same drops: a hand-written HTTP/1.1 client on OpenSSL that keeps
// one connection per run of ranges, resumes its TLS session on every new connection (a ticket from
// the connection before), asks for the same 16 MiB ranges and, after a drop, for the rest of the range
// from the byte after the last one it got, and writes each record's bytes to the file as they come.
// No digest, no checks beyond the status line and the body's length: what remains is what the drops
// themselves cost, the floor the manager's figure is read against.
class MinimalResumingClient {
public:
    MinimalResumingClient(std::uint16_t port, const stdfs::path& authority, std::string path)
        : port_(port), path_(std::move(path)) {
        context_ = SSL_CTX_new(TLS_client_method());
        SSL_CTX_set_verify(context_, SSL_VERIFY_PEER, nullptr);
        SSL_CTX_load_verify_locations(context_, authority.c_str(), nullptr);
        SSL_CTX_set_session_cache_mode(context_, SSL_SESS_CACHE_CLIENT);
    }
    ~MinimalResumingClient() {
        closeConnection();
        SSL_SESSION_free(session_);
        SSL_CTX_free(context_);
    }
    MinimalResumingClient(const MinimalResumingClient&) = delete;
    MinimalResumingClient& operator=(const MinimalResumingClient&) = delete;

    // The whole file in ranges of `rangeBytes` into `target`; true once every byte is there.
    bool fetch(const stdfs::path& target, std::uint64_t total, std::uint64_t rangeBytes) {
        const int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (fd < 0) {
            return false;
        }
        std::uint64_t have = 0;
        int failures = 0;
        while (have < total && failures < 3) {
            const std::uint64_t last = std::min((have / rangeBytes + 1) * rangeBytes, total) - 1;
            const std::uint64_t before = have;
            if (!range(fd, have, last)) {
                closeConnection();
            }
            failures = have > before ? 0 : failures + 1;
        }
        ::close(fd);
        return have == total;
    }

private:
    bool connectAndHandshake() {
        socket_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(port_);
        if (socket_ < 0) {
            return false;
        }
        const int yes = 1;
        ::setsockopt(socket_, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
        if (::connect(socket_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
            return false;
        }
        ssl_ = SSL_new(context_);
        X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl_), "127.0.0.1");
        SSL_set_fd(ssl_, socket_);
        if (session_ != nullptr) {
            SSL_set_session(ssl_, session_);
        }
        return SSL_connect(ssl_) == 1;
    }

    void closeConnection() {
        if (ssl_ != nullptr) {
            // TLS 1.3 sends its tickets after the handshake: the newest is what the next connection
            // resumes.
            if (SSL_SESSION* latest = SSL_get1_session(ssl_); latest != nullptr) {
                SSL_SESSION_free(session_);
                session_ = latest;
            }
            SSL_free(ssl_);
            ssl_ = nullptr;
        }
        if (socket_ >= 0) {
            ::close(socket_);
            socket_ = -1;
        }
    }

    // One request for bytes first..last on the kept connection (a new one when there is none);
    // `have` moves past what arrived. False when the connection ended before the range did.
    bool range(int fd, std::uint64_t& have, std::uint64_t last) {
        if (ssl_ == nullptr && !connectAndHandshake()) {
            return false;
        }
        const std::string request = "GET " + path_ + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port_) +
                                    "\r\nRange: bytes=" + std::to_string(have) + "-" + std::to_string(last) + "\r\n\r\n";
        if (SSL_write(ssl_, request.data(), static_cast<int>(request.size())) <= 0) {
            return false;
        }
        // The head, read a record at a time; what follows its blank line is the body's start.
        std::string head;
        std::size_t headEnd = std::string::npos;
        while (headEnd == std::string::npos) {
            const int n = SSL_read(ssl_, buffer_, sizeof buffer_);
            if (n <= 0 || head.size() > 65536) {
                return false;
            }
            head.append(buffer_, static_cast<std::size_t>(n));
            headEnd = head.find("\r\n\r\n");
        }
        if (!head.starts_with("HTTP/1.1 206")) {
            return false;
        }
        std::uint64_t remaining = last - have + 1;
        const auto write = [&](const char* data, std::size_t size) {
            const std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(size, remaining));
            if (writeToFile(const_cast<char*>(data), 1, take, const_cast<int*>(&fd)) != take) {
                return false;
            }
            have += take;
            remaining -= take;
            return true;
        };
        if (!write(head.data() + headEnd + 4, head.size() - headEnd - 4)) {
            return false;
        }
        while (remaining > 0) {
            const int n = SSL_read(ssl_, buffer_, sizeof buffer_);
            if (n <= 0 || !write(buffer_, static_cast<std::size_t>(n))) {
                return false;
            }
        }
        return true;
    }

    std::uint16_t port_;
    std::string path_;
    SSL_CTX* context_ = nullptr;
    SSL_SESSION* session_ = nullptr;
    SSL* ssl_ = nullptr;
    int socket_ = -1;
    char buffer_[1 << 16];
};

// The processor time the whole process has used so far, in milliseconds: every thread of the client
// under test and of the server, which serves each client alike, so a difference between clients is
// the clients' own.
double processCpuMs() {
    timespec now{};
    ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) * 1e3 + static_cast<double>(now.tv_nsec) / 1e6;
}

// When a file named `name` is moved into `folder`: the moment the manager's verified archive gets its
// final name. The watch is set before the download starts.
class RenameWatch {
public:
    RenameWatch(const stdfs::path& folder, std::string name) : name_(std::move(name)) {
        fd_ = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
        if (fd_ >= 0 && ::inotify_add_watch(fd_, folder.c_str(), IN_MOVED_TO) < 0) {
            ::close(fd_);
            fd_ = -1;
        }
    }
    ~RenameWatch() {
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }
    bool valid() const { return fd_ >= 0; }

    // When the event was seen: the time, and the process's processor time then.
    struct Seen {
        Clock::time_point at;
        double cpuMs = 0;
    };

    // Run on a thread of its own while the job runs: when the event was seen, or none once the job
    // ended without it.
    std::optional<Seen> wait(const std::atomic<bool>& jobEnded) {
        alignas(inotify_event) char buffer[4096];
        for (;;) {
            const bool ended = jobEnded.load();
            pollfd ready{fd_, POLLIN, 0};
            if (::poll(&ready, 1, 20) <= 0) {
                if (ended) {
                    return std::nullopt;
                }
                continue;
            }
            const Seen seen{Clock::now(), processCpuMs()};
            const ssize_t n = ::read(fd_, buffer, sizeof buffer);
            for (ssize_t at = 0; at < n;) {
                const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
                if (event->len > 0 && name_ == event->name) {
                    return seen;
                }
                at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
            }
        }
    }

private:
    int fd_ = -1;
    std::string name_;
};

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const std::size_t n = values.size();
    return n == 0 ? 0 : (n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2);
}

double milliseconds(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

struct Scenario {
    std::int64_t rangeBytes = 16 * 1024 * 1024;
    // Bytes of the archive on disk when the server drops the connection once; none: no cut.
    std::optional<std::uint64_t> cutAt;
    // The server drops the connection whenever the archive reaches a multiple of this; none: never.
    std::optional<std::uint64_t> dropEvery;
};

void runPairs(benchmark::State& state, const Scenario& scenario) {
    const stdfs::path work =
        stdfs::temp_directory_path() / ("quenlith-bench-" + quenlith::platform::crypto::randomUUID());
    stdfs::create_directories(work / "served");
    stdfs::create_directories(work / "no-tools");
    std::string sha256;
    {
        std::string archive;
        archive.reserve(kArchiveBytes);
        while (archive.size() < kArchiveBytes) {
            archive += quenlith::platform::crypto::randomBytes(1 << 16);
        }
        std::ofstream(work / "served" / "QuenlithModel", std::ios::binary) << archive;
        sha256 = quenlith::platform::crypto::sha256Hex(archive);
    }

    quenlith::testing::HttpsTestServer server;
    const stdfs::path served = work / "served" / "QuenlithModel";
    // Set before each fetch of the manager: its one dropped connection is still to come.
    std::atomic<bool> cutPending{false};
    server.handle("/background-assets/QuenlithModel", [&](const quenlith::testing::HttpRequest& request) {
        auto reply = quenlith::testing::HttpReply::fromFile(served, request);
        const auto range = request.range();
        if (scenario.cutAt && range && range->first < *scenario.cutAt && range->second >= *scenario.cutAt &&
            cutPending.exchange(false)) {
            reply.closeAfter = *scenario.cutAt - range->first;
        }
        if (scenario.dropEvery && range) {
            const std::uint64_t boundary = (range->first / *scenario.dropEvery + 1) * *scenario.dropEvery;
            if (boundary <= range->second && boundary < kArchiveBytes) {
                reply.closeAfter = boundary - range->first;
            }
        }
        return reply;
    });
    const std::string url = server.url("/background-assets/QuenlithModel");
    const stdfs::path plainTarget = work / "plain";

    ModelDownloadManager::Dependencies deps;
    deps.layout = quenlith::platform::layout::Layout(work / "root", work / "no-tools");
    deps.configuration.archiveName = kArchiveName;
    deps.configuration.defaultURL = url;
    deps.configuration.archiveBytes = static_cast<std::int64_t>(kArchiveBytes);
    deps.configuration.archiveSHA256 = sha256;
    deps.configuration.specs = {{"Qwen3VL-4B-Instruct-Q4_K_M.gguf", std::string(64, '0'), 1},
                                {"mmproj-Qwen3VL-4B-Instruct-F16.gguf", std::string(64, '0'), 1}};
    deps.configuration.rangeBytes = scenario.rangeBytes;
    deps.transport.certificateAuthorities = server.authorityFile();
    deps.logSink = std::make_shared<quenlith::platform::log::CapturingSink>();
    // A rejected range is asked for again at once: the back-off is not what is measured.
    deps.wait = [](std::chrono::milliseconds, const std::function<bool()>& stop) { return !stop(); };
    std::atomic<std::uint64_t> digestHashed{0};
    std::atomic<std::uint64_t> digestReadBack{0};
    deps.archiveDigested = [&](std::uint64_t hashed, std::uint64_t readBack) {
        digestHashed = hashed;
        digestReadBack = readBack;
    };

    // One fetch and verification by a fresh manager; its time, or none (with the reason) on failure.
    std::string failure;
    std::vector<double> hashedRatios;
    std::vector<double> readBackRatios;
    // The process's processor time over each fetch, per client (the warm-up pair's included).
    std::vector<double> cpuOurs;
    std::vector<double> cpuPlain;
    std::vector<double> cpuMinimal;
    std::size_t connections = 0; // the most one fetch opened (its ranges share one when reuse works)
    const auto fetchAndVerify = [&]() -> std::optional<double> {
        auto dispatcher = std::make_shared<quenlith::platform::dispatch::VirtualDispatcher>();
        deps.dispatcher = dispatcher;
        auto manager = std::make_shared<ModelDownloadManager>(deps);
        const stdfs::path downloads = manager->dataDirectory() + "/model-download";
        // The folder is there before the job starts (the watch needs it); what the last run left goes.
        const quenlith::storage::QuenlithSafeStorage storage(deps.layout);
        for (const auto& folder : {storage.dataDirectory(), storage.modelDownloadDirectory()}) {
            if (!storage.prepare(folder)) {
                failure = "cannot prepare " + folder.path;
                return std::nullopt;
            }
        }
        for (const auto& entry : stdfs::directory_iterator(downloads)) {
            stdfs::remove_all(entry.path());
        }
        RenameWatch watch(downloads, kArchiveName);
        if (!watch.valid()) {
            failure = "cannot watch the download folder";
            return std::nullopt;
        }
        const std::size_t connectionsBefore = server.connectionCount();
        cutPending = scenario.cutAt.has_value();
        digestHashed = 0;
        digestReadBack = 0;
        std::optional<RenameWatch::Seen> verified;
        std::atomic<bool> jobEnded{false};
        const auto start = Clock::now();
        const double cpuStart = processCpuMs();
        std::thread watcher([&] { verified = watch.wait(jobEnded); });
        manager->startDownload();
        dispatcher->runUntilIdle();
        jobEnded = true;
        watcher.join();
        const auto status = manager->statusDict();
        if (!verified || status.value("error", std::string()) != "Could not start the model installer.") {
            failure = "the archive was not fetched and verified: " + status.dump();
            return std::nullopt;
        }
        if (cutPending) {
            failure = "the connection was never dropped";
            return std::nullopt;
        }
        connections = std::max(connections, server.connectionCount() - connectionsBefore);
        hashedRatios.push_back(static_cast<double>(digestHashed.load()) / static_cast<double>(kArchiveBytes));
        readBackRatios.push_back(static_cast<double>(digestReadBack.load()) / static_cast<double>(kArchiveBytes));
        cpuOurs.push_back(verified->cpuMs - cpuStart);
        return milliseconds(verified->at - start);
    };
    // One fetch of a plain client into `plainTarget`, from an absent file: its time, or none (with
    // the reason) on failure; its processor time goes to `cpu`.
    const auto timeClient = [&](const char* name, const std::function<bool()>& fetch,
                                std::vector<double>& cpu) -> std::optional<double> {
        std::error_code ignored;
        stdfs::remove(plainTarget, ignored);
        const auto start = Clock::now();
        const double cpuStart = processCpuMs();
        const bool fetched = fetch();
        const auto end = Clock::now();
        if (!fetched) {
            failure = std::string("the ") + name + " failed";
            return std::nullopt;
        }
        cpu.push_back(processCpuMs() - cpuStart);
        return milliseconds(end - start);
    };
    const auto rangeBytes = static_cast<std::uint64_t>(scenario.rangeBytes);
    const auto plain = [&] {
        return timeClient("plain GET", [&] { return plainGet(url, server.authorityFile(), plainTarget); }, cpuPlain);
    };
    // Where the server drops every client's connections: the same fetch by a plain resuming client.
    std::vector<double> cpuResuming;
    const auto resuming = [&] {
        return timeClient(
            "resuming GET", [&] { return resumingGet(url, server.authorityFile(), plainTarget, rangeBytes); },
            cpuResuming);
    };
    // The floor: the hand-written client over the same ranges and drops.
    const auto minimal = [&] {
        return timeClient(
            "minimal resuming client",
            [&] {
                MinimalResumingClient client(server.port(), server.authorityFile(), "/background-assets/QuenlithModel");
                return client.fetch(plainTarget, kArchiveBytes, rangeBytes);
            },
            cpuMinimal);
    };

    std::vector<double> ours;
    std::vector<double> theirs;
    std::vector<double> ratios;
    std::vector<double> resumed;      // the resuming client's times, where drops hit every client
    std::vector<double> resumeRatios; // the manager's time over the resuming client's, per iteration
    std::vector<double> floors;       // the minimal client's times
    std::vector<double> floorRatios;  // the manager's time over the minimal client's, per iteration
    std::vector<double> floorToPlain; // the minimal client's time over the plain GET's, per iteration
    bool ok = fetchAndVerify() && plain(); // the warm-up pair
    for (auto _ : state) {
        if (!ok) {
            break;
        }
        std::optional<double> a;
        std::optional<double> b;
        if (ratios.size() % 2 == 0) {
            a = fetchAndVerify();
            b = a ? plain() : std::nullopt;
        } else {
            b = plain();
            a = b ? fetchAndVerify() : std::nullopt;
        }
        if (!a || !b) {
            ok = false;
            break;
        }
        ours.push_back(*a);
        theirs.push_back(*b);
        ratios.push_back(*a / *b);
        const auto floor = minimal();
        if (!floor) {
            ok = false;
            break;
        }
        floors.push_back(*floor);
        floorRatios.push_back(*a / *floor);
        floorToPlain.push_back(*floor / *b);
        if (scenario.dropEvery) {
            const auto c = resuming();
            if (!c) {
                ok = false;
                break;
            }
            resumed.push_back(*c);
            resumeRatios.push_back(*a / *c);
        }
    }
    if (!ok) {
        state.SkipWithError(failure.c_str());
    }
    server.stop();
    stdfs::remove_all(work);
    if (ok && !ratios.empty()) {
        double oursTotal = 0;
        double theirsTotal = 0;
        for (std::size_t i = 0; i < ratios.size(); ++i) {
            oursTotal += ours[i];
            theirsTotal += theirs[i];
        }
        state.counters["ratio"] = median(ratios);
        state.counters["ratio_of_totals"] = oursTotal / theirsTotal;
        state.counters["fetch_verify_ms"] = median(ours);
        state.counters["plain_get_ms"] = median(theirs);
        state.counters["connections_per_fetch"] = static_cast<double>(connections);
        state.counters["digest_hashed_ratio"] = median(hashedRatios);
        state.counters["digest_read_back_ratio"] = median(readBackRatios);
        state.counters["fetch_verify_cpu_ms"] = median(cpuOurs);
        state.counters["plain_get_cpu_ms"] = median(cpuPlain);
        state.counters["minimal_get_cpu_ms"] = median(cpuMinimal);
        state.counters["minimal_get_ms"] = median(floors);
        state.counters["ratio_to_minimal_get"] = median(floorRatios);
        state.counters["minimal_to_plain_get"] = median(floorToPlain);
        if (!resumed.empty()) {
            state.counters["resuming_get_ms"] = median(resumed);
            state.counters["ratio_to_resuming_get"] = median(resumeRatios);
        }
        state.SetBytesProcessed(static_cast<std::int64_t>(kArchiveBytes) * state.iterations());
    }
}
void FetchAndVerifyVsPlainGet(benchmark::State& state) { runPairs(state, Scenario{}); }

void CutAt75PercentAndRetryVsPlainGet(benchmark::State& state) {
    runPairs(state, Scenario{20 * 1024 * 1024, kArchiveBytes / 4 * 3});
}

void DropEvery4MiBVsPlainGet(benchmark::State& state) {
    runPairs(state, Scenario{.dropEvery = std::uint64_t{4} << 20});
}

// A fixed number of pairs, so every run has the same sample for its median.
BENCHMARK(FetchAndVerifyVsPlainGet)->Unit(benchmark::kMillisecond)->Apply(quenlith::bench::iterations<16>);
BENCHMARK(CutAt75PercentAndRetryVsPlainGet)->Unit(benchmark::kMillisecond)->Apply(quenlith::bench::iterations<16>);
BENCHMARK(DropEvery4MiBVsPlainGet)->Unit(benchmark::kMillisecond)->Apply(quenlith::bench::iterations<16>);

} // namespace

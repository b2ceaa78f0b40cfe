// One request of the bridge hosts' socket client to an agent (connection kept, the peer's per-message
// checks and the credentials of every chunk read included, the idle monitor disarmed and re-armed as
// between real requests), against the same request's raw framed write and read over a Unix socket
// pair. Both agents are the same thread loop that answers each frame with the same reply bytes. Each
// iteration runs a block of each; the "ratio" counter is the client's time divided by the raw
// exchange's (the goal: at most 2).
#include <benchmark/benchmark.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <thread>

#include "browser/browser_json.hpp"
#include "browser/browser_protocol.hpp"
#include "native_host/browser_socket_client.hpp"
#include "platform/dispatch/system_dispatcher.hpp"
#include "platform/xpc/peer.hpp"
#include "bench/support/brief_run.hpp"

using namespace quenlith;
using Clock = std::chrono::steady_clock;

namespace {

browser::NativeHostRequest pageEvent() {
    browser::BrowserRequest r;
    r.v = browser::BrowserProtocol::version;
    r.op = browser::BrowserOperation::pageEvent;
    r.tabID = "tab-00001";
    r.event = "navigate";
    r.url = "https://example.com/articles/focus";
    r.documentFingerprint = std::string(64, 'a');
    r.active = true;
    return {browser::BrowserFamily::chromium, browser::BrowserIdentity::chromium, r};
}

std::string frameOf(const std::string& body) {
    std::string frame(4, '\0');
    const auto n = static_cast<std::uint32_t>(body.size());
    for (int i = 0; i < 4; ++i) {
        frame[static_cast<std::size_t>(i)] = static_cast<char>(n >> (8 * i));
    }
    return frame + body;
}

bool readExactly(int fd, char* into, std::size_t size) {
    while (size > 0) {
        const ssize_t n = ::recv(fd, into, size, 0);
        if (n <= 0) {
            return false;
        }
        into += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

std::optional<std::string> readFrame(int fd) {
    unsigned char header[4];
    if (!readExactly(fd, reinterpret_cast<char*>(header), 4)) {
        return std::nullopt;
    }
    const std::uint32_t n = header[0] | (header[1] << 8) | (header[2] << 16) | (std::uint32_t(header[3]) << 24);
    std::string body(n, '\0');
    if (!readExactly(fd, body.data(), n)) {
        return std::nullopt;
    }
    return body;
}

bool writeAll(int fd, const std::string& bytes) {
    return ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
}

// Answers every frame on `fd` with `reply` until the stream ends.
void answerEach(int fd, const std::string& reply) {
    while (readFrame(fd)) {
        if (!writeAll(fd, reply)) {
            break;
        }
    }
}

// The agent is this very process: verified through the shared peer trust like the installed agent
// (its own executable as the code), so the client holds it to the per-message checks.
std::optional<platform::xpc::PeerTrust> verifiedSelf(int socket) {
    auto peer = platform::xpc::peerOfConnectedSocket(socket);
    if (!peer) {
        return std::nullopt;
    }
    platform::xpc::PeerTrust trust(std::move(*peer));
    const auto verified = trust.verify(
        socket,
        [](const platform::xpc::PeerIdentity&) -> platform::xpc::VerifiedCode {
            return std::filesystem::read_symlink("/proc/self/exe");
        },
        platform::xpc::PeerTrust::QueuedBytes::checkEachChunk);
    if (!verified) {
        return std::nullopt;
    }
    return trust;
}

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

constexpr int kBlock = 32;

} // namespace

static void ClientExchangeVsRawFramedExchange(benchmark::State& state) {
    const auto request = pageEvent();
    const auto reply = frameOf(*browser::encodeJSON(browser::toJSON(browser::BrowserResponse::success(
        browser::BrowserOperation::pageEvent, std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt))));
    const auto requestFrame = frameOf(*browser::encodeJSON(browser::toJSON(request)));

    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
        state.SkipWithError("socketpair");
        return;
    }
    std::thread raw([fd = pair[1], &reply] { answerEach(fd, reply); });

    char folder[] = "/tmp/quenlith-bench-XXXXXX";
    if (::mkdtemp(folder) == nullptr) {
        state.SkipWithError("mkdtemp");
        return;
    }
    const auto path = std::filesystem::path(folder) / "browser-v1.sock";
    const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    if (::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(listener, 4) != 0) {
        state.SkipWithError("listen");
        return;
    }
    std::thread agent([listener, &reply] {
        const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd >= 0) {
            answerEach(fd, reply);
            ::close(fd);
        }
    });

    auto watcher = platform::dispatch::EventWatcher::make();
    if (!watcher) {
        state.SkipWithError("event watcher");
        return;
    }
    const auto dispatcher = platform::dispatch::systemDispatcher();
    native_host::BrowserSocketClient::Options options;
    options.path = path;
    options.waitForEndpoint = false;
    bool verified = true;
    options.verifyPeer = [&verified](int socket) {
        if (auto trust = verifiedSelf(socket)) {
            return trust;
        }
        // Without the rights the verification needs, the kernel-named peer's per-chunk checks remain.
        verified = false;
        auto peer = platform::xpc::peerOfConnectedSocket(socket);
        return peer ? std::optional(platform::xpc::PeerTrust(std::move(*peer))) : std::nullopt;
    };
    auto client = native_host::BrowserSocketClient::make(std::move(options), *watcher, *dispatcher);
    if (!client->request(request)) { // connects and verifies once, outside the measurement
        state.SkipWithError("the client's first exchange failed");
        return;
    }

    Clock::duration rawTime{};
    Clock::duration clientTime{};
    std::int64_t exchanges = 0;
    for (auto _ : state) {
        const auto a = Clock::now();
        for (int i = 0; i < kBlock; ++i) {
            const bool sent = writeAll(pair[0], requestFrame);
            auto answered = readFrame(pair[0]);
            if (!sent || !answered) {
                state.SkipWithError("a raw exchange failed");
                break;
            }
            benchmark::DoNotOptimize(answered);
        }
        const auto b = Clock::now();
        for (int i = 0; i < kBlock; ++i) {
            auto answered = client->request(request);
            if (!answered || !answered->ok) {
                state.SkipWithError("a client exchange failed");
                break;
            }
            benchmark::DoNotOptimize(answered);
        }
        const auto c = Clock::now();
        rawTime += b - a;
        clientTime += c - b;
        exchanges += kBlock;
    }
    const double perExchange = 1e6 / static_cast<double>(std::max<std::int64_t>(1, exchanges));
    state.counters["raw_us"] = seconds(rawTime) * perExchange;
    state.counters["client_us"] = seconds(clientTime) * perExchange;
    state.counters["ratio"] = seconds(rawTime) > 0 ? seconds(clientTime) / seconds(rawTime) : 0;
    state.counters["peer_verified"] = verified ? 1 : 0;

    client->disconnect();
    agent.join();
    ::close(listener);
    ::shutdown(pair[0], SHUT_RDWR);
    raw.join();
    ::close(pair[0]);
    ::close(pair[1]);
    std::error_code ec;
    std::filesystem::remove_all(folder, ec);
}
BENCHMARK(ClientExchangeVsRawFramedExchange)->Unit(benchmark::kMicrosecond)->Apply(quenlith::bench::minTime<1000>);

// One request of the bridge host's socket client to the agent (connection kept, the peer's per-message
// checks and the credentials of every chunk read included, the idle monitor disarmed and re-armed as
// between real requests), against the same request's raw framed write and read over a Unix socket
// pair to the same agent. Each iteration runs a block of pairs of the two, which take turns going first;
// the "ratio" counter is the client's time divided by the raw exchange's (the goal: at most 2 for the
// product's agent).
//
// As in the product, the host and the agent are processes of their own, both of one user (a test user
// of the run's own): the agent process answers every frame with the same reply bytes, on the socket
// pair and on the browser socket alike, and runs `agent_threads` threads in all (the real agent runs 7
// to 14). The host verifies the agent once, before the timing:
// - sealed:1, the product's agent, not dumpable: the host may not read it, so it has it verified by
//   its sealed check (Guardian's question in the product, a stand-in that accepts its image here: it is
//   asked once per connection), and on each message checks that the agent is still not dumpable;
// - sealed:0, a dumpable agent (as every program was before they made themselves not dumpable): the host
//   reads it itself, and on each message reads the status of each of its threads for a tracer.
#include <benchmark/benchmark.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <thread>
#include <vector>

#include "browser/browser_json.hpp"
#include "browser/browser_protocol.hpp"
#include "native_host/browser_socket_client.hpp"
#include "platform/dispatch/system_dispatcher.hpp"
#include "platform/xpc/peer.hpp"
#include "bench/support/brief_run.hpp"
#include "support/test_user.hpp"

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

bool writeAll(int fd, const void* bytes, std::size_t size) {
    return ::send(fd, bytes, size, MSG_NOSIGNAL) == static_cast<ssize_t>(size);
}

// Answers every frame on `fd` with `reply` until the stream ends.
void answerEach(int fd, const std::string& reply) {
    while (readFrame(fd)) {
        if (!writeAll(fd, reply.data(), reply.size())) {
            break;
        }
    }
}

constexpr int kBlock = 32;

// The agent process: the raw socket pair's end and the browser socket at `path`, answered with
// `reply`; `threads` threads in all (the main thread serves the browser socket's connections one after
// another). Writes one byte to `ready` once it accepts. Never returns.
[[noreturn]] void runAgent(const testing::TestUser& user, bool sealed, int threads, int raw,
                           const std::filesystem::path& path, const std::string& reply, int ready) {
    // The change of user leaves it not dumpable; the product's agent keeps it so, the other becomes
    // dumpable as a program started as the user is.
    if (!user.become() || ::prctl(PR_SET_DUMPABLE, sealed ? 0 : 1, 0, 0, 0) != 0) {
        ::_exit(1);
    }
    std::thread([raw, &reply] { answerEach(raw, reply); }).detach();
    int idle[2];
    if (::pipe(idle) != 0) {
        ::_exit(1);
    }
    for (int i = 0; i < threads - 2; ++i) {
        std::thread([fd = idle[0]] {
            char byte;
            (void)!::read(fd, &byte, 1); // until the process ends
        }).detach();
    }
    const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    if (::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(listener, 4) != 0) {
        ::_exit(1);
    }
    (void)!::write(ready, "r", 1);
    for (;;) {
        const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd >= 0) {
            answerEach(fd, reply);
            ::close(fd);
        }
    }
}

struct BlockTimes {
    double raw = 0;
    double client = 0;
};

// The host process: its client connects and verifies the agent once, answers 'v' (verified through its
// sealed check), 'r' (read itself) or 'x' on `answers`, then runs one block of each exchange for each
// 'b' on `commands` and answers its times, until the commands end.
[[noreturn]] void runHost(const testing::TestUser& user, int raw, const std::filesystem::path& path, int commands,
                          int answers) {
    if (!user.become()) {
        ::_exit(1);
    }
    const auto request = pageEvent();
    const auto requestFrame = frameOf(*browser::encodeJSON(browser::toJSON(request)));
    auto watcher = platform::dispatch::EventWatcher::make();
    if (!watcher) {
        ::_exit(1);
    }
    const auto dispatcher = platform::dispatch::systemDispatcher();
    native_host::BrowserSocketClient::Options options;
    options.path = path;
    options.waitForEndpoint = false;
    char how = 'x';
    options.verifyPeer = [&how](int socket) -> std::optional<platform::xpc::PeerTrust> {
        auto peer = platform::xpc::peerOfConnectedSocket(socket);
        if (!peer) {
            return std::nullopt;
        }
        platform::xpc::PeerTrust trust(std::move(*peer));
        // The agent runs this very program: its image is the code both checks accept.
        const auto ownImage = [](const platform::xpc::PeerIdentity&) -> platform::xpc::VerifiedCode {
            return std::filesystem::read_symlink("/proc/self/exe");
        };
        if (!trust.verify(socket, ownImage, platform::xpc::PeerTrust::QueuedBytes::checkEachChunk, ownImage)) {
            return std::nullopt;
        }
        how = trust.isVouched() ? 'v' : 'r';
        return trust;
    };
    auto client = native_host::BrowserSocketClient::make(std::move(options), *watcher, *dispatcher);
    if (!client->request(request)) {
        how = 'x';
    }
    (void)!::write(answers, &how, 1);
    char command = 0;
    while (how != 'x' && ::read(commands, &command, 1) == 1 && command == 'b') {
        // The two exchanges take turns, each going first in half of the pairs, so that both meet the
        // same load of a busy machine and neither always follows the other's warming of the caches.
        BlockTimes times;
        for (int i = 0; i < kBlock; ++i) {
            for (const bool rawTurn : {i % 2 == 0, i % 2 != 0}) {
                const auto start = Clock::now();
                if (rawTurn) {
                    if (!writeAll(raw, requestFrame.data(), requestFrame.size()) || !readFrame(raw)) {
                        ::_exit(1);
                    }
                    times.raw += std::chrono::duration<double>(Clock::now() - start).count();
                } else {
                    auto answered = client->request(request);
                    if (!answered || !answered->ok) {
                        ::_exit(1);
                    }
                    times.client += std::chrono::duration<double>(Clock::now() - start).count();
                }
            }
        }
        if (::write(answers, &times, sizeof times) != static_cast<ssize_t>(sizeof times)) {
            ::_exit(1);
        }
    }
    client->disconnect();
    ::_exit(0);
}

} // namespace

static void ClientExchangeVsRawFramedExchange(benchmark::State& state) {
    if (::geteuid() != 0) {
        state.SkipWithError("the host and the agent run as a test user that root makes; run this benchmark as root");
        return;
    }
    const bool sealed = state.range(0) != 0;
    const int agentThreads = static_cast<int>(state.range(1));
    const testing::TestUser user;
    const auto reply = frameOf(*browser::encodeJSON(browser::toJSON(browser::BrowserResponse::success(
        browser::BrowserOperation::pageEvent, std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt))));

    const auto folder = std::filesystem::temp_directory_path() / ("quenlith-bench-" + std::to_string(::getpid()));
    std::filesystem::create_directory(folder);
    if (::chown(folder.c_str(), user.uid(), user.gid()) != 0) {
        state.SkipWithError("chown");
        return;
    }
    const auto path = folder / "browser-v1.sock";
    int pair[2];
    int ready[2];
    int commands[2];
    int answers[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0 || ::pipe(ready) != 0 ||
        ::pipe(commands) != 0 || ::pipe(answers) != 0) {
        state.SkipWithError("socketpair");
        return;
    }
    const pid_t agent = ::fork();
    if (agent == 0) {
        runAgent(user, sealed, agentThreads, pair[1], path, reply, ready[1]);
    }
    char byte = 0;
    const bool agentReady = ::read(ready[0], &byte, 1) == 1;
    const pid_t host = agentReady ? ::fork() : -1;
    if (host == 0) {
        runHost(user, pair[0], path, commands[0], answers[1]);
    }
    char how = 'x';
    if (host < 0 || ::read(answers[0], &how, 1) != 1 || how == 'x') {
        state.SkipWithError("the host did not verify the agent and exchange with it");
    }

    double rawTime = 0;
    double clientTime = 0;
    std::int64_t exchanges = 0;
    for (auto _ : state) {
        if (how == 'x') {
            break;
        }
        BlockTimes times;
        if (::write(commands[1], "b", 1) != 1 ||
            ::read(answers[0], &times, sizeof times) != static_cast<ssize_t>(sizeof times)) {
            state.SkipWithError("an exchange failed");
            break;
        }
        rawTime += times.raw;
        clientTime += times.client;
        exchanges += kBlock;
    }
    const double perExchange = 1e6 / static_cast<double>(std::max<std::int64_t>(1, exchanges));
    state.counters["raw_us"] = rawTime * perExchange;
    state.counters["client_us"] = clientTime * perExchange;
    state.counters["ratio"] = rawTime > 0 ? clientTime / rawTime : 0;
    state.counters["vouched"] = how == 'v' ? 1 : 0;
    state.counters["agent_threads"] = agentThreads;

    for (const int fd : {commands[1], pair[0], pair[1], ready[0], ready[1], commands[0], answers[0], answers[1]}) {
        ::close(fd);
    }
    for (const pid_t child : {host, agent}) {
        if (child > 0) {
            ::kill(child, SIGKILL);
            ::waitpid(child, nullptr, 0);
        }
    }
    std::error_code ec;
    std::filesystem::remove_all(folder, ec);
}
BENCHMARK(ClientExchangeVsRawFramedExchange)
    ->ArgNames({"sealed", "agent_threads"})
    ->Args({1, 10})
    ->Args({0, 10})
    ->Unit(benchmark::kMicrosecond)
    ->Apply(quenlith::bench::minTime<1000>);

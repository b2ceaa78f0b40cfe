// The Guardian daemon end to end, under a temporary root with the supervisor (root only):
// - BM_BlockedProgramTermination: 50 launches of a program a running session blocks, each timed from
//   its exec (the launch returns once the program runs) until it has ended by SIGTERM; the launches
//   are spread over the daemon's 600 ms tick by a random pause before each, as programs start when
//   they will, rather than each following the last termination (which would make every one wait a
//   whole tick). Counters p50_ms and p95_ms (the goal: p95 at most 607 ms, as measured).
// - BM_HelloStatusRoundTrip: a hello and a status over one daemon connection, against the same two
//   messages' raw CBOR echo over a Unix socket pair; "ratio" is the daemon's time over the echo's (the
//   goal: at most 2).
// - BM_IdleDaemonMemory: the resident memory of the started, idle daemon (rss_kib), and its ratio to a
//   test peer process (a small program over the same transport libraries) measured in the same run.
#include <benchmark/benchmark.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <memory>
#include <random>
#include <thread>
#include <vector>

#include "daemon_connection.hpp"
#include "guardian_system.hpp"
#include "platform/xpc/archive.hpp"
#include "policy_shared/protocol/policy_xpc_interfaces.hpp"
#include "policy_test_messages.hpp"

namespace g = quenlith::testing::guardian;
namespace x = quenlith::platform::xpc;
namespace S = quenlith::policy::PolicyXPCSelectors;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

bool rootOrSkip(benchmark::State& state) {
    if (::geteuid() != 0) {
        state.SkipWithError("the Guardian daemon runs as root; run this benchmark as root");
        return false;
    }
    return true;
}

long residentKiB(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("VmRSS:", 0) == 0) {
            return std::stol(line.substr(6));
        }
    }
    return 0;
}

void BM_BlockedProgramTermination(benchmark::State& state) {
    if (!rootOrSkip(state)) {
        return;
    }
    g::GuardianSystem system;
    system.startSupervisor();
    system.enrollUser();
    auto app = system.startPeer(system.programs().applicationPeer, "app", system.user());
    auto link = app->link();
    link.hello();
    if (link.prepareRuntime().result() != "ok") {
        state.SkipWithError("runtime preparation failed");
        return;
    }
    auto agent = system.agent();
    const auto begun = agent->request({{"op", "begin"},
                                       {"duration_minutes", 5},
                                       {"listed", quenlith::platform::json::Value::array(
                                                      {system.installedDemoApplication().string()})}});
    if (!begun.contains("value")) {
        state.SkipWithError("the session did not start");
        return;
    }
    std::vector<double> latencies;
    std::mt19937 random(std::random_device{}());
    std::uniform_int_distribution<int> phase(0, 599);
    for (auto _ : state) {
        latencies.clear();
        for (int i = 0; i < 50; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(phase(random)));
            auto child = system.startAsUser(system.installedDemoApplication(), {});
            const auto started = Clock::now();
            const auto exit = child.wait(5s);
            const auto elapsed = std::chrono::duration<double, std::milli>(Clock::now() - started).count();
            if (!exit || exit->exited || exit->signal != SIGTERM) {
                child.signal(SIGKILL);
                child.wait();
                state.SkipWithError("a blocked program was not terminated by SIGTERM");
                return;
            }
            latencies.push_back(elapsed);
        }
    }
    std::sort(latencies.begin(), latencies.end());
    state.counters["p50_ms"] = latencies[latencies.size() / 2];
    state.counters["p95_ms"] = latencies[(latencies.size() * 95) / 100 - 1];
}
BENCHMARK(BM_BlockedProgramTermination)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// Echoes length-prefixed frames back on a socket until it closes.
void echo(int fd) {
    std::vector<char> buffer(1 << 16);
    for (;;) {
        std::uint32_t size = 0;
        if (::read(fd, &size, sizeof size) != static_cast<ssize_t>(sizeof size)) {
            return;
        }
        std::size_t got = 0;
        while (got < size) {
            const ssize_t n = ::read(fd, buffer.data() + got, size - got);
            if (n <= 0) {
                return;
            }
            got += static_cast<std::size_t>(n);
        }
        const auto value = x::decodeCBOR(std::span<const std::uint8_t>(
            reinterpret_cast<const std::uint8_t*>(buffer.data()), size));
        const auto bytes = x::encodeCBOR(value ? *value : x::ArchiveValue());
        const std::uint32_t out = static_cast<std::uint32_t>(bytes.size());
        if (::write(fd, &out, sizeof out) != static_cast<ssize_t>(sizeof out) ||
            ::write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) {
            return;
        }
    }
}

bool exchange(int fd, const x::ArchiveValue& value) {
    const auto bytes = x::encodeCBOR(value);
    const std::uint32_t size = static_cast<std::uint32_t>(bytes.size());
    if (::write(fd, &size, sizeof size) != static_cast<ssize_t>(sizeof size) ||
        ::write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) {
        return false;
    }
    std::uint32_t back = 0;
    if (::read(fd, &back, sizeof back) != static_cast<ssize_t>(sizeof back)) {
        return false;
    }
    std::vector<std::uint8_t> reply(back);
    std::size_t got = 0;
    while (got < back) {
        const ssize_t n = ::read(fd, reply.data() + got, back - got);
        if (n <= 0) {
            return false;
        }
        got += static_cast<std::size_t>(n);
    }
    return true;
}

void BM_HelloStatusRoundTrip(benchmark::State& state) {
    if (!rootOrSkip(state)) {
        return;
    }
    g::GuardianSystem system;
    system.startSupervisor();
    std::shared_ptr<g::DaemonConnection> connection;
    int used = 0;
    int fds[2];
    ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds);
    std::thread echoer(echo, fds[1]);
    const auto hello = x::archive(g::Messages::hello());
    const auto status = x::archive(g::Messages::statusRequest());
    double daemonSeconds = 0;
    double echoSeconds = 0;
    for (auto _ : state) {
        // A connection admits ten status requests a second: a fresh one (opened outside the timing)
        // every nine round trips keeps the window out of what is measured.
        if (!connection || used == 9) {
            auto opened = g::DaemonConnection::open(system.layout(), g::DaemonConnectOptions{15s, true, true});
            if (!opened) {
                state.SkipWithError("cannot reach the daemon");
                break;
            }
            connection = std::move(*opened);
            used = 0;
        }
        ++used;
        auto start = Clock::now();
        const auto greeted = connection->call(S::negotiate, hello);
        const auto answered = connection->call(S::status, status);
        daemonSeconds += std::chrono::duration<double>(Clock::now() - start).count();
        if (!greeted || !answered) {
            state.SkipWithError("the daemon did not answer");
            break;
        }
        start = Clock::now();
        const bool echoed = exchange(fds[0], hello) && exchange(fds[0], status);
        echoSeconds += std::chrono::duration<double>(Clock::now() - start).count();
        if (!echoed) {
            state.SkipWithError("the echo failed");
            break;
        }
    }
    ::close(fds[0]);
    echoer.join();
    ::close(fds[1]);
    state.counters["ratio"] = echoSeconds > 0 ? daemonSeconds / echoSeconds : 0;
}
BENCHMARK(BM_HelloStatusRoundTrip)->Iterations(300)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_IdleDaemonMemory(benchmark::State& state) {
    if (!rootOrSkip(state)) {
        return;
    }
    g::GuardianSystem system;
    system.startSupervisor();
    auto peer = system.startPeer(system.programs().applicationPeer, "app");
    auto link = peer->link();
    link.hello();
    long daemon = 0;
    long reference = 0;
    for (auto _ : state) {
        daemon = residentKiB(system.daemonPid());
        reference = residentKiB(peer->pid());
    }
    state.counters["rss_kib"] = static_cast<double>(daemon);
    state.counters["ratio_to_peer"] = reference > 0 ? static_cast<double>(daemon) / static_cast<double>(reference) : 0;
}
BENCHMARK(BM_IdleDaemonMemory)->Iterations(1)->UseRealTime();

} // namespace

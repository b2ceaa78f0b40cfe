// The agent as its entry composes it, on the process's real dispatcher and its real control socket,
// while eight control requests wait on a daemon that takes 8 s to answer them: its exits keep their
// times and a request that waits on nobody is answered at once.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <time.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <optional>
#include <fstream>
#include <functional>
#include <thread>
#include <vector>

#include "engine/engine_control_socket.hpp"
#include "platform/json/value.hpp"
#include "platform/proc/child_process.hpp"
#include "platform/xpc/peer.hpp"
#include "agent/engine_runtime.hpp"
#include "support/eventually.hpp"
#include "support/temp_root.hpp"

namespace quenlith::agent::test {
namespace {

namespace stdfs = std::filesystem;
namespace proc = platform::proc;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using platform::json::Value;

// How long a signal and a wake-up may take on a loaded machine beyond the time a watchdog waits by
// itself. The exit is measured up to the agent's own decision to end (its reading of the clock), not
// to the ended process being reaped, which a loaded machine may put off for longer.
constexpr auto kSlack = 400ms;
// Requests that wait on nobody: answered well within this, where the old fixed pool kept them for as
// long as the daemon's slowest answer.
constexpr auto kAtOnce = 1000ms;

struct Case {
    const char* name;
    bool daemonStuck;       // the daemon's status answers late too
    bool browserStopHangs;  // stopping the browser server never returns
    int trigger;            // SIGTERM, or SIGUSR1: the daemon asks the agent to stand aside
    // The agent's exit decision comes within this of the signal (SIGTERM) or of the shutdown the
    // daemon's request asked for (SIGUSR1).
    std::chrono::milliseconds within;
};

// The monotonic clock now, as the agent notes its exit times.
std::chrono::nanoseconds monotonicNow() {
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec);
}

void PrintTo(const Case& c, std::ostream* out) { *out << c.name; }

class AgentProcess : public ::testing::Test {
protected:
    void TearDown() override {
        if (agent_ && !agent_->reaped()) {
            agent_->signal(SIGKILL);
            agent_->wait(10s);
        }
    }

    void start(const Case& c) {
        stdfs::permissions(root_.path(), stdfs::perms(0755));
        if (c.browserStopHangs) {
            std::ofstream(root_.path() / "browser-stop-hangs") << "";
        }
        proc::ChildOptions options;
        options.environment = std::vector<std::string>{"PATH=/usr/bin:/bin", "QUENLITH_ROOT=" + root_.path().string()};
        options.output = proc::ChildOutput::inherit;
        auto child = proc::spawnChild(AGENT_WITH_SCRIPTED_DAEMON, {socket_.string()}, options);
        ASSERT_TRUE(child) << "the agent did not start: errno " << child.error();
        agent_.emplace(std::move(*child));
    }

    // The reply envelope of one control request, or null.
    Value request(const std::string& path, std::chrono::milliseconds deadline = 20s) const {
        engine::EngineControlSocket::ClientOptions options;
        options.socketPath = socket_;
        options.deadline = deadline;
        options.verifyPeer = [](int fd) -> std::optional<platform::xpc::PeerTrust> {
            auto peer = platform::xpc::peerOfConnectedSocket(fd);
            if (!peer) {
                return std::nullopt;
            }
            return platform::xpc::PeerTrust(std::move(*peer));
        };
        const auto reply = engine::EngineControlSocket::request(Value{{"path", path}}.dump(), options);
        return reply ? Value::parse(*reply, nullptr, false) : Value();
    }

    // Waits until the agent has recovered the daemon's running session.
    bool running() {
        const auto deadline = Clock::now() + 30s;
        while (Clock::now() < deadline && !agent_->poll()) {
            const auto status = request("/api/session/status", 2s);
            if (status.is_object() && status.value("payload", Value::object()).value("is_running", false)) {
                return true;
            }
            std::this_thread::sleep_for(50ms);
        }
        return false;
    }

    // A connection that sends the first `bytes` of a request frame's length and then nothing, once the
    // agent has greeted it (or closed it ungreeted).
    int stalledConnection(std::size_t bytes) const {
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, socket_.c_str(), sizeof address.sun_path - 1);
        const timeval limit{10, 0};
        char greeting[8];
        if (fd < 0 || ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
            ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit) != 0) {
            ADD_FAILURE() << "no stalled connection: errno " << errno;
        } else if (::recv(fd, greeting, sizeof greeting, MSG_WAITALL) == sizeof greeting) {
            (void)::send(fd, "\x10\x00\x00\x00", bytes, MSG_NOSIGNAL);
        }
        return fd;
    }

    // The agent's note of `what` ("shutdown", "exit <status>") on the monotonic clock, if it made one.
    std::optional<std::chrono::nanoseconds> exitTime(const std::string& what) const {
        std::ifstream notes(root_.path() / "exit-times");
        for (std::string line; std::getline(notes, line);) {
            if (line.rfind(what + " ", 0) == 0) {
                return std::chrono::nanoseconds(std::stoll(line.substr(what.size() + 1)));
            }
        }
        return std::nullopt;
    }

    // The stops the agent's daemon has been asked for so far.
    int stopsAsked() const {
        std::ifstream asked(root_.path() / "stops-asked");
        int lines = 0;
        for (std::string line; std::getline(asked, line);) {
            ++lines;
        }
        return lines;
    }

    testing::TempRoot root_;
    stdfs::path socket_ = root_.path() / "group" / "runtime-v1.sock";
    std::optional<proc::Child> agent_;
};

class AgentUnderLoad : public AgentProcess, public ::testing::WithParamInterface<Case> {};

TEST_P(AgentUnderLoad, ExitsOnTimeAndAnswersWhileEightRequestsWaitOnTheDaemon) {
    const auto& c = GetParam();
    start(c);
    ASSERT_TRUE(running()) << "the agent never reported the daemon's session";

    // The requests run on threads of their own; however the test ends, the agent goes first (which
    // ends their connections) and then they are joined.
    std::vector<std::thread> threads;
    const auto joinAll = [&] {
        if (!agent_->reaped()) {
            agent_->signal(SIGKILL);
            agent_->wait(10s);
        }
        for (auto& t : threads) {
            t.join();
        }
        threads.clear();
    };
    struct Finally {
        std::function<void()> run;
        ~Finally() { run(); }
    } finally{joinAll};

    // Eight stops, each waiting on the daemon's 8-s answer (beyond the client's 5-s deadline).
    std::atomic<int> stopsAnswered{0};
    for (int i = 0; i < 8; ++i) {
        threads.emplace_back([&] {
            request("/api/session/stop");
            ++stopsAnswered;
        });
    }
    ASSERT_TRUE(quenlith::testing::eventually([&] { return stopsAsked() == 8; })) << stopsAsked() << " stops reached the daemon";
    EXPECT_EQ(stopsAnswered.load(), 0) << "the stops should still be waiting on the daemon";

    // A request that waits on nobody; awaited only so long, so that the exit below is still measured
    // while the stops wait.
    std::mutex statusMutex;
    std::condition_variable statusCame;
    std::optional<Value> status;
    const auto asked = Clock::now();
    threads.emplace_back([&] {
        auto reply = request("/api/models/status");
        std::lock_guard guard(statusMutex);
        status = std::move(reply);
        statusCame.notify_all();
    });
    Clock::duration answeredAfter{};
    {
        std::unique_lock guard(statusMutex);
        statusCame.wait_for(guard, kAtOnce, [&] { return status.has_value(); });
        answeredAfter = Clock::now() - asked;
        EXPECT_TRUE(status.has_value()) << "/api/models/status not answered within " << kAtOnce.count() << " ms";
        if (status) {
            EXPECT_EQ(status->value("status", 0), 200) << status->dump();
        }
    }
    EXPECT_EQ(stopsAnswered.load(), 0);

    if (c.daemonStuck) {
        std::ofstream(root_.path() / "daemon-stuck") << "";
    }
    const auto signalled = monotonicNow();
    ASSERT_TRUE(agent_->signal(c.trigger));
    const auto exit = agent_->wait(30s);
    ASSERT_TRUE(exit) << "the agent did not end";
    EXPECT_TRUE(exit->exited) << "signal " << exit->signal;
    EXPECT_EQ(exit->status, 0);
    const auto ended = exitTime("exit 0");
    ASSERT_TRUE(ended) << "the agent ended without deciding to";
    const auto since = c.trigger == SIGUSR1 ? exitTime("shutdown") : std::optional(signalled);
    ASSERT_TRUE(since) << "the daemon's maintenance request never asked the agent to shut down";
    const auto endedAfter = *ended - *since;
    EXPECT_LT(endedAfter, c.within);
    const auto ms = [](auto d) { return std::chrono::duration_cast<std::chrono::milliseconds>(d).count(); };
    std::cout << c.name << ": models/status answered after " << ms(answeredAfter) << " ms; the agent decided to end "
              << ms(endedAfter) << " ms after " << (c.trigger == SIGUSR1 ? "the shutdown was asked for" : "the signal")
              << "\n";
}

INSTANTIATE_TEST_SUITE_P(
    Exits, AgentUnderLoad,
    ::testing::Values(
        // The last status refresh is answered: the reconciled shutdown ends it, inside the 1.4-s
        // watchdog that would end it otherwise.
        Case{"SIGTERM", false, false, SIGTERM, EngineRuntime::terminationWatchdog + kSlack},
        // The last refresh waits on the daemon too: the 1.4-s watchdog ends it.
        Case{"SIGTERM with the daemon stuck", true, false, SIGTERM, EngineRuntime::terminationWatchdog + kSlack},
        // Asked to stand aside, its shutdown hangs in the browser server's stop: the 2.0-s watchdog
        // ends it.
        Case{"maintenance with a hanging shutdown", false, true, SIGUSR1, EngineRuntime::shutdownWatchdog + kSlack}),
    [](const ::testing::TestParamInfo<Case>& info) {
        // "SIGTERM with the daemon stuck" -> "SIGTERMWithTheDaemonStuck"
        std::string name;
        bool wordStart = true;
        for (const char ch : std::string(info.param.name)) {
            if (!std::isalnum(static_cast<unsigned char>(ch))) {
                wordStart = true;
                continue;
            }
            name.push_back(wordStart ? static_cast<char>(std::toupper(static_cast<unsigned char>(ch))) : ch);
            wordStart = false;
        }
        return name;
    });

// A hundred stops at once, each waiting on the daemon's 8-s answer: only so many hold a connection,
// the others are told at once that the agent is busy (or, beyond the connections that may wait for a
// slot, refused), and the reads answered from memory get through all along.
TEST_F(AgentProcess, StatusReadsGetThroughAHundredWaitingStops) {
    start(Case{"load", false, false, SIGTERM, 0ms});
    ASSERT_TRUE(running()) << "the agent never reported the daemon's session";
    std::vector<std::thread> threads;
    // However the test ends, the agent goes first (which ends the stops' connections), then they are joined.
    struct Finally {
        std::function<void()> run;
        ~Finally() { run(); }
    } finally{[&] {
        if (!threads.empty() && !agent_->reaped()) {
            agent_->signal(SIGKILL);
            agent_->wait(10s);
        }
        for (auto& t : threads) {
            t.join();
        }
        threads.clear();
    }};

    std::mutex mutex;
    std::vector<Value> stops;
    for (int i = 0; i < 100; ++i) {
        threads.emplace_back([&] {
            auto reply = request("/api/session/stop");
            std::lock_guard guard(mutex);
            stops.push_back(std::move(reply));
        });
    }
    // The load stands once every stop either waits on the daemon or has been turned away.
    ASSERT_TRUE(quenlith::testing::eventually([&] {
        std::lock_guard guard(mutex);
        const int asked = stopsAsked();
        return asked >= 1 && asked + static_cast<int>(stops.size()) == 100;
    })) << stopsAsked() << " stops reached the daemon";
    int unanswered = 0;
    for (int probe = 0; probe < 20; ++probe) {
        for (const char* path : {"/api/models/status", "/api/session/status"}) {
            const auto asked = Clock::now();
            const auto reply = request(path, kAtOnce);
            if (!reply.is_object() || reply.value("status", 0) != 200 || Clock::now() - asked > kAtOnce) {
                ++unanswered;
            }
        }
        std::this_thread::sleep_for(100ms);
    }
    EXPECT_EQ(unanswered, 0) << "reads that were not answered at once while the stops waited";

    for (auto& t : threads) {
        t.join();
    }
    threads.clear();
    // A stop that waited ends as the daemon's answer allows: done, or (the daemon slower than the
    // client's deadline) not confirmed yet.
    int waited = 0, busy = 0, refused = 0;
    for (const auto& reply : stops) {
        if (!reply.is_object()) {
            ++refused;
        } else if (reply.value("status", 0) == 200 ||
                   (reply.value("status", 0) == 202 &&
                    reply.value("payload", Value::object()).value("error_code", "") == "stop_outcome_unknown")) {
            ++waited;
        } else if (reply.value("status", 0) == 503 &&
                   reply.value("payload", Value::object()).value("error", "") ==
                       "The background engine is busy. Please try again.") {
            ++busy;
        } else {
            ADD_FAILURE() << "an unexpected answer to a stop: " << reply.dump();
        }
    }
    EXPECT_GE(waited, 1);
    EXPECT_LE(waited, static_cast<int>(EngineRuntime::waitingRequestBudget)) << "more stops waited than the budget";
    EXPECT_GE(busy, 1);
    std::cout << "stops: " << waited << " waited on the daemon, " << busy << " told busy, " << refused << " refused\n";
}

// Clients that stall in the middle of their request frame, as many as may wait for a frame at once,
// hold no slot: a read is answered at once all the same, not only once the frame's deadline has closed
// them.
TEST_F(AgentProcess, ConnectionsStalledMidFrameHoldBackNoRead) {
    start(Case{"stalled", false, false, SIGTERM, 0ms});
    ASSERT_TRUE(running()) << "the agent never reported the daemon's session";
    std::vector<int> stalled;
    for (std::size_t i = 0; i < engine::EngineControlSocket::maximumReading; ++i) {
        stalled.push_back(stalledConnection(2));
    }
    const auto asked = Clock::now();
    const auto reply = request("/api/models/status", kAtOnce);
    const auto answeredAfter = Clock::now() - asked;
    for (const int fd : stalled) {
        ::close(fd);
    }
    ASSERT_TRUE(reply.is_object()) << "no read answered while the connections stalled";
    EXPECT_EQ(reply.value("status", 0), 200) << reply.dump();
    EXPECT_LT(answeredAfter, kAtOnce);
    std::cout << "a read was answered " << std::chrono::duration_cast<std::chrono::milliseconds>(answeredAfter).count()
              << " ms after it was asked, with " << stalled.size() << " connections stalled\n";
}

} // namespace
} // namespace quenlith::agent::test

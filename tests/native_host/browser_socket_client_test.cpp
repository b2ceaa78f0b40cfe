// The bridge hosts' socket client against an in-test agent whose peer check is injected.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <thread>

#include "framed_agent.hpp"
#include "native_host/browser_socket_client.hpp"
#include "native_host_requests.hpp"
#include "platform/dispatch/system_dispatcher.hpp"
#include "platform/xpc/peer.hpp"
#include "support/eventually.hpp"
#include "support/temp_root.hpp"
#include "waits_seen_dispatcher.hpp"

namespace quenlith::native_host {
namespace {

using browser::BrowserOperation;
using testing::FramedAgent;
using testing::request;

std::optional<platform::xpc::PeerTrust> identifiedPeer(int socket) {
    auto peer = platform::xpc::peerOfConnectedSocket(socket);
    if (!peer) {
        return std::nullopt;
    }
    return platform::xpc::PeerTrust(std::move(*peer));
}

class SocketClient : public ::testing::Test {
protected:
    quenlith::testing::TempRoot root;
    std::filesystem::path socket = root.path() / "group/browser-v1.sock";
    std::shared_ptr<platform::dispatch::EventWatcher> watcher = *platform::dispatch::EventWatcher::make();
    // Tells when a request has begun waiting for the agent: a test that means "the agent appears while
    // a request waits" makes it appear only then.
    std::shared_ptr<testing::WaitsSeenDispatcher> dispatcher =
        std::make_shared<testing::WaitsSeenDispatcher>(platform::dispatch::systemDispatcher());
    std::atomic<int> disconnects{0};
    std::atomic<int> sessionEnds{0};

    std::shared_ptr<BrowserSocketClient> client(bool wait = false,
                                                BrowserSocketClient::PeerCheck check = identifiedPeer,
                                                std::optional<std::chrono::milliseconds> waitLimit = std::nullopt,
                                                std::chrono::milliseconds retry = std::chrono::milliseconds(1000)) {
        BrowserSocketClient::Options options;
        options.path = socket;
        options.waitForEndpoint = wait;
        options.endpointWaitLimit = waitLimit;
        options.endpointRetry = retry;
        options.verifyPeer = std::move(check);
        options.onPeerDisconnect = [this] { ++disconnects; };
        options.onSessionEnded = [this] { ++sessionEnds; };
        return BrowserSocketClient::make(std::move(options), watcher, *dispatcher, root.layout());
    }
    static FramedAgent::Answer answerEverything(const std::string& frame) {
        if (testing::operationOf(frame) == "quenlith_runtime_ended_ack") {
            return {};
        }
        const auto body = testing::successFrameFor(frame);
        return {{FramedAgent::rawFrame(static_cast<std::uint32_t>(body.size()), body)}, false};
    }
    static std::vector<std::string> operations(const std::vector<std::string>& frames) {
        std::vector<std::string> ops;
        for (const auto& f : frames) {
            ops.push_back(testing::operationOf(f));
        }
        return ops;
    }
};

TEST_F(SocketClient, AHelloIsReplayedOnEveryNewConnectionButNeverInventedBeforeOne) {
    FramedAgent agent(socket, answerEverything);
    auto c = client();
    ASSERT_TRUE(c->request(request(BrowserOperation::pageEvent)));
    ASSERT_TRUE(c->request(request(BrowserOperation::hello)));
    EXPECT_EQ(operations(agent.received()), (std::vector<std::string>{"page_event", "hello"}));

    agent.dropConnection();
    ASSERT_TRUE(quenlith::testing::eventually([&] { return disconnects == 1; }));
    const auto reply = c->request(request(BrowserOperation::pageEvent));
    ASSERT_TRUE(reply);
    EXPECT_TRUE(reply->ok);
    EXPECT_EQ(operations(agent.received()),
              (std::vector<std::string>{"page_event", "hello", "hello", "page_event"}));
    EXPECT_EQ(agent.connections(), 2);
}

TEST_F(SocketClient, ASessionEndWhileIdleIsAcknowledgedAndAnsweredLocallyOnceTheAgentIsGone) {
    auto agent = std::make_unique<FramedAgent>(socket, answerEverything);
    auto c = client();
    ASSERT_TRUE(c->request(request(BrowserOperation::hello)));
    ASSERT_TRUE(agent->push(testing::endedFrame("session-9")));
    ASSERT_TRUE(quenlith::testing::eventually([&] { return agent->received().size() == 2; }));
    const auto ack = browser::BrowserRuntimeEnded::decode(agent->received().back(), true);
    ASSERT_TRUE(ack);
    EXPECT_EQ(ack->sessionID, "session-9");
    EXPECT_FALSE(ack->snapshot);
    // Told after the acknowledgement went out.
    EXPECT_TRUE(quenlith::testing::eventually([&] { return sessionEnds == 1; }));
    agent.reset();

    const struct {
        BrowserOperation op;
        std::int64_t v;
        std::optional<std::string> error; // none: success
        std::optional<bool> sessionActive;
        bool snapshot;
        bool answered;
    } cases[] = {
        {BrowserOperation::pageEvent, 4, std::nullopt, std::nullopt, true, true},
        {BrowserOperation::uiSnapshot, 4, std::nullopt, std::nullopt, true, true},
        {BrowserOperation::hello, 4, std::nullopt, false, false, true},
        {BrowserOperation::sessionStatus, 4, std::nullopt, false, false, true},
        {BrowserOperation::classify, 4, "session_ended", std::nullopt, false, true},
        {BrowserOperation::pageEvent, 3, std::nullopt, std::nullopt, false, false},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(std::string(browser::rawValue(k.op)) + " v" + std::to_string(k.v));
        const auto reply = c->request(request(k.op, k.v));
        ASSERT_EQ(reply.has_value(), k.answered);
        if (!reply) {
            continue;
        }
        EXPECT_EQ(reply->ok, !k.error);
        EXPECT_EQ(reply->error, k.error);
        EXPECT_EQ(reply->sessionActive, k.sessionActive);
        EXPECT_EQ(reply->snapshot.has_value(), k.snapshot);
        if (k.snapshot) {
            EXPECT_EQ(reply->snapshot->goal, "write");
        }
    }
}

// The idle watch rests during each request and watches again after it: a session end that comes after
// several requests is still taken in, acknowledged and reported.
TEST_F(SocketClient, TheIdleWatchStillSeesASessionEndAfterManyRequests) {
    FramedAgent agent(socket, answerEverything);
    auto c = client();
    for (int i = 0; i < 5; ++i) {
        ASSERT_TRUE(c->request(request(i == 0 ? BrowserOperation::hello : BrowserOperation::pageEvent)));
    }
    EXPECT_EQ(sessionEnds, 0);
    ASSERT_TRUE(agent.push(testing::endedFrame("session-4")));
    // The end is reported and acknowledged on different threads: the acknowledgement may reach the
    // agent after the report (and a replayed hello after it), so the test waits for both.
    const auto acknowledged = [&]() -> std::optional<std::string> {
        for (const auto& frame : agent.received()) {
            if (const auto ack = browser::BrowserRuntimeEnded::decode(frame, true)) {
                return ack->sessionID;
            }
        }
        return std::nullopt;
    };
    ASSERT_TRUE(quenlith::testing::eventually([&] { return sessionEnds == 1 && acknowledged().has_value(); }));
    EXPECT_EQ(acknowledged(), std::optional<std::string>("session-4"));
    EXPECT_EQ(disconnects, 0);
}

TEST_F(SocketClient, AfterASessionEndAnAnsweringAgentGetsTheReplayedHelloWhoseSuccessClearsTheSnapshot) {
    FramedAgent agent(socket, answerEverything);
    auto c = client();
    ASSERT_TRUE(c->request(request(BrowserOperation::hello)));
    ASSERT_TRUE(agent.push(testing::endedFrame()));
    // The acknowledgement is read on the old connection's thread of the agent, the replayed hello on
    // the new one's: the order the agent records them in is only fixed once the first is in.
    ASSERT_TRUE(quenlith::testing::eventually([&] { return sessionEnds == 1 && agent.received().size() == 2; }));
    const auto reply = c->request(request(BrowserOperation::pageEvent));
    ASSERT_TRUE(reply);
    EXPECT_FALSE(reply->snapshot); // the agent's answer, not the held snapshot
    EXPECT_EQ(operations(agent.received()),
              (std::vector<std::string>{"hello", "quenlith_runtime_ended_ack", "hello", "page_event"}));
    agent.stop();
    EXPECT_FALSE(c->request(request(BrowserOperation::pageEvent))); // the snapshot is gone
}

TEST_F(SocketClient, ASessionEndInPlaceOfAReplyIsTakenInAndTheConnectionKept) {
    bool first = true;
    FramedAgent agent(socket, [&](const std::string& frame) -> FramedAgent::Answer {
        if (std::exchange(first, false)) {
            const auto body = testing::endedFrame();
            return {{FramedAgent::rawFrame(static_cast<std::uint32_t>(body.size()), body)}, false};
        }
        return answerEverything(frame);
    });
    auto c = client();
    const auto reply = c->request(request(BrowserOperation::classify));
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->error, "session_ended");
    EXPECT_EQ(sessionEnds, 1);
}

TEST_F(SocketClient, BrokenRepliesCloseTheConnection) {
    const std::string otherOp = [] {
        const auto body = *browser::encodeJSON(browser::toJSON(browser::BrowserResponse::success(BrowserOperation::status)));
        return FramedAgent::rawFrame(static_cast<std::uint32_t>(body.size()), body);
    }();
    const struct {
        const char* name;
        std::string frame;
    } cases[] = {
        {"length 0", FramedAgent::rawFrame(0)},
        {"length over the limit", FramedAgent::rawFrame(5242881, std::string(16, 'x'))},
        {"a reply for another operation", otherOp},
        {"not JSON", FramedAgent::rawFrame(3, "abc")},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        FramedAgent agent(socket, [&](const std::string&) { return FramedAgent::Answer{{k.frame}, false}; });
        auto c = client();
        EXPECT_FALSE(c->request(request(BrowserOperation::pageEvent)));
        EXPECT_FALSE(c->request(request(BrowserOperation::pageEvent)));
        EXPECT_EQ(agent.connections(), 2); // each broken reply closed the connection
    }
}

// Before, the host waited for ever on an agent that accepted a request and then went silent, or stopped
// midway through a frame: now each exchange ends at its deadline and the connection is dropped.
TEST_F(SocketClient, AnAgentThatStallsIsDroppedAtTheExchangeDeadline) {
    const struct {
        const char* name;
        std::vector<std::string> frames;
    } cases[] = {
        {"no reply", {}},
        {"half a frame", {FramedAgent::rawFrame(10, "{\"v\"")}},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        FramedAgent agent(socket, [&](const std::string&) { return FramedAgent::Answer{k.frames, false}; });
        BrowserSocketClient::Options options;
        options.path = socket;
        options.waitForEndpoint = false;
        options.verifyPeer = identifiedPeer;
        options.exchangeDeadline = std::chrono::milliseconds(200);
        auto c = BrowserSocketClient::make(std::move(options), watcher, *dispatcher, root.layout());
        EXPECT_FALSE(c->request(request(BrowserOperation::pageEvent)));
        EXPECT_FALSE(c->request(request(BrowserOperation::pageEvent)));
        EXPECT_EQ(agent.connections(), 2); // the stalled connection was not used again
    }
}

TEST_F(SocketClient, ARefusedPeerIsClosedAtOnce) {
    FramedAgent agent(socket, answerEverything);
    auto c = client(false, [](int) { return std::optional<platform::xpc::PeerTrust>(); });
    EXPECT_FALSE(c->request(request(BrowserOperation::hello)));
    EXPECT_TRUE(quenlith::testing::eventually([&] { return agent.connections() == 1; }));
    EXPECT_TRUE(agent.received().empty());
}

// `length` characters of folder names joined by '/', none longer than a file name may be.
std::string deepFolder(std::size_t length) {
    std::string text(length, 'd');
    for (std::size_t at = 60; at + 1 < length; at += 61) {
        text[at] = '/';
    }
    return text;
}

// A socket address holds about a hundred bytes of path; the agent's socket in a long home folder lies
// deeper, and the host still reaches it.
TEST_F(SocketClient, APathOfAnyLengthConnects) {
    for (const std::size_t bytes : {104u, 105u, 300u}) {
        const auto base = root.path() / ("long-" + std::to_string(bytes));
        const std::size_t nameLength = bytes - 1 - base.native().size() - 1 - 7;
        const auto path = base / deepFolder(nameLength) / "a.sock";
        ASSERT_EQ(path.native().size() + 1, bytes);
        std::filesystem::create_directories(path.parent_path());
        FramedAgent agent(path, answerEverything);
        BrowserSocketClient::Options options;
        options.path = path;
        options.waitForEndpoint = false;
        options.verifyPeer = identifiedPeer;
        auto c = BrowserSocketClient::make(std::move(options), watcher, *dispatcher, root.layout());
        EXPECT_TRUE(c->request(request(BrowserOperation::hello)).has_value()) << bytes;
    }
}

// A request waiting for the agent, on a thread of its own; `finish` waits for it with a bound.
class WaitingRequest {
public:
    WaitingRequest(std::shared_ptr<BrowserSocketClient> client, std::filesystem::path folder)
        : folder_(std::move(folder)),
          thread_([this, client = std::move(client)] {
              auto answer = client->request(request(BrowserOperation::hello));
              std::lock_guard guard(mutex_);
              reply_ = std::move(answer);
              done_ = true;
              finished_.notify_all();
          }) {}
    ~WaitingRequest() { finish(); }

    // The reply once the request ended; false when it did not end within the bound. A request that
    // overran is then woken by changes of the socket's folder; one that still does not end takes the
    // test process down rather than hanging it.
    bool finish(std::chrono::seconds limit = std::chrono::seconds(30)) {
        if (!thread_.joinable()) {
            return true;
        }
        std::unique_lock guard(mutex_);
        const bool inTime = finished_.wait_for(guard, limit, [this] { return done_; });
        for (int nudge = 0; !done_ && nudge < 60; ++nudge) {
            guard.unlock();
            std::ofstream(folder_ / "nudge") << "";
            std::filesystem::remove(folder_ / "nudge");
            guard.lock();
            finished_.wait_for(guard, std::chrono::seconds(1), [this] { return done_; });
        }
        if (!done_) {
            std::fprintf(stderr, "a waiting request never ended\n");
            std::abort();
        }
        guard.unlock();
        thread_.join();
        return inTime;
    }
    std::optional<browser::BrowserResponse> reply() {
        std::lock_guard guard(mutex_);
        return reply_;
    }

private:
    std::filesystem::path folder_;
    std::mutex mutex_;
    std::condition_variable finished_;
    bool done_ = false;
    std::optional<browser::BrowserResponse> reply_;
    std::thread thread_;
};

// The agent appears only once the request waits, and the request's own retry is far off: only the
// change of the folder can wake it.
TEST_F(SocketClient, AWaitingRequestIsAnsweredOnceTheAgentAppears) {
    std::filesystem::create_directories(socket.parent_path());
    WaitingRequest waiting(client(true, identifiedPeer, std::nullopt, std::chrono::minutes(10)), socket.parent_path());
    ASSERT_TRUE(dispatcher->waitsBegun(1));
    FramedAgent agent(socket, answerEverything);
    ASSERT_TRUE(waiting.finish());
    const auto reply = waiting.reply();
    ASSERT_TRUE(reply);
    EXPECT_TRUE(reply->ok);
}

// A server that bound its socket before it listened left a moment in which the file was there but
// refused; a client refused then saw no further change of the folder. It still finds the agent.
TEST_F(SocketClient, AClientRefusedBeforeTheAgentListensIsServedOnceItDoes) {
    std::filesystem::create_directories(socket.parent_path());
    const int bound = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, socket.c_str(), sizeof address.sun_path - 1);
    ASSERT_EQ(::bind(bound, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);

    WaitingRequest waiting(client(true), socket.parent_path());
    ASSERT_TRUE(dispatcher->waitsBegun(1));             // refused, and waiting
    FramedAgent agent(socket, answerEverything, bound); // listens: the folder does not change
    ASSERT_TRUE(waiting.finish(std::chrono::seconds(20)));
    const auto reply = waiting.reply();
    ASSERT_TRUE(reply);
    EXPECT_TRUE(reply->ok);
    EXPECT_EQ(agent.connections(), 1);
}

// An agent that never appears: a waiting request is answered with the failure "runtime_unavailable"
// once its wait reached the limit (and again for the next request), and a held session end still
// answers locally first.
TEST_F(SocketClient, AWaitForAnAgentThatNeverAppearsEndsInAFailureAtTheLimit) {
    std::filesystem::create_directories(socket.parent_path());
    const auto limited = client(true, identifiedPeer, std::chrono::milliseconds(300));
    for (int round = 0; round < 2; ++round) {
        WaitingRequest waiting(limited, socket.parent_path());
        ASSERT_TRUE(waiting.finish(std::chrono::seconds(20)));
        EXPECT_EQ(waiting.reply(), browser::BrowserResponse::failure(BrowserOperation::hello, "runtime_unavailable"));
    }
    // Without waiting an absent agent still gives nothing to answer.
    EXPECT_EQ(limited->request(request(BrowserOperation::hello), false), std::nullopt);
}

// Whoever asked has gone: a request waiting without limit ends at once with nothing to answer (its
// own retry is far off, so only the stop can end it), and later requests no longer wait.
TEST_F(SocketClient, StoppingTheWaitEndsAWaitingRequestAndAllLaterWaits) {
    std::filesystem::create_directories(socket.parent_path());
    const auto unlimited = client(true, identifiedPeer, std::nullopt, std::chrono::minutes(10));
    WaitingRequest waiting(unlimited, socket.parent_path());
    ASSERT_TRUE(dispatcher->waitsBegun(1));
    unlimited->stopWaiting();
    ASSERT_TRUE(waiting.finish(std::chrono::seconds(5)));
    EXPECT_EQ(waiting.reply(), std::nullopt);
    WaitingRequest later(unlimited, socket.parent_path());
    ASSERT_TRUE(later.finish(std::chrono::seconds(5)));
    EXPECT_EQ(later.reply(), std::nullopt);
}

} // namespace
} // namespace quenlith::native_host

#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <cstdint>
#include <cstring>
#include <thread>
#include <utility>
#include <vector>

#include "platform/fs/unique_fd.hpp"
#include "platform/xpc/connection.hpp"
#include "platform/xpc/frame.hpp"
#include "service/test_interfaces.hpp"
#include "support/eventually.hpp"

// A synchronous call reads its own reply: the calling thread takes the connection's reading before the
// call goes out. These are the peers that must still be served as before.

namespace x = quenlith::platform::xpc;
namespace fs = quenlith::platform::fs;
using namespace quenlith::testing::xpc;
using namespace std::chrono_literals;

namespace sync_call_support {

bool writeAll(int fd, const std::vector<std::uint8_t>& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n <= 0) {
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    return true;
}

bool readExactly(int fd, std::uint8_t* to, std::size_t size) {
    std::size_t done = 0;
    while (done < size) {
        const ssize_t n = ::read(fd, to + done, size - done);
        if (n <= 0) {
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    return true;
}

// One whole frame's envelope from the raw end; none when the stream ends first.
std::optional<x::Envelope> readEnvelope(int fd) {
    std::uint8_t header[x::kFrameHeaderBytes];
    if (!readExactly(fd, header, sizeof header)) {
        return std::nullopt;
    }
    std::size_t size = 0;
    for (std::size_t i = 0; i < sizeof header; ++i) {
        size |= static_cast<std::size_t>(header[i]) << (8 * i);
    }
    std::vector<std::uint8_t> payload(size);
    if (!readExactly(fd, payload.data(), size)) {
        return std::nullopt;
    }
    auto envelope = x::decodeEnvelope(payload);
    return envelope ? std::optional(std::move(*envelope)) : std::nullopt;
}

// A client connection over one end of a socket pair; the test plays the peer on the other end.
struct RawPeer {
    std::shared_ptr<x::Connection> client;
    fs::UniqueFd raw;

    explicit RawPeer(x::Connection::Hooks hooks = {}) {
        int fds[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
            return;
        }
        raw = fs::UniqueFd(fds[1]);
        // The test's own end never blocks for good, whatever the connection does.
        timeval limit{.tv_sec = 20, .tv_usec = 0};
        ::setsockopt(fds[1], SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
        ::setsockopt(fds[1], SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        client = x::Connection::make(fs::UniqueFd(fds[0]), x::Peer(), x::Connection::Side::client);
        client->setRemoteInterface(serviceInterface());
        client->setHooks(std::move(hooks));
        client->resume();
    }
    ~RawPeer() {
        if (client) {
            client->invalidate();
        }
    }
};

// Plays the peer of the calls below: first a reply to no call (dropped by the client) far larger than
// the socket's buffers, then it reads one call and answers it. Its large frame must be read whole
// before it reads anything, so the call's own frame can go out only while someone reads the connection.
void answerAfterALargeFrame(int raw, std::atomic<bool>& peerDone) {
    const auto unsolicited =
        x::encodeFrame(x::Envelope::Kind::reply, 999, "echo:withReply:", std::string(1536 * 1024, 'r'));
    if (!unsolicited || !writeAll(raw, *unsolicited)) {
        return;
    }
    const auto call = readEnvelope(raw);
    if (!call) {
        return;
    }
    const auto reply = x::encodeFrame(x::Envelope::Kind::reply, call->id, call->selector, "read whole");
    peerDone = reply && writeAll(raw, *reply);
}

// Holds the first worker that takes the connection's reading until the test opens it.
struct ReadingGate {
    std::mutex mutex;
    std::condition_variable changed;
    bool held = false;
    bool open = false;

    x::Connection::Hooks hooks(const std::shared_ptr<ReadingGate>& self) const {
        return {.workerReading = [self] {
            std::unique_lock lock(self->mutex);
            if (self->held) {
                return;
            }
            self->held = true;
            self->changed.notify_all();
            self->changed.wait_for(lock, 30s, [&] { return self->open; });
        }};
    }
    bool awaitHeld() {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, 30s, [&] { return held; });
    }
    void release() {
        {
            std::lock_guard lock(mutex);
            open = true;
        }
        changed.notify_all();
    }
};

} // namespace sync_call_support

using sync_call_support::RawPeer;

// The call's own frame cannot go out before the peer reads, and the peer reads only once its own large
// frame has been read: while the call's send waits, the connection must be read by someone else.
TEST(SyncCall, ASendThatWaitsForThePeerLeavesTheReadingToTheWorkers) {
    RawPeer peer;
    ASSERT_TRUE(peer.client);
    const int raw = peer.raw.get();
    std::atomic<bool> peerDone{false};
    std::thread server([&] { sync_call_support::answerAfterALargeFrame(raw, peerDone); });
    const auto started = std::chrono::steady_clock::now();
    const auto answer = peer.client->callSync("size:withReply:", blob(1800 * 1024), 15s);
    const auto took = std::chrono::steady_clock::now() - started;
    server.join();
    ASSERT_TRUE(answer.has_value()) << answer.error().message;
    EXPECT_EQ(*answer, "read whole");
    EXPECT_TRUE(peerDone);
    // Not by the send's own time limit (10 s) ending a stalled exchange.
    EXPECT_LT(took, 9s);
    EXPECT_TRUE(peer.client->isValid());
}

// The same when a worker holds the reading as the call begins: the call goes out without it, and while
// its send waits for the peer the workers must go on reading, not leave the reading to a caller that
// cannot read until its send is done.
TEST(SyncCall, ACallSentWhileAWorkerReadsLeavesTheReadingToTheWorkersUntilItIsSent) {
    auto gate = std::make_shared<sync_call_support::ReadingGate>();
    RawPeer peer(gate->hooks(gate));
    ASSERT_TRUE(peer.client);
    const int raw = peer.raw.get();
    std::atomic<bool> peerDone{false};
    std::thread server([&] { sync_call_support::answerAfterALargeFrame(raw, peerDone); });
    const bool held = gate->awaitHeld();
    std::optional<x::CallResult> answer;
    std::thread caller([&] { answer = peer.client->callSync("size:withReply:", blob(1800 * 1024), 15s); });
    // The call's first bytes reach the peer: it was sent without the reading, which the worker still holds.
    const bool sending = quenlith::testing::eventually([&] {
        int queued = 0;
        return ::ioctl(raw, FIONREAD, &queued) == 0 && queued > 0;
    }, 30s, 1ms);
    gate->release();
    caller.join();
    server.join();
    ASSERT_TRUE(held) << "no worker took the reading";
    ASSERT_TRUE(sending) << "the call was never sent";
    ASSERT_TRUE(answer.has_value());
    ASSERT_TRUE(answer->has_value()) << answer->error().message;
    EXPECT_EQ(**answer, "read whole");
    EXPECT_TRUE(peerDone);
    EXPECT_TRUE(peer.client->isValid());
}

// A synchronous call whose peer never answers still ends at its deadline, and one sent after it on the
// same connection is answered.
TEST(SyncCall, TheDeadlineEndsAnUnansweredCallAndTheNextIsAnswered) {
    RawPeer peer;
    ASSERT_TRUE(peer.client);
    const int raw = peer.raw.get();
    std::thread server([&] {
        const auto first = sync_call_support::readEnvelope(raw); // never answered
        const auto second = sync_call_support::readEnvelope(raw);
        if (!first || !second) {
            return;
        }
        const auto reply = x::encodeFrame(x::Envelope::Kind::reply, second->id, second->selector, second->value);
        if (reply) {
            (void)sync_call_support::writeAll(raw, *reply);
        }
    });
    const auto silent = peer.client->callSync("never:withReply:", "one", 150ms);
    ASSERT_FALSE(silent.has_value());
    EXPECT_EQ(silent.error().kind, x::CallError::Kind::timedOut);
    const auto answered = peer.client->callSync("echo:withReply:", "two", 10s);
    server.join();
    ASSERT_TRUE(answered.has_value()) << answered.error().message;
    EXPECT_EQ(*answered, "two");
}

namespace sync_call_support {

// Serves "callBack:withReply:" by calling the client back on the same connection and waiting, inside
// the call, for that reply before it answers.
struct WaitingService final : x::ExportedObject {
    std::weak_ptr<x::Connection> connection;

    void handleCall(const x::MethodDescription& method, x::ArchiveValue argument, x::ReplyBlock reply) override {
        const auto self = connection.lock();
        if (!self || method.selector != "callBack:withReply:") {
            reply.fail(x::error_code::replyInvalid, "unexpected");
            return;
        }
        // The reply handler may still run after this call gave up waiting: what it fills outlives the call.
        struct Back {
            std::mutex lock;
            std::condition_variable ready;
            std::optional<x::CallResult> result;
        };
        const auto back = std::make_shared<Back>();
        self->call("ping:withReply:", argument, 10s, [back](x::CallResult result) {
            std::lock_guard guard(back->lock);
            back->result = std::move(result);
            back->ready.notify_all();
        });
        std::unique_lock guard(back->lock);
        if (!back->ready.wait_for(guard, 10s, [&] { return back->result.has_value(); })) {
            reply.fail(x::error_code::timedOut, "the client's answer was never read");
            return;
        }
        const auto& result = *back->result;
        reply(result ? x::ArchiveValue("pong " + result->get<std::string>())
                     : x::ArchiveValue("failed: " + result.error().message));
    }
};

struct Pinging final : x::ExportedObject {
    void handleCall(const x::MethodDescription&, x::ArchiveValue argument, x::ReplyBlock reply) override {
        reply(argument);
    }
};

} // namespace sync_call_support

// A call that waits, while it runs, for the reply to a call it made on its own connection gets that
// reply: the socket is read while the call runs, and calls that follow it are served after it in order.
TEST(SyncCall, AServedCallThatWaitsForItsOwnCallBackIsAnswered) {
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    auto server = x::Connection::make(fs::UniqueFd(fds[0]), x::Peer(), x::Connection::Side::server);
    auto service = std::make_shared<sync_call_support::WaitingService>();
    service->connection = server;
    server->setExportedInterface(serviceInterface());
    server->setExportedObject(service);
    server->setRemoteInterface(clientInterface());
    // A service speaks first: its greeting is read off before the client's connection is made.
    server->resume();
    char greeting[8];
    ASSERT_EQ(::read(fds[1], greeting, sizeof greeting), static_cast<ssize_t>(sizeof greeting));
    auto client = x::Connection::make(fs::UniqueFd(fds[1]), x::Peer(), x::Connection::Side::client);
    client->setRemoteInterface(serviceInterface());
    client->setExportedInterface(clientInterface());
    client->setExportedObject(std::make_shared<sync_call_support::Pinging>());
    client->resume();
    for (int i = 0; i < 20; ++i) {
        const auto answer = client->callSync("callBack:withReply:", std::to_string(i), 15s);
        ASSERT_TRUE(answer.has_value()) << i << ": " << answer.error().message;
        EXPECT_EQ(*answer, "pong " + std::to_string(i));
    }
    client->invalidate();
    server->invalidate();
}

namespace sync_call_support {

// Holds its first call until the test lets it go; answers every call with "pong " and its argument.
struct HeldPing final : x::ExportedObject {
    std::mutex mutex;
    std::condition_variable changed;
    bool started = false;
    bool released = false;

    void handleCall(const x::MethodDescription&, x::ArchiveValue argument, x::ReplyBlock reply) override {
        std::unique_lock lock(mutex);
        if (!started) {
            started = true;
            changed.notify_all();
            changed.wait_for(lock, 30s, [&] { return released; });
        }
        reply("pong " + argument.get<std::string>());
    }
};

} // namespace sync_call_support

// A call runs with its socket unwatched (nothing else of the connection waits for it), and the peer's
// next call arrives meanwhile: the watch armed again after the first call reports it, and it is served.
TEST(SyncCall, ACallThatArrivesWhileAnotherRunsUnwatchedIsServedAfterIt) {
    auto held = std::make_shared<sync_call_support::HeldPing>();
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    fs::UniqueFd raw(fds[1]);
    timeval limit{.tv_sec = 20, .tv_usec = 0};
    ::setsockopt(fds[1], SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    auto client = x::Connection::make(fs::UniqueFd(fds[0]), x::Peer(), x::Connection::Side::client);
    client->setRemoteInterface(serviceInterface());
    client->setExportedInterface(clientInterface());
    client->setExportedObject(held);
    client->resume();
    const auto first = x::encodeFrame(x::Envelope::Kind::call, 1, "ping:withReply:", "first");
    ASSERT_TRUE(first && sync_call_support::writeAll(raw.get(), *first));
    {
        std::unique_lock lock(held->mutex);
        ASSERT_TRUE(held->changed.wait_for(lock, 30s, [&] { return held->started; }));
    }
    // In the connection's receive queue before the first call returns.
    const auto second = x::encodeFrame(x::Envelope::Kind::call, 2, "ping:withReply:", "second");
    ASSERT_TRUE(second && sync_call_support::writeAll(raw.get(), *second));
    {
        std::lock_guard lock(held->mutex);
        held->released = true;
    }
    held->changed.notify_all();
    for (const auto& [id, text] : {std::pair<std::uint64_t, const char*>{1, "pong first"}, {2, "pong second"}}) {
        const auto reply = sync_call_support::readEnvelope(raw.get());
        ASSERT_TRUE(reply) << "no reply to call " << id;
        EXPECT_EQ(reply->kind, x::Envelope::Kind::reply);
        EXPECT_EQ(reply->id, id);
        EXPECT_EQ(reply->value, text);
    }
    client->invalidate();
}

namespace sync_call_support {

// What a connection's handlers and its asynchronous calls reported, from whichever thread.
struct Ends {
    std::mutex mutex;
    std::vector<x::CallResult> outcomes;
    int interrupted = 0;
    int invalidated = 0;

    x::ReplyHandler handler(const std::shared_ptr<Ends>& self) const {
        return [self](x::CallResult result) {
            std::lock_guard lock(self->mutex);
            self->outcomes.push_back(std::move(result));
        };
    }
};

} // namespace sync_call_support

// The reading ends while a synchronous caller reads its own reply and asynchronous calls wait (the
// peer leaves, or announces a frame over the limit and stays silent): the caller sees the end, and
// still every call gets exactly one outcome and the connection finishes (its handlers run once),
// although no worker read the end and the socket may never be readable again.
TEST(SyncCall, AReadingThatEndsUnderACallerEndsEveryCallOnce) {
    struct Case {
        const char* name;
        bool leaves; // otherwise: an oversized frame's header, and the peer stays
        x::CallError::Kind kind;
        int interruptions;
    };
    const Case cases[] = {
        {"the peer leaves", true, x::CallError::Kind::interrupted, 1},
        {"the peer breaks the protocol", false, x::CallError::Kind::invalidated, 0},
    };
    for (const auto& c : cases) {
        for (int round = 0; round < 20; ++round) {
            SCOPED_TRACE(testing::Message() << c.name << ", round " << round);
            int fds[2];
            ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
            fs::UniqueFd raw(fds[1]);
            timeval limit{.tv_sec = 20, .tv_usec = 0};
            ::setsockopt(fds[1], SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
            auto ends = std::make_shared<sync_call_support::Ends>();
            auto client = x::Connection::make(fs::UniqueFd(fds[0]), x::Peer(), x::Connection::Side::client);
            client->setRemoteInterface(serviceInterface());
            client->setInterruptionHandler([ends] {
                std::lock_guard lock(ends->mutex);
                ++ends->interrupted;
            });
            client->setInvalidationHandler([ends] {
                std::lock_guard lock(ends->mutex);
                ++ends->invalidated;
            });
            client->resume();
            for (int i = 0; i < 3; ++i) {
                client->call("never:withReply:", "waits", std::nullopt, ends->handler(ends));
            }
            // Acts once it has read every call, the synchronous one last: its caller reads by then.
            std::thread peer([&] {
                for (int i = 0; i < 4; ++i) {
                    if (!sync_call_support::readEnvelope(raw.get())) {
                        return;
                    }
                }
                if (c.leaves) {
                    raw.reset();
                    return;
                }
                std::vector<std::uint8_t> header(x::kFrameHeaderBytes, 0);
                const std::size_t size = x::kMaximumFramePayload + 1;
                for (std::size_t i = 0; i < header.size(); ++i) {
                    header[i] = static_cast<std::uint8_t>(size >> (8 * i));
                }
                (void)sync_call_support::writeAll(raw.get(), header);
            });
            const auto answer = client->callSync("never:withReply:", "reads", std::nullopt);
            peer.join();
            ASSERT_FALSE(answer.has_value());
            EXPECT_EQ(answer.error().kind, c.kind);
            const bool ended = quenlith::testing::eventually([&] {
                std::lock_guard lock(ends->mutex);
                return ends->outcomes.size() >= 3 && ends->invalidated > 0;
            }, 30s);
            ASSERT_TRUE(ended) << "the connection never finished";
            std::lock_guard lock(ends->mutex);
            ASSERT_EQ(ends->outcomes.size(), 3u);
            for (const auto& outcome : ends->outcomes) {
                ASSERT_FALSE(outcome.has_value());
                EXPECT_EQ(outcome.error().kind, c.kind);
            }
            EXPECT_EQ(ends->interrupted, c.interruptions);
            EXPECT_EQ(ends->invalidated, 1);
            EXPECT_FALSE(client->isValid());
        }
    }
}

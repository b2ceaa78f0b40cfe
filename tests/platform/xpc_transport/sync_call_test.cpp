#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <cstdint>
#include <cstring>
#include <thread>
#include <vector>

#include "platform/fs/unique_fd.hpp"
#include "platform/xpc/connection.hpp"
#include "platform/xpc/frame.hpp"
#include "service/test_interfaces.hpp"

// A synchronous call reads its own reply: the calling thread takes the connection's reading before the
// call goes out. These are the peers that must still be served as before.

namespace x = quenlith::platform::xpc;
namespace fs = quenlith::platform::fs;
using namespace quenlith::testing::xpc;
using namespace std::chrono_literals;

namespace sync_call_support {

x::ArchiveValue blob(std::size_t bytes) {
    x::ArchiveValue object = x::ArchiveValue::object();
    object["class"] = kBlobClass;
    object["keys"] = x::ArchiveValue::object();
    object["keys"]["data"] = x::ArchiveValue::binary(std::vector<std::uint8_t>(bytes, 0x5a));
    return object;
}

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

    RawPeer() {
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
        client->resume();
    }
    ~RawPeer() {
        if (client) {
            client->invalidate();
        }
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
    std::thread server([&] {
        // A reply to no call (dropped by the client) far larger than the socket's buffers.
        const auto unsolicited =
            x::encodeFrame(x::Envelope::Kind::reply, 999, "echo:withReply:", std::string(1536 * 1024, 'r'));
        if (!unsolicited || !sync_call_support::writeAll(raw, *unsolicited)) {
            return;
        }
        const auto call = sync_call_support::readEnvelope(raw);
        if (!call) {
            return;
        }
        const auto reply = x::encodeFrame(x::Envelope::Kind::reply, call->id, call->selector, "read whole");
        peerDone = reply && sync_call_support::writeAll(raw, *reply);
    });
    const auto started = std::chrono::steady_clock::now();
    const auto answer = peer.client->callSync("size:withReply:", sync_call_support::blob(1800 * 1024), 15s);
    const auto took = std::chrono::steady_clock::now() - started;
    server.join();
    ASSERT_TRUE(answer.has_value()) << answer.error().message;
    EXPECT_EQ(*answer, "read whole");
    EXPECT_TRUE(peerDone);
    // Not by the send's own time limit (10 s) ending a stalled exchange.
    EXPECT_LT(took, 9s);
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

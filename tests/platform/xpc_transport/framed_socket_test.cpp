/*
 * Checks framed reads and writes over real local sockets: the length rules, deadlines, buffering
 * between reads, and the peer check run on frames. Raw writes put chosen bytes on one end, and a
 * FramedSocket on the other end turns them into frames or into an error kind. Reading goes two
 * ways: read waits up to a deadline, while receiveAvailable followed by nextFrame takes what has
 * already arrived.
 */
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "platform/fs/unique_fd.hpp"
#include "platform/xpc/framed_socket.hpp"
#include "platform/xpc/peer.hpp"
#include "platform/xpc/peer_trust.hpp"

namespace x = quenlith::platform::xpc;
using quenlith::platform::fs::UniqueFd;
using Clock = std::chrono::steady_clock;

namespace {

// Payloads of up to 16 bytes; the flag says whether a length of zero is accepted.
constexpr x::FrameRules kSmall{16, false};
constexpr x::FrameRules kSmallOrEmpty{16, true};

// Owns both ends. The framed sockets get only the raw descriptor, so a Pair has to outlive those
// built on it.
struct Pair {
    UniqueFd a;
    UniqueFd b;
};

Pair socketPair(int type = SOCK_STREAM) {
    int fds[2] = {-1, -1};
    // EXPECT because ASSERT cannot be used in a function that returns a value; on failure both
    // descriptors stay -1.
    EXPECT_EQ(::socketpair(AF_UNIX, type | SOCK_CLOEXEC, 0, fds), 0);
    return Pair{UniqueFd(fds[0]), UniqueFd(fds[1])};
}

// The length alone, so a test can announce a payload that it sends later, in part or never.
std::string header(std::uint32_t length) {
    std::string bytes(4, '\0');
    x::putFrameHeader(std::span<std::uint8_t, 4>(reinterpret_cast<std::uint8_t*>(bytes.data()), 4), length);
    return bytes;
}

// A failed ASSERT here leaves only this helper, not the test that called it.
void writeRaw(int fd, const std::string& bytes) { ASSERT_EQ(::write(fd, bytes.data(), bytes.size()), ssize_t(bytes.size())); }

// Deadlines are points in time, so call this anew for each operation. 50 ms is for waits meant to
// run out, ten seconds for those that should end earlier.
Clock::time_point soon() { return Clock::now() + std::chrono::milliseconds(50); }
Clock::time_point later() { return Clock::now() + std::chrono::seconds(10); }

} // namespace

TEST(FramedSocket, RulesDecideTheCapAndTheEmptyFrameOnTheHeaderAlone) {
    struct Case {
        x::FrameRules rules;
        std::size_t length;
        bool accepted;
    };
    // 16 is the last length accepted and 17 the first refused; zero depends on the flag alone.
    for (const Case& c : {Case{kSmall, 0, false}, Case{kSmallOrEmpty, 0, true}, Case{kSmall, 1, true},
                          Case{kSmall, 16, true}, Case{kSmall, 17, false}, Case{kSmallOrEmpty, 0xffffffffu, false}}) {
        SCOPED_TRACE(testing::Message() << c.length << " empty allowed " << c.rules.emptyAllowed);
        const std::string bytes = header(static_cast<std::uint32_t>(c.length));
        const auto length = x::frameLength(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), 4), c.rules);
        EXPECT_EQ(length.has_value(), c.accepted);
        if (c.accepted) {
            EXPECT_EQ(**length, c.length);
        }
        // Keeps the 0xffffffff case from building a string of 4 GiB.
        if (c.length <= 64) {
            const auto framed = x::frameBytes(std::string(c.length, 'x'), c.rules);
            ASSERT_EQ(framed.has_value(), c.accepted);
            if (c.accepted) {
                EXPECT_EQ(*framed, bytes + std::string(c.length, 'x'));
            }
        }
    }
    // Three bytes of a header are not yet a length.
    const std::uint8_t partial[3] = {1, 0, 0};
    // Too few bytes is a success without a value, not a refusal, so a caller knows to wait for
    // more.
    const auto incomplete = x::frameLength(partial, kSmall);
    ASSERT_TRUE(incomplete);
    EXPECT_FALSE(incomplete->has_value());
}

TEST(FramedSocket, AFrameIsWrittenByOneWriteAndReadBackWhole) {
    // On a packet socket every write is one record: a frame written in two parts would arrive as two.
    auto pair = socketPair(SOCK_SEQPACKET);
    x::FramedSocket writer(pair.a.get(), kSmall);
    ASSERT_TRUE(writer.write("hello", later()));
    char record[64];
    // 4 bytes of length and 5 of text; a separate write of the length would return 4 here.
    EXPECT_EQ(::recv(pair.b.get(), record, sizeof record, 0), 9);
    EXPECT_EQ(std::string(record, 9), header(5) + "hello");

    auto stream = socketPair();
    x::FramedSocket a(stream.a.get(), kSmall);
    x::FramedSocket b(stream.b.get(), kSmall);
    ASSERT_TRUE(a.write("one", later()));
    EXPECT_EQ(b.read(later()), "one");
    EXPECT_EQ(a.write(std::string(17, 'x'), later()).error().kind, x::FrameIoError::Kind::refused);
    EXPECT_EQ(a.write("", later()).error().kind, x::FrameIoError::Kind::refused);
}

TEST(FramedSocket, FramesThatArriveTogetherAreReadOneAtATime) {
    auto pair = socketPair();
    writeRaw(pair.b.get(), header(2) + "ab" + header(3) + "cde" + header(4));
    x::FramedSocket reader(pair.a.get(), kSmall);
    EXPECT_EQ(reader.read(later()), "ab");
    // 17 bytes were written and the first frame took 6. The 11 left are the 7 of the second frame
    // and the bare length of the third.
    EXPECT_EQ(reader.buffered(), 11u) << "the next frame and a half stay for the next read";
    EXPECT_EQ(reader.read(later()), "cde");
    writeRaw(pair.b.get(), "fghi");
    EXPECT_EQ(reader.read(later()), "fghi");
    EXPECT_EQ(reader.buffered(), 0u);
}

TEST(FramedSocket, EveryReadAndWriteEndsAtItsDeadline) {
    auto pair = socketPair();
    x::FramedSocket reader(pair.a.get(), kSmall);
    EXPECT_EQ(reader.read(soon()).error().kind, x::FrameIoError::Kind::timedOut); // nothing at all
    writeRaw(pair.b.get(), header(4) + "ab");
    EXPECT_EQ(reader.read(soon()).error().kind, x::FrameIoError::Kind::timedOut); // a frame stalled midway
    writeRaw(pair.b.get(), "cd");
    // The length and "ab" outlived the timeout in the reader, so two more bytes complete the
    // frame.
    EXPECT_EQ(reader.read(soon()), "abcd"); // and the stream is still in step

    // A peer that never reads: the write ends at its deadline instead of blocking.
    const int small = 4096;
    ::setsockopt(pair.a.get(), SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    const std::string chunk(60000, 'x');
    // Starts out as success, so the loop runs until a send fails. 200 chunks are 12 MB, far more
    // than the socket buffers hold.
    std::expected<void, x::FrameIoError> sent;
    for (int i = 0; i < 200 && sent; ++i) {
        // sendAll adds no length and applies no rules, so the 16-byte cap does not matter here.
        sent = x::sendAll(pair.a.get(), std::span(reinterpret_cast<const std::uint8_t*>(chunk.data()), chunk.size()),
                          soon());
    }
    ASSERT_FALSE(sent);
    EXPECT_EQ(sent.error().kind, x::FrameIoError::Kind::timedOut);

    // The peer's end is told apart from a deadline.
    pair.b.reset();
    // The peer closes with bytes still unread, which Linux reports as a connection reset; that too
    // has to come out as closed.
    EXPECT_EQ(reader.read(later()).error().kind, x::FrameIoError::Kind::closed);
}

TEST(FramedSocket, ARefusedLengthEndsTheStreamBeforeItsPayloadIsRead) {
    auto pair = socketPair();
    writeRaw(pair.b.get(), header(17));
    x::FramedSocket reader(pair.a.get(), kSmall);
    // No payload ever follows, so a reader that waited for it would report timedOut instead.
    EXPECT_EQ(reader.read(later()).error().kind, x::FrameIoError::Kind::refused);
    // A new reader, since the refused length ended the first one's stream; the first has already
    // taken those four bytes off the socket.
    x::FramedSocket readyReader(pair.a.get(), kSmall);
    writeRaw(pair.b.get(), header(0));
    ASSERT_TRUE(readyReader.receiveAvailable());
    EXPECT_EQ(readyReader.nextFrame().error().kind, x::FrameIoError::Kind::refused);
}

TEST(FramedSocket, TheFrameCheckRunsOnEveryWholeFrame) {
    auto pair = socketPair();
    int checks = 0;
    x::FramePeerCheck check;
    check.checkFrame = [&checks]() -> std::expected<void, x::PeerTrustError> {
        // Refusing the third call shows that the check runs per frame: run once per receive, it
        // would be called once and the third frame would pass.
        if (++checks == 3) {
            return std::unexpected(x::PeerTrustError{x::PeerRefusal::imageChanged, "exec"});
        }
        return {};
    };
    x::FramedSocket reader(pair.a.get(), kSmall, check);
    // Three frames by one write: the readiness path takes them in one receive and checks each.
    writeRaw(pair.b.get(), header(1) + "a" + header(1) + "b" + header(1) + "c");
    ASSERT_TRUE(reader.receiveAvailable());
    EXPECT_TRUE(reader.nextFrame().value().has_value());
    EXPECT_TRUE(reader.nextFrame().value().has_value());
    const auto third = reader.nextFrame();
    ASSERT_FALSE(third);
    ASSERT_TRUE(third.error().refusal);
    EXPECT_EQ(third.error().refusal->reason, x::PeerRefusal::imageChanged);
}

TEST(FramedSocket, BytesAnotherProcessWroteAreRefusedThroughThePeerTrust) {
    // The peer of a socket pair is this process; a child that inherited the other end is not it.
    auto pair = socketPair();
    // Must come before the first write, because the kernel attaches the sender's credentials as
    // the bytes are sent.
    ASSERT_TRUE(x::enablePassCredentials(pair.a.get()));
    auto peer = x::peerOfConnectedSocket(pair.a.get());
    ASSERT_TRUE(peer);
    // Declared before the reader, so it outlives the check made from it.
    const x::PeerTrust trust(std::move(*peer));
    x::FramedSocket reader(pair.a.get(), kSmall, x::FramePeerCheck::forTrust(trust));

    // Bytes from this process pass first, so the later refusal is due to the sender and not to the
    // setup.
    writeRaw(pair.b.get(), header(2) + "ok");
    EXPECT_EQ(reader.read(later()), "ok");

    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        const std::string frame = header(3) + "bad";
        // _exit ends the child without running the test program's exit handlers or flushing its
        // copied output buffers.
        _exit(::write(pair.b.get(), frame.data(), frame.size()) == ssize_t(frame.size()) ? 0 : 1);
    }
    int status = 0;
    // Once the child has ended, its frame is already in the socket, so the read below does not
    // race with it.
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    const auto refused = reader.read(later());
    ASSERT_FALSE(refused);
    ASSERT_TRUE(refused.error().refusal);
    EXPECT_EQ(refused.error().refusal->reason, x::PeerRefusal::otherSender);
}

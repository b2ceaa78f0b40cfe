#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>

#include "platform/fs/unique_fd.hpp"
#include "platform/xpc/connection.hpp"
#include "service/test_interfaces.hpp"

// A connection ends at most once, whatever stage of its life it is in; these are the stages the
// peer-driven tests do not reach.

namespace x = quenlith::platform::xpc;
namespace fs = quenlith::platform::fs;
using namespace quenlith::testing::xpc;
using namespace std::chrono_literals;

// Invalidated before it was resumed, a connection ends there, on the calling thread: its invalidation
// handler runs once (no interruption: the peer did not go), every call fails at once, its socket is
// closed, and a later resume() starts nothing (a service sends no greeting).
TEST(ConnectionLife, AConnectionInvalidatedBeforeItIsResumedEndsThere) {
    for (const auto side : {x::Connection::Side::client, x::Connection::Side::server}) {
        SCOPED_TRACE(side == x::Connection::Side::client ? "client" : "server");
        int fds[2];
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
        fs::UniqueFd raw(fds[1]);
        timeval limit{.tv_sec = 20, .tv_usec = 0};
        ::setsockopt(raw.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        auto connection = x::Connection::make(fs::UniqueFd(fds[0]), x::Peer(), side);
        connection->setRemoteInterface(serviceInterface());
        int invalidations = 0;
        int interruptions = 0;
        connection->setInvalidationHandler([&] { ++invalidations; });
        connection->setInterruptionHandler([&] { ++interruptions; });

        connection->invalidate();
        EXPECT_EQ(invalidations, 1);
        EXPECT_FALSE(connection->isValid());
        connection->resume();
        connection->invalidate();

        std::optional<x::CallResult> outcome;
        connection->call("echo:withReply:", "late", 5s, [&](x::CallResult result) { outcome = std::move(result); });
        ASSERT_TRUE(outcome.has_value()) << "the call waited instead of failing at once";
        ASSERT_FALSE(outcome->has_value());
        EXPECT_EQ(outcome->error().code, x::error_code::invalid);
        const auto sync = connection->callSync("echo:withReply:", "late", 5s);
        ASSERT_FALSE(sync.has_value());
        EXPECT_EQ(sync.error().code, x::error_code::invalid);

        char byte = 0;
        EXPECT_EQ(::read(raw.get(), &byte, 1), 0) << "the socket was not closed, or a greeting was sent";
        EXPECT_EQ(invalidations, 1);
        EXPECT_EQ(interruptions, 0);
    }
}

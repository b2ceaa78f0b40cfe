// A suspended listener takes nobody in and keeps its socket: clients that connect meanwhile wait in the
// backlog, and are taken in once it accepts again (the daemon suspends it while it decides to exit,
// and accepts again when it stays).
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include "platform/fs/unique_fd.hpp"
#include "platform/xpc/connection.hpp"
#include "platform/xpc/listener.hpp"
#include "support/eventually.hpp"
#include "support/temp_root.hpp"

namespace x = quenlith::platform::xpc;
using namespace std::chrono_literals;

namespace {

quenlith::platform::fs::UniqueFd connectTo(const std::filesystem::path& path) {
    quenlith::platform::fs::UniqueFd socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const auto text = path.string();
    std::copy(text.begin(), text.end(), address.sun_path);
    if (!socket || ::connect(socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        return {};
    }
    return socket;
}

} // namespace

TEST(SuspendedListener, ClientsWaitInTheBacklogUntilItAcceptsAgain) {
    quenlith::testing::TempRoot root;
    const auto path = root.path() / "run" / "service.sock";
    auto listener = x::Listener::atPath(path);
    ASSERT_TRUE(listener) << listener.error().message;
    std::atomic<int> accepted{0};
    std::atomic<bool> holdFirst{true};
    std::atomic<bool> firstEntered{false};
    (*listener)->setAcceptHook([&](const std::shared_ptr<x::Connection>&) {
        if (accepted == 0) {
            firstEntered = true;
            while (holdFirst) {
                std::this_thread::sleep_for(1ms);
            }
        }
        ++accepted;
        return true;
    });
    (*listener)->resume();

    // suspend() waits for a client being taken in.
    auto first = connectTo(path);
    ASSERT_TRUE(first);
    ASSERT_TRUE(quenlith::testing::eventually([&] { return firstEntered.load(); }, 10s));
    std::thread release([&] {
        std::this_thread::sleep_for(100ms);
        holdFirst = false;
    });
    (*listener)->suspend();
    EXPECT_EQ(accepted.load(), 1) << "suspend() returned while a client was being taken in";
    release.join();

    // Suspended: a client connects (the backlog holds it) and is not taken in.
    auto second = connectTo(path);
    ASSERT_TRUE(second) << "a suspended listener refused a client";
    auto third = connectTo(path);
    ASSERT_TRUE(third);
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(accepted.load(), 1) << "a suspended listener took a client in";

    // Accepting again takes in what waited.
    (*listener)->resume();
    EXPECT_TRUE(quenlith::testing::eventually([&] { return accepted.load() == 3; }, 10s)) << accepted.load();
    (*listener)->invalidate();
}

// Connections that say nothing hold no thread: the listener's accept loop and every connection wait on
// the process's event watcher, and workers of the global queue serve them only while there is work.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <vector>

#include "platform/xpc/connection.hpp"
#include "platform/xpc/listener.hpp"
#include "platform/xpc/service_client.hpp"
#include "support/temp_root.hpp"

namespace x = quenlith::platform::xpc;

namespace {

x::InterfaceDescription echoInterface() {
    return x::InterfaceDescription("EchoProtocol", {{"echo:withReply:", x::ArgumentDescription::text(),
                                                     x::ArgumentDescription::text()}});
}

class Echo final : public x::ExportedObject {
public:
    void handleCall(const x::MethodDescription&, x::ArchiveValue argument, x::ReplyBlock reply) override {
        reply(std::move(argument));
    }
};

std::size_t threadsOfThisProcess() {
    std::size_t count = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
        ++count;
    }
    return count;
}

// The global pool's cap (SystemDispatcher::Options::maximumWorkers).
constexpr std::size_t kPoolCap = 64;

} // namespace

TEST(SilentConnections, HundredsOfIdleConnectionsAddNoThreadPerConnection) {
    quenlith::testing::TempRoot root;
    const auto path = root.path() / "run" / "echo.sock";
    auto listener = x::Listener::atPath(path);
    ASSERT_TRUE(listener) << listener.error().message;
    (*listener)->setAcceptHook([](const std::shared_ptr<x::Connection>& connection) {
        connection->setExportedInterface(echoInterface());
        connection->setExportedObject(std::make_shared<Echo>());
        return true;
    });
    (*listener)->resume();

    auto open = [&] {
        auto connection = x::connectToService(path, {});
        EXPECT_TRUE(connection) << connection.error().message;
        if (!connection) {
            return std::shared_ptr<x::Connection>();
        }
        (*connection)->setRemoteInterface(echoInterface());
        (*connection)->resume();
        return *connection;
    };
    // One round trip first, so the pool and the watcher exist before counting.
    auto first = open();
    ASSERT_TRUE(first);
    ASSERT_EQ(first->callSync("echo:withReply:", "warm", std::chrono::seconds(10)), x::CallResult("warm"));
    const std::size_t before = threadsOfThisProcess();

    // Both ends of 200 connections live in this process; each end used to keep two threads.
    std::vector<std::shared_ptr<x::Connection>> silent;
    for (int i = 0; i < 200; ++i) {
        if (auto connection = open()) {
            silent.push_back(std::move(connection));
        }
    }
    ASSERT_EQ(silent.size(), 200u);
    const std::size_t after = threadsOfThisProcess();
    EXPECT_LE(after, before + kPoolCap) << "before " << before << ", after " << after;

    // They all stay usable, and a call on the first is answered while they are open.
    EXPECT_EQ(first->callSync("echo:withReply:", "still", std::chrono::seconds(10)), x::CallResult("still"));
    EXPECT_EQ(silent.back()->callSync("echo:withReply:", "last", std::chrono::seconds(10)), x::CallResult("last"));
    for (const auto& connection : silent) {
        connection->invalidate();
    }
    first->invalidate();
    (*listener)->invalidate();
}

/*
 * Installs the test service program as a launch daemon under a temporary root, starts the
 * supervisor as a child process and reaches the daemon through it twice. The daemon appends its
 * events to a file, from which the test learns when an instance has left and which pid each
 * instance had. The program and its plist must be in place before the supervisor starts, and the
 * second exchange must wait for the first instance's idle exit.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include "transport_fixture.hpp"

namespace x = quenlith::platform::xpc;
namespace proc = quenlith::platform::proc;
using namespace quenlith::testing::xpc;
using namespace std::chrono_literals;

namespace {

std::string field(const std::string& line, const std::string& key) {
    const auto at = line.find(key + "=");
    if (at == std::string::npos) {
        return {};
    }
    const auto start = at + key.size() + 1;
    // For "listening handed_over=yes pid=41", the key "handed_over" gives "yes" and "pid" gives
    // "41". With no space after the value, find returns npos and the count exceeds what is left,
    // so substr stops at the end of the line.
    return line.substr(start, line.find(' ', start) - start);
}

void writeFile(const std::filesystem::path& path, const std::string& text) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
    std::filesystem::permissions(path, std::filesystem::perms(0644));
}

} // namespace

// The supervisor holds the signed daemon's socket and starts it on the first connection; the client
// verifies the daemon it reaches through the handed-over socket; the daemon exits when idle and the
// next connection starts it again.
TEST(SupervisedService, TheSignedDaemonStartsOnDemandAndAgainAfterItsIdleExit) {
    TransportRoot root;
    const auto layout = root.layout();
    const auto installed = layout.resolve("/Library/PrivilegedHelperTools/com.quenlith.testd");
    std::filesystem::create_directories(installed.parent_path());
    std::filesystem::copy_file(XPC_TEST_SERVICE, installed);
    std::filesystem::permissions(installed, std::filesystem::perms(0755));
    const auto events = root.shared() / "daemon-events";
    // The plist names the program by its system path, while the copy lies where the layout
    // resolves that path. The events path is written as it really is, because the daemon opens it
    // without resolving it.
    writeFile(layout.resolve("/Library/LaunchDaemons/com.quenlith.testd.plist"),
              "<plist version=\"1.0\"><dict>"
              "<key>Label</key><string>com.quenlith.testd</string>"
              "<key>ProgramArguments</key><array><string>/Library/PrivilegedHelperTools/com.quenlith.testd</string>"
              "<string>serve</string><string>--idle-exit</string><string>200</string>"
              "<string>--events</string><string>" + events.string() + "</string></array>"
              "<key>MachServices</key><dict><key>com.quenlith.testd</key><true/></dict>"
              "<key>UserName</key><string>root</string><key>GroupName</key><string>wheel</string>"
              "<key>ThrottleInterval</key><integer>0</integer></dict></plist>");

    proc::ChildOptions options;
    options.environment = root.environment();
    options.output = proc::ChildOutput::inherit;
    auto supervisor = proc::spawnChild(SUPERVISOR, {}, options);
    ASSERT_TRUE(supervisor.has_value());
    // A failed assertion must not leave the supervisor (and the daemon it started) running.
    struct Stop {
        proc::Child& child;
        ~Stop() {
            // After the normal shutdown below, the child may already be reaped and its pid reused,
            // so it must not be signalled again.
            if (!child.reaped()) {
                child.signal(SIGTERM);
                child.wait(std::chrono::seconds(10));
            }
        }
    } stop{*supervisor};
    ASSERT_TRUE(eventually([&] { return std::filesystem::exists(layout.serviceSocket("com.quenlith.testd")); }));

    x::ConnectOptions connect;
    connect.server = x::ServerRequirement{geteuid(), geteuid() == 0, productRequirement("com.quenlith.policyd"),
                                          x::codeSigningPeerVerifier(layout, installed)};
    auto exchange = [&] {
        auto connection = x::connectToService(layout, "com.quenlith.testd", connect);
        if (!connection) {
            // An ASSERT macro returns void and cannot be used in this lambda; the pid 0 returned
            // here fails the caller's ASSERT_GT instead.
            ADD_FAILURE() << connection.error().message;
            return pid_t{0};
        }
        (*connection)->setRemoteInterface(serviceInterface());
        (*connection)->resume();
        EXPECT_EQ((*connection)->callSync("echo:withReply:", "on demand", 5s), x::CallResult("on demand"));
        const pid_t pid = (*connection)->peer().pid;
        (*connection)->invalidate();
        return pid;
    };

    const pid_t first = exchange();
    ASSERT_GT(first, 0);
    // The daemon logs this line once it has stopped accepting and its last connection has ended,
    // so the next exchange cannot reach the same instance.
    ASSERT_TRUE(eventually([&] { return linesWith(events, "idle_exit").size() == 1; }));
    const pid_t second = exchange();
    ASSERT_GT(second, 0);
    EXPECT_NE(second, first);

    const auto listening = linesWith(events, "listening");
    // One line per instance, appended in start order, so index 0 belongs to the first exchange and
    // index 1 to the second.
    ASSERT_EQ(listening.size(), 2u);
    for (std::size_t i = 0; i < 2; ++i) {
        EXPECT_EQ(field(listening[i], "handed_over"), "yes");
        EXPECT_EQ(field(listening[i], "pid"), std::to_string(i == 0 ? first : second));
    }
    supervisor->signal(SIGTERM);
    const auto exit = supervisor->wait(10s);
    ASSERT_TRUE(exit.has_value());
    EXPECT_EQ(exit->status, 0);
}

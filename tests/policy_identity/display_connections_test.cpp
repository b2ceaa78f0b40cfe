// The display connections a scan reads from the machine's socket tables: which sockets are a display
// server's, and a connection that no process holds.
#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>

#include "identity_fixture.hpp"
#include "policy_identity/policy_display_connections.hpp"

using namespace quenlith::policyd;
using namespace quenlith::testing::identity;

namespace {

// The reads run while another user starts and ends processes beside them.
class DisplayClients : public ::testing::Test {
    BusyMachine busy_;
};

} // namespace

// What counts as a display server's socket, under the Layout's root.
TEST(DisplayConnections, DisplaySocketNames) {
    const quenlith::platform::layout::Layout machine("/");
    const quenlith::platform::layout::Layout test("/tmp/r");
    struct Case {
        std::string name;
        bool machineDisplay;
        bool testDisplay;
    };
    using namespace std::string_literals;
    const Case cases[] = {
        {"/tmp/.X11-unix/X0"s + '\0', true, false}, // a path name carries its terminating NUL
        {"/tmp/.X11-unix/X0", true, false},
        {"\0/tmp/.X11-unix/X12"s, true, false},
        {"/tmp/r/tmp/.X11-unix/X3", false, true},
        {"\0/tmp/r/tmp/.X11-unix/X3"s, false, true},
        {"/run/user/1000/wayland-0", true, false},
        {"/run/user/1000/wayland-1"s + '\0', true, false},
        {"/tmp/r/run/user/65534/wayland-0", false, true},
        {"/tmp/.X11-unix/X", false, false},
        {"/tmp/.X11-unix/X0x", false, false},
        {"/tmp/.X11-unix/Y0", false, false},
        {"/tmp/.X11-unix/X0/deeper", false, false},
        {"/run/user/1000/wayland-", false, false},
        {"/run/user/1000/wayland-0/x", false, false},
        {"/run/user/name/wayland-0", false, false},
        {"/run/user/1000/bus", false, false},
        {"\0/run/user/1000/wayland-0"s, false, false},
        {"/home/user/.X11-unix/X0", false, false},
        {"", false, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(PolicyDisplayConnections::isDisplaySocketName(machine, c.name), c.machineDisplay) << c.name;
        EXPECT_EQ(PolicyDisplayConnections::isDisplaySocketName(test, c.name), c.testDisplay) << c.name;
    }
}

// A display connection that no process holds (sent over a socket and not yet received) names its user
// among those whose windows a scan could not judge, until a process receives it; a client that closed
// its end while the display server still holds its own leaves no such connection.
TEST_F(DisplayClients, AConnectionNoProcessHoldsNamesItsUser) {
    SigningRoot root;
    const auto layout = root.layout();
    const std::string x11 = root.path("tmp/.X11-unix/X7").string();
    const DisplayServer display(x11);
    const auto program = root.installProgram("opt/viewer/viewer");
    const auto unheld = [&] {
        const auto connections = PolicyDisplayConnections::read(layout);
        if (!connections) {
            throw std::runtime_error("the socket tables cannot be read");
        }
        const auto uses = connections->displayUses();
        return std::any_of(uses.begin(), uses.end(), [](const auto& use) {
            return use.unheld && use.user == ownUser() && use.x11Display == 7u;
        });
    };

    auto inFlight = startSleeper(root, program, {"--connect", x11, "--in-flight"});
    ASSERT_TRUE(eventually([&] { return display.connections() == 1; }));
    EXPECT_TRUE(unheld());
    inFlight.signal(SIGUSR2);
    EXPECT_TRUE(eventually([&] { return !unheld(); }));

    auto closed = startSleeper(root, program, {"--connect", x11});
    ASSERT_TRUE(eventually([&] { return display.connections() == 2; }));
    closed.signal(SIGKILL);
    closed.wait();
    EXPECT_FALSE(unheld());
}

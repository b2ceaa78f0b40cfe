// In an allowlist session a program outside every application that shows windows (a browser unpacked
// into a home folder, an AppImage) is an application of its own, judged by the allowlist; programs
// without a display connection stay outside applications, and blocklist sessions are unchanged.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include "identity_fixture.hpp"
#include "platform/crypto/sha256.hpp"
#include "policy_shared/domain/policy_process_eligibility.hpp"
#include "policyd/enforcement/system_policy_enforcement_sink.hpp"
#include "policyd/enforcement/system_policy_process_inventory.hpp"

using namespace quenlith::policyd;
using namespace quenlith::testing::identity;
using quenlith::policy::PolicyApplicationMode;
using quenlith::policy::PolicyApplicationPolicy;
using quenlith::policy::PolicyProcessIdentity;
using quenlith::policy::PolicyProcessObservation;

namespace {

// The scans run while another user starts and ends processes beside them.
class DisplayClients : public ::testing::Test {
    BusyMachine busy_;
};

// The observation of `pid` in a scan, or none when the scan left it out.
std::optional<PolicyProcessObservation> observed(SystemPolicyProcessInventory& inventory, pid_t pid,
                                                 bool displayClientsAreApplications,
                                                 const std::set<std::string>& digests) {
    const auto coverage = inventory.coverageSnapshot({}, digests, displayClientsAreApplications);
    if (!coverage) {
        throw std::runtime_error(coverage.error().message);
    }
    for (const auto& observation : coverage->observations) {
        if (observation.pid == pid) {
            return observation;
        }
    }
    return std::nullopt;
}

enum class Seen { notObserved, outsideApplications, ownApplication, desktopEntry };

} // namespace

TEST_F(DisplayClients, AWindowedProgramOutsideApplicationsIsJudgedByTheAllowlist) {
    SigningRoot root;
    judgeOnlyTestUsers(root);
    const auto layout = root.layout();
    const std::string x11 = root.path("tmp/.X11-unix/X7").string();
    const std::string waylandSocket = root.path("run/user/" + std::to_string(ownUser()) + "/wayland-0").string();
    const DisplayServer x11Server(x11), x11AbstractServer("@" + x11), waylandServer(waylandSocket);

    // A program unpacked into the user's home folder, a distribution program, a desktop application.
    const auto home = layout.homeOf(ownUser()).value();
    const auto program = root.installProgram(stdfs::relative(home / "apps/viewer/viewer", root.path("")).string());
    for (const auto& path : {home, home / "apps", home / "apps/viewer", program}) {
        ASSERT_EQ(::chown(path.c_str(), ownUser(), ownUser()), 0);
    }
    const auto platformProgram = root.installProgram("usr/bin/example-viewer");
    // A distribution program of the desktop (the notification service), and one of any other name.
    const auto desktopMember = root.installProgram("usr/bin/xfce4-notifyd");
    const auto editor = root.installProgram("opt/editor/editor");
    const auto editorEntry = root.writeDesktopEntry("org.example.Editor", editor.string());

    using Mode = PolicyApplicationMode;
    struct Case {
        const char* name;
        stdfs::path program;
        std::string display; // the socket it connects to, or none
        Mode mode;
        bool listedByDigest;
        Seen seen;
        bool terminated;
    };
    const std::vector<Case> cases = {
        {"X11 client, not listed", program, x11, Mode::allowlist, false, Seen::ownApplication, true},
        {"X11 client on the abstract socket", program, "@" + x11, Mode::allowlist, false, Seen::ownApplication, true},
        {"Wayland client, not listed", program, waylandSocket, Mode::allowlist, false, Seen::ownApplication, true},
        {"X11 client listed by digest", program, x11, Mode::allowlist, true, Seen::ownApplication, false},
        {"no display connection", program, "", Mode::allowlist, false, Seen::notObserved, false},
        {"no display connection, digest asked for", program, "", Mode::allowlist, true, Seen::outsideApplications,
         false},
        {"platform code that opened a window since the session armed", platformProgram, x11, Mode::allowlist, false,
         Seen::ownApplication, true},
        {"platform code without a window", platformProgram, "", Mode::allowlist, false, Seen::notObserved, false},
        {"a member of the desktop catalogue with a window", desktopMember, x11, Mode::allowlist, false,
         Seen::ownApplication, false},
        {"desktop application with a window", editor, x11, Mode::allowlist, false, Seen::desktopEntry, true},
        {"blocklist session, not listed", program, x11, Mode::blocklist, false, Seen::notObserved, false},
        {"blocklist session, listed by digest", program, x11, Mode::blocklist, true, Seen::outsideApplications, true},
    };
    const auto resolver = std::make_shared<PolicyProcessIdentityResolver>(layout);
    SystemPolicyProcessInventory inventory(resolver);
    SystemPolicyEnforcementSink sink(resolver);
    const quenlith::policy::PolicyProcessEligibility eligibility(layout);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> options;
        if (!c.display.empty()) {
            options = {"--connect", c.display};
        }
        const auto accepted = [&] {
            return x11Server.connections() + x11AbstractServer.connections() + waylandServer.connections();
        };
        const auto acceptedBefore = accepted();
        auto child = startSleeper(root, c.program, options);
        // A connection shows under the server's socket only once the server has accepted it.
        ASSERT_TRUE(c.display.empty() || eventually([&] { return accepted() > acceptedBefore; }));
        const auto digest = quenlith::platform::crypto::sha256Hex(readText(c.program));
        PolicyApplicationPolicy policy;
        policy.mode = c.mode;
        std::set<std::string> digests;
        if (c.listedByDigest) {
            policy.listedIdentities = {PolicyProcessIdentity(quenlith::policy::PolicyUnsignedIdentity{digest})};
            digests.insert(digest);
        }
        // The scan as the runtime asks for it: the session's digests, and display clients taken as
        // applications only in an allowlist session.
        const auto observation = observed(inventory, child.pid(), c.mode == Mode::allowlist, digests);
        switch (c.seen) {
        case Seen::notObserved:
            EXPECT_FALSE(observation.has_value());
            break;
        case Seen::outsideApplications:
            ASSERT_TRUE(observation.has_value());
            EXPECT_EQ(observation->bundlePath, std::nullopt);
            break;
        case Seen::ownApplication:
            // Its executable is its bundle, and it is known by its digest.
            ASSERT_TRUE(observation.has_value());
            EXPECT_EQ(observation->bundlePath, c.program.string());
            EXPECT_EQ(observation->executablePath, c.program.string());
            EXPECT_EQ(observation->bundleIdentifier, std::nullopt);
            EXPECT_EQ(observation->executableSHA256, digest);
            EXPECT_TRUE(observation->isApplicationRoot);
            break;
        case Seen::desktopEntry:
            ASSERT_TRUE(observation.has_value());
            EXPECT_EQ(observation->bundlePath, editorEntry.string());
            break;
        }
        const bool block = observation && eligibility.shouldBlock(*observation, policy,
                                                                  quenlith::policy::PolicyMode::normal, ::getpid());
        EXPECT_EQ(block, c.terminated);
        if (block) {
            // Terminated through the daemon's sink, which resolves the process again first.
            EXPECT_TRUE(sink.signal(*observation, false, [](const auto&) { return true; }));
            const auto exit = child.wait(std::chrono::seconds(10));
            ASSERT_TRUE(exit.has_value());
            EXPECT_FALSE(exit->exited);
            EXPECT_EQ(exit->signal, SIGTERM);
        } else {
            EXPECT_FALSE(child.wait(std::chrono::milliseconds(50)).has_value());
        }
    }
}

// A program whose only connection leads to a relay (a distribution program that forwards it to the
// display server, as an X11 forwarding session does) draws on the display all the same: in an allowlist
// session it is an application of its own, whether the relay listens on a Unix socket or a loopback TCP
// port, and when the relay's sockets lie in a network namespace of its own (as do those of a program
// that connects directly from one). A relay of another user, or a distribution program that holds no
// display connection, makes nobody a display client.
TEST_F(DisplayClients, AProgramReachingTheDisplayThroughARelayOfItsUserIsADisplayClient) {
    SigningRoot root;
    judgeOnlyTestUsers(root);
    const auto layout = root.layout();
    const std::string x11 = root.path("tmp/.X11-unix/X7").string();
    const DisplayServer x11Server(x11);
    const auto other = root.path("run/other.sock").string();
    const DisplayServer notADisplay(other);

    const auto home = layout.homeOf(ownUser()).value();
    const auto program = root.installProgram(stdfs::relative(home / "apps/viewer/viewer", root.path("")).string());
    for (const auto& path : {home, home / "apps", home / "apps/viewer", program}) {
        ASSERT_EQ(::chown(path.c_str(), ownUser(), ownUser()), 0);
    }
    const auto digest = quenlith::platform::crypto::sha256Hex(readText(program));
    const auto relayProgram = root.installProgram("usr/bin/example-relay");
    const auto shared = root.path("shared");
    root.makeFolders(shared);
    stdfs::permissions(shared, stdfs::perms(0777));

    struct Case {
        const char* name;
        std::string listen; // "tcp", "tcp-both", or a Unix socket of the relay's
        std::string relayTo;
        uid_t relayUser;
        bool ownNetwork; // the relay (without one, the program) runs in user and network namespaces of its own
        bool displayClient;
    };
    const std::vector<Case> cases = {
        {"through a relay on a Unix socket", "", x11, ownUser(), false, true},
        {"through a relay on a loopback TCP port", "tcp", x11, ownUser(), false, true},
        {"through a relay on a port of both address families", "tcp-both", x11, ownUser(), false, true},
        {"directly, from a network namespace of its own", "", "", ownUser(), true, true},
        {"through a relay in a network namespace of its own", "", x11, ownUser(), true, true},
        {"through a relay of another user", "", x11, otherUser(), false, false},
        {"to a program without a display connection", "", other, ownUser(), false, false},
    };
    // Whether the user may make a network namespace of its own here (the distribution may forbid it).
    const bool mayUnshare = stdfs::exists("/usr/bin/unshare") && [] {
        auto probe = startProcess("/usr/bin/unshare", {"-rn", "/bin/true"});
        const auto exit = probe.wait(std::chrono::seconds(10));
        return exit && exit->exited && exit->status == 0;
    }();
    const auto resolver = std::make_shared<PolicyProcessIdentityResolver>(layout);
    SystemPolicyProcessInventory inventory(resolver);
    SystemPolicyEnforcementSink sink(resolver);
    const quenlith::policy::PolicyProcessEligibility eligibility(layout);
    PolicyApplicationPolicy policy;
    policy.mode = PolicyApplicationMode::allowlist;
    int counter = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.ownNetwork && !mayUnshare) {
            std::printf("skipped: the user cannot make a network namespace of its own here\n");
            continue;
        }
        const auto ready = shared / ("relay-" + std::to_string(++counter));
        std::optional<TestProcess> relay;
        std::optional<TestProcess> child;
        if (c.relayTo.empty()) {
            child.emplace(startProcess("/usr/bin/unshare",
                                       {"-rn", program.string(), "sleep", "--connect", x11, "--ready", ready.string()}));
            ASSERT_TRUE(eventually([&] { return stdfs::exists(ready); }));
        } else {
            const bool tcp = !c.listen.empty();
            const auto listen = tcp ? c.listen : (shared / ("relay-" + std::to_string(counter) + ".sock")).string();
            std::vector<std::string> arguments{"relay", "--listen", listen, "--to", c.relayTo, "--ready", ready.string()};
            if (c.ownNetwork) {
                arguments.insert(arguments.begin(), {"-rn", relayProgram.string()});
            }
            relay.emplace(
                startProcess(c.ownNetwork ? stdfs::path("/usr/bin/unshare") : relayProgram, arguments, c.relayUser));
            ASSERT_TRUE(eventually([&] { return stdfs::exists(ready); }));
            std::string port = readText(ready);
            port.erase(port.find_last_not_of('\n') + 1);
            child.emplace(startSleeper(root, program, {"--connect", tcp ? "tcp:" + port : listen}));
        }
        // The relay connects on to the display once it has accepted the program's connection.
        ASSERT_TRUE(eventually([&] {
            return x11Server.connections() + notADisplay.connections() == static_cast<std::size_t>(counter);
        }));

        const auto observation = observed(inventory, child->pid(), true, {});
        EXPECT_EQ(observation.has_value(), c.displayClient);
        if (!c.displayClient) {
            EXPECT_FALSE(child->wait(std::chrono::milliseconds(50)).has_value());
            continue;
        }
        ASSERT_TRUE(observation.has_value());
        EXPECT_EQ(observation->bundlePath, program.string());
        EXPECT_EQ(observation->executableSHA256, digest);
        ASSERT_TRUE(eligibility.shouldBlock(*observation, policy, quenlith::policy::PolicyMode::normal, ::getpid()));
        // The sink's own resolution before the signal finds it a display client as well.
        EXPECT_TRUE(sink.signal(*observation, false, [](const auto&) { return true; }));
        const auto exit = child->wait(std::chrono::seconds(10));
        ASSERT_TRUE(exit.has_value());
        EXPECT_FALSE(exit->exited);
        EXPECT_EQ(exit->signal, SIGTERM);
    }
}

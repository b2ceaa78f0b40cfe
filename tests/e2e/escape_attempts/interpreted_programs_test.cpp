// Programs started as "<ELF interpreter> PROGRAM" under a running session of the real daemon: each is
// started directly and through the interpreter's two usual paths, as the test user, and must end the way
// the direct start ends, within a tick of it. The tests print their table.
#include <sys/stat.h>
#include <unistd.h>

#include <thread>

#include "escape_fixture.hpp"
#include "identity_fixture.hpp"

namespace quenlith::testing::guardian::escapes {
namespace {

using namespace std::chrono_literals;

class InterpretedProgramsTest : public SessionTest {
protected:
    void SetUp() override {
        if (!machineInterpreter()) {
            GTEST_SKIP() << "no x86-64 interpreter at its usual places";
        }
        SessionTest::SetUp();
    }
};

// A blocklist session naming the demo program by digest terminates it however it is started; a browser
// at its vendor path is closed once the agent's contact has gone stale (its extension silent), however
// it is started.
TEST_F(InterpretedProgramsTest, ABlocklistSessionEndsThemWithinATickOfTheDirectStart) {
    const auto browser = installRootOwned(system(), IDENTITY_TEST_PROCESS, system().root() / "opt/google/chrome/chrome");
    const auto launches = installInterpreter(system());
    const auto begun = armSession(demoPlan());
    ASSERT_EQ(begun.result(), "ok");
    const auto armedAt = std::chrono::steady_clock::now();

    std::vector<ProgramEnd> demoEnds;
    for (const auto& launch : launches) {
        demoEnds.push_back(againIfLate(demoEnds.empty() ? nullptr : &demoEnds.front(), [&] {
            const auto end = runAsUser(system(), launch, system().installedDemoApplication(), {}, 15s);
            printRow("blocklist, the demo named by digest", "the demo program", launch, end);
            return end;
        }));
    }
    expectLikeTheDirectStart(demoEnds, SIGTERM);

    // The agent has answered nothing since the begin: five seconds later no browser is covered.
    std::this_thread::sleep_until(armedAt + 6s);
    std::vector<ProgramEnd> browserEnds;
    for (const auto& launch : launches) {
        browserEnds.push_back(againIfLate(browserEnds.empty() ? nullptr : &browserEnds.front(), [&] {
            const auto end = runAsUser(system(), launch, browser, {"sleep"}, 15s);
            printRow("blocklist, its extension silent", "a browser at its vendor path", launch, end);
            return end;
        }));
    }
    expectLikeTheDirectStart(browserEnds, SIGTERM);
}

// An allowlist session judges every process of the machine: it runs inside namespaces of its own, where
// the daemon sees only this test's processes. A display client outside every application is an
// application of its own and not allowed, however it is started; an interpreter whose program cannot
// be told (it waits to read one) is not exempt either.
TEST(InterpretedProgramsInOwnNamespaces, AnAllowlistSessionEndsThemWithinATickOfTheDirectStart) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "the Guardian daemon runs as root; these tests need root";
    }
    if (!machineInterpreter()) {
        GTEST_SKIP() << "no x86-64 interpreter at its usual places";
    }
    QUENLITH_ONLY_INSIDE_OWN_NAMESPACES(ownNamespaces());
    GuardianSystem system;
    const ReportAtTheEnd report(system);
    const auto launches = installInterpreter(system);
    system.startSupervisor();
    system.enrollUser();
    auto app = system.startPeer(system.programs().applicationPeer, "app", system.user());
    auto link = app->link(15s);
    ASSERT_EQ(link.hello().result(), "ok");

    const auto x11 = (system.root() / "tmp/.X11-unix/X7").string();
    const identity::DisplayServer display(x11);
    // Each run starts a viewer of its own. Here the daemon has no process reports, so the family of a
    // blocked program is every later process of its user running the same file: the forced step that
    // follows one run's end would otherwise take the next run's viewer, once it has its window, for a
    // member and end it by SIGKILL before the scan that judges it on its own.
    int viewers = 0;
    const auto newViewer = [&] {
        ++viewers;
        return distinctCopy(system, IDENTITY_TEST_PROCESS,
                            system.root() / ("opt/viewer-" + std::to_string(viewers)) / "viewer");
    };
    const auto pipe = system.root() / "peers/program-pipe";
    ASSERT_EQ(::mkfifo(pipe.c_str(), 0666), 0);

    Messages::SessionPlan plan;
    plan.applicationMode = policy::PolicyApplicationMode::allowlist;
    plan.goal = "Finish the quarterly report";
    const auto begun = armThroughAgent(system, link, plan);
    ASSERT_EQ(begun.result(), "ok");

    // Each start is timed from its connection to the display: the loader takes longer to get a program
    // there than a direct start, the more so on a loaded machine, and no scan can shorten that.
    std::vector<ProgramEnd> viewerEnds;
    for (const auto& launch : launches) {
        viewerEnds.push_back(againIfLate(viewerEnds.empty() ? nullptr : &viewerEnds.front(), [&] {
            return timedFromItsConnection(display, [&] {
                const auto end = runAsUser(system, launch, newViewer(), {"sleep", "--connect", x11}, 15s);
                printRow("allowlist, nothing allowed", "a display client", launch, end);
                return end;
            });
        }));
    }
    expectLikeTheDirectStart(viewerEnds, SIGTERM);

    const Launch waiting{launches[1].name + ", no program", launches[1].interpreter};
    const auto unknown = runAsUser(system, {waiting.name, std::nullopt}, *waiting.interpreter, {pipe.string()}, 15s);
    printRow("allowlist, nothing allowed", "the interpreter waiting to read", waiting, unknown);
    EXPECT_TRUE(endedBy(unknown, SIGTERM)) << describe(unknown);
}

} // namespace
} // namespace quenlith::testing::guardian::escapes

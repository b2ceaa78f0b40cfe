// The main road of a focus session through the real daemon, agent and supervisor: preparation, begin,
// termination of a blocked program, status and projection, stop, completion receipt; an unstoppable
// session run out on a clock moved ahead; a daemon killed mid-session; a wall clock stepped by a day.
#include <sys/stat.h>

#include <fstream>

#include "e2e_fixture.hpp"
#include "policy_shared/domain/policy_session_projection_files.hpp"

namespace quenlith::testing::guardian {
namespace {

bool endedBy(const ProgramEnd& end, int signal) {
    return end.exit && !end.exit->exited && end.exit->signal == signal;
}

// The completion receipt, once the daemon holds one (at most `limit`). The daemon may end itself once
// the session has completed: each fetch survives that.
std::optional<policy::PolicyCompletionReceiptV1> awaitReceipt(DaemonLink& link, std::chrono::milliseconds limit) {
    std::optional<policy::PolicyCompletionReceiptV1> receipt;
    eventually([&] { return (receipt = link.surviving([](DaemonLink& l) { return l.fetchReceipt(); })).has_value(); },
            limit, 250ms);
    return receipt;
}

TEST_F(SessionTest, ABlocklistSessionTerminatesTheProgramAndEndsWithAReceipt) {
    const auto begun = armSession(demoPlan());
    ASSERT_EQ(begun.result(), "ok");
    ASSERT_TRUE(begun.sessionID().has_value());
    const std::string sessionID = *begun.sessionID();
    // The daemon started the agent, through the service manager, as the session's user.
    const auto agents = system().agentProcesses();
    ASSERT_EQ(agents.size(), 1u);
    struct stat owner {};
    ASSERT_EQ(::stat(("/proc/" + std::to_string(agents.front())).c_str(), &owner), 0);
    EXPECT_EQ(owner.st_uid, system().user());

    // The running program named by the session is terminated; one that ignores SIGTERM is killed
    // 1.5 s later.
    const auto polite = runDemoProgram();
    EXPECT_TRUE(endedBy(polite, SIGTERM)) << "after " << polite.after.count() << " ms";
    const auto stubborn = runDemoProgram({"--ignore-term"});
    EXPECT_TRUE(endedBy(stubborn, SIGKILL)) << "after " << stubborn.after.count() << " ms";
    EXPECT_GE(stubborn.after, 1500ms);
    // The kernel reported its exec and the daemon's early look found it blocked (whichever of that look
    // and the tick's scan signalled it first: the look has the 1.5 s it outlives SIGTERM). The reports
    // are the whole machine's: on a busy one they may overrun, which the daemon counts and says, and
    // then the tick alone ended it.
    EXPECT_TRUE(eventually([&] {
        const auto log = system().supervisorLog();
        return log.find("event=exec_reports state=listening") != std::string::npos &&
               (log.find("event=exec_blocked pid=" + std::to_string(stubborn.pid) + "\n") != std::string::npos ||
                log.find("event=exec_reports_lost ") != std::string::npos);
    }, 10s, 50ms)) << system().supervisorLog();

    // Status and projection show the session.
    const auto status = link().status();
    EXPECT_EQ(status.result(), "ok");
    EXPECT_EQ(status.phase(), "active");
    EXPECT_EQ(status.mode(), std::optional<std::string>("normal"));
    EXPECT_EQ(status.sessionID(), std::optional<std::string>(sessionID));
    EXPECT_TRUE(status.detailsAuthorized());
    EXPECT_EQ(status.goal(), std::optional<std::string>("Finish the quarterly report"));
    EXPECT_EQ(status.timingMode(), std::optional<std::string>("pause_while_powered_off"));
    EXPECT_FALSE(status.timeSource().has_value());
    EXPECT_EQ(status.finishAtUTCMS(), 0u);
    EXPECT_GT(status.remainingMS(), 0u);
    EXPECT_LE(status.remainingMS(), 60000u);
    EXPECT_EQ(status.plannedDurationMS(), 60000u);
    const auto health = link().health();
    EXPECT_TRUE(health.policyDigest().has_value());
    EXPECT_TRUE(health.scanAgeMS().has_value());
    const policy::PolicySessionProjectionFiles projections(system().layout());
    ASSERT_TRUE(eventually([&] {
        const auto projection = projections.read(system().user());
        return projection && projection->record().active && projection->record().active->sessionID == sessionID;
    }, 15s, 50ms));

    // A normal session stops on request and leaves its receipt for the controller.
    EXPECT_EQ(link().stopNormal(sessionID, status.sessionRevision()).result(), "ok");
    const auto receipt = awaitReceipt(link(), 15s);
    ASSERT_TRUE(receipt.has_value());
    EXPECT_EQ(receipt->sessionID(), sessionID);
    EXPECT_EQ(receipt->reason(), "normal_stop");
    EXPECT_EQ(receipt->ownerUID(), system().user());
    EXPECT_EQ(receipt->goal(), "Finish the quarterly report");
    EXPECT_GE(receipt->blockedApplicationCount(), 1);
    EXPECT_EQ(link().surviving([&](DaemonLink& l) { return l.acknowledge(*receipt); }).result(), "ok");
    EXPECT_FALSE(link().surviving([](DaemonLink& l) { return l.fetchReceipt(); }).has_value());
    EXPECT_EQ(link().surviving([](DaemonLink& l) { return l.status(); }).phase(), "idle");

    // Afterwards the program runs freely, and the daemon stops the agent.
    const auto free = runDemoProgram({}, 2s);
    EXPECT_FALSE(free.exit.has_value()) << "the program was stopped after the session";
    EXPECT_TRUE(eventually([&] { return system().agentProcesses().empty(); }, 20s, 50ms));
}

TEST_F(SessionTest, AKilledDaemonComesBackOnTheNextConnectionAndKeepsEnforcing) {
    const auto begun = armSession(demoPlan());
    ASSERT_EQ(begun.result(), "ok");
    const pid_t first = system().daemonPid();
    ASSERT_GT(first, 0);
    ASSERT_EQ(::kill(first, SIGKILL), 0);
    ASSERT_TRUE(eventually([&] { return system().daemonPid() != first; }, 15s, 50ms));

    // The next connection starts it again (after the service manager's restart interval).
    auto again = app_->link(30s);
    EXPECT_EQ(again.hello().result(), "ok");
    const pid_t second = system().daemonPid();
    EXPECT_NE(second, first);
    const auto status = again.status();
    EXPECT_EQ(status.phase(), "active");
    EXPECT_EQ(status.sessionID(), begun.sessionID());

    EXPECT_TRUE(endedBy(runDemoProgram(), SIGTERM));
    EXPECT_EQ(again.stopNormal(*begun.sessionID(), status.sessionRevision()).result(), "ok");
}

// The daemon's test build reads its clocks through offset files (support/daemon_test_clock.hpp).
class SteppedClockTest : public SessionTest {
protected:
    void prepareSystem(GuardianSystem& system) override { system.installDaemon(GUARDIAN_TEST_CLOCK_DAEMON); }
};

// Session time runs on the continuous clock, so a wall clock stepped by a day changes nothing.
TEST_F(SteppedClockTest, SteppingTheWallClockADayLeavesTheRemainingTime) {
    const auto begun = armSession(demoPlan());
    ASSERT_EQ(begun.result(), "ok");
    const auto before = link().status();
    const auto beforeAt = std::chrono::steady_clock::now();
    std::ofstream(system().root() / "wall-offset-ms") << 86'400'000;
    // The session still enforces on the stepped clock: the scan that ends the program runs after the step.
    EXPECT_TRUE(endedBy(runDemoProgram(), SIGTERM));
    const auto after = link().status();
    const auto elapsed =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - beforeAt).count();

    EXPECT_EQ(after.phase(), "active");
    ASSERT_LE(after.remainingMS(), before.remainingMS());
    const auto used = static_cast<std::int64_t>(before.remainingMS() - after.remainingMS());
    EXPECT_NEAR(static_cast<double>(used), static_cast<double>(elapsed), 5000.0); // a day would be 86400000

    // The daemon did read the stepped clock: the receipt's completion time is a day ahead.
    EXPECT_EQ(link().stopNormal(*begun.sessionID(), after.sessionRevision()).result(), "ok");
    const auto receipt = awaitReceipt(link(), 15s);
    ASSERT_TRUE(receipt.has_value());
    const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
    EXPECT_NEAR(static_cast<double>(receipt->completionWallTimeMS() - now), 86'400'000.0, 60'000.0);
}

// An unstoppable session refuses to stop and still ends when its minute has run out: the daemon's
// continuous clock, which session time runs on, is moved a minute ahead instead of waited out.
TEST_F(SteppedClockTest, AnUnstoppableSessionRefusesToStopAndExpires) {
    const auto begun = armSession(demoPlan(policy::PolicyMode::unstoppable));
    ASSERT_EQ(begun.result(), "ok");
    const std::string sessionID = *begun.sessionID();
    const auto refused = link().stopNormal(sessionID, begun.sessionRevision());
    EXPECT_EQ(refused.result(), "unstoppable_locked");
    EXPECT_EQ(refused.sessionID(), std::optional<std::string>(sessionID));
    EXPECT_EQ(link().status().phase(), "active");

    std::ofstream(system().root() / "continuous-offset-ms") << 60'000;
    const auto receipt = awaitReceipt(link(), 30s);
    ASSERT_TRUE(receipt.has_value());
    EXPECT_EQ(receipt->sessionID(), sessionID);
    EXPECT_EQ(receipt->reason(), "expired");
    EXPECT_EQ(receipt->mode(), "unstoppable");
    EXPECT_GE(receipt->actualContinuousFocusMS(), 59000u);
    EXPECT_EQ(link().surviving([&](DaemonLink& l) { return l.acknowledge(*receipt); }).result(), "ok");
}

} // namespace
} // namespace quenlith::testing::guardian

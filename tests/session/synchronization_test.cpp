/*
 * Feeds daemon readings to a SessionManager and checks how a synchronisation pass turns them into
 * session state, then how that state is reported. A pass reads the health snapshot, decides by
 * store generation, session id and revision whether to adopt it, and then acts on the outcome for
 * browser protection, the engine and the completion receipt. The status tests look at the
 * reporting side, which answers from local state or from the agent's cached status.
 */
#include <gtest/gtest.h>

#include <thread>

#include "session_fixture.hpp"
#include "support/eventually.hpp"

namespace quenlith::session::test {
namespace {

using Role = SessionManagerRole;

// One answer of the daemon. With digest false the status still arrives, but without the digest
// that handing over the site policy depends on.
struct Reading {
    policy::PolicyStatusResponseV1 status;
    bool digest = true;
};

TEST(SessionSynchronizationTest, AdoptionRules) {
    struct Case {
        const char* name;
        Role role;
        std::vector<Reading> readings; // one synchronisation pass each
        std::function<void(SessionFixture&, const SessionState&)> check;
    };
    // The defaults describe a session in progress: 25 minutes planned and 600000 ms, or 10
    // minutes, left, so 15 minutes have passed when it is first seen.
    const auto active = [](std::optional<std::string> id, std::int64_t revision, std::int64_t generation,
                           std::uint64_t remaining = 600000, std::uint64_t planned = 1500000,
                           std::optional<std::string> goal = std::string("Write")) {
        return daemonStatus(PolicyPhase::active, std::move(id), revision, generation, remaining, planned, std::move(goal));
    };
    // Generation is compared across sessions, revision just within one session. Planned minutes
    // round up and are at least one: 60001 ms gives 2, and 0 ms gives 1.
    const Case cases[] = {
        {"equal generation adopted again", Role::runtimeAgent,
         {{active(kSession, 1, 5)}, {active(kSession, 2, 5, 500000)}},
         [](SessionFixture&, const SessionState& s) {
             EXPECT_EQ(s.policySessionRevision, 2);
             EXPECT_EQ(s.policyRemainingMS, 500000u);
         }},
        {"lower generation ignored", Role::runtimeAgent,
         {{active(kSession, 1, 5)}, {active(kSession, 2, 4, 500000)}},
         [](SessionFixture&, const SessionState& s) {
             // Revision 2 is newer, but generation 4 is below the 5 already held, and that alone
             // rejects the reading.
             EXPECT_EQ(s.policySessionRevision, 1);
             EXPECT_EQ(s.policyStoreGeneration, 5);
         }},
        {"same session, lower revision ignored", Role::runtimeAgent,
         {{active(kSession, 3, 5)}, {active(kSession, 2, 6, 500000)}},
         [](SessionFixture&, const SessionState& s) {
             EXPECT_EQ(s.policySessionRevision, 3);
             // The generation stays 5 though the reading carried 6: a rejected reading is dropped
             // as a whole.
             EXPECT_EQ(s.policyStoreGeneration, 5);
         }},
        {"other session, lower revision adopted", Role::runtimeAgent,
         {{active(kSession, 3, 5)}, {active(kOtherSession, 1, 6)}},
         [](SessionFixture&, const SessionState& s) {
             EXPECT_EQ(s.policySessionID, kOtherSession);
             EXPECT_EQ(s.policySessionRevision, 1);
             // Revisions of different sessions are not comparable, so 1 is accepted after 3. The
             // change of id counts as a new session and moves the epoch from 1 to 2.
             EXPECT_EQ(s.sessionEpoch, 2);
         }},
        {"restart of the agent during a session", Role::runtimeAgent,
         {{active(kSession, 1, 5, 600000, 1500000, std::string("Read"))}},
         [](SessionFixture&, const SessionState& s) {
             EXPECT_TRUE(s.isRunning);
             EXPECT_EQ(s.durationMinutes, 25);
             // Rebuilt from the daemon's figures: 1500000 - 600000 = 900000 ms are used up, so the
             // start lies 900 s before the present.
             EXPECT_DOUBLE_EQ(s.startTime, 1704067200.0 - 900.0);
             EXPECT_EQ(s.studyGoal, "Read");
             EXPECT_FALSE(s.askBeforeBlocking); // the stored preference
             EXPECT_EQ(s.sessionEpoch, 1);
             EXPECT_EQ(s.timingMode, "fixed_finish");
             EXPECT_EQ(s.timeSource, "local_clock_fallback");
         }},
        {"60,001 ms planned is 2 minutes", Role::runtimeAgent,
         {{active(kSession, 1, 5, 60001, 60001)}},
         [](SessionFixture&, const SessionState& s) { EXPECT_EQ(s.durationMinutes, 2); }},
        {"nothing planned nor remaining is 1 minute", Role::runtimeAgent,
         {{active(kSession, 1, 5, 0, 0)}},
         [](SessionFixture&, const SessionState& s) { EXPECT_EQ(s.durationMinutes, 1); }},
        {"no goal from the daemon", Role::runtimeAgent,
         {{active(kSession, 1, 5, 600000, 1500000, std::nullopt)}},
         [](SessionFixture&, const SessionState& s) { EXPECT_EQ(s.studyGoal, "Protected focus session"); }},
        {"a running session keeps its own goal and start", Role::runtimeAgent,
         {{active(kSession, 1, 5, 600000, 1500000, std::string("Read"))},
          {active(kSession, 2, 6, 500000, 3000000, std::string("Other"))}},
         [](SessionFixture&, const SessionState& s) {
             // Goal and plan are fixed when the session is first adopted. The second reading names
             // another goal and plans 3000000 ms, which would be 50 minutes, and neither replaces
             // what is held.
             EXPECT_EQ(s.studyGoal, "Read");
             EXPECT_EQ(s.durationMinutes, 25);
             EXPECT_EQ(s.sessionEpoch, 1);
         }},
        {"expiring keeps the session, browser protection ends", Role::runtimeAgent,
         {{active(kSession, 1, 5)}, {daemonStatus(PolicyPhase::expiring, kSession, 2, 6, 0)}},
         [](SessionFixture& f, const SessionState& s) {
             EXPECT_TRUE(s.isRunning);
             EXPECT_EQ(s.policyPhase, PolicyPhase::expiring);
             EXPECT_EQ(f.browsers->ends(), 1);
         }},
        {"idle after a daemon session ends it and imports the receipt", Role::application,
         {{active(kSession, 1, 5)}, {daemonStatus(PolicyPhase::idle, std::nullopt, 0, 6, 0, 0)}},
         [](SessionFixture& f, const SessionState& s) {
             EXPECT_FALSE(s.isRunning);
             EXPECT_EQ(s.policySessionID, std::nullopt);
             EXPECT_EQ(f.browsers->ends(), 1);
             EXPECT_EQ(f.engine->unloads, 1);
             // This case runs in the application role, where the end of a daemon session leads to
             // one fetch of its receipt.
             EXPECT_EQ(f.daemon.calls(S::fetchCompletionReceipt), 1);
         }},
        {"active without a digest adopts the session, not the site policy", Role::runtimeAgent,
         {{active(kSession, 1, 5), false}},
         [](SessionFixture& f, const SessionState& s) {
             EXPECT_TRUE(s.isRunning);
             // Without a digest no policy is handed to the browsers, and no health is reported for
             // a policy they were not given.
             EXPECT_EQ(f.browsers->adoptions, 0);
             EXPECT_EQ(f.daemon.calls(S::reportBrowserHealthV2), 0);
         }},
        {"active with a digest hands the policy over and reports health", Role::runtimeAgent,
         {{active(kSession, 1, 5)}},
         [](SessionFixture& f, const SessionState&) {
             EXPECT_EQ(f.browsers->adoptions, 1);
             EXPECT_EQ(f.daemon.calls(S::reportBrowserHealthV2), 1);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SessionFixture f;
        // Set to false because true is the answer when nothing is stored; otherwise the restart
        // case could not tell a preference that was read from the default.
        ASSERT_TRUE(f.store->mutate([](Value& document) { document["preferences"]["ask_before_blocking"] = false; }));
        auto manager = f.manager(c.role);
        for (const auto& reading : c.readings) {
            // The script is replaced before the pass that reads it. The pass returns after it has
            // dealt with the reading, so the state can be read without waiting.
            f.answerStatus(reading.status, reading.digest);
            manager->refreshPolicyStatusFromBackgroundOwner();
        }
        const auto state = manager->state();
        EXPECT_FALSE(state.admissionUncertain);
        c.check(f, state);
    }
}

TEST(SessionSynchronizationTest, AFailedReadChangesNothing) {
    SessionFixture f;
    f.daemon.on(S::healthSnapshot, [](const xpc::ArchiveValue&) { return ScriptedDaemon::reply(ScriptedDaemon::result("busy")); });
    auto manager = f.manager(Role::runtimeAgent);
    const auto before = manager->state();
    manager->refreshPolicyStatusFromBackgroundOwner();
    EXPECT_EQ(manager->state(), before);
    // The pass cleared its own flag: the next one reads again (a read-only call is tried twice).
    const int firstPass = f.daemon.calls(S::healthSnapshot);
    ASSERT_GT(firstPass, 0);
    manager->refreshPolicyStatusFromBackgroundOwner();
    // Compared with the first count and not with a fixed number, so the check holds whatever the
    // number of tries in a pass.
    EXPECT_EQ(f.daemon.calls(S::healthSnapshot), 2 * firstPass);
}

TEST(SessionSynchronizationTest, PassesWithoutMinimumOrForceAreDroppedWhileOneRuns) {
    SessionFixture f;
    const auto snapshot = healthOf(daemonStatus(PolicyPhase::active, kSession, 1, 5));
    // The delay of 2000 ms keeps the first pass in flight while the second is asked for.
    f.daemon.on(S::healthSnapshot, [snapshot](const xpc::ArchiveValue&) { return ScriptedDaemon::reply(snapshot, 2000ms); });
    auto manager = f.manager(Role::runtimeAgent);
    std::thread first([&] { manager->refreshPolicyStatusFromBackgroundOwner(); });
    // Waits until the first pass has reached the daemon; a second one made earlier might get in
    // first and be the one that reads.
    ASSERT_TRUE(quenlith::testing::eventually([&] { return f.daemon.calls(S::healthSnapshot) == 1; }));
    manager->refreshPolicyStatusFromBackgroundOwner(); // returns at once
    EXPECT_EQ(f.daemon.calls(S::healthSnapshot), 1);
    first.join();
    EXPECT_TRUE(manager->state().isRunning);
    // The first pass cleared the flag; a forced pass always runs.
    manager->refreshPolicyStatusBeforeTermination();
    EXPECT_EQ(f.daemon.calls(S::healthSnapshot), 2);
}

TEST(SessionStatusTest, WithoutASession) {
    SessionFixture f;
    auto manager = f.manager(Role::runtimeAgent);
    const auto status = manager->getStatus();
    EXPECT_EQ(status["is_running"], false);
    EXPECT_EQ(status["elapsed_seconds"], 0.0);
    EXPECT_EQ(status["policy_phase"], "idle");
    EXPECT_EQ(status["policy_session_id"], "");
    EXPECT_TRUE(status["blocked_app_event"].is_null());
    EXPECT_EQ(status["duration_minutes"], 25);
    EXPECT_EQ(status["app_list_mode"], "allowlist");
    EXPECT_EQ(status["theme"], "dark");
    EXPECT_EQ(status["timing_mode"], "pause_while_powered_off");
    EXPECT_EQ(status["time_source"], "continuous");
    EXPECT_EQ(status["models_installed"], false); // the runtime agent never reports it
    EXPECT_EQ(status["model_tier_label"], "Vision Q4");
    EXPECT_EQ(status["browser"], Value::array({Value{{"browser", "chrome"}}}));
    EXPECT_EQ(status["block_settings"], SessionManager::blockSettingsSnapshot());
    EXPECT_EQ(status["block_settings"]["interrupt_grace"], 300);
    // Pins the number of members, so a key added or removed without a change here is noticed.
    EXPECT_EQ(status.size(), 26u);
    EXPECT_EQ(f.statusCalls(), 0);
}

TEST(SessionStatusTest, HistoryKeepsTheLast120EntriesWithBoundedReasoning) {
    SessionFixture f;
    auto manager = f.manager(Role::runtimeAgent);
    // 130 entries against a limit of 120 push out the ten oldest, App0 to App9, which leaves App10
    // first and App129 last.
    for (int i = 0; i < 130; ++i) {
        manager->appendHistory(BackendHistoryEntry{static_cast<double>(i), "App" + std::to_string(i), "APPROVED", "one\ttwo\nthree"});
    }
    const auto history = manager->getStatus()["history"];
    ASSERT_EQ(history.size(), 120u);
    EXPECT_EQ(history[0]["app_name"], "App10");
    EXPECT_EQ(history[119]["app_name"], "App129");
    // Tab and newline each become a space, so the reasoning is kept on one line.
    EXPECT_EQ(history[0]["reasoning"], "one two three");
    EXPECT_EQ(history[0].size(), 4u);
}

TEST(SessionStatusTest, TheApplicationOverlaysTheAgentsCachedStatusButNotTheTheme) {
    SessionFixture f;
    // The theme and models_installed values are the opposite of the application's own, so the
    // result shows which side won for each.
    f.engineClient->cached = Value{{"is_running", true}, {"theme", "light"}, {"models_installed", false}, {"focus_lock", true}};
    auto manager = f.manager(Role::application);
    const auto status = manager->getStatus();
    EXPECT_EQ(status["is_running"], true);
    EXPECT_EQ(status["theme"], "dark");
    EXPECT_EQ(status["models_installed"], true); // the application's own download manager
    EXPECT_EQ(f.engineClient->refreshes, 1);
    EXPECT_TRUE(manager->snapshotRunning());
    EXPECT_TRUE(manager->snapshotFocusLock());
    // The application's own session stays idle: the two snapshot calls above answer from the
    // agent's cached status, not from the state held here.
    EXPECT_FALSE(manager->state().isRunning);
    EXPECT_EQ(f.statusCalls(), 0);
}

TEST(SessionStatusTest, ElapsedAndRemainingFollowTheDaemonReadingOnTheContinuousClock) {
    SessionFixture f;
    f.answerStatus(daemonStatus(PolicyPhase::active, kSession, 1, 5, 600000, 1800000));
    auto manager = f.manager(Role::runtimeAgent);
    manager->refreshPolicyStatusFromBackgroundOwner();
    // No second reading is taken; the 60 s come off the last one. That leaves 600 - 60 = 540 s,
    // and 1800 - 540 = 1260 s have elapsed.
    f.clock->advance(60s);
    const auto snapshot = manager->browserSessionSnapshot();
    EXPECT_EQ(snapshot["session_active"], true);
    EXPECT_DOUBLE_EQ(snapshot["session_remaining_seconds"].get<double>(), 540.0);
    EXPECT_EQ(snapshot["session_duration_seconds"], 1800);
    EXPECT_DOUBLE_EQ(manager->getStatus()["elapsed_seconds"].get<double>(), 1260.0);

    SessionFixture idle;
    const auto none = idle.manager(Role::runtimeAgent)->browserSessionSnapshot();
    EXPECT_EQ(none["session_active"], false);
    EXPECT_EQ(none["goal"], "");
    // The type is checked because JSON numbers compare equal across kinds: 0.0 would pass the
    // comparison with 0 below, yet be written differently.
    EXPECT_TRUE(none["session_remaining_seconds"].is_number_integer());
    EXPECT_EQ(none["session_remaining_seconds"], 0);
    EXPECT_TRUE(none["session_duration_seconds"].is_number_integer());
    EXPECT_EQ(none["ask_before_blocking"], true);
}

} // namespace
} // namespace quenlith::session::test

/*
 * Drives the maintenance coordinator against a scripted daemon, update manager and clock, and
 * checks when it lets a session start, what readiness() reports and when ensureCurrent() begins a
 * repair or cancels a removal. A test arranges the fixture, calls refresh() or ensureCurrent(),
 * then reads the readiness dictionary, in which an absent key has a meaning of its own. Time moves
 * only through f.clock: a refresh too soon after the last one asks the daemon nothing, and an old
 * result gives way to a local estimate. Hence the steps of 1500ms before a refresh that has to
 * reach the daemon.
 */
#include <gtest/gtest.h>

#include "maintenance_fixture.hpp"

namespace quenlith::update::test {
namespace {

using policy::PolicyServiceHealth;


// A status of the daemon with health `health`, otherwise as an idle, ready one.
policy::PolicyStatusResponseV1 idleWith(PolicyServiceHealth health, bool authorised = true) {
    // The arguments go by position. 47 is the build that comes back in the log lines as build=47.
    return policy::PolicyStatusResponseV1(policy::PolicyResultCode::ok, PolicyPhase::idle, std::nullopt, std::nullopt, 0, 1,
                                          47, health, 0, 0, authorised, std::nullopt, std::nullopt, 0, std::nullopt);
}

// A snapshot whose scan is too old for healthy enforcement.
void answerStaleSnapshot(MaintenanceFixture& f, const policy::PolicyStatusResponseV1& status) {
    // The session and its times come from `status`, so callers can pair the same stale scan with a
    // young or an older session.
    const policy::PolicyHealthSnapshotV2 snapshot(status, std::string(64, 'a'), 9000, true, 0, true, true, 0, std::nullopt,
                                                  {"scan_stale"}, {}, std::string("blocklist"));
    // The snapshot is captured by value because the handler runs long after this function has
    // returned.
    f.daemon.on(S::healthSnapshot, [snapshot](const platform::xpc::ArchiveValue&) { return ScriptedDaemon::reply(snapshot); });
}

TEST(MaintenanceGateTest, OneSessionStartAtATimeAndNoneBesideMaintenance) {
    MaintenanceFixture f;
    auto coordinator = f.make();
    // A start that was granted holds the gate until endSessionStart(). A second one meanwhile is
    // refused at once, not queued.
    ASSERT_TRUE(coordinator->beginSessionStart());
    EXPECT_FALSE(coordinator->beginSessionStart());
    bool ran = false;
    // The callback notes that it ran as well as returning true: a refusal has to leave the options
    // untouched, not just report false.
    EXPECT_FALSE(coordinator->changeIdleSessionOptions([&] { return ran = true; }));
    EXPECT_FALSE(ran);
    coordinator->endSessionStart();
    EXPECT_TRUE(coordinator->changeIdleSessionOptions([&] { return ran = true; }));
    EXPECT_TRUE(ran);
    // Taking the gate again shows that the change of options did not keep it.
    ASSERT_TRUE(coordinator->beginSessionStart());
    coordinator->endSessionStart();

    // A repair in flight (the update manager never reports back).
    f.answerStatus(idleWith(PolicyServiceHealth::recoveryRequired));
    // The status asks for recovery, so this starts a repair. It stays in flight until the test
    // itself calls the completion, and the gate is closed for that time.
    ASSERT_TRUE(coordinator->ensureCurrent());
    EXPECT_FALSE(coordinator->beginSessionStart());
    EXPECT_FALSE(coordinator->changeIdleSessionOptions([] { return true; }));
    // Even the answer "applying" ends the operation for the coordinator and reopens the gate.
    f.updates->completion(Value{{"status", "applying"}});
    EXPECT_TRUE(coordinator->beginSessionStart());
    coordinator->endSessionStart();

    // A product package being installed.
    ASSERT_TRUE(coordinator->prepareProductPackage(f.root.path() / "Quenlith.pkg", false).has_value());
    EXPECT_FALSE(coordinator->beginSessionStart());
    // Preparing the package closed the gate, and reporting the failure is what opens it again.
    coordinator->productInstallationFailed("The installer failed.");
    EXPECT_TRUE(coordinator->beginSessionStart());
    coordinator->endSessionStart();

    // Saved data being deleted.
    f.store->freezeForDataRemoval();
    // The refusal comes from the store's state, not from an operation of the coordinator. This
    // step stands last because nothing here lifts the freeze.
    EXPECT_FALSE(coordinator->beginSessionStart());
}

TEST(MaintenanceReadinessTest, RefreshBuildsTheDictionaryFromTheDaemon) {
    using policy::PolicyMode;
    // An empty `message` or `locked` means that the key must be absent, not that it is unchecked.
    // The defaults, unlocked and removable, are those of an idle daemon; rows with a session turn
    // `removable` off.
    struct Case {
        const char* name;
        std::function<void(MaintenanceFixture&)> arrange;
        const char* readiness;
        std::optional<std::string> message;
        std::optional<bool> locked = false;
        bool removable = true;
    };
    const std::vector<Case> cases = {
        {"idle, ready, authorising", [](MaintenanceFixture&) {}, "ready", std::nullopt},
        {"no health snapshot",
         [](MaintenanceFixture& f) {
             // The daemon still answers and is healthy; one missing capability is enough to ask
             // for an update instead of a repair.
             auto capabilities = ScriptedDaemon::allCapabilities();
             std::erase(capabilities, "health_snapshot_v2");
             f.daemon.setCapabilities(capabilities);
         },
         "update_required", "Update Quenlith to use this version of Guardian."},
        {"no optional tool blocking",
         [](MaintenanceFixture& f) {
             auto capabilities = ScriptedDaemon::allCapabilities();
             std::erase(capabilities, "block_disabling_apps_v1");
             f.daemon.setCapabilities(capabilities);
         },
         "update_required", "Update Quenlith to use this version of Guardian."},
        {"ready without authorised details", [](MaintenanceFixture& f) { f.answerStatus(ScriptedDaemon::idleStatus(false)); },
         "repair_required", "Guardian reports ready. Repair Quenlith while idle."},
        {"recovery required",
         [](MaintenanceFixture& f) { f.answerStatus(idleWith(PolicyServiceHealth::recoveryRequired)); }, "repair_required",
         "Guardian reports recovery_required. Repair Quenlith while idle."},
        {"installation transaction", [](MaintenanceFixture& f) { f.answerStatus(idleWith(PolicyServiceHealth::maintenance)); },
         "restarting", "An installation transaction is in progress."},
        {"healthy session",
         [](MaintenanceFixture& f) { f.answerStatus(daemonStatus(PolicyPhase::active, session::test::kSession, 2, 5)); },
         "active", std::nullopt, false, false},
        {"first observations",
         [](MaintenanceFixture& f) {
             // 59000 ms are left of 60000, so the session is one second old and a stale scan still
             // passes for a start that has not finished.
             answerStaleSnapshot(f, daemonStatus(PolicyPhase::active, session::test::kSession, 2, 5, 59000, 60000));
         },
         "restarting", "Verifying the first protection observations…", false, false},
        {"enforcement gap",
         [](MaintenanceFixture& f) {
             // The same snapshot with 50000 ms left: ten seconds in, the missing scan counts as a
             // gap in enforcement.
             answerStaleSnapshot(f, daemonStatus(PolicyPhase::active, session::test::kSession, 2, 5, 50000, 60000));
         },
         "blocked", "The commitment is still active, but Guardian reports an enforcement gap.", false, false},
        {"unstoppable session",
         [](MaintenanceFixture& f) {
             // Same phase as the healthy session above; the unstoppable mode alone turns `locked`
             // on.
             f.answerStatus(daemonStatus(PolicyPhase::active, session::test::kSession, 2, 5, 600000, 1500000,
                                         std::string("Write"), PolicyMode::unstoppable));
         },
         "active", std::nullopt, true, false},
        {"footprint absent", [](MaintenanceFixture& f) { f.setFootprint(false); }, "setup_required",
         "Guardian is not installed. Install it to use protected focus sessions.", std::nullopt},
        {"daemon unreachable", [](MaintenanceFixture& f) { f.reachable = false; }, "blocked",
         clients::PolicyClientError::connectionFailed(ECONNREFUSED).description(), std::nullopt},
        {"daemon unreachable, item not registered",
         [](MaintenanceFixture& f) {
             // The connection fails as in the row before. The item's registration decides whether
             // that reads as "blocked" or "background_disabled".
             f.reachable = false;
             f.launchd = LaunchdItemStatus::notRegistered;
         },
         "background_disabled", "The system has disabled Guardian in Background Items.", std::nullopt},
    };
    // Each case gets a fixture of its own, arranged before the coordinator is made, so no throttle
    // or remembered commitment carries over.
    for (const auto& c : cases) {
        MaintenanceFixture f;
        c.arrange(f);
        auto coordinator = f.make();
        coordinator->refresh();
        const auto r = coordinator->readiness();
        EXPECT_EQ(r["readiness"], c.readiness) << c.name << ": " << r.dump();
        if (c.message) {
            // The default turns a missing message into an ordinary mismatch that names the case.
            EXPECT_EQ(r.value("message", ""), *c.message) << c.name;
        } else {
            EXPECT_FALSE(r.contains("message")) << c.name << ": " << r.dump();
        }
        if (c.locked) {
            EXPECT_EQ(r["locked"], *c.locked) << c.name;
        } else {
            EXPECT_FALSE(r.contains("locked")) << c.name;
        }
        // This goes by the case's name, so renaming that row means changing the string here as
        // well.
        const bool installed = std::string(c.name) != "footprint absent";
        EXPECT_EQ(r["installed"], installed) << c.name;
        EXPECT_EQ(r["operation_state"], "idle") << c.name;
        EXPECT_EQ(r["in_flight"], false) << c.name;
        EXPECT_EQ(r["can_remove"], c.removable) << c.name;
        if (!installed) {
            // With nothing installed the answer comes from the footprint, and the daemon is not
            // asked at all.
            EXPECT_EQ(f.statusCalls(), 0) << c.name;
        }
    }
}

TEST(MaintenanceReadinessTest, ReadyCarriesTheDaemonsFigures) {
    MaintenanceFixture f;
    auto coordinator = f.make();
    coordinator->refresh();
    const auto r = coordinator->readiness();
    EXPECT_EQ(r["service_build"], 47);
    EXPECT_EQ(r["session_phase"], "idle");
    EXPECT_EQ(r["remaining_ms"], 0);
    // No reasons is an empty array, not a missing key.
    EXPECT_EQ(r["reason_codes"], Value::array());
    EXPECT_EQ(r["scan_age_ms"], 100);
    EXPECT_EQ(r["browser_grace_remaining_ms"], 0);
    EXPECT_EQ(r["can_cancel"], false);
}

TEST(MaintenanceReadinessTest, AnUnreachableDaemonKeepsTheLastKnownCommitment) {
    MaintenanceFixture f;
    f.answerStatus(daemonStatus(PolicyPhase::active, session::test::kSession, 2, 5, 600000, 1500000, std::string("Write"),
                                policy::PolicyMode::unstoppable));
    auto coordinator = f.make();
    coordinator->refresh();
    ASSERT_EQ(coordinator->readiness()["readiness"], "active");

    // Both steps are needed: one keeps new connections from succeeding, the other ends those
    // already open, which could otherwise still answer.
    f.reachable = false;
    f.daemon.dropConnections();
    f.clock->advance(2s);
    coordinator->refresh();
    const auto r = coordinator->readiness();
    EXPECT_EQ(r["readiness"], "blocked") << r.dump();
    EXPECT_EQ(r["locked"], true);
    // Counted down on the local clock from the last answer: 600000 ms less the 2000 ms advanced
    // above.
    EXPECT_EQ(r["remaining_ms"], 598000);
    EXPECT_EQ(r["last_known_commitment"], true);
    // Compare the unreachable rows of the table, where no commitment was ever seen: there `locked`
    // is absent and removal stays possible.
    EXPECT_EQ(r["can_remove"], false);
}

TEST(MaintenanceReadinessTest, ThrottledRefreshesAndTheLocalEstimate) {
    MaintenanceFixture f;
    auto coordinator = f.make();
    // Before any refresh: the local estimate.
    EXPECT_EQ(coordinator->readiness()["message"], "Protection will be verified when you start.");
    // The estimate follows the item's registration at once, with no refresh in between.
    f.launchd = LaunchdItemStatus::notRegistered;
    EXPECT_EQ(coordinator->readiness()["readiness"], "background_disabled");
    EXPECT_EQ(coordinator->readiness()["message"], "Turn Quenlith on in Background Items before starting.");
    f.launchd = LaunchdItemStatus::enabled;

    coordinator->refresh();
    const int calls = f.statusCalls();
    EXPECT_EQ(calls, 1);
    // 900 ms after the first refresh is too soon and the call count stays. The 200 ms below make
    // it 1100 ms, and the daemon is asked again.
    f.clock->advance(900ms);
    coordinator->refresh();
    EXPECT_EQ(f.statusCalls(), calls);
    f.clock->advance(200ms);
    coordinator->refresh();
    EXPECT_EQ(f.statusCalls(), calls + 1);
    // The estimate carries a message and a ready daemon's answer does not, so this tells which of
    // the two is being shown.
    EXPECT_FALSE(coordinator->readiness().contains("message"));

    // More than 3 s after the refresh: the estimate again, which sees the footprint go.
    f.clock->advance(3100ms);
    // No refresh follows, so the change can only be seen by the estimate; a result still in force
    // would go on saying "ready".
    f.setFootprint(false);
    const auto r = coordinator->readiness();
    EXPECT_EQ(r["readiness"], "setup_required");
    EXPECT_EQ(r["message"], "Set up protection before starting.");
    EXPECT_EQ(r["installed"], false);
}

TEST(MaintenanceReadinessTest, ALiveProjectionShowsTheSession) {
    MaintenanceFixture f;
    auto record = policy::PolicyRecord::initial(::getuid());
    // A session that is still arming already counts as "active", while session_phase keeps the
    // finer state.
    record.phase = PolicyPhase::arming;
    f.projection = policy::PolicySessionProjection(record, 1500000, 0, "0f8fad5b-d9cb-469f-a165-70867728950e",
                                                   PolicyServiceHealth::ready);
    auto coordinator = f.make();
    coordinator->refresh();
    const auto r = coordinator->readiness();
    EXPECT_EQ(r["readiness"], "active");
    EXPECT_EQ(r["session_phase"], "arming");
    EXPECT_EQ(r["message"], "A protected session is in progress.");
    EXPECT_EQ(r["remaining_ms"], 1500000);
    EXPECT_EQ(r["locked"], false);
    EXPECT_EQ(r["can_remove"], false);

    f.projection.reset();
    // With the projection gone, a running session has to rule out removal by itself.
    f.sessionRunning = true;
    EXPECT_EQ(coordinator->readiness()["can_remove"], false);
}

TEST(MaintenanceReadinessTest, TheProtectionStateIsLoggedOncePerChange) {
    MaintenanceFixture f;
    auto coordinator = f.make();
    coordinator->refresh();
    f.clock->advance(1500ms);
    // This refresh does reach the daemon but finds the same state, so four refreshes leave three
    // lines.
    coordinator->refresh();
    f.answerStatus(idleWith(PolicyServiceHealth::persistenceDegraded));
    f.clock->advance(1500ms);
    coordinator->refresh();
    // Without a footprint there is no daemon to quote, so the line says phase unknown, build 0 and
    // reasons=unknown. The empty reasons in the lines before mean that the daemon answered and
    // gave none.
    f.setFootprint(false);
    f.clock->advance(1500ms);
    coordinator->refresh();
    EXPECT_EQ(f.lines(), (std::vector<std::string>{
                             "event=protection_state readiness=ready phase=idle build=47 reasons=",
                             "event=protection_state readiness=repair_required phase=idle build=47 reasons=",
                             "event=protection_state readiness=setup_required phase=unknown build=0 reasons=unknown",
                         }));
}

// The result says whether the caller may go on, not whether a repair was started: it is true for a
// ready daemon with no maintenance run, and true as well when a repair has just begun.
TEST(MaintenanceRepairTest, EnsureCurrentByReadiness) {
    {
        MaintenanceFixture f;
        auto coordinator = f.make();
        EXPECT_TRUE(coordinator->ensureCurrent()); // ready
        EXPECT_EQ(f.updates->maintenanceRuns, 0);
    }
    {
        MaintenanceFixture f;
        f.reachable = false;
        f.launchd = LaunchdItemStatus::notRegistered;
        auto coordinator = f.make();
        EXPECT_TRUE(coordinator->ensureCurrent()); // nothing to open on this system
        EXPECT_EQ(f.updates->maintenanceRuns, 0);
        EXPECT_EQ(coordinator->readiness()["in_flight"], false);
    }
    {
        MaintenanceFixture f;
        f.answerStatus(daemonStatus(PolicyPhase::active, session::test::kSession, 2, 5, 600000, 1500000, std::string("Write"),
                                    policy::PolicyMode::unstoppable));
        auto coordinator = f.make();
        EXPECT_FALSE(coordinator->ensureCurrent()); // locked
    }
    {
        MaintenanceFixture f;
        f.setFootprint(false);
        auto coordinator = f.make();
        ASSERT_TRUE(coordinator->ensureCurrent());
        auto r = coordinator->readiness();
        EXPECT_EQ(r["operation_state"], "checking");
        EXPECT_EQ(r["message"], "Downloading the verified Quenlith installer…");
        EXPECT_EQ(r["in_flight"], true);
        // Moves past the refresh throttle, so the refusal below is owed to the operation in
        // flight. The run count of 1 shows that no second repair was started.
        f.clock->advance(1500ms);
        EXPECT_FALSE(coordinator->ensureCurrent()); // already running
        EXPECT_EQ(f.updates->maintenanceRuns, 1);
        // The update manager's error text becomes the message shown to the user, and the operation
        // is over, so in_flight drops.
        f.updates->completion(Value{{"status", "error"}, {"error", "No verified installer is staged."}});
        r = coordinator->readiness();
        EXPECT_EQ(r["operation_state"], "error");
        EXPECT_EQ(r["message"], "No verified installer is staged.");
        EXPECT_EQ(r["in_flight"], false);
    }
    {
        MaintenanceFixture f;
        f.setFootprint(false);
        // The update manager declines to start. No completion will follow, so in_flight has to be
        // cleared right away or the gate would stay shut.
        f.updates->starts = false;
        auto coordinator = f.make();
        EXPECT_FALSE(coordinator->ensureCurrent());
        EXPECT_EQ(coordinator->readiness()["in_flight"], false);
    }
}

TEST(MaintenanceRepairTest, EnsureCurrentCancelsAPendingRemoval) {
    MaintenanceFixture f;
    // A removal intent as an earlier run would have left it in the preferences; ensureCurrent()
    // has to settle it first.
    f.setPreferences(Value{{"guardian_removal_pending",
                            {{"transaction_id", kTransaction}, {"scope", "product_remove"}, {"previously_removed", false}}}});
    // The daemon is busy, so refresh leaves the intent alone.
    f.answerStatus(idleWith(PolicyServiceHealth::maintenance));
    auto coordinator = f.make();
    ASSERT_TRUE(coordinator->ensureCurrent());
    // The daemon's ticket is cancelled once, and the saved intent goes after the daemon agreed.
    // The second half below shows the other outcome.
    EXPECT_EQ(f.daemon.calls(S::cancelSettingsMaintenanceTicket), 1);
    EXPECT_FALSE(f.preferences()->contains("guardian_removal_pending"));
    auto r = coordinator->readiness();
    EXPECT_EQ(r["operation_state"], "idle");
    EXPECT_EQ(r["message"], "Removal cancelled.");
    EXPECT_EQ(f.lines().back(), "event=removal_cancelled");

    f.setPreferences(Value{{"guardian_removal_pending",
                            {{"transaction_id", kTransaction}, {"scope", "product_remove"}, {"previously_removed", false}}}});
    // From here on the daemon refuses to cancel, with the same intent saved again.
    f.daemon.on(S::cancelSettingsMaintenanceTicket,
                [](const platform::xpc::ArchiveValue&) { return ScriptedDaemon::reply(ScriptedDaemon::result("busy")); });
    f.clock->advance(1500ms);
    EXPECT_FALSE(coordinator->ensureCurrent());
    r = coordinator->readiness();
    EXPECT_EQ(r["operation_state"], "error");
    // The intent survives a refused cancellation. Dropping it would forget a removal whose ticket
    // the daemon has not given up.
    EXPECT_TRUE(f.preferences()->contains("guardian_removal_pending"));
    EXPECT_EQ(f.lines().back(), "event=removal_cancel_failed");
}

} // namespace
} // namespace quenlith::update::test

/*
 * Follows a removal from the request body to its end, along the two ways it can take. Removing
 * Guardian or the product goes through confirmation, package check, a daemon ticket and an
 * external driver, and stays in flight until the test calls the driver's completion. Deleting
 * saved data alone happens inside the application, under a lease from the daemon when its files
 * are present, and ends by scheduling a quit. The tests check returned results together with
 * readiness, preferences, daemon calls and the order of events, since a wrong order could lose
 * data or leave a ticket open.
 */
#include <gtest/gtest.h>

#include "maintenance_fixture.hpp"
#include "removal_bundle.hpp"
#include "platform/bundle/running_bundle.hpp"
#include "platform/crypto/sha256.hpp"
#include "policy_shared/protocol/policy_product_maintenance_messages.hpp"
#include "storage/quenlith_strict_json.hpp"

namespace quenlith::update::test {
namespace {

// Given both when the application itself runs a session and when the daemon's status rules a
// removal out.
constexpr const char* kFinishSession = "Finish or stop your focus session before removing Quenlith or its data.";

using clients::QuenlithRemovalResult;
using clients::QuenlithRemovalSelection;

// A body is accepted only as an object with the single key scope holding one of three known
// strings. Extra keys, other types and unknown words give no selection instead of a default, so a
// malformed request cannot start a removal.
TEST(MaintenanceRemovalTest, SelectionsFromRequestBodies) {
    struct Case {
        std::string body;
        std::optional<QuenlithRemovalSelection> selection;
    };
    const std::vector<Case> cases = {
        {R"({"scope":"data"})", QuenlithRemovalSelection::data},
        {R"({"scope":"installation"})", QuenlithRemovalSelection::installation},
        {R"({"scope":"all"})", QuenlithRemovalSelection::all},
        {R"({"scope":"all"})" + std::string(257 - 15, ' '), std::nullopt},
        {R"({"scope":"data","force":true})", std::nullopt},
        {R"({"scope":1})", std::nullopt},
        {R"({"scope":"everything"})", std::nullopt},
        {R"({})", std::nullopt},
        {R"(["data"])", std::nullopt},
    };
    // The object is 15 characters long and is padded with 242 spaces. It would be valid JSON, so
    // this makes sure that its length is what gets it refused.
    ASSERT_EQ(cases[3].body.size(), 257u);
    for (const auto& c : cases) {
        EXPECT_EQ(clients::removalSelection(c.body), c.selection) << c.body;
    }
}

TEST(MaintenanceRemovalTest, OnlyTheFourCombinationsAreRemovals) {
    const std::string choose = "Choose saved data, installation, or both.";
    // Five scopes, counting the empty one, with and without data make ten combinations. These six
    // are refused; the other four appear in the table of ConfirmationAlertsAndDeclining.
    const std::vector<std::pair<std::optional<PolicyProductScope>, bool>> refused = {
        {PolicyProductScope::guardianRemove, true}, {std::nullopt, false},  {PolicyProductScope::productUpdate, false},
        {PolicyProductScope::productUpdate, true},  {PolicyProductScope::productRemove, true},
        {PolicyProductScope::productErase, false},
    };
    MaintenanceFixture f;
    auto coordinator = f.make();
    for (const auto& [scope, removingData] : refused) {
        EXPECT_EQ(coordinator->remove(scope, removingData), QuenlithRemovalResult::failed(choose));
    }
    // The combination is checked before anything else happens: no alert, no change of state, no
    // question to the daemon and no log line. That is why one coordinator can serve all six.
    EXPECT_TRUE(f.alerts->shown().empty());
    EXPECT_EQ(coordinator->readiness()["operation_state"], "idle");
    EXPECT_EQ(f.statusCalls(), 0);
    EXPECT_TRUE(f.lines().empty());
}

// A refusal before admission only returns its text and leaves readiness idle. After admission the
// operation has begun, so a refusal also sets the error state and logs removal_failed.
TEST(MaintenanceRemovalTest, RefusalsBeforeAndAfterAdmission) {
    const auto guardian = PolicyProductScope::guardianRemove;
    {
        MaintenanceFixture f;
        auto coordinator = f.make();
        // The starting session holds the slot, so the removal is turned away before admission.
        ASSERT_TRUE(coordinator->beginSessionStart());
        EXPECT_EQ(coordinator->remove(guardian, false),
                  QuenlithRemovalResult::failed("Wait for the current session or installation operation to finish."));
        EXPECT_EQ(coordinator->readiness()["operation_state"], "idle");
    }
    {
        MaintenanceFixture f;
        auto coordinator = f.make();
        // A frozen store can no longer record a removal's progress, which is why the text asks for
        // a restart.
        f.store->freezeForDataRemoval();
        EXPECT_EQ(coordinator->remove(guardian, false),
                  QuenlithRemovalResult::failed("Quit and reopen Quenlith before trying removal again."));
    }
    {
        MaintenanceFixture f;
        f.sessionRunning = true;
        auto coordinator = f.make();
        EXPECT_EQ(coordinator->remove(guardian, false), QuenlithRemovalResult::failed(kFinishSession));
        const auto r = coordinator->readiness();
        EXPECT_EQ(r["operation_state"], "error");
        EXPECT_EQ(r["message"], kFinishSession);
        EXPECT_EQ(r["in_flight"], false);
        // The operation ended with in_flight false, and the log names the scope it was admitted
        // for.
        EXPECT_EQ(f.lines().back(), "event=removal_failed scope=guardian_remove");
    }
    {
        MaintenanceFixture f;
        f.answerStatus(ScriptedDaemon::idleStatus(false));
        auto coordinator = f.make();
        EXPECT_EQ(coordinator->remove(std::nullopt, true), QuenlithRemovalResult::failed(kFinishSession));
        // A removal of data alone has no product scope, so the log calls it data.
        EXPECT_EQ(f.lines().back(), "event=removal_failed scope=data");
        // The session check comes before the confirmation: the user is not asked to approve
        // something that would then be refused.
        EXPECT_TRUE(f.alerts->shown().empty());
    }
    {
        MaintenanceFixture f;
        // The phase is idle but the service health is maintenance, so being without a session is
        // not enough; this case has its own text.
        f.answerStatus(policy::PolicyStatusResponseV1(policy::PolicyResultCode::ok, PolicyPhase::idle, std::nullopt,
                                                      std::nullopt, 0, 1, 47, policy::PolicyServiceHealth::maintenance, 0, 0,
                                                      true, std::nullopt, std::nullopt, 0, std::nullopt));
        auto coordinator = f.make();
        EXPECT_EQ(coordinator->remove(PolicyProductScope::productRemove, false),
                  QuenlithRemovalResult::failed(
                      "Wait for the current protection operation to finish before removing Quenlith or its data."));
    }
}

TEST(MaintenanceRemovalTest, ConfirmationAlertsAndDeclining) {
    struct Case {
        std::optional<PolicyProductScope> scope;
        bool removingData;
        platform::shell::ModalAlert alert;
    };
    // Appended to the three texts whose removal runs a package installer. Deleting saved data
    // alone runs none, so its alert must not mention one.
    const std::string installer = " The package installer may request administrator authorization.";
    const std::vector<Case> cases = {
        {std::nullopt, true,
         {"Delete all saved Quenlith data?",
          "Permanently deletes downloaded models, preferences, session history on this computer. Quenlith and Guardian "
          "stay installed. Quenlith will quit; reopen it to set up again.",
          {"Delete saved data", "Cancel"}}},
        {PolicyProductScope::guardianRemove, false,
         {"Remove Guardian?",
          "Protected focus sessions will be unavailable. Quenlith and your saved data will stay installed." + installer,
          {"Remove Guardian", "Cancel"}}},
        {PolicyProductScope::productRemove, false,
         {"Uninstall Quenlith?",
          "This removes Quenlith and Guardian. Your preferences, history and downloaded models are retained." + installer,
          {"Uninstall", "Cancel"}}},
        {PolicyProductScope::productErase, true,
         {"Uninstall Quenlith and delete saved data?",
          "Permanently deletes downloaded models, preferences, session history on this computer, then removes Quenlith "
          "and Guardian. Deletion starts only after administrator approval and after Quenlith closes. Once deletion "
          "starts it cannot be undone." + installer,
          {"Delete data and uninstall", "Cancel"}}},
    };
    for (const auto& c : cases) {
        // No RemovalBundle is needed, because declining ends the removal before the package is
        // looked for.
        MaintenanceFixture f;
        f.alerts = answering({"Cancel"});
        auto coordinator = f.make();
        EXPECT_EQ(coordinator->remove(c.scope, c.removingData), QuenlithRemovalResult::cancelled());
        // Declining counts as a normal outcome for the HTTP caller, not as an error, which matches
        // the idle state checked below.
        EXPECT_EQ(QuenlithRemovalResult::cancelled().httpStatus(), 200);
        EXPECT_EQ(f.alerts->shown(), std::vector<platform::shell::ModalAlert>{c.alert});
        const auto r = coordinator->readiness();
        EXPECT_EQ(r["operation_state"], "idle");
        EXPECT_EQ(r["message"], "Removal cancelled.");
        EXPECT_EQ(r["in_flight"], false);
        // No receipt was imported and no models were reserved, so those steps wait for the user's
        // consent.
        EXPECT_TRUE(f.events->all().empty());
    }
}

TEST(MaintenanceRemovalTest, WithoutTheServicesFiles) {
    {
        MaintenanceFixture f;
        // With none of the service's files there is nothing to remove, so the call is accepted at
        // once, without an alert or a daemon question, and nothing stays in flight.
        f.setFootprint(false);
        auto coordinator = f.make();
        EXPECT_EQ(coordinator->remove(PolicyProductScope::guardianRemove, false), QuenlithRemovalResult::accepted());
        EXPECT_TRUE(f.alerts->shown().empty());
        EXPECT_EQ(f.statusCalls(), 0);
        EXPECT_EQ(coordinator->readiness()["in_flight"], false);
    }
    {
        MaintenanceFixture f;
        f.setFootprint(false);
        f.alerts = answering({"Uninstall"});
        auto coordinator = f.make();
        // An uninstall cannot take that shortcut, because its completeness could not be verified.
        // The user is asked first and then told to restore Guardian, before the models are
        // reserved.
        EXPECT_EQ(coordinator->remove(QuenlithRemovalSelection::installation),
                  QuenlithRemovalResult::failed("Restore Guardian using Set up protection, then retry uninstall. Quenlith "
                                                "cannot verify a complete removal while its installation is incomplete."));
        EXPECT_EQ(f.alerts->shown().size(), 1u);
        EXPECT_TRUE(f.events->all().empty());
    }
}

// Covers the full life of one driver removal: accepted, in flight, disturbed by an unrelated
// failure, then cancelled at the administrator prompt.
TEST(MaintenanceRemovalTest, AGuardianRemovalThroughTheDriver) {
    MaintenanceFixture f;
    RemovalBundle bundle(f);
    f.alerts = answering({"Remove Guardian"});
    auto coordinator = f.make();
    // Accepted means that the driver was started, not that the removal is done; the end arrives
    // through driverCompletion.
    ASSERT_EQ(coordinator->remove(PolicyProductScope::guardianRemove, false), QuenlithRemovalResult::accepted());
    // The last session's receipt is saved before the driver starts, as the service holding it is
    // about to go. The models are not reserved, since this scope leaves them in place.
    EXPECT_EQ(f.events->all(), (std::vector<std::string>{"receipt imported", "driver started guardian_remove"}));
    auto preferences = *f.preferences();
    // The intent is stored with the ticket's transaction while the driver runs, and
    // guardian_removed is already true at this point. Both have to be settled when the driver
    // ends.
    EXPECT_EQ(preferences["guardian_removal_pending"]["transaction_id"], kTransaction);
    EXPECT_EQ(preferences["guardian_removed"], true);
    auto r = coordinator->readiness();
    EXPECT_EQ(r["operation_state"], "installing");
    EXPECT_EQ(r["message"], "Approve the administrator prompt to continue removal. Quenlith will close automatically.");
    EXPECT_EQ(r["in_flight"], true);
    EXPECT_FALSE(coordinator->beginSessionStart());
    EXPECT_EQ(f.lines().back(), "event=removal_installer_opened scope=guardian_remove");
    // A product installation's failure is not this removal's end.
    coordinator->productInstallationFailed("The update could not finish.");
    // Compares the whole readiness value, so the foreign failure may change neither state nor
    // message, and the slot stays taken.
    EXPECT_EQ(coordinator->readiness(), r);
    EXPECT_FALSE(coordinator->beginSessionStart());

    // The user cancels at the administrator prompt.
    ASSERT_TRUE(f.driverCompletion);
    // Stands for the helper ending with its cancelled status.
    f.driverCompletion(QuenlithPackageUpdate::cancelled);
    r = coordinator->readiness();
    EXPECT_EQ(r["operation_state"], "idle");
    EXPECT_EQ(r["message"], "Removal cancelled.");
    EXPECT_EQ(r["in_flight"], false);
    // The ticket was granted but not used, so it is handed back to the daemon.
    EXPECT_EQ(f.daemon.calls(S::cancelSettingsMaintenanceTicket), 1);
    preferences = *f.preferences();
    EXPECT_FALSE(preferences.contains("guardian_removal_pending"));
    EXPECT_EQ(preferences["guardian_removed"], false); // as it was: never removed
}

// Runs a product uninstall to a successful and a failing exit of the helper. The preference starts
// as true to show that a failure restores the earlier value and does not simply write false.
TEST(MaintenanceRemovalTest, DriverOutcomes) {
    struct Case {
        int status;
        const char* operation;
        const char* message;
        bool ticketCancelled;
        bool removed; // guardian_removed afterwards (it was true before)
    };
    // Exit 0 completes the removal and leaves the ticket alone. Exit 1 withdraws the ticket and
    // puts guardian_removed back to what it was, here true; in the cancelled removal above the
    // same step gives false.
    const std::vector<Case> cases = {
        {0, "complete", "Removal completed.", false, true},
        {1, "error", "Removal could not finish. Follow the remover's instructions.", true, true},
    };
    for (const auto& c : cases) {
        MaintenanceFixture f;
        RemovalBundle bundle(f);
        f.setPreferences(Value{{"guardian_removed", true}});
        f.alerts = answering({"Uninstall"});
        auto coordinator = f.make();
        ASSERT_EQ(coordinator->remove(QuenlithRemovalSelection::installation), QuenlithRemovalResult::accepted());
        EXPECT_EQ(f.events->all(), (std::vector<std::string>{"models reserved", "receipt imported", "driver started product_remove"}));
        f.driverCompletion(c.status);
        const auto r = coordinator->readiness();
        EXPECT_EQ(r["operation_state"], c.operation) << c.status;
        EXPECT_EQ(r["message"], c.message) << c.status;
        EXPECT_EQ(f.daemon.calls(S::cancelSettingsMaintenanceTicket), c.ticketCancelled ? 1 : 0) << c.status;
        // Comparing the complete dictionary also proves that the pending entry is gone.
        EXPECT_EQ(*f.preferences(), (Value{{"guardian_removed", c.removed}})) << c.status;
        // The model reservation is given back after success as well as failure, or downloads would
        // stay blocked.
        EXPECT_EQ(f.events->all().back(), "models released") << c.status;
    }
}

TEST(MaintenanceRemovalTest, FailuresAfterAuthorisationWithdrawTheTicket) {
    {
        MaintenanceFixture f;
        RemovalBundle bundle(f);
        // Makes startRemoval fail, which happens after the ticket is granted and the intent
        // stored, so both must be undone.
        f.driverFailure = "The update helper could not be started.";
        f.alerts = answering({"Remove Guardian"});
        auto coordinator = f.make();
        EXPECT_EQ(coordinator->remove(PolicyProductScope::guardianRemove, false),
                  QuenlithRemovalResult::failed("The update helper could not be started."));
        EXPECT_EQ(f.daemon.calls(S::cancelSettingsMaintenanceTicket), 1);
        const auto preferences = *f.preferences(); // intent settled as not removed
        EXPECT_FALSE(preferences.contains("guardian_removal_pending"));
        EXPECT_EQ(preferences["guardian_removed"], false);
        const auto r = coordinator->readiness();
        EXPECT_EQ(r["operation_state"], "error");
        EXPECT_EQ(r["in_flight"], false);
        // Shows that the failed start has freed the slot for a session.
        EXPECT_TRUE(coordinator->beginSessionStart());
    }
    {
        // The model download is busy: nothing is asked of the daemon.
        MaintenanceFixture f;
        RemovalBundle bundle(f);
        // The reservation comes before the ticket request, so a busy download ends the removal
        // with nothing to withdraw from the daemon.
        f.modelsReservable = false;
        f.alerts = answering({"Delete data and uninstall"});
        auto coordinator = f.make();
        EXPECT_EQ(coordinator->remove(QuenlithRemovalSelection::all),
                  QuenlithRemovalResult::failed("Wait for the model download and extraction to finish before uninstalling Quenlith."));
        EXPECT_EQ(f.daemon.calls(S::requestProductMaintenanceTicket), 0);
    }
    {
        // The removal package fails its check: the reservation is released, no ticket is asked for.
        MaintenanceFixture f;
        RemovalBundle bundle(f);
        // Replaces the accepting tool of the fixture, so the package check fails after the models
        // have been reserved.
        f.tool("pkgutil", "exit 1\n");
        f.alerts = answering({"Delete data and uninstall"});
        auto coordinator = f.make();
        EXPECT_EQ(coordinator->remove(QuenlithRemovalSelection::all),
                  QuenlithRemovalResult::failed("A package installer verification step failed."));
        // The release balances the reservation, and the missing receipt event shows that the
        // import comes after the package check.
        EXPECT_EQ(f.events->all(), (std::vector<std::string>{"models reserved", "models released"}));
        EXPECT_EQ(f.daemon.calls(S::requestProductMaintenanceTicket), 0);
    }
}

TEST(MaintenanceSavedDataTest, ARefusedLeaseDeletesNothing) {
    MaintenanceFixture f;
    // Writing a preference creates state.json, which gives the test a file whose survival it can
    // check.
    f.setPreferences(Value{{"theme", "light"}});
    // Takes the place of the fixture's granting answer for the same selector.
    f.daemon.on(S::beginDataRemoval, [](const platform::xpc::ArchiveValue&) {
        return ScriptedDaemon::reply(ScriptedDaemon::result(policy::PolicyResultCode::busy));
    });
    f.alerts = answering({"Delete saved data"});
    auto coordinator = f.make();
    const auto state = stdfs::path(f.storage.dataDirectory().path) / "state.json";
    ASSERT_TRUE(stdfs::exists(state));
    const auto result = coordinator->remove(QuenlithRemovalSelection::data);
    ASSERT_EQ(result.kind, QuenlithRemovalResult::Kind::error);
    // Only the start and the end are compared, because the reason in between is worded elsewhere.
    EXPECT_TRUE(result.message.starts_with("Removal stopped: ")) << result.message;
    EXPECT_TRUE(result.message.ends_with(
        " Some saved data may already be deleted. Quit and reopen Quenlith before trying again."));
    EXPECT_TRUE(stdfs::exists(state));
    // The lease is asked for first: after a refusal neither updates nor browsers have been
    // stopped. The quit is still scheduled.
    EXPECT_EQ(f.events->all(), std::vector<std::string>{"quit after 500 ms"});
    // Unlike a driver removal that failed to start, this failure keeps the slot, so no session can
    // begin before Quenlith is reopened.
    EXPECT_FALSE(coordinator->beginSessionStart());
}

TEST(MaintenanceSavedDataTest, SuccessDeletesDataCacheAndModelsThenQuits) {
    MaintenanceFixture f;
    f.setPreferences(Value{{"theme", "light"}});
    f.alerts = answering({"Delete saved data"});
    auto coordinator = f.make();
    const stdfs::path data = f.storage.dataDirectory().path;
    ASSERT_TRUE(stdfs::exists(data / "state.json"));
    EXPECT_EQ(coordinator->remove(QuenlithRemovalSelection::data), QuenlithRemovalResult::accepted());
    // The updates, the browsers and the loaded model are stopped before anything is deleted, so
    // they cannot write or use files that are going away. The quit comes last, after 200 ms.
    EXPECT_EQ(f.events->all(), (std::vector<std::string>{"updates stopped", "browsers stopped", "model unloaded",
                                                         "models removed", "quit after 200 ms"}));
    EXPECT_FALSE(stdfs::exists(data));
    EXPECT_EQ(f.daemon.calls(S::beginDataRemoval), 1);
    // The lease taken once is also finished once, which tells the daemon that the deletion is
    // over.
    EXPECT_EQ(f.daemon.calls(S::finishDataRemoval), 1);
    const auto r = coordinator->readiness();
    EXPECT_EQ(r["operation_state"], "complete");
    EXPECT_EQ(r["message"], "Saved data removed. Reopen Quenlith to set up again.");
}

// The lease protects against the daemon's own use of the data, so without the service's files
// neither end of it is called and the deletion still succeeds.
TEST(MaintenanceSavedDataTest, WithoutTheServiceNoLeaseAndAModelFailureStops) {
    {
        MaintenanceFixture f;
        f.setFootprint(false);
        f.alerts = answering({"Delete saved data"});
        auto coordinator = f.make();
        EXPECT_EQ(coordinator->remove(QuenlithRemovalSelection::data), QuenlithRemovalResult::accepted());
        EXPECT_EQ(f.daemon.calls(S::beginDataRemoval), 0);
        EXPECT_EQ(f.daemon.calls(S::finishDataRemoval), 0);
    }
    {
        MaintenanceFixture f;
        f.setPreferences(Value{{"theme", "light"}});
        // The removal of the models is logged and then fails, which stops the deletion part of the
        // way through.
        f.modelsRemovable = false;
        f.alerts = answering({"Delete saved data"});
        auto coordinator = f.make();
        const auto result = coordinator->remove(QuenlithRemovalSelection::data);
        // The model error is placed between the fixed opening and closing texts, so the user sees
        // the cause and the warning about data already deleted.
        EXPECT_EQ(result.message,
                  "Removal stopped: Quenlith could not remove the downloaded models. Some saved data may already be deleted. "
                  "Quit and reopen Quenlith before trying again.");
        // The models go before the data folder, so the state file survives a failure at this step.
        EXPECT_TRUE(stdfs::exists(stdfs::path(f.storage.dataDirectory().path) / "state.json"));
        // Failures quit after 500 ms, where success uses 200 ms.
        EXPECT_EQ(f.events->all().back(), "quit after 500 ms");
        // The lease is not reported as finished, because the deletion did not complete.
        EXPECT_EQ(f.daemon.calls(S::finishDataRemoval), 0);
    }
}

} // namespace
} // namespace quenlith::update::test

#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>

#include <gtest/gtest.h>

#include "flow_fixture.hpp"
#include "platform/fs/call_hook.hpp"
#include "platform/launchservices/application_registration.hpp"
#include "policy_identity/policy_product_group.hpp"
#include "policy_identity/policy_product_locations.hpp"
#include "policy_lifecycle/policy_platform_files.hpp"
#include "policy_lifecycle/policy_product_group_record.hpp"
#include "policy_lifecycle/policy_product_group_steps.hpp"
#include "policy_lifecycle/policy_product_leftovers.hpp"
#include "policy_lifecycle/policy_product_tree.hpp"
#include "policyd/session_runtime/policy_store.hpp"
#include "support/maintenance_lease.hpp"
#include "support/product_group.hpp"
#include "support/test_user.hpp"

namespace quenlith::testing::lifecycle {

inline void PrintTo(const FlowState& s, std::ostream* out) {
    auto show = [&](const char* name, const std::optional<std::string>& d) {
        *out << name << "=" << (d ? d->substr(0, 8) : std::string("-")) << " ";
    };
    show("daemon", s.daemon), show("plist", s.plist), show("primary", s.primary), show("mirror", s.mirror);
    show("app", s.application), show("runtime", s.runtime);
    for (const auto& [name, digest] : s.platform) {
        *out << name << "=" << digest.substr(0, 8) << " ";
    }
    *out << "group=" << s.group << " loaded=" << s.loaded;
}

namespace {

using quenlith::lifecycle::PolicyLifecycleResult;
using quenlith::lifecycle::PolicyServiceProcessIdentity;
using Operation = PolicyLifecycleOperation;
using Phase = PolicyLifecyclePhase;
using Scope = policy::PolicyProductScope;

struct Named {
    const char* name;
    FlowScenario scenario;
};

const std::vector<Named>& scenarios() {
    static const std::vector<Named> all = {
        {"install", {Operation::install, false, false, std::nullopt}},
        {"install with product", {Operation::install, true, false, std::nullopt}},
        {"update", {Operation::update, false, true, std::nullopt}},
        {"update with product", {Operation::update, true, true, std::nullopt}},
        {"corrupt_state_repair", {Operation::corruptStateRepair, false, true, std::nullopt}},
        {"remove product_erase", {Operation::remove, false, true, Scope::productErase}},
        {"remove guardian_remove", {Operation::remove, false, true, Scope::guardianRemove}},
        {"active_same_byte_repair", {Operation::activeSameByteRepair, false, true, std::nullopt}},
        {"legacy update with product", {Operation::update, true, true, std::nullopt, true}},
        {"install with product and platform files", {Operation::install, true, false, std::nullopt, false, 501, true}},
        {"update with product and platform files", {Operation::update, true, true, std::nullopt, false, 501, true}},
        {"remove product_erase with platform files", {Operation::remove, false, true, Scope::productErase, false, 501, true}},
    };
    return all;
}

std::string runCatching(FlowFixture& f, bool recovery) {
    try {
        return recovery ? f.recover() : f.runOperation();
    } catch (const Crash&) {
        return "crashed";
    }
}

// A run stopped right after any durable journal write, then finished by the next run (once per
// operation that run is stopped too), ends exactly in the prior or exactly in the candidate state,
// with nothing of the transaction left behind; a removal always ends removed.
TEST(TransactionFlow, EveryInterruptedRunEndsInThePriorOrTheCandidateState) {
    for (const auto& [name, scenario] : scenarios()) {
        SCOPED_TRACE(name);
        FlowState prior, candidate;
        {
            FlowFixture f(scenario);
            prior = f.state();
            ASSERT_EQ(f.runOperation(), "ok");
            candidate = f.state();
            EXPECT_FALSE(f.leftovers());
            if (scenario.platform) {
                // The candidate's platform files replace the prior ones (a tool it no longer carries
                // goes); a product removal takes them all away, their folders with them.
                const std::map<std::string, std::string> none;
                EXPECT_EQ(candidate.platform, f.manifest ? f.manifest->platformFiles : none);
                EXPECT_EQ(fs::exists(f.root.path() / "usr/lib/quenlith"), scenario.operation != Operation::remove);
            }
            const auto& calls = f.system->authorityCalls;
            EXPECT_EQ(std::count(calls.begin(), calls.end(), "adopt"), scenario.legacyBridge ? 1 : 0);
            ASSERT_NE(prior, candidate);
            // A removal tells the daemon before it goes; the others once the transaction is done (an
            // install and an active repair hold no ticket).
            if (scenario.operation != Operation::install && scenario.operation != Operation::activeSameByteRepair) {
                ASSERT_FALSE(f.system->authorityCalls.empty());
                EXPECT_EQ(f.system->authorityCalls.back(),
                          scenario.operation == Operation::remove ? "cleanup_authorized" : "committed");
            }
        }
        for (int n = 1;; ++n) {
            SCOPED_TRACE("stopped at journal write " + std::to_string(n));
            FlowFixture f(scenario);
            f.crashAtWrite = n;
            if (runCatching(f, false) != "crashed") {
                EXPECT_GT(n, 3);
                break;
            }
            if (n == 3) {
                f.crashAtWrite = f.writes + 1;
                runCatching(f, true); // the recovery may be stopped as well
            }
            f.crashAtWrite = 0;
            ASSERT_EQ(runCatching(f, true), "ok");
            const auto end = f.state();
            EXPECT_TRUE(end == prior || end == candidate) << ::testing::PrintToString(end);
            if (scenario.operation == Operation::remove) {
                // Its approval lasts until it has finished: never put back, never to be asked for again.
                EXPECT_EQ(end, candidate) << "an interrupted removal goes on";
            }
            EXPECT_FALSE(f.leftovers());
            // Every transaction the daemon granted ends told: rolled back, committed, or (a removal,
            // whose daemon is gone afterwards) authorised to clean up.
            const auto& calls = f.system->authorityCalls;
            if (!calls.empty() && calls.back() != "enroll" && calls.back() != "advance") {
                const bool removed = scenario.operation == Operation::remove && end == candidate;
                EXPECT_EQ(calls.back(), removed ? "cleanup_authorized" : end == prior ? "rolled_back" : "committed");
            }
        }
    }
}

// A first installation killed once its platform files were in place, whose rollback then stops half-way
// (the installed daemon cannot be removed): the trust anchors stay while anything they vouch for is
// left, since the next run checks code against them; the run after that finishes the rollback, the
// anchors last.
TEST(TransactionFlow, ARollbackStoppedHalfWayKeepsTheTrustAnchorsTheNextRunChecksAgainst) {
    FlowFixture f({Operation::install, true, false, std::nullopt, false, 501, true});
    const auto prior = f.state();
    f.crashAtWrite = 3; // preparing, prepared, candidate_installed
    ASSERT_EQ(runCatching(f, false), "crashed");
    f.crashAtWrite = 0;
    ASSERT_TRUE(f.state().platform.contains("trust-anchors.json"));
    platform::fs::setCallHook([&](const platform::fs::HookedCallEvent& event) {
        return event.call == platform::fs::HookedCall::remove && event.name == "com.quenlith.policyd" ? EIO : 0;
    });
    EXPECT_NE(runCatching(f, true), "ok");
    platform::fs::setCallHook({});
    EXPECT_TRUE(fs::exists(f.paths.installedDaemon));
    EXPECT_TRUE(f.state().platform.contains("trust-anchors.json")) << "the daemon they vouch for is still there";
    ASSERT_EQ(runCatching(f, true), "ok");
    EXPECT_EQ(f.state(), prior);
    EXPECT_FALSE(f.leftovers());
}

// A step that waits longer than two seconds says so once, naming what it waits for and how long it
// may wait (a person reading the installer's output would otherwise take the wait for a hang).
TEST(TransactionFlow, AStepThatWaitsLongerThanTwoSecondsSaysSoOnce) {
    FlowFixture f({Operation::update, false, false});
    auto configuration = f.flowConfiguration();
    configuration.healthTimeoutSeconds = 60;
    const auto waiting = [&] {
        const auto lines = f.log->messages();
        return std::count_if(lines.begin(), lines.end(), [](const std::string& line) {
            return line == "action=wait result=waiting for=\"the daemon's health\" limit=60s";
        });
    };
    // The daemon is healthy once the line is there.
    configuration.healthProbe = [&] { return waiting() > 0; };
    ASSERT_TRUE(f.transaction(configuration)->control().waitForHealthyDaemon().has_value());
    EXPECT_EQ(waiting(), 1);
}

TEST(TransactionFlow, InjectedFailuresRestoreThePriorStateAndReportTheFirstError) {
    using Configuration = PolicyServiceTransactionConfiguration;
    struct Case {
        const char* name;
        bool product;
        std::function<void(FlowFixture&, Configuration&)> spoil;
        const char* code;
    };
    const std::vector<Case> cases = {
        {"the candidate's bootstrap fails", true,
         [](FlowFixture&, Configuration& c) {
             auto bootstraps = std::make_shared<int>(0);
             c.commandRunner = [runner = c.commandRunner, bootstraps](const fs::path& tool,
                                                                      const std::vector<std::string>& arguments) {
                 if (!arguments.empty() && arguments[0] == "bootstrap" && (*bootstraps)++ == 0) {
                     return 5; // the first bootstrap is the candidate's
                 }
                 return runner(tool, arguments);
             };
         },
         "commandFailed"},
        {"the candidate never reports healthy", false, [](FlowFixture&, Configuration& c) { c.healthProbe = [] { return false; }; },
         "healthFailed"},
        {"Launch Services refuses the application", true,
         [](FlowFixture& f, Configuration&) { f.system->lsregisterStatus = 1; }, "healthFailed"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FlowFixture f({Operation::update, c.product, true, std::nullopt});
        const auto prior = f.state();
        f.adjust = [&f, &c](Configuration& configuration) { c.spoil(f, configuration); };
        EXPECT_EQ(f.runOperation(), c.code);
        EXPECT_EQ(f.state(), prior);
        EXPECT_FALSE(f.leftovers());
        ASSERT_FALSE(f.system->authorityCalls.empty());
        EXPECT_EQ(f.system->authorityCalls.back(), "rolled_back");
    }
}

TEST(TransactionFlow, AStagedCandidateOneByteOffIsRefusedAndRolledBack) {
    FlowFixture f({Operation::update, true, true, std::nullopt});
    const auto prior = f.state();
    auto t = f.flowTransaction();
    const std::optional<std::string> daemon = f.candidateDaemonSHA256, plist = f.candidatePlistSHA256;
    ASSERT_EQ(codeOf(t->preparation().beginPreparation(Operation::update, f.transactionID, {daemon, plist},
                                                       std::nullopt, std::nullopt, std::nullopt)),
              "ok");
    ASSERT_EQ(codeOf(t->preparation().completePreparation()), "ok");
    appendTo(t->staging().stagingDirectory(f.transactionID) / "candidate.app/Contents/Info.plist", " ");
    EXPECT_EQ(codeOf(t->apply().applyAndCommit(nullptr, {daemon, plist})), "unsafeState");
    EXPECT_EQ(f.state(), prior);
    EXPECT_FALSE(f.leftovers());
}

// A first installation refused late (its daemon never becomes healthy) leaves nothing of it: the
// enrolled record, the state folder, the definition's folder and the group it made for its programs go
// with the rest, and the machine is eligible for a first installation again.
TEST(TransactionFlow, AFirstInstallationRolledBackLeavesNothingOfIt) {
    FlowFixture f({Operation::install, true, false, std::nullopt, false, 501, true});
    auto c = f.flowConfiguration();
    c.healthProbe = [] { return false; }; // the new daemon never becomes healthy
    auto t = f.transaction(c);
    const std::optional<std::string> daemon = f.candidateDaemonSHA256, plist = f.candidatePlistSHA256;
    ASSERT_EQ(codeOf(t->preparation().beginPreparation(Operation::install, f.transactionID, {daemon, plist},
                                                       std::nullopt, std::nullopt, 501)),
              "ok");
    ASSERT_EQ(codeOf(t->preparation().completePreparation()), "ok");
    // What the new daemon published for the user it enrolled before it was found unhealthy.
    const auto status = f.root.layout().resolve("/Library/Application Support/Quenlith Status");
    fs::create_directories(status / "501");
    fs::permissions(status, fs::perms(0755));
    fs::permissions(status / "501", fs::perms(0700));
    writeFile(status / "501/session.json", "{}", 0600);
    ASSERT_TRUE(f.state().group) << "the installation made the product's group";
    EXPECT_EQ(codeOf(t->apply().applyAndCommit(nullptr, {daemon, plist})), "healthFailed");
    EXPECT_FALSE(fs::exists(status));
    EXPECT_FALSE(fs::exists(f.paths.supportDirectory));
    EXPECT_FALSE(fs::exists(f.paths.installedPlist.parent_path()));
    // The group it made, its record and the folder of the trust anchors the installation brought.
    EXPECT_FALSE(quenlith::lifecycle::PolicyProductGroupSteps::find(f.root.layout()).value());
    EXPECT_FALSE(fs::exists(f.root.path() / "etc/quenlith"));
    EXPECT_EQ(*f.flowTransaction()->preparation().initialInstallationEligible(), true);
}

// A machine an earlier build installed the product on: that build made the product's group as a system
// group and kept no record of it. An update and a removal take that group as the product's: the update
// records it (the same group, by its id), the removal takes it away with the product. Once an account belongs to it (listed, or as its primary group) it is
// not the group that build made, and the update is refused before any change, as for any group the
// product did not make.
TEST(TransactionFlow, TheGroupAnEarlierBuildMadeWithoutARecordIsTheProductsOnlyWhileNoAccountBelongsToIt) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "making groups and accounts needs root";
    }
    namespace steps = quenlith::lifecycle::PolicyProductGroupSteps;
    namespace records = quenlith::lifecycle::PolicyProductGroupRecords;
    enum class Shape { empty, primary, member };
    const struct {
        const char* name;
        FlowScenario scenario;
        Shape shape;
    } cases[] = {
        {"an update", {Operation::update, true, true, std::nullopt, false, 501, true, false}, Shape::empty},
        {"a removal", {Operation::remove, false, true, Scope::productErase, false, 501, true, false}, Shape::empty},
        {"an update, the group an account's primary group", {Operation::update, true, true, std::nullopt, false, 501, true, false}, Shape::primary},
        {"an update, the group with a listed member", {Operation::update, true, true, std::nullopt, false, 501, true, false}, Shape::member},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FlowFixture f(c.scenario);
        const auto layout = f.root.layout();
        const auto name = policyd::PolicyProductGroup::name(layout);
        std::optional<TestUser> account;
        if (c.shape == Shape::primary) {
            account.emplace(fs::path{}, std::vector<std::string>{}, name);
        } else if (c.shape == Shape::member) {
            account.emplace(fs::path{}, std::vector<std::string>{name});
        }
        const auto before = steps::find(layout).value();
        ASSERT_TRUE(before);
        ASSERT_EQ(records::read(layout).value(), std::nullopt);
        const auto prior = f.state();
        EXPECT_EQ(prior.group, c.shape == Shape::empty) << "the earlier build's group is the product's while Guardian is there";

        const auto result = f.runOperation();
        if (c.shape != Shape::empty) {
            EXPECT_EQ(result, "unsafeState");
            EXPECT_EQ(f.state(), prior);
            EXPECT_FALSE(f.leftovers());
            EXPECT_EQ(steps::find(layout).value(), before) << "the group is as it was";
            EXPECT_EQ(records::read(layout).value(), std::nullopt);
            continue;
        }
        ASSERT_EQ(result, "ok");
        EXPECT_FALSE(f.leftovers());
        if (c.scenario.operation == Operation::remove) {
            EXPECT_EQ(steps::find(layout).value(), std::nullopt) << "the product's group went with it";
            EXPECT_FALSE(fs::exists(records::path(layout)));
            EXPECT_EQ(quenlith::lifecycle::productGroupLeftover(layout), std::nullopt);
        } else {
            EXPECT_EQ(steps::find(layout).value(), before) << "the same group";
            EXPECT_EQ(records::read(layout).value(), (quenlith::lifecycle::PolicyProductGroupRecord{name, before->gid}));
            EXPECT_TRUE(f.state().group);
        }
    }
}

TEST(TransactionFlow, BeginAndCompleteRefuseWhatTheyMustNotTouch) {
    const std::optional<std::string> none;
    {
        FlowFixture f({Operation::update, false, true, std::nullopt});
        f.makeTransactionDirectory();
        EXPECT_EQ(codeOf(f.flowTransaction()->preparation().beginPreparation(
                      Operation::update, f.transactionID, {none, none}, std::nullopt, std::nullopt, std::nullopt)),
                  "unsafeState");
        writeFile(f.paths.journalURL, "{}", 0600);
        EXPECT_EQ(codeOf(f.flowTransaction()->preparation().beginPreparation(
                      Operation::update, f.transactionID, {none, none}, std::nullopt, std::nullopt, std::nullopt)),
                  "invalidJournal");
    }
    {
        FlowFixture f({Operation::corruptStateRepair, false, true, std::nullopt});
        fs::remove(f.paths.supportDirectory / "Policy.mirror.json");
        EXPECT_EQ(codeOf(f.flowTransaction()->preparation().beginPreparation(
                      Operation::corruptStateRepair, f.transactionID, {f.candidateDaemonSHA256, f.candidatePlistSHA256},
                      std::nullopt, std::nullopt, 501)),
                  "unsafeState");
        EXPECT_FALSE(f.leftovers());
    }
    {
        FlowFixture f({Operation::update, false, true, std::nullopt});
        auto t = f.flowTransaction();
        ASSERT_EQ(codeOf(t->preparation().beginPreparation(Operation::update, f.transactionID,
                                                           {f.candidateDaemonSHA256, f.candidatePlistSHA256},
                                                           std::nullopt, std::nullopt, std::nullopt)),
                  "ok");
        ASSERT_EQ(codeOf(t->preparation().completePreparation()), "ok");
        EXPECT_EQ(codeOf(t->preparation().completePreparation()), "invalidJournal");
    }
    {
        // A product update whose candidate is older than the installed application stops the begin.
        FlowFixture f({Operation::update, true, true, std::nullopt});
        f.manifest->applicationBuild = 10;
        EXPECT_EQ(codeOf(f.flowTransaction()->preparation().beginPreparation(
                      Operation::update, f.transactionID, {f.candidateDaemonSHA256, f.candidatePlistSHA256},
                      std::nullopt, std::nullopt, std::nullopt)),
                  "unsafeState");
        EXPECT_FALSE(f.leftovers());
    }
}

TEST(TransactionFlow, ReconciliationLeavesForeignJournalsAlone) {
    const std::optional<std::string> none;
    {
        // An unpublished preparation's empty directory is removed.
        FlowFixture f({Operation::update, false, true, std::nullopt});
        f.makeTransactionDirectory();
        auto t = f.flowTransaction();
        EXPECT_EQ(*t->reconciliation().reconcileExisting(Operation::update, {none, none}), false);
        EXPECT_TRUE(t->reconciliation().outcome.recoveredUnpublishedPreparation);
        EXPECT_FALSE(f.leftovers());
    }
    FlowFixture f({Operation::update, true, true, std::nullopt});
    auto t = f.flowTransaction();
    const std::optional<std::string> daemon = f.candidateDaemonSHA256, plist = f.candidatePlistSHA256;
    ASSERT_EQ(codeOf(t->preparation().beginPreparation(Operation::update, f.transactionID, {daemon, plist},
                                                       std::nullopt, std::nullopt, std::nullopt)),
              "ok");
    EXPECT_EQ(codeOf(f.flowTransaction()->reconciliation().reconcileExisting(Operation::remove, {none, none})),
              "invalidJournal");
    EXPECT_EQ(codeOf(f.flowTransaction()->reconciliation().reconcileExisting(Operation::update, {plist, daemon})),
              "invalidJournal");
    auto other = f.flowConfiguration();
    other.lifecycleClientCDHash = std::string(40, 'e');
    EXPECT_EQ(codeOf(f.transaction(other)->reconciliation().reconcileExisting(Operation::update, {daemon, plist})),
              "unsafeState");
    EXPECT_TRUE(fs::exists(f.paths.journalURL));
    EXPECT_EQ(codeOf(f.flowTransaction()->apply().pendingRemovalRequiresLiveAuthority()), "ok");
    EXPECT_EQ(*f.flowTransaction()->apply().pendingRemovalRequiresLiveAuthority(), false);
    // The matching request rolls the preparation back, telling the daemon first.
    auto own = f.flowTransaction();
    EXPECT_EQ(*own->reconciliation().reconcileExisting(Operation::update, {daemon, plist}), false);
    EXPECT_TRUE(own->reconciliation().outcome.recoveredRollback);
    EXPECT_EQ(f.system->authorityCalls, (std::vector<std::string>{"advance", "cleanup_authorized", "rolled_back"}));
    EXPECT_FALSE(f.leftovers());
}

TEST(TransactionFlow, AnInstallStoppedAfterEnrolmentFinishesForwardOnlyWithTheInitialRecord) {
    for (const bool initial : {true, false}) {
        SCOPED_TRACE(initial ? "initial record" : "another record");
        FlowFixture f({Operation::install, false, false, std::nullopt});
        const std::optional<std::string> daemon = f.candidateDaemonSHA256, plist = f.candidatePlistSHA256;
        f.crashAtWrite = 3; // preparing, prepared, candidate_installed
        EXPECT_EQ(runCatching(f, false), "crashed");
        f.crashAtWrite = 0;
        f.writeRecord(initial ? 501 : 502);
        EXPECT_EQ(codeOf(f.flowTransaction()->reconciliation().reconcileExisting(Operation::install, {daemon, plist})),
                  initial ? "ok" : "invalidJournal");
        if (initial) {
            EXPECT_EQ(*f.flowTransaction()->reconciliation().reconcileExisting(Operation::install, {daemon, plist}),
                      true);
        }
    }
}

TEST(TransactionFlow, ARemovalFindingAnUnknownFileStopsAfterCommitWithoutRollback) {
    FlowFixture f({Operation::remove, false, true, Scope::guardianRemove});
    writeFile(f.paths.supportDirectory / "unknown.txt", "x", 0600);
    EXPECT_EQ(f.runOperation(), "unsafeState");
    EXPECT_TRUE(fs::exists(f.paths.supportDirectory / "unknown.txt"));
    EXPECT_EQ(f.state().daemon, std::nullopt);
    const auto journal = f.flowTransaction()->journal().load();
    ASSERT_TRUE(journal);
    EXPECT_EQ(journal->phase, Phase::committed);
}

TEST(TransactionFlow, ARemovalWithoutTheDaemonsConnectionIsRolledBack) {
    FlowFixture f({Operation::remove, false, true, Scope::guardianRemove});
    const auto prior = f.state();
    auto t = f.flowTransaction();
    ASSERT_EQ(codeOf(t->preparation().beginPreparation(Operation::remove, f.transactionID, {}, std::nullopt,
                                                       Scope::guardianRemove, std::nullopt)),
              "ok");
    ASSERT_EQ(codeOf(t->preparation().completePreparation()), "ok");
    EXPECT_EQ(*t->apply().pendingRemovalRequiresLiveAuthority(), true);
    EXPECT_EQ(codeOf(t->apply().applyAndCommit(nullptr, {})), "healthFailed");
    EXPECT_EQ(f.state(), prior);
    EXPECT_FALSE(f.leftovers());
}

// A removal's apply asks the daemon to authorise the clean-up, unloads it, and only then records
// that the prior daemon is stopped. A run killed after the daemon's answer leaves the journal in
// "prepared" (with the daemon unloaded, when the kill came after the bootout), where no connection can
// be opened any more: the next run finishes the removal on the daemon's own durable record of that
// answer (its lease, authorised and bound to this transaction's folder), without asking again. A lease
// bound to another folder proves nothing, and the removal waits for a daemon to ask.
TEST(TransactionFlow, ARemovalKilledAfterItsCleanupWasAuthorisedIsFinishedWithoutTheDaemon) {
    const struct {
        const char* name;
        bool killedAfterBootout; // else killed as the daemon's answer arrived, its job still loaded
        bool leaseOfThisFolder;
    } cases[] = {
        {"killed between the bootout and the journal's record of it", true, true},
        {"killed before the bootout", false, true},
        {"a lease authorised for another folder", true, false},
    };
    for (const auto scope : {Scope::guardianRemove, Scope::productErase}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (scope == Scope::guardianRemove ? ", guardian_remove" : ", product_erase"));
            const FlowScenario scenario{Operation::remove, false, true, scope};
            FlowState removed;
            {
                FlowFixture uninterrupted(scenario);
                ASSERT_EQ(uninterrupted.runOperation(), "ok");
                removed = uninterrupted.state();
            }
            FlowFixture f(scenario);
            // As the daemon does: the authorisation is in its lease before it answers.
            f.system->onFinish = [&f, &c, scope](std::string_view phase, std::uint64_t device, std::uint64_t inode) {
                if (phase != "cleanup_authorized") {
                    return;
                }
                auto lease = productRemovalLease(f.transactionID, policy::PolicyMaintenancePhase::cleanupAuthorized,
                                                 501, scope);
                lease.transactionDirectoryDevice = device;
                lease.transactionDirectoryInode = c.leaseOfThisFolder ? inode : inode + 1;
                if (!policyd::PolicyStore(f.paths.supportDirectory, 0, 0).writeMaintenanceLease(lease)) {
                    throw std::runtime_error("the lease cannot be written");
                }
                if (!c.killedAfterBootout) {
                    throw Crash{};
                }
            };
            if (c.killedAfterBootout) {
                f.system->crashAfterCommand = "launchctl bootout system/com.quenlith.policyd";
            }
            ASSERT_EQ(runCatching(f, false), "crashed");
            ASSERT_EQ(f.flowTransaction()->journal().load()->phase, Phase::prepared);
            EXPECT_EQ(f.system->loaded, !c.killedAfterBootout);
            f.system->crashAfterCommand.clear();

            const auto rerun = runCatching(f, true);
            if (!c.leaseOfThisFolder) {
                EXPECT_EQ(rerun, "healthFailed");
                EXPECT_EQ(f.flowTransaction()->journal().load()->phase, Phase::prepared);
                EXPECT_TRUE(fs::exists(f.paths.installedDaemon));
                continue;
            }
            ASSERT_EQ(rerun, "ok");
            EXPECT_EQ(f.state(), removed) << ::testing::PrintToString(f.state());
            EXPECT_FALSE(f.leftovers());
            EXPECT_FALSE(fs::exists(f.paths.supportDirectory));
            EXPECT_EQ(f.system->authorityCalls, std::vector<std::string>{"cleanup_authorized"});
            EXPECT_EQ(std::count(f.system->commands.begin(), f.system->commands.end(),
                                 "launchctl bootstrap system " + f.paths.installedPlist.string()),
                      0);
        }
    }
}

// The update helper copy Guardian keeps for a removal (root's, set-group-ID in the product's group) is
// taken away once the removal is over, whatever it removed, and before the product's group goes:
// afterwards no file of the group is left where Guardian keeps them, for a group given its freed id to
// inherit. The group's own removal takes every copy away first, on any path that removes the group.
TEST(TransactionFlow, ARemovalLeavesNoUpdateHelperCopyBehind) {
    const auto placeCopy = [](const platform::layout::Layout& layout, std::uint32_t uid) {
        const auto copy = layout.resolve(policyd::PolicyProductLocations::stagedHelperPath(uid));
        makeDirectory(copy.parent_path().parent_path().parent_path(), 0755);
        makeDirectory(copy.parent_path().parent_path(), 0711);
        makeDirectory(copy.parent_path(), 0711);
        writeFile(copy, "#!/bin/sh\n", 0711);
        quenlith::testing::installAsProductProgram(copy, layout);
        return copy.parent_path().parent_path();
    };
    for (const auto scope : {Scope::guardianRemove, Scope::productErase}) {
        SCOPED_TRACE(scope == Scope::guardianRemove ? "guardian_remove" : "product_erase");
        FlowFixture f({Operation::remove, false, true, scope});
        const auto copies = placeCopy(f.root.layout(), 501);
        ASSERT_EQ(f.runOperation(), "ok");
        EXPECT_FALSE(fs::exists(copies));
        EXPECT_EQ(policyd::PolicyProductGroup::lookup(f.root.layout()).has_value(), scope == Scope::guardianRemove)
            << "the product's group goes with the product";
    }
    FlowFixture f({Operation::remove, false, true, Scope::productRemove});
    const auto copies = placeCopy(f.root.layout(), 501);
    placeCopy(f.root.layout(), 502);
    quenlith::lifecycle::PolicyProductGroupSteps::remove(f.root.layout());
    EXPECT_FALSE(fs::exists(copies));
    EXPECT_FALSE(policyd::PolicyProductGroup::lookup(f.root.layout()).has_value());
}

// An update's apply, too, unloads the prior daemon before its journal records that. A run killed in
// between leaves "prepared" with no daemon loaded; the next run rolls the update back, and loads the
// prior daemon again before it tells it so.
TEST(TransactionFlow, AnUpdateKilledBetweenUnloadingTheDaemonAndRecordingItIsRolledBack) {
    for (const auto& [name, scenario] : scenarios()) {
        if (scenario.operation != Operation::update && scenario.operation != Operation::corruptStateRepair) {
            continue;
        }
        SCOPED_TRACE(name);
        FlowFixture f(scenario);
        const auto prior = f.state();
        f.system->crashAfterCommand = "launchctl bootout system/com.quenlith.policyd";
        ASSERT_EQ(runCatching(f, false), "crashed");
        ASSERT_EQ(f.flowTransaction()->journal().load()->phase, Phase::prepared);
        ASSERT_FALSE(f.system->loaded);
        f.system->crashAfterCommand.clear();
        EXPECT_EQ(runCatching(f, true), "ok");
        EXPECT_EQ(f.state(), prior) << ::testing::PrintToString(f.state());
        EXPECT_FALSE(f.leftovers());
        ASSERT_FALSE(f.system->authorityCalls.empty());
        EXPECT_EQ(f.system->authorityCalls.back(), "rolled_back");
    }
}

TEST(TransactionFlow, BootoutStatusThreeIsAcceptedOnlyWithoutARunningDaemon) {
    for (const bool running : {false, true}) {
        SCOPED_TRACE(running ? "a daemon was found" : "no daemon found");
        FlowFixture f({Operation::update, false, true, std::nullopt});
        f.system->loaded = false; // bootout answers 3
        auto c = f.flowConfiguration();
        c.serviceProcessProbe = [running]() -> PolicyLifecycleResult<std::optional<PolicyServiceProcessIdentity>> {
            if (running) {
                return PolicyServiceProcessIdentity{4242, 1};
            }
            return std::nullopt;
        };
        c.serviceProcessGoneProbe = [](const PolicyServiceProcessIdentity&) { return true; };
        auto t = f.transaction(c);
        ASSERT_EQ(codeOf(t->preparation().beginPreparation(Operation::update, f.transactionID,
                                                           {f.candidateDaemonSHA256, f.candidatePlistSHA256},
                                                           std::nullopt, std::nullopt, std::nullopt)),
                  "ok");
        EXPECT_EQ(codeOf(t->control().bootoutIfPresent()), running ? "commandFailed" : "ok");
    }
}

// Whether the service manager answers is asked of it each time ("launchctl print system"); a manager
// that does not answer, or a tool that cannot run, is refused with the command that starts the
// supervisor, so that the person knows what to do before anything is placed.
TEST(TransactionFlow, TheServiceManagerMustAnswerAndItsRefusalNamesTheSupervisorCommand) {
    const struct {
        const char* name;
        int status;
        const char* why; // empty: it answers
    } cases[] = {
        {"it answers", 0, ""},
        {"it does not answer", 113, "launchctl ended with status 113"},
        {"the tool cannot run", -1, "launchctl could not be run"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FlowFixture f({Operation::update, false, true, std::nullopt});
        auto configuration = f.flowConfiguration();
        std::vector<std::string> asked;
        configuration.commandRunner = [&](const fs::path& tool, const std::vector<std::string>& arguments) {
            std::string line = tool.filename().string();
            for (const auto& argument : arguments) {
                line += " " + argument;
            }
            asked.push_back(line);
            return c.status;
        };
        auto t = f.transaction(configuration);
        const auto answered = t->control().requireServiceManager();
        EXPECT_EQ(asked, std::vector<std::string>{"launchctl print system"});
        if (std::string_view(c.why).empty()) {
            EXPECT_TRUE(answered);
            continue;
        }
        ASSERT_FALSE(answered);
        EXPECT_EQ(codeOf(answered), "commandFailed");
        const auto supervisor = (f.root.layout().toolDirectory() / "quenlith-supervisor").string();
        EXPECT_NE(answered.error().message.find(c.why), std::string::npos) << answered.error().message;
        // The README's command, pid file included, so that its stop line stops what this one started.
        EXPECT_NE(answered.error().message.find("(`setsid sh -c 'echo $$ > /run/quenlith-supervisor.pid; exec " +
                                                supervisor +
                                                "' >> /var/log/quenlith-supervisor.log 2>&1 < /dev/null &`)"),
                  std::string::npos)
            << answered.error().message;
        EXPECT_NE(answered.error().message.find("Nothing was installed or changed."), std::string::npos)
            << answered.error().message;
    }
}

TEST(TransactionFlow, ReceiptsAlreadyGoneAreNothingToForget) {
    FlowFixture f({Operation::update, false, true, std::nullopt});
    auto t = f.flowTransaction();
    EXPECT_EQ(codeOf(t->control().forgetReceiptIfPresent("com.quenlith.pkg.product")), "ok");
    EXPECT_EQ(codeOf(t->control().forgetReceiptIfPresent("com.quenlith.pkg.application")), "ok");
    EXPECT_FALSE(f.system->receipts.contains("com.quenlith.pkg.application"));
    EXPECT_EQ(f.system->commands.back(), "pkgutil --forget com.quenlith.pkg.application");
}

TEST(TransactionFlow, BundleExchangeAndRestoreAreIdempotent) {
    FlowFixture f({Operation::update, true, true, std::nullopt});
    const auto prior = f.state();
    auto t = f.flowTransaction();
    ASSERT_EQ(codeOf(t->preparation().beginPreparation(Operation::update, f.transactionID,
                                                       {f.candidateDaemonSHA256, f.candidatePlistSHA256}, std::nullopt,
                                                       std::nullopt, std::nullopt)),
              "ok");
    ASSERT_EQ(codeOf(t->preparation().completePreparation()), "ok");
    const auto journal = *t->journal().load();
    ASSERT_EQ(codeOf(t->bundles().exchangeProductApplication(journal)), "ok");
    const auto exchanged = f.state();
    EXPECT_EQ(exchanged.application, f.manifest->applicationTreeSHA256);
    EXPECT_EQ(exchanged.runtime, f.manifest->runtimeTreeSHA256);
    ASSERT_EQ(codeOf(t->bundles().exchangeProductApplication(journal)), "ok");
    EXPECT_EQ(f.state(), exchanged);
    ASSERT_EQ(codeOf(t->bundles().restoreProductApplication(journal)), "ok");
    ASSERT_EQ(codeOf(t->bundles().restoreProductApplication(journal)), "ok");
    EXPECT_EQ(f.state().application, prior.application);
    EXPECT_EQ(f.state().runtime, prior.runtime);
    // An unexpected entry in the staging directory stops its clean-up before anything is removed.
    writeFile(t->staging().stagingDirectory(f.transactionID) / "extra", "x", 0600);
    auto rolledBack = journal;
    rolledBack.phase = Phase::rolledBack;
    EXPECT_EQ(codeOf(t->bundles().cleanupProductStaging(rolledBack)), "unsafeState");
    EXPECT_TRUE(fs::exists(t->staging().stagingDirectory(f.transactionID) / "candidate.app"));
}

} // namespace
} // namespace quenlith::testing::lifecycle

namespace quenlith::testing::lifecycle {
namespace {

TEST(TransactionFlow, RollingBackTwiceFindsEverythingInPlace) {
    FlowFixture f({Operation::update, true, true, std::nullopt});
    const auto prior = f.state();
    auto t = f.flowTransaction();
    ASSERT_EQ(codeOf(t->preparation().beginPreparation(Operation::update, f.transactionID,
                                                       {f.candidateDaemonSHA256, f.candidatePlistSHA256}, std::nullopt,
                                                       std::nullopt, std::nullopt)),
              "ok");
    ASSERT_EQ(codeOf(t->preparation().completePreparation()), "ok");
    const auto journal = *t->journal().load();
    ASSERT_EQ(codeOf(t->bundles().exchangeProductApplication(journal)), "ok");
    ASSERT_EQ(codeOf(t->control().installCandidate(f.candidateDaemonSHA256, f.candidatePlistSHA256)), "ok");
    ASSERT_EQ(codeOf(t->rollback().rollback(journal)), "ok");
    EXPECT_EQ(f.state(), prior);
    f.system->commands.clear();
    ASSERT_EQ(codeOf(t->rollback().rollback(journal)), "ok");
    EXPECT_EQ(f.state(), prior);
    // Only the daemon is stopped and started again.
    EXPECT_EQ(f.system->commands,
              (std::vector<std::string>{"launchctl bootout system/com.quenlith.policyd", "launchctl print system/com.quenlith.policyd",
                                        "launchctl bootstrap system " + f.paths.installedPlist.string()}));
    EXPECT_EQ(t->journal().load()->phase, Phase::rolledBack);
}

TEST(TransactionFlow, AnActiveRepairRollbackToleratesAFailingBootstrap) {
    FlowFixture f({Operation::activeSameByteRepair, false, true, std::nullopt});
    const auto prior = f.state();
    f.system->bootstrapStatus = 5;
    EXPECT_EQ(f.runOperation(), "commandFailed");
    const auto end = f.state();
    EXPECT_EQ(end.daemon, prior.daemon);
    EXPECT_EQ(end.plist, prior.plist);
    EXPECT_FALSE(f.leftovers());
}

} // namespace
} // namespace quenlith::testing::lifecycle

namespace quenlith::testing::lifecycle {
namespace {

// Reports through a pipe who ran it, with which scope and home.
class PipeCleanup : public quenlith::lifecycle::PolicyUserStorageCleanup {
public:
    explicit PipeCleanup(int fd) : fd_(fd) {}
    PolicyLifecycleResult<void> run(Scope scope, const fs::path& home) const override {
        const std::string line = std::to_string(::getuid()) + " " + std::to_string(::geteuid()) + " " +
                                 (scope == Scope::all ? "all" : "installation") + " " + home.string() + "\n";
        (void)!::write(fd_, line.data(), line.size());
        return {};
    }
    PolicyLifecycleResult<void> runDockCleanup() const override {
        (void)!::write(fd_, "dock\n", 5);
        return {};
    }
    PolicyLifecycleResult<void> check(const fs::path& home) const override {
        const std::string line = std::to_string(::getuid()) + " check " + home.string() + "\n";
        (void)!::write(fd_, line.data(), line.size());
        return {};
    }

private:
    int fd_;
};

// A product removal stopped once its journal went (its emptied transaction folder, the emptied state
// folder, or the desktop entry could not be removed) leaves the desktop entry, the tools and the trust
// anchors, and no transaction to resume: a rerun of the removal package finishes it without Guardian.
// While anything else of the product is there, it finishes nothing.
TEST(TransactionFlow, AProductRemovalStoppedAfterItsJournalWentIsFinishedByARerun) {
    struct Stop {
        const char* where;
        // Whose removal fails, as a stop there would leave things.
        std::function<std::string(const FlowFixture&)> entry;
        bool groupStays; // the product's group is still there after the stop
    };
    const std::vector<Stop> stops = {
        {"at the emptied transaction folder", [](const FlowFixture& f) { return f.paths.transactionDirectory.filename().string(); }, true},
        {"at the emptied state folder", [](const FlowFixture& f) { return f.paths.supportDirectory.filename().string(); }, true},
        {"at the desktop entry", [](const FlowFixture&) { return std::string("com.quenlith.app.desktop"); }, false},
    };
    for (const auto& stop : stops) {
        SCOPED_TRACE(stop.where);
        FlowFixture f({Operation::remove, false, true, Scope::productErase, false, 501, true});
        const auto failing = stop.entry(f);
        const auto menu = platform::launchservices::desktopEntryFolder(f.root.layout());
        fs::create_directories(menu);
        writeFile(menu / "com.quenlith.app.desktop", "[Desktop Entry]\n", 0644);
        const auto installed = f.state();
        auto untouched = f.flowTransaction()->platform().finishEndedProductRemoval();
        ASSERT_TRUE(untouched.has_value());
        EXPECT_FALSE(*untouched) << "the product is installed";
        EXPECT_EQ(f.state(), installed);
        EXPECT_TRUE(fs::exists(menu / "com.quenlith.app.desktop"));

        platform::fs::setCallHook([&](const platform::fs::HookedCallEvent& event) {
            return event.call == platform::fs::HookedCall::remove && event.name == failing ? EIO : 0;
        });
        const auto stopped = f.runOperation();
        platform::fs::setCallHook({});
        EXPECT_NE(stopped, "ok");
        EXPECT_FALSE(fs::exists(f.paths.journalURL));
        EXPECT_FALSE(fs::exists(f.paths.installedDaemon));
        EXPECT_FALSE(f.state().platform.empty()) << "the trust anchors and tools stay until the rerun";
        // The group goes before the trust anchors and tools, once the state folder is gone.
        EXPECT_EQ(f.state().group, stop.groupStays);

        // While anything else of the product is there, a rerun finishes nothing and keeps the trust
        // anchors and tools: an application put back, or a state folder that holds anything.
        const struct {
            const char* what;
            fs::path path;
            bool folder;
        } others[] = {{"an application", f.paths.installedApplication, true},
                      {"a file in the state folder", f.paths.supportDirectory / "Policy.json", false}};
        for (const auto& other : others) {
            SCOPED_TRACE(other.what);
            if (other.folder) {
                makeDirectory(other.path, 0755);
            } else {
                makeDirectory(other.path.parent_path(), 0700);
                writeFile(other.path, "{}\n", 0600);
            }
            const auto platform = f.state().platform;
            const auto refused = f.flowTransaction()->platform().finishEndedProductRemoval();
            ASSERT_TRUE(refused.has_value()) << refused.error().message;
            EXPECT_FALSE(*refused);
            EXPECT_EQ(f.state().platform, platform);
            EXPECT_TRUE(fs::exists(other.path));
            fs::remove(other.path);
        }

        // The rerun: its reconciliation finds no transaction, then the removal's leftovers go.
        auto rerun = f.flowTransaction();
        const auto pending = rerun->reconciliation().reconcileExisting(Operation::remove, {});
        ASSERT_TRUE(pending.has_value());
        EXPECT_FALSE(*pending);
        const auto finished = rerun->platform().finishEndedProductRemoval();
        ASSERT_TRUE(finished.has_value()) << finished.error().message;
        EXPECT_TRUE(*finished);
        EXPECT_TRUE(f.state().platform.empty());
        EXPECT_FALSE(f.state().group);
        EXPECT_FALSE(quenlith::lifecycle::PolicyProductGroupSteps::find(f.root.layout()).value());
        for (const auto& path : {f.paths.supportDirectory, menu / "com.quenlith.app.desktop", f.root.path() / "usr/lib/quenlith",
                                 f.root.path() / "etc/quenlith"}) {
            EXPECT_FALSE(fs::exists(path)) << path;
        }
        const auto again = f.flowTransaction()->platform().finishEndedProductRemoval();
        EXPECT_TRUE(again.has_value() && *again) << "again, with nothing left to do";
    }
}

TEST(TransactionFlow, ThePerUserCleanupRunsAsTheControllerOnlyOnceTheProductIsGone) {
    FlowFixture f({Operation::remove, false, true, Scope::productErase, false, kNobody});
    f.crashAtWrite = 4; // preparing, prepared, prior_stopped, payload_removed
    ASSERT_EQ(runCatching(f, false), "crashed");
    f.crashAtWrite = 0;
    int pipe[2];
    ASSERT_EQ(::pipe(pipe), 0);
    auto configuration = f.flowConfiguration();
    configuration.userStorageCleanup = std::make_shared<PipeCleanup>(pipe[1]);
    {
        // Not while a part of the product is still installed.
        writeFile(f.paths.installedDaemon, "again\n", 0755);
        EXPECT_EQ(codeOf(f.transaction(configuration)->userSteps().cleanupSelectedUserCurrent()), "unsafeState");
        fs::remove(f.paths.installedDaemon);
        auto other = configuration;
        other.removalDeclarationSHA256 = std::string(64, 'e');
        EXPECT_EQ(codeOf(f.transaction(other)->userSteps().cleanupSelectedUserCurrent()), "invalidJournal");
    }
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(pipe[0]);
        const auto done = f.transaction(configuration)->userSteps().cleanupSelectedUserCurrent();
        ::_exit(done ? 0 : 1);
    }
    ::close(pipe[1]);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    char buffer[256] = {};
    const auto n = ::read(pipe[0], buffer, sizeof buffer - 1);
    ::close(pipe[0]);
    ASSERT_GT(n, 0);
    // The controller's home as the Layout maps it, never the password database's spelling.
    const std::string home = f.root.layout().homeOf(kNobody)->string();
    EXPECT_EQ(std::string(buffer, static_cast<std::size_t>(n)), "65534 65534 all " + home + "\ndock\n");
}

} // namespace
} // namespace quenlith::testing::lifecycle

namespace quenlith::testing::lifecycle {
namespace {

// The product half refuses a begin or a completion it cannot carry out; a refused begin leaves no
// directory behind, a refused completion leaves the journal preparing for the rollback.
TEST(TransactionFlow, ProductPreparationRefusals) {
    struct Case {
        const char* name;
        FlowScenario scenario;
        std::function<void(FlowFixture&)> spoil;
        bool begins; // the refusal comes from completePreparation
        const char* says = nullptr; // what the refusal tells the person, if it matters
    };
    const std::vector<Case> cases = {
        {"too little free space", {Operation::update, true, true, std::nullopt},
         [](FlowFixture& f) { f.manifest->applicationBytes = std::uint64_t(1) << 62; }, false,
         "There is not enough disk space: the disk that holds "},
        {"a size that overflows", {Operation::update, true, true, std::nullopt},
         [](FlowFixture& f) { f.manifest->runtimeBytes = ~std::uint64_t(0) - 5; }, false},
        {"a removal without its declaration", {Operation::remove, false, true, Scope::productRemove},
         [](FlowFixture& f) {
             f.adjust = [](PolicyServiceTransactionConfiguration& c) { c.removalDeclarationSHA256.reset(); };
         },
         false},
        {"a removal with no installed application", {Operation::remove, false, true, Scope::productRemove},
         [](FlowFixture& f) { fs::remove_all(f.paths.installedApplication); }, false},
        {"a candidate that differs from the manifest", {Operation::update, true, true, std::nullopt},
         [](FlowFixture& f) { appendTo(f.root.path() / "resources/Candidate/Quenlith.app/Contents/Info.plist", " "); },
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FlowFixture f(c.scenario);
        c.spoil(f);
        const bool remove = c.scenario.operation == Operation::remove;
        const std::optional<std::string> daemon = remove ? std::nullopt : std::optional<std::string>(f.candidateDaemonSHA256);
        const std::optional<std::string> plist = remove ? std::nullopt : std::optional<std::string>(f.candidatePlistSHA256);
        auto t = f.flowTransaction();
        const auto begun = t->preparation().beginPreparation(c.scenario.operation, f.transactionID, {daemon, plist},
                                                             std::nullopt, c.scenario.removalScope, std::nullopt);
        if (!c.begins) {
            EXPECT_EQ(codeOf(begun), "unsafeState");
            if (c.says && !begun) {
                EXPECT_NE(begun.error().message.find(c.says), std::string::npos) << begun.error().message;
            }
            EXPECT_FALSE(f.leftovers());
            continue;
        }
        ASSERT_EQ(codeOf(begun), "ok");
        EXPECT_EQ(codeOf(t->preparation().completePreparation()), "unsafeState");
        EXPECT_EQ(t->journal().load()->phase, Phase::preparing);
        EXPECT_EQ(*f.flowTransaction()->reconciliation().reconcileExisting(c.scenario.operation, {daemon, plist}),
                  false);
        EXPECT_FALSE(f.leftovers());
    }
}

} // namespace
} // namespace quenlith::testing::lifecycle

namespace quenlith::testing::lifecycle {
namespace {

TEST(TransactionFlow, PendingProductTransactionsNameTheirOwner) {
    for (const bool legacy : {false, true}) {
        SCOPED_TRACE(legacy ? "legacy adapter" : "this lifecycle build");
        FlowFixture f({Operation::update, true, true, std::nullopt, legacy});
        auto t = f.flowTransaction();
        EXPECT_EQ(*t->apply().pendingProductUsesLegacyAdapter(), std::nullopt);
        ASSERT_EQ(codeOf(t->preparation().beginPreparation(Operation::update, f.transactionID,
                                                           {f.candidateDaemonSHA256, f.candidatePlistSHA256},
                                                           std::nullopt, std::nullopt, std::nullopt)),
                  "ok");
        EXPECT_EQ(*t->apply().pendingProductUsesLegacyAdapter(), std::optional<bool>(legacy));
    }
}

// Without a daemon to relay it, the quit request is only made during a first installation.
TEST(TransactionFlow, TheApplicationIsAskedToQuitDirectlyOnlyDuringAFirstInstallation) {
    FlowFixture f({Operation::install, true, false, std::nullopt});
    auto t = f.flowTransaction();
    ASSERT_EQ(codeOf(t->preparation().beginPreparation(Operation::install, f.transactionID,
                                                       {f.candidateDaemonSHA256, f.candidatePlistSHA256}, std::nullopt,
                                                       std::nullopt, 501)),
              "ok");
    EXPECT_EQ(codeOf(t->application().requestApplicationQuitWithoutCallback()), "ok");
    writeFile(f.paths.supportDirectory / "Policy.json", "{}", 0600);
    EXPECT_EQ(codeOf(t->application().requestApplicationQuitWithoutCallback()), "unsafeState");
    fs::remove(f.paths.supportDirectory / "Policy.json");
    writeFile(f.paths.installedPlist, "someone else's\n", 0644);
    EXPECT_EQ(codeOf(t->application().requestApplicationQuitWithoutCallback()), "unsafeState");
}

} // namespace
} // namespace quenlith::testing::lifecycle

namespace quenlith::testing::lifecycle {
namespace {

// A committed update's clean-up killed while it removed the staged prior application: a bundle already
// under its removal name is removed whatever is left of it; one still under its own name must be the
// candidate or the prior bundle.
TEST(TransactionFlow, AStagingRemovalKilledHalfWayIsFinishedOnlyUnderItsRemovalName) {
    for (const bool renamed : {true, false}) {
        SCOPED_TRACE(renamed ? "under its removal name" : "under its own name");
        FlowFixture f({Operation::update, true, true, std::nullopt});
        f.crashAtWrite = 8; // preparing, prepared, prior_stopped, candidate_installed, candidate_healthy,
                            // app_installed, verified, committed
        ASSERT_EQ(runCatching(f, false), "crashed");
        f.crashAtWrite = 0;
        const auto candidate = f.state();
        const auto staging = f.flowTransaction()->staging().stagingDirectory(f.transactionID);
        auto half = staging / "candidate.app";
        if (renamed) {
            fs::rename(half, staging / "candidate.app.removing");
            half = staging / "candidate.app.removing";
        }
        fs::remove(half / "Contents/Info.plist");
        EXPECT_EQ(f.recover(), renamed ? "ok" : "unsafeState");
        EXPECT_EQ(f.leftovers(), !renamed);
        EXPECT_EQ(f.state(), candidate);
    }
}

// A run killed after it removed its transaction folder and before it told the daemon "committed"
// leaves the daemon's lease in "cleanup_authorized", bound to the folder that is gone. The next run
// takes that last step itself (committed when the lease's candidate daemon is the installed one,
// rolled back otherwise) instead of finding the lease bound and refusing. A run killed while it removed
// the folder leaves part of it: what is left goes, and the step is taken the same way. A lease bound to
// another folder, or one not yet authorised for cleanup, is left to the transaction that owns it.
TEST(TransactionFlow, ALeaseLeftByARunKilledBeforeItsLastReportIsReportedByTheNextRun) {
    const struct {
        const char* name;
        policy::PolicyMaintenancePhase phase;
        bool candidateInstalled;
        bool folderPresent;
        bool boundToFolder;
        std::vector<std::string> reported;
    } cases[] = {
        {"the candidate is installed", policy::PolicyMaintenancePhase::cleanupAuthorized, true, false, false, {"committed"}},
        {"the prior daemon is back", policy::PolicyMaintenancePhase::cleanupAuthorized, false, false, false, {"rolled_back"}},
        {"its half-removed folder is still there", policy::PolicyMaintenancePhase::cleanupAuthorized, true, true, true,
         {"committed"}},
        {"another folder is there", policy::PolicyMaintenancePhase::cleanupAuthorized, true, true, false, {}},
        {"not yet authorised for cleanup", policy::PolicyMaintenancePhase::packageOwned, true, false, false, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FlowFixture f({Operation::update, true, true, std::nullopt});
        ASSERT_EQ(f.runOperation(), "ok");
        f.system->authorityCalls.clear();
        auto lease = productUpdateLease(f.transactionID, c.phase, 501);
        lease.candidateDaemonSHA256 = c.candidateInstalled ? f.candidateDaemonSHA256 : std::string(64, 'a');
        lease.candidatePlistSHA256 = f.candidatePlistSHA256;
        lease.transactionDirectoryDevice = 1;
        lease.transactionDirectoryInode = 2;
        if (c.folderPresent) {
            f.makeTransactionDirectory();
        }
        if (c.boundToFolder) {
            struct stat folder {};
            ASSERT_EQ(::stat(f.paths.transactionDirectory.c_str(), &folder), 0);
            lease.transactionDirectoryDevice = folder.st_dev;
            lease.transactionDirectoryInode = folder.st_ino;
        }
        policyd::PolicyStore store(f.paths.supportDirectory, 0, 0);
        const auto written = store.writeMaintenanceLease(lease);
        ASSERT_TRUE(written) << written.error().message;
        auto t = f.flowTransaction();
        const auto pending =
            t->reconciliation().reconcileExisting(Operation::update, {f.candidateDaemonSHA256, f.candidatePlistSHA256});
        if (c.folderPresent && !c.boundToFolder) {
            // An empty folder of an unpublished preparation: bound to the lease, so it is not removed.
            EXPECT_FALSE(pending.has_value());
        } else {
            ASSERT_TRUE(pending.has_value()) << pending.error().message;
            EXPECT_FALSE(*pending);
            EXPECT_FALSE(fs::exists(f.paths.transactionDirectory));
        }
        EXPECT_EQ(f.system->authorityCalls, c.reported);
    }
}

// A package run again after an earlier run of it finished (or was finished forward) prepares nothing;
// its work counts as done only while the machine holds exactly what the package installs.
TEST(TransactionFlow, APackagesWorkCountsAsDoneOnlyWhileEveryFileItInstallsIsInPlace) {
    struct Spoil {
        const char* name;
        std::function<void(FlowFixture&)> apply;
    };
    const std::vector<Spoil> spoils = {
        {"daemon", [](FlowFixture& f) { appendTo(f.paths.installedDaemon, " "); }},
        {"application", [](FlowFixture& f) { appendTo(f.paths.installedApplication / "Contents/Info.plist", " "); }},
        {"runtime", [](FlowFixture& f) { appendTo(f.paths.installedRuntime / "Contents/Info.plist", " "); }},
        {"platform tool", [](FlowFixture& f) {
             fs::remove(quenlith::lifecycle::PolicyPlatformFiles::installedPath(f.root.layout(), "tools/pkgutil"));
         }},
    };
    for (const auto& named : scenarios()) {
        const auto& scenario = named.scenario;
        if (scenario.legacyBridge || scenario.operation == Operation::activeSameByteRepair ||
            scenario.operation == Operation::corruptStateRepair) {
            continue; // these install the daemon already in place: nothing tells their work apart
        }
        SCOPED_TRACE(named.name);
        FlowFixture f(scenario);
        const std::optional<std::string> daemon = f.candidateDaemonSHA256, plist = f.candidatePlistSHA256;
        const bool remove = scenario.operation == Operation::remove;
        EXPECT_EQ(*f.flowTransaction()->apply().installedIsCandidate(
                      scenario.operation, {remove ? std::nullopt : daemon, remove ? std::nullopt : plist}),
                  false);
        ASSERT_EQ(f.runOperation(), "ok");
        EXPECT_EQ(*f.flowTransaction()->apply().installedIsCandidate(
                      scenario.operation, {remove ? std::nullopt : daemon, remove ? std::nullopt : plist}),
                  true);
        if (remove) {
            continue;
        }
        // Another package's daemon is not this package's work.
        EXPECT_EQ(*f.flowTransaction()->apply().installedIsCandidate(scenario.operation, {plist, daemon}), false);
        for (const auto& spoil : spoils) {
            if ((spoil.name != std::string("daemon") && !scenario.product) ||
                (spoil.name == std::string("platform tool") && !scenario.platform)) {
                continue;
            }
            SCOPED_TRACE(spoil.name);
            FlowFixture spoiled(scenario);
            ASSERT_EQ(spoiled.runOperation(), "ok");
            spoil.apply(spoiled);
            EXPECT_EQ(*spoiled.flowTransaction()->apply().installedIsCandidate(scenario.operation, {daemon, plist}),
                      false);
        }
    }
}

} // namespace
} // namespace quenlith::testing::lifecycle

/*
 * Drives the runtime's app-update leases through the steps request, exchange, and complete or
 * cancel, and checks each step three ways: the decision returned, the lease left in storage and
 * the health reported. Each scenario builds its own RuntimeHarness, so a lease or a degraded state
 * can't leak from one case to the next. Moving the harness clock alone leaves the tick out, while
 * advancing the harness lets the tick run, and several scenarios depend on that difference. Leases
 * with components also pass through the service lifecycle between request and exchange. The last
 * scenarios cover holders that have ended, a restarted daemon, a runtime about to exit and failing
 * writes.
 */
#include <gtest/gtest.h>

#include <functional>

#include "fixtures.hpp"
#include "lease_owner_fixture.hpp"
#include "maintenance_fixtures.hpp"
#include "policy_shared/protocol/policy_maintenance_validation.hpp"

namespace quenlith::policyd::testing {
namespace {

using namespace std::chrono_literals;
using namespace policy;

// 900 seconds, added to the request time to give the deadline of a lease with components. An
// application alone gets kTicketNS instead.
constexpr std::uint64_t kComponentNS = 900'000'000'000;
// 30 seconds, counted from the moment the exchange begins and not from the request.
constexpr std::uint64_t kExchangeNS = 30'000'000'000;

// Fixes the user, helper build and code hash to the accepted values, so that a caller varies only
// the transaction and the connection. Scenarios that need another user, build or hash call the
// runtime directly.
PolicyMaintenanceDecision beginExchange(RuntimeHarness& h, const std::string& id,
                                        const std::string& connection = helperConnection()) {
    return h.runtime->beginAppUpdateExchange(leaseAction(id), kController, kHelperBuild, kLifecycleCDHash, connection);
}
// Uses the same fixed identity as beginExchange, so a refusal here comes from the transaction, the
// connection, the phase or the clock.
PolicyMaintenanceDecision completeLease(RuntimeHarness& h, const std::string& id,
                                        const std::string& connection = helperConnection()) {
    return h.runtime->completeAppUpdateLease(leaseAction(id), kController, kHelperBuild, kLifecycleCDHash, connection);
}
// The connection can be replaced because a cancel may arrive over another one than the lease was
// requested on.
PolicyMaintenanceDecision cancelLease(RuntimeHarness& h, const std::string& id,
                                      const std::string& connection = helperConnection()) {
    return h.runtime->cancelAppUpdateLease(leaseAction(id), kController, kHelperBuild, kLifecycleCDHash, connection);
}

// Each row breaks one precondition of a request and names the code and the health expected
// afterwards. A refusal isn't meant to change health by itself: unless a row says otherwise,
// health is still ready after it.
TEST(PolicyRuntimeAppUpdateLease, RequestChecksInOrderOneRowPerResult) {
    struct Row {
        const char* name;
        std::optional<PolicyRecord> record;
        std::function<PolicyMaintenanceDecision(RuntimeHarness&)> act;
        Code expected;
        // Rows that leave this out expect the request to end with health unchanged at ready. Only
        // the storage failures and the granted lease override it.
        Health health = Health::ready;
    };
    const auto plainRequest = [](RuntimeHarness& h) { return requestAppLease(*h.runtime, appUpdateRequest()); };
    // An otherwise idle record, so the pending cleanup is the only thing that can turn the request
    // away.
    PolicyRecord cleanupPending = idleRecord();
    cleanupPending.pendingEngineCleanup = PolicyEngineCleanup{kController, kBootA};
    const Row rows[] = {
        {"busy while an engine cleanup is pending", cleanupPending, plainRequest, Code::busy},
        {"storage_degraded while storage is degraded", idleRecord(),
         [](RuntimeHarness& h) {
             // Set after the start, because the request has to meet a runtime that is already
             // degraded. The row then expects the same health afterwards: the refusal neither
             // repairs nor changes it.
             Access::setHealth(*h.runtime, Health::persistenceDegraded);
             return requestAppLease(*h.runtime, appUpdateRequest());
         },
         Code::storageDegraded, Health::persistenceDegraded},
        {"not_idle during a session", activeRecord(), plainRequest, Code::notIdle},
        {"wrong_controller_uid for another user", idleRecord(),
         [](RuntimeHarness& h) {
             // Goes to the runtime directly because the user is the argument under test. Build,
             // hash and connection stay valid.
             return h.runtime->requestAppUpdateLease(appUpdateRequest(), kController + 1, kHelperBuild,
                                                     kLifecycleCDHash, helperConnection());
         },
         Code::wrongControllerUID},
        {"pending_receipt while a receipt waits", receiptRecord(), plainRequest, Code::pendingReceipt},
        {"candidate_incompatible for an old service build", idleRecord(),
         [](RuntimeHarness& h) { return requestAppLease(*h.runtime, componentUpdateRequest(47)); },
         Code::candidateIncompatible},
        {"enforcement_unhealthy without continuous time", idleRecord(),
         [](RuntimeHarness& h) {
             // Deadlines are counted in continuous time, so without a reading there is nothing to
             // add a lifetime to, and the request must be refused.
             h.clock->setContinuousNanoseconds(std::nullopt);
             return requestAppLease(*h.runtime, appUpdateRequest());
         },
         Code::enforcementUnhealthy},
        {"maintenance_active beside a service transaction", idleRecord(),
         [](RuntimeHarness& h) {
             // The folder alone is enough to block the request; no lease is stored in this row.
             makeTransactionFolder(h);
             return requestAppLease(*h.runtime, appUpdateRequest());
         },
         Code::maintenanceActive},
        {"maintenance_active beside a lease the tick has not seen", idleRecord(),
         [](RuntimeHarness& h) {
             // Stored after the start with no tick in between, so health still says ready. The
             // request therefore has to look at the stored lease and can't rely on health to learn
             // that maintenance is active.
             putLease(h, serviceLease());
             return requestAppLease(*h.runtime, appUpdateRequest());
         },
         Code::maintenanceActive},
        {"storage_degraded when the lease cannot be read", idleRecord(),
         [](RuntimeHarness& h) {
             // A lease file that exists but can't be read must not count as no lease, or a second
             // one could be granted over it. Unlike the other refusals from a ready state, this
             // one also moves health to persistenceDegraded.
             h.folder.write(".maintenance-lease.json", "{}", 0644);
             return requestAppLease(*h.runtime, appUpdateRequest());
         },
         Code::storageDegraded, Health::persistenceDegraded},
        {"invalid_request when the deadline overflows", idleRecord(),
         [](RuntimeHarness& h) {
             // The reading lies 299,999,999,999 below the 64-bit maximum, so adding
             // 300,000,000,000 ns (300 s) passes it by exactly one. A wrapped sum would give a
             // deadline far in the past, so the request is refused instead.
             h.clock->setContinuousNanoseconds(UINT64_MAX - 299'999'999'999ULL);
             return requestAppLease(*h.runtime, appUpdateRequest());
         },
         Code::invalidRequest},
        {"ok", idleRecord(), plainRequest, Code::ok, Health::maintenance},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Built anew for each row, since rows alter the clock, the folder and health.
        RuntimeHarness h;
        startWith(h, row.record);
        const PolicyMaintenanceDecision decision = row.act(h);
        EXPECT_EQ(decision.result, row.expected);
        EXPECT_EQ(Access::health(*h.runtime), row.health);
        // A refusal has to equal the bare code, so it can't carry a transaction id or a deadline
        // that a caller might take for a grant. The granted row is left out because its id differs
        // from run to run.
        if (row.expected != Code::ok) {
            EXPECT_EQ(decision, PolicyMaintenanceDecision::code(row.expected));
        }
    }

    // Busy as well while a runtime preparation is reserved or a storage operation runs.
    RuntimeHarness h;
    startWith(h, idleRecord());
    // The preparation is state the runtime itself uses, so it is put in place inside the locked
    // section. The request comes after the section has ended, as it needs the runtime too.
    Access::locked(*h.runtime, [&] {
        Access::preparation(*h.runtime).runtimePreparation = PolicyRuntimePreparation{uuid(50), kController, uuid(51)};
    });
    EXPECT_EQ(requestAppLease(*h.runtime, appUpdateRequest()).result, Code::busy);
}

// Covers what a request says about its candidate and about the helper's build. A refused candidate
// must leave no lease behind and health at ready, so the helper can ask again with a corrected
// request.
TEST(PolicyRuntimeAppUpdateLease, CandidateChecks) {
    // Varies only the version text and keeps the rest acceptable, so the rows of 128 and 129 bytes
    // show that the limit is inclusive.
    const auto withVersion = [](std::string version) {
        return PolicyAppUpdateLeaseRequestV1(uuid(720), 240, kZipSHA, std::move(version), 240, kCandidateCDHash, 1, 0,
                                             0);
    };
    struct Row {
        const char* name;
        PolicyAppUpdateLeaseRequestV1 request;
        // False by default, so a row has to say explicitly that it expects a grant.
        bool accepted = false;
        std::int64_t helperBuild = kHelperBuild;
    };
    // The schema rows each break one rule and keep the others: {2, 1} and {1, 1} contain schema 1
    // but don't rise strictly, {2, 3} rises but lacks 1, and {0, 1} rises and contains 1 but
    // starts too low. The build rows work alike: 48 is accepted as newer than the running 47,
    // while 47 itself is refused.
    const Row rows[] = {
        {"an application alone", appUpdateRequest(), true},
        {"with components", componentUpdateRequest(), true},
        {"a version of 128 bytes", withVersion(std::string(128, 'v')), true},
        {"a version of 129 bytes", withVersion(std::string(129, 'v'))},
        {"no version", withVersion("")},
        {"a build other than the manifest's",
         PolicyAppUpdateLeaseRequestV1(uuid(720), 240, kZipSHA, "2.4.0", 241, kCandidateCDHash, 1, 0, 0)},
        {"a protocol this daemon does not speak",
         PolicyAppUpdateLeaseRequestV1(uuid(720), 240, kZipSHA, "2.4.0", 240, kCandidateCDHash, 1, 1, 2)},
        {"a request id that is no UUID",
         PolicyAppUpdateLeaseRequestV1("update-1", 240, kZipSHA, "2.4.0", 240, kCandidateCDHash, 1, 0, 0)},
        {"a helper without build", appUpdateRequest(), false, 0},
        {"no components but a daemon digest",
         PolicyAppUpdateLeaseRequestV1(uuid(720), 240, kZipSHA, "2.4.0", 240, kCandidateCDHash, 1, 0, 0, 0, 0,
                                       kDaemonSHA)},
        {"components of this service build", componentUpdateRequest(47)},
        {"schemas out of order", componentUpdateRequest(48, {2, 1})},
        {"schemas repeated", componentUpdateRequest(48, {1, 1})},
        {"no schemas", componentUpdateRequest(48, {})},
        {"schemas without this one", componentUpdateRequest(48, {2, 3})},
        {"a schema below 1", componentUpdateRequest(48, {0, 1})},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        RuntimeHarness h;
        startWith(h, idleRecord());
        // Called directly because the helper build differs by row.
        const auto decision = h.runtime->requestAppUpdateLease(row.request, kController, row.helperBuild,
                                                               kLifecycleCDHash, helperConnection());
        EXPECT_EQ(decision.result, row.accepted ? Code::ok : Code::candidateIncompatible);
        // Checked in storage as well as in the decision, so a refusal that had already written its
        // lease would be noticed.
        EXPECT_EQ(storedLease(h).has_value(), row.accepted);
        EXPECT_EQ(Access::health(*h.runtime), row.accepted ? Health::maintenance : Health::ready);
    }
}

// Compares whole stored leases, so a change to any field the comparison covers shows up here.
TEST(PolicyRuntimeAppUpdateLease, LeasesAsWritten) {
    RuntimeHarness h;
    startWith(h, idleRecord());
    const auto app = requestAppLease(*h.runtime, appUpdateRequest());
    ASSERT_EQ(app.result, Code::ok);
    PolicyMaintenanceLease expected = appLease();
    // The runtime chooses the transaction id, so it is copied from the decision. The other fields
    // come from the fixture and must match by themselves.
    expected.transactionID = *app.transactionID;
    EXPECT_EQ(storedLease(h), expected);
    EXPECT_EQ(app, (PolicyMaintenanceDecision{Code::ok, expected.transactionID, kStartNS + kTicketNS, std::nullopt}));

    RuntimeHarness c;
    startWith(c, idleRecord());
    const auto components = requestAppLease(*c.runtime, componentUpdateRequest());
    ASSERT_EQ(components.result, Code::ok);
    PolicyMaintenanceLease expectedComponents = componentLease(48);
    expectedComponents.transactionID = *components.transactionID;
    EXPECT_EQ(storedLease(c), expectedComponents);
    // The same start time as above but the longer lifetime: 900 seconds after the request.
    EXPECT_EQ(components.deadlineContinuousNS, kStartNS + kComponentNS);
}

// Who may open the exchange window, and when. The refusals at the start all concern one lease and
// must leave it usable, because the same lease is then exchanged and completed.
TEST(PolicyRuntimeAppUpdateLease, ExchangeBelongsToTheCaller) {
    RuntimeHarness h;
    startWith(h, idleRecord());
    const std::string id = *requestAppLease(*h.runtime, appUpdateRequest()).transactionID;
    EXPECT_EQ(beginExchange(h, id, uuid(790)).result, Code::settingsTicketMismatch) << "another connection";
    EXPECT_EQ(beginExchange(h, uuid(791)).result, Code::settingsTicketMismatch) << "another transaction";
    EXPECT_EQ(completeLease(h, id).result, Code::settingsTicketMismatch) << "nothing exchanged yet";
    EXPECT_EQ(h.runtime
                  ->beginAppUpdateExchange(PolicyLeaseActionRequestV1("x", id), kController, kHelperBuild,
                                           kLifecycleCDHash, helperConnection())
                  .result,
              Code::settingsTicketMismatch);

    // Makes the request time and the exchange time differ, so the next check can tell which of
    // them the window is counted from: it ends 10 s + 30 s = 40 s after the start.
    h.clock->advance(10s);
    const auto window = beginExchange(h, id);
    EXPECT_EQ(window, (PolicyMaintenanceDecision{Code::ok, id, kStartNS + 10'000'000'000 + kExchangeNS, std::nullopt}));
    EXPECT_EQ(storedLease(h)->phase, Phase::exchange);
    EXPECT_EQ(beginExchange(h, id).result, Code::settingsTicketMismatch) << "the window opens once";
    // This is 39 s after the start, one second before the window closes, so completion is still in
    // time.
    h.clock->advance(29s);
    EXPECT_EQ(completeLease(h, id), PolicyMaintenanceDecision::code(Code::ok));
    EXPECT_FALSE(storedLease(h));
    EXPECT_EQ(Access::health(*h.runtime), Health::ready);

    // A lease with components belongs to the helper, not to one connection; it waits for the lifecycle.
    RuntimeHarness c;
    // The candidate is build 47, the one already running, so only the phase can hold the exchange
    // back.
    PolicyMaintenanceLease component = componentLease(47);
    putLease(c, component);
    startWith(c, idleRecord());
    EXPECT_EQ(beginExchange(c, component.transactionID).result, Code::settingsTicketMismatch)
        << "the components are not committed yet";
    component.phase = Phase::componentCommitted;
    // Rewritten under a running runtime, without restart or tick. The next call has to see the new
    // phase, which means it goes by the stored lease.
    putLease(c, component);
    EXPECT_EQ(c.runtime
                  ->beginAppUpdateExchange(leaseAction(component.transactionID), kController, kHelperBuild + 1,
                                           kLifecycleCDHash, helperConnection())
                  .result,
              Code::settingsTicketMismatch)
        << "another helper build";
    EXPECT_EQ(beginExchange(c, component.transactionID, uuid(792)).result, Code::ok)
        << "a new connection of the helper";

    // ... and only once the new daemon is the one answering.
    RuntimeHarness o;
    // The candidate is 48 while the running service is 47. The phase is already the right one, so
    // the refusal comes from the build: the daemon answering is still the old one.
    PolicyMaintenanceLease newer = componentLease(48);
    newer.phase = Phase::componentCommitted;
    putLease(o, newer);
    startWith(o, idleRecord());
    EXPECT_EQ(beginExchange(o, newer.transactionID).result, Code::candidateIncompatible);
}

// The code tells who noticed the expiry. A call that finds the lease expired reports
// settingsTicketExpired and removes it; once it has been removed, by that call or by the tick, the
// same id is simply unknown and gives settingsTicketMismatch.
TEST(PolicyRuntimeAppUpdateLease, ExpiryBeforeAndAfterTheTick) {
    // The lease ran out and no tick has seen it yet: the call itself retires it.
    RuntimeHarness h;
    startWith(h, idleRecord());
    const std::string id = *requestAppLease(*h.runtime, appUpdateRequest()).transactionID;
    // Exactly the lifetime, not a moment more: a lease is already expired when the clock equals
    // its deadline. Only the clock moves, so no tick runs.
    h.clock->advance(std::chrono::nanoseconds(kTicketNS));
    EXPECT_EQ(beginExchange(h, id).result, Code::settingsTicketExpired);
    EXPECT_FALSE(storedLease(h));
    EXPECT_EQ(Access::health(*h.runtime), Health::ready);
    // The call before removed the lease, so expiry is reported once.
    EXPECT_EQ(beginExchange(h, id).result, Code::settingsTicketMismatch);

    // The tick retired it first.
    RuntimeHarness t;
    startWith(t, idleRecord());
    const std::string ticked = *requestAppLease(*t.runtime, appUpdateRequest()).transactionID;
    // Advancing the harness lets the tick run, and the extra 600 ms leave room for one after the
    // deadline.
    t.advance(std::chrono::nanoseconds(kTicketNS) + 600ms);
    EXPECT_FALSE(storedLease(t));
    EXPECT_EQ(Access::health(*t.runtime), Health::ready);
    EXPECT_EQ(beginExchange(t, ticked).result, Code::settingsTicketMismatch);

    // Completion after the window: expired, and the lease is gone either way.
    RuntimeHarness w;
    startWith(w, idleRecord());
    const std::string late = *requestAppLease(*w.runtime, appUpdateRequest()).transactionID;
    ASSERT_EQ(beginExchange(w, late).result, Code::ok);
    // Again exactly at the end of the window, which counts as too late for completion too.
    w.clock->advance(std::chrono::nanoseconds(kExchangeNS));
    EXPECT_EQ(completeLease(w, late), PolicyMaintenanceDecision::code(Code::settingsTicketExpired));
    EXPECT_FALSE(storedLease(w));
    EXPECT_EQ(Access::health(*w.runtime), Health::ready);

    RuntimeHarness wt;
    startWith(wt, idleRecord());
    const std::string lateTicked = *requestAppLease(*wt.runtime, appUpdateRequest()).transactionID;
    ASSERT_EQ(beginExchange(wt, lateTicked).result, Code::ok);
    // As with the pending lease, a tick after the window leaves nothing for the late completion to
    // find.
    wt.advance(std::chrono::nanoseconds(kExchangeNS) + 600ms);
    EXPECT_EQ(completeLease(wt, lateTicked).result, Code::settingsTicketMismatch);

    // A cancel does not look at the clock.
    RuntimeHarness c;
    startWith(c, idleRecord());
    const std::string stale = *requestAppLease(*c.runtime, appUpdateRequest()).transactionID;
    // At this same instant beginExchange would report expiry. A cancel succeeds because its
    // result, no lease, is what expiry leads to anyway.
    c.clock->advance(std::chrono::nanoseconds(kTicketNS));
    EXPECT_EQ(cancelLease(c, stale).result, Code::ok);
}

// A lease written before a reboot must not survive it in either phase, even though its deadline
// hasn't been reached on the clock. The later calls find no lease and report a mismatch, not
// expiry.
TEST(PolicyRuntimeAppUpdateLease, ARebootEndsPendingAndExchangeLeases) {
    for (const Phase phase : {Phase::pending, Phase::exchange}) {
        SCOPED_TRACE(toString(phase));
        RuntimeHarness h;
        PolicyMaintenanceLease lease = appLease();
        lease.phase = phase;
        putLease(h, lease);
        // The order matters: the lease is stored first, then the boot changes, then the runtime
        // starts and meets a lease of an earlier boot.
        h.clock->reboot(kBootB);
        startWith(h, idleRecord());
        EXPECT_FALSE(storedLease(h)) << "the start-up reconciliation removed it";
        EXPECT_EQ(Access::health(*h.runtime), Health::ready);
        EXPECT_EQ(beginExchange(h, lease.transactionID).result, Code::settingsTicketMismatch);
        EXPECT_EQ(completeLease(h, lease.transactionID).result, Code::settingsTicketMismatch);
        EXPECT_EQ(cancelLease(h, lease.transactionID).result, Code::settingsTicketMismatch);
    }
}

// The helper's path from request to completion, trying to cancel at every step: a lease is withdrawn
// while the helper alone holds it, never while the lifecycle owns the components' transaction.
TEST(PolicyRuntimeAppUpdateLease, LifecycleWithCancelAtEachStep) {
    // Each name is the state reached when the step of the same index has run; here they serve only
    // the trace.
    const char* appSteps[] = {"pending", "exchange", "completed"};
    for (int cancelAt = 0; cancelAt < 3; ++cancelAt) {
        SCOPED_TRACE(std::string("app_update, cancel when ") + appSteps[cancelAt]);
        RuntimeHarness h;
        startWith(h, idleRecord());
        std::string id;
        // Asserting inside a lambda that returns nothing leaves only the lambda, not the test.
        const auto run = [&](int step) {
            if (step == 0) {
                id = *requestAppLease(*h.runtime, appUpdateRequest()).transactionID;
            } else if (step == 1) {
                ASSERT_EQ(beginExchange(h, id).result, Code::ok);
            } else {
                ASSERT_EQ(completeLease(h, id).result, Code::ok);
            }
        };
        for (int step = 0; step <= cancelAt; ++step) {
            run(step);
        }
        // At steps 0 and 1 a lease exists. Each refused cancel changes one thing besides the
        // connection: build, code hash, transaction or user. None of them may touch the lease, or
        // the valid cancel after them would find nothing to end.
        if (cancelAt < 2) {
            EXPECT_EQ(h.runtime
                          ->cancelAppUpdateLease(leaseAction(id), kController, kHelperBuild + 1, kLifecycleCDHash,
                                                 uuid(793))
                          .result,
                      Code::settingsTicketMismatch)
                << "another helper build on another connection";
            EXPECT_EQ(h.runtime
                          ->cancelAppUpdateLease(leaseAction(id), kController, kHelperBuild, std::string(64, 'e'),
                                                 uuid(793))
                          .result,
                      Code::settingsTicketMismatch)
                << "other code on another connection";
            EXPECT_EQ(cancelLease(h, uuid(795), uuid(793)).result, Code::settingsTicketMismatch)
                << "another transaction on another connection";
            EXPECT_EQ(h.runtime
                          ->cancelAppUpdateLease(leaseAction(id), kController + 1, kHelperBuild, kLifecycleCDHash,
                                                 uuid(793))
                          .result,
                      Code::settingsTicketMismatch)
                << "another user's helper, the same build and code, naming the transaction on another connection";
            // The same helper on a new connection, naming the lease's transaction: a later run of a
            // helper that was killed ends the lease it was granted.
            EXPECT_EQ(cancelLease(h, id, uuid(793)), PolicyMaintenanceDecision::code(Code::ok));
            EXPECT_FALSE(storedLease(h));
            EXPECT_EQ(Access::health(*h.runtime), Health::ready);
        } else {
            // Completion has already removed the lease, so there is nothing left to cancel.
            EXPECT_EQ(cancelLease(h, id).result, Code::settingsTicketMismatch);
        }
    }

    // With components the lifecycle installs them in between. The lease comes from an older daemon
    // whose candidate is this build, so that the commit finds the new daemon answering.
    const char* componentSteps[] = {
        "pending", "claimed", "package_owned", "cleanup_authorized", "component_committed", "exchange", "completed"};
    // Each pass replays the steps from the beginning up to cancelAt and then cancels once. With
    // cancelAt 2, steps 0 to 2 run, the cancel is refused, and steps 3 to 6 must still succeed.
    for (int cancelAt = 0; cancelAt < 7; ++cancelAt) {
        SCOPED_TRACE(std::string("product_update with components, cancel when ") + componentSteps[cancelAt]);
        RuntimeHarness h;
        const PolicyMaintenanceLease lease = componentLease(47);
        putLease(h, lease);
        startWith(h, idleRecord());
        const std::string id = lease.transactionID;
        // Filled in step 2 and needed again in steps 3 and 4, so it lives outside the lambda.
        // Those steps have to name the same folder.
        PolicyTransactionDirectoryIdentity folder;
        const auto run = [&](int step) {
            switch (step) {
            case 0:
                // Nothing to do: the lease was stored before the start and is already pending.
                break;
            case 1:
                ASSERT_EQ(h.runtime
                              ->claimSettingsMaintenance(PolicySettingsMaintenanceClaimV1(
                                                             "product_update", "com.quenlith.pkg.policy-service",
                                                             kDeclarationSHA, kLifecycleCDHash, kDaemonSHA, kPlistSHA),
                                                         kLifecycleCDHash, false, std::nullopt, std::nullopt)
                              .result,
                          Code::ok);
                break;
            case 2:
                folder = makeTransactionFolder(h);
                ASSERT_EQ(h.runtime->advanceServiceMaintenance(serviceAction(id, "preparing", folder), kLifecycleCDHash)
                              .result,
                          Code::ok);
                break;
            case 3:
                ASSERT_EQ(
                    h.runtime
                        ->finishServiceMaintenance(serviceAction(id, "cleanup_authorized", folder), kLifecycleCDHash)
                        .result,
                    Code::ok);
                break;
            case 4:
                // The folder goes before the commit is reported, while the action still carries
                // the identity noted in step 2.
                removeTransactionFolder(h);
                ASSERT_EQ(h.runtime->finishServiceMaintenance(serviceAction(id, "committed", folder), kLifecycleCDHash)
                              .result,
                          Code::ok);
                break;
            case 5:
                // Opened on a connection of its own, while step 6 and the cancel use the default
                // one. A lease with components isn't tied to a connection, so both still work.
                ASSERT_EQ(beginExchange(h, id, uuid(794)).result, Code::ok);
                break;
            case 6:
                ASSERT_EQ(completeLease(h, id).result, Code::ok);
                break;
            }
            // Step 6 removes the lease, so there is no phase to read after it. For the others the
            // array gives the exact phase text expected in storage.
            if (step < 6) {
                EXPECT_EQ(toString(storedLease(h)->phase), componentSteps[step]);
            }
        };
        for (int step = 0; step <= cancelAt; ++step) {
            run(step);
            // A failed assertion in run returns only from the lambda, so the test has to stop here
            // itself, or later steps would build on a state that was never reached.
            ASSERT_FALSE(::testing::Test::HasFatalFailure());
        }
        // Pending, component_committed and exchange. In claimed, package_owned and
        // cleanup_authorized the lifecycle is at work, and after completion there is no lease at
        // all.
        const bool helperHoldsIt = cancelAt == 0 || cancelAt == 4 || cancelAt == 5;
        const auto before = storedLease(h);
        EXPECT_EQ(cancelLease(h, id).result, helperHoldsIt ? Code::ok : Code::settingsTicketMismatch);
        if (helperHoldsIt) {
            EXPECT_FALSE(storedLease(h));
            EXPECT_EQ(Access::health(*h.runtime), Health::ready);
            continue;
        }
        // A refused cancel must leave the lease untouched in every field. After step 6 both sides
        // are empty.
        EXPECT_EQ(storedLease(h), before);
        // Running the remaining steps shows that the refused cancel did no hidden damage to the
        // transaction. With cancelAt 6 the loop doesn't run.
        for (int step = cancelAt + 1; step <= 6; ++step) {
            run(step);
            ASSERT_FALSE(::testing::Test::HasFatalFailure());
        }
        EXPECT_FALSE(storedLease(h));
        EXPECT_EQ(Access::health(*h.runtime), Health::ready);
    }
}

// A helper that was killed cancels nothing: while its lease is one it could still cancel, the lease
// of a holder that has ended ends at the next tick, as that cancel would end it.
TEST(PolicyRuntimeAppUpdateLease, TheLeaseOfAHolderThatEndedEndsAtTheNextTick) {
    struct Case {
        const char* name;
        Phase phase;
        bool components;
        bool named; // the holder was noted for this lease's transaction
        bool leaseEnds;
    };
    const Case cases[] = {
        {"waiting for the application to quit", Phase::pending, false, true, true},
        {"in the exchange window", Phase::exchange, false, true, true},
        {"components, before the lifecycle claimed them", Phase::pending, true, true, true},
        {"components after the lifecycle committed them", Phase::componentCommitted, true, true, true},
        {"components the lifecycle claimed", Phase::claimed, true, true, false},
        {"the holder of another transaction", Phase::pending, false, false, false},
    };
    // The phase and the noted transaction decide together: the end of the holder counts only if it
    // was noted for this very lease and the lease is in a phase the helper could cancel.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RuntimeHarness h;
        PolicyMaintenanceLease lease = c.components ? componentLease(48) : appLease();
        lease.phase = c.phase;
        putLease(h, lease);
        startWith(h, idleRecord());
        // The callback reads this variable by reference, so setting it later plays the end of the
        // process without a real one.
        bool ended = false;
        h.runtime->holdAppUpdateLease(c.named ? lease.transactionID : uuid(796), [&] { return ended; });
        // Time enough for ticks while the holder runs. They must not end the lease, so what
        // follows can only be due to the holder's end.
        h.advance(1200ms);
        ASSERT_TRUE(storedLease(h)) << "the holder still runs";
        ended = true;
        h.advance(600ms);
        EXPECT_EQ(!storedLease(h), c.leaseEnds);
        // Health follows the lease: it stays at maintenance for as long as the lease is kept.
        EXPECT_EQ(Access::health(*h.runtime), c.leaseEnds ? Health::ready : Health::maintenance);
    }
}

// A daemon that restarted while a helper held its lease knows the holder only from the record kept
// beside the lease: once that process is gone the lease ends at the new instance's first tick, not at
// its deadline minutes later. A holder that runs, a record of another transaction, or one whose holder
// is of another user than the lease's (only the lease's user may hold it) ends nothing.
TEST(PolicyRuntimeAppUpdateLease, ARestartedDaemonEndsTheLeaseOfARecordedHolderThatIsGone) {
    struct Case {
        const char* name;
        bool holderRuns;
        bool sameTransaction;
        std::uint32_t recordedUID;
        bool leaseEnds;
    };
    const Case cases[] = {
        {"the holder is gone", false, true, kController, true},
        {"the holder still runs", true, true, kController, false},
        {"the record names another transaction", false, false, kController, false},
        {"the record names a holder of another user", false, true, kController + 1, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A real process is needed because the new instance has no callback and can judge the
        // holder only by the recorded pid, user and start identity.
        auto holder = Owner::spawn();
        if (!holder) {
            GTEST_SKIP() << "spawning a process of uid 501 needs root";
        }
        RuntimeHarness h;
        const PolicyMaintenanceLease lease = appLease();
        putLease(h, lease);
        startWith(h, idleRecord());
        // The instance that granted the lease watches its holder and records it.
        h.runtime->holdAppUpdateLease(
            lease.transactionID, [] { return false; },
            PolicyMaintenanceLeaseHolder{c.sameTransaction ? lease.transactionID : uuid(797), holder->pid(),
                                         c.recordedUID, holder->startIdentity()});
        // Written straight to the store, so that the record found after the restart surely names
        // the other transaction, whatever the call above did with one that doesn't match its
        // lease.
        if (!c.sameTransaction) {
            // The other transaction's record is what a new instance finds.
            ASSERT_TRUE(h.store->writeMaintenanceLeaseHolder(
                PolicyMaintenanceLeaseHolder{uuid(797), holder->pid(), kController, holder->startIdentity()}));
        }
        // The process is gone before the restart, and reaped, so that no zombie still holds its
        // pid. The first instance can't be what ends the lease, as its callback always says the
        // holder runs.
        if (!c.holderRuns) {
            holder->killAndReap();
        }
        h.restart();
        h.advance(1200ms);
        EXPECT_EQ(!storedLease(h), c.leaseEnds);
        EXPECT_EQ(Access::health(*h.runtime), c.leaseEnds ? Health::ready : Health::maintenance);
        if (c.leaseEnds) {
            // Two levels: the outer one tells whether the store could be read, the inner one
            // whether there is a record. Reading has to succeed and find none.
            const auto recorded = h.store->loadMaintenanceLeaseHolder();
            ASSERT_TRUE(recorded);
            EXPECT_FALSE(recorded->has_value()) << "the record goes with its lease";
        }
    }
}

// A runtime that claimed its idle exit is about to end with its process: a caller whose connection it
// takes along asks the next instance, which must find no lease or ticket that no answer reported.
TEST(PolicyRuntimeAppUpdateLease, ARuntimeEndingItselfGrantsNothingMore) {
    RuntimeHarness h;
    startWith(h, idleRecord());
    // Must succeed first, since the refusals below are due to this claim and not to the otherwise
    // idle state.
    ASSERT_TRUE(h.runtime->claimIdleExit());
    EXPECT_EQ(requestAppLease(*h.runtime, appUpdateRequest()).result, Code::busy);
    // Settings tickets are refused in the same way as leases, both when requested and when
    // claimed.
    EXPECT_EQ(requestTicket(*h.runtime, ticketRequest()).result, Code::busy);
    EXPECT_EQ(claimTicket(*h.runtime, ticketClaim()).result, Code::busy);
    EXPECT_FALSE(storedLease(h));
}

// A lease that couldn't be written must not be reported as granted. The caller gets the bare code,
// storage holds no lease, and health stays degraded until a tick finds storage working again.
TEST(PolicyRuntimeAppUpdateLease, StorageFailureDegrades) {
    RuntimeHarness h;
    startWith(h, idleRecord());
    h.failStoreWrites(true);
    EXPECT_EQ(requestAppLease(*h.runtime, appUpdateRequest()), PolicyMaintenanceDecision::code(Code::storageDegraded));
    EXPECT_EQ(Access::health(*h.runtime), Health::persistenceDegraded);
    EXPECT_FALSE(storedLease(h));
    h.failStoreWrites(false);
    h.advance(1s);
    EXPECT_EQ(Access::health(*h.runtime), Health::ready) << "the tick's reconciliation recovers";
    // Shows that the degraded state left nothing behind that would block a new lease.
    EXPECT_EQ(requestAppLease(*h.runtime, appUpdateRequest()).result, Code::ok);
}

} // namespace
} // namespace quenlith::policyd::testing

/*
 * Drives a policy runtime through the later half of a maintenance transaction: a claimed lease
 * passes to the package, cleanup is authorised, the final report ends it, and a first controller
 * is enrolled while an installation folder exists. Transaction stores a lease before the runtime
 * starts, then sends reports that carry the transaction id, a phase and the folder's device and
 * inode. The tests compare the answer with the stored lease and the runtime's health. Advancing
 * and cleanup_authorized need the folder present, committed and rolled_back need it gone, so the
 * order of removal and report matters.
 */
#include <gtest/gtest.h>

#include <functional>

#include "fixtures.hpp"
#include "maintenance_fixtures.hpp"

namespace quenlith::policyd::testing {
namespace {

using namespace std::chrono_literals;
using namespace policy;

// A runtime over an idle record holding `lease` in `phase` (bound to a real transaction folder from
// package_owned on).
struct Transaction {
    RuntimeHarness h;
    Folder folder;
    PolicyMaintenanceLease lease;

    // The folder and the lease are in place before startWith, so the runtime meets them at its
    // start and not through a request. The folder is made for every phase, but the lease is tied
    // to it just for packageOwned and cleanupAuthorized; a claimed lease starts unbound, which is
    // what advance has to change.
    Transaction(PolicyMaintenanceLease base, Phase phase, bool withRecord = true) {
        folder = makeTransactionFolder(h);
        lease = phase == Phase::packageOwned || phase == Phase::cleanupAuthorized ? bound(base, phase, folder) : base;
        lease.phase = phase;
        putLease(h, lease);
        startWith(h, withRecord ? std::optional(idleRecord()) : std::nullopt);
    }
    PolicyMaintenanceDecision advance(const std::string& phase = "preparing") {
        return h.runtime->advanceServiceMaintenance(serviceAction(lease.transactionID, phase, folder),
                                                    kLifecycleCDHash);
    }
    // The identity in folder was read when the folder was made, so a final report can still name
    // it after the folder has been removed.
    PolicyMaintenanceDecision finish(const std::string& phase, const std::string& peer = kLifecycleCDHash) {
        return h.runtime->finishServiceMaintenance(serviceAction(lease.transactionID, phase, folder), peer);
    }
};

// Five mismatches are tried against the claim: a phase other than preparing, a wrong inode, a
// wrong device, a foreign transaction id and a foreign peer hash. They share one code and leave
// the lease unbound, so the good report that follows starts from the same claim.
TEST(PolicyRuntimeServiceMaintenance, AdvanceBindsTheClaimedLeaseToTheLiveFolder) {
    Transaction t(serviceLease(), Phase::claimed);
    const auto other = [&](Folder folder) {
        return t.h.runtime->advanceServiceMaintenance(serviceAction(t.lease.transactionID, "preparing", folder),
                                                      kLifecycleCDHash);
    };
    EXPECT_EQ(t.advance("prepared").result, Code::settingsTicketMismatch);
    EXPECT_EQ(other(Folder{t.folder.device, t.folder.inode + 1}).result, Code::settingsTicketMismatch);
    EXPECT_EQ(other(Folder{t.folder.device + 1, t.folder.inode}).result, Code::settingsTicketMismatch);
    EXPECT_EQ(
        t.h.runtime->advanceServiceMaintenance(serviceAction(uuid(1), "preparing", t.folder), kLifecycleCDHash).result,
        Code::settingsTicketMismatch);
    EXPECT_EQ(t.h.runtime
                  ->advanceServiceMaintenance(serviceAction(t.lease.transactionID, "preparing", t.folder),
                                              std::string(64, 'f'))
                  .result,
              Code::settingsTicketMismatch);
    EXPECT_EQ(storedLease(t.h), t.lease) << "refusals keep the claimed lease";

    // The claim's deadline has passed but no tick has seen it: the package still takes over.
    t.h.clock->advance(std::chrono::nanoseconds(kTicketNS));
    // The clock moved without a tick, so the lease is still stored past its deadline. The zero in
    // the decision stands where a claim reports its deadline: a package-owned lease has none.
    EXPECT_EQ(t.advance(), (PolicyMaintenanceDecision{Code::ok, t.lease.transactionID, 0, std::nullopt}));
    EXPECT_EQ(storedLease(t.h), bound(t.lease, Phase::packageOwned, t.folder));
    EXPECT_EQ(t.h.runtime->snapshot().maintenancePhase, std::optional<std::string>("package_owned"));

    // The same report again is answered the same; the lease no longer expires.
    EXPECT_EQ(t.advance().result, Code::ok);
    t.h.advance(10min);
    EXPECT_EQ(storedLease(t.h), bound(t.lease, Phase::packageOwned, t.folder));
    EXPECT_EQ(Access::health(*t.h.runtime), Health::maintenance);

    // Without its folder the transaction is broken: the lease stays and sessions stay refused.
    removeTransactionFolder(t.h);
    // The tick that follows finds a package-owned lease without its folder and moves health to
    // recoveryRequired. In cleanupAuthorized a vanished folder is the expected end instead, and
    // there the tick retires the lease.
    EXPECT_EQ(t.advance().result, Code::settingsTicketMismatch);
    t.h.advance(1s);
    EXPECT_EQ(Access::health(*t.h.runtime), Health::recoveryRequired);
    EXPECT_TRUE(storedLease(t.h));
}

// No folder exists here, so the identity 1, 2 has nothing to match even with the right transaction
// id. The codes keep two cases apart: settingsTicketMismatch when a lease is stored but the report
// does not fit, settingsTicketRequired when no lease is stored at all.
TEST(PolicyRuntimeServiceMaintenance, AdvanceWithoutFolderKeepsTheClaim) {
    RuntimeHarness h;
    PolicyMaintenanceLease lease = serviceLease();
    lease.phase = Phase::claimed;
    putLease(h, lease);
    startWith(h, idleRecord());
    EXPECT_EQ(
        h.runtime
            ->advanceServiceMaintenance(serviceAction(lease.transactionID, "preparing", Folder{1, 2}), kLifecycleCDHash)
            .result,
        Code::settingsTicketMismatch);
    EXPECT_EQ(storedLease(h), lease);
    EXPECT_EQ(h.runtime->advanceServiceMaintenance(serviceAction(uuid(1), "preparing", Folder{1, 2}), kLifecycleCDHash)
                  .result,
              Code::settingsTicketMismatch);

    RuntimeHarness empty;
    startWith(empty, idleRecord());
    EXPECT_EQ(
        empty.runtime->advanceServiceMaintenance(serviceAction(uuid(1), "preparing", Folder{1, 2}), kLifecycleCDHash)
            .result,
        Code::settingsTicketRequired);
}

// A final report is refused until cleanup has been authorised, and then until the folder is gone;
// cleanup_authorized has the opposite need and fails without the folder. A caller therefore
// reports cleanup_authorized, removes the folder, then reports the outcome.
TEST(PolicyRuntimeServiceMaintenance, FinishRulesPerPhase) {
    Transaction t(serviceLease(), Phase::packageOwned);
    EXPECT_EQ(t.finish("committed").result, Code::settingsTicketMismatch) << "cleanup was not authorised";
    EXPECT_EQ(t.finish("done").result, Code::settingsTicketMismatch);
    EXPECT_EQ(t.finish("cleanup_authorized", std::string(64, 'f')).result, Code::settingsTicketMismatch);

    EXPECT_EQ(t.finish("cleanup_authorized").result, Code::ok);
    EXPECT_EQ(storedLease(t.h)->phase, Phase::cleanupAuthorized);
    EXPECT_EQ(t.finish("cleanup_authorized").result, Code::ok) << "the same report again";
    EXPECT_EQ(t.finish("committed").result, Code::settingsTicketMismatch) << "the folder still exists";

    removeTransactionFolder(t.h);
    EXPECT_EQ(t.finish("cleanup_authorized").result, Code::settingsTicketMismatch) << "the folder is gone";
    // The authorisation given above names no outcome, so it serves rolled_back as well as
    // committed. With the lease gone, the idle record brings health back to ready.
    EXPECT_EQ(t.finish("rolled_back"), PolicyMaintenanceDecision::code(Code::ok));
    EXPECT_FALSE(storedLease(t.h));
    EXPECT_EQ(Access::health(*t.h.runtime), Health::ready);
}

// Without a record, the health at the end depends on the kind. A repair that rolled back still has
// nothing to run on, so it stays in recoveryRequired; a committed service removal ends in
// setupRequired, the state from which a first enrolment starts.
TEST(PolicyRuntimeServiceMaintenance, RepairRolledBackWithoutRecordStaysInRecovery) {
    Transaction t(serviceLease(PolicyMaintenanceKind::corruptStateRepair), Phase::cleanupAuthorized, false);
    removeTransactionFolder(t.h);
    EXPECT_EQ(t.finish("rolled_back").result, Code::ok);
    EXPECT_EQ(Access::health(*t.h.runtime), Health::recoveryRequired);

    Transaction removal(serviceLease(PolicyMaintenanceKind::serviceRemove), Phase::cleanupAuthorized, false);
    removeTransactionFolder(removal.h);
    EXPECT_EQ(removal.finish("committed").result, Code::ok);
    EXPECT_EQ(Access::health(*removal.h.runtime), Health::setupRequired);
}

// The lifecycle client retries a report whose reply it lost; each retry is answered as the first.
TEST(PolicyRuntimeServiceMaintenance, RepeatedFinalReportsAreAnsweredAsTheFirst) {
    // The first report removes the lease, so the repeat has to be answered from what the runtime
    // keeps about the finished transaction. That memory is matched on transaction id, folder
    // identity and peer, and it covers the final phase, not cleanup_authorized.
    for (const char* phase : {"committed", "rolled_back"}) {
        SCOPED_TRACE(phase);
        Transaction t(serviceLease(), Phase::cleanupAuthorized);
        removeTransactionFolder(t.h);
        ASSERT_EQ(t.finish(phase).result, Code::ok);
        EXPECT_EQ(t.finish(phase).result, Code::ok);
        EXPECT_EQ(t.finish("cleanup_authorized").result, Code::settingsTicketMismatch);
        EXPECT_EQ(t.finish(phase, std::string(64, 'f')).result, Code::settingsTicketMismatch);
        EXPECT_EQ(
            t.h.runtime->finishServiceMaintenance(serviceAction(uuid(1), phase, t.folder), kLifecycleCDHash).result,
            Code::settingsTicketMismatch);
        EXPECT_EQ(t.h.runtime
                      ->finishServiceMaintenance(
                          serviceAction(t.lease.transactionID, phase, Folder{t.folder.device, t.folder.inode + 1}),
                          kLifecycleCDHash)
                      .result,
                  Code::settingsTicketMismatch);
        EXPECT_EQ(Access::health(*t.h.runtime), Health::ready);
    }
}

// When the tick retires the lease, the runtime has not been told how the transaction ended, so
// either final word is accepted afterwards. The peer is still checked.
TEST(PolicyRuntimeServiceMaintenance, FinalReportAfterTheTickRetiredTheLease) {
    Transaction t(productLease(), Phase::cleanupAuthorized);
    removeTransactionFolder(t.h);
    t.h.advance(1s); // the reconciliation retires the lease first
    ASSERT_FALSE(storedLease(t.h));
    EXPECT_EQ(Access::health(*t.h.runtime), Health::ready);
    EXPECT_EQ(t.finish("committed").result, Code::ok);
    EXPECT_EQ(t.finish("rolled_back").result, Code::ok);
    EXPECT_EQ(t.finish("committed", std::string(64, 'f')).result, Code::settingsTicketMismatch);

    // A new ticket forgets the finished transaction.
    ASSERT_EQ(requestTicket(*t.h.runtime, ticketRequest()).result, Code::ok);
    // Cancelling the new ticket leaves no lease again, the same position as above, so the changed
    // answer comes from the forgotten transaction and not from a lease in the way.
    ASSERT_EQ(
        t.h.runtime->cancelSettingsMaintenance(leaseAction(storedLease(t.h)->transactionID), controllerConnection())
            .result,
        Code::ok);
    EXPECT_EQ(t.finish("committed").result, Code::settingsTicketMismatch);

    // Only once the folder is gone.
    Transaction pending(productLease(), Phase::cleanupAuthorized);
    // The tick retires the lease while the folder is away. Once a folder stands there again, the
    // late report is refused even though the transaction is finished.
    removeTransactionFolder(pending.h);
    pending.h.advance(1s);
    makeTransactionFolder(pending.h);
    EXPECT_EQ(pending.finish("committed").result, Code::settingsTicketMismatch);
}

TEST(PolicyRuntimeServiceMaintenance, LegacyProductCommitOpensTheExchange) {
    // The older installation's product transaction put this build in place.
    Transaction t(componentLease(47), Phase::cleanupAuthorized);
    removeTransactionFolder(t.h);
    // Moves the clock without a tick, so it is the commit report, not the reconciliation, that has
    // to replace the lease.
    t.h.clock->advance(5s);
    EXPECT_EQ(t.finish("committed").result, Code::ok);
    const auto lease = storedLease(t.h);
    ASSERT_TRUE(lease);
    EXPECT_EQ(lease->phase, Phase::componentCommitted);
    // The new deadline counts from the commit: start plus 5'000'000'000 ns plus one ticket length.
    // The folder binding is dropped, as the folder is gone by now.
    EXPECT_EQ(lease->deadlineContinuousNS, kStartNS + 5'000'000'000 + kTicketNS);
    EXPECT_FALSE(lease->transactionDirectoryDevice);
    EXPECT_EQ(*lease, *PolicyRuntime::productComponentCommittedLease(t.lease, kStartNS + 5'000'000'000));
    EXPECT_EQ(Access::health(*t.h.runtime), Health::maintenance);
    EXPECT_EQ(t.finish("committed").result, Code::ok) << "the same report again";
    EXPECT_EQ(storedLease(t.h), lease);

    // The helper exchanges the application under it.
    const auto exchange = t.h.runtime->beginAppUpdateExchange(leaseAction(t.lease.transactionID), kController,
                                                              kHelperBuild, kLifecycleCDHash, uuid(790));
    EXPECT_EQ(exchange.result, Code::ok);

    // A candidate of another build is not the daemon answering: the lease stays for the client to retry.
    Transaction other(componentLease(48), Phase::cleanupAuthorized);
    removeTransactionFolder(other.h);
    // Build 47 was accepted above and 48 is refused here, because a commit means that the
    // candidate is the daemon now answering.
    EXPECT_EQ(other.finish("committed").result, Code::candidateIncompatible);
    EXPECT_EQ(storedLease(other.h), other.lease);
    EXPECT_EQ(other.finish("rolled_back").result, Code::ok) << "a rollback needs no new daemon";
    EXPECT_FALSE(storedLease(other.h));
}

// The next lease is computed from the two arguments alone, with no runtime. At a time of 10 the
// deadline is 10 plus the ticket length. The limit checks sit one apart: UINT64_MAX - kTicketNS
// gives a deadline of exactly UINT64_MAX and passes, while one more would wrap and yields no
// lease.
TEST(PolicyRuntimeServiceMaintenance, ComponentCommittedLeaseIsPure) {
    const PolicyMaintenanceLease lease = bound(componentLease(47), Phase::cleanupAuthorized, Folder{3, 4});
    const auto next = PolicyRuntime::productComponentCommittedLease(lease, 10);
    ASSERT_TRUE(next);
    PolicyMaintenanceLease expected = componentLease(47);
    expected.phase = Phase::componentCommitted;
    expected.deadlineContinuousNS = 10 + kTicketNS;
    EXPECT_EQ(*next, expected);
    EXPECT_FALSE(PolicyRuntime::productComponentCommittedLease(lease, UINT64_MAX - kTicketNS + 1));
    EXPECT_TRUE(PolicyRuntime::productComponentCommittedLease(lease, UINT64_MAX - kTicketNS));
    EXPECT_FALSE(PolicyRuntime::productComponentCommittedLease(productLease(), 10)) << "a scoped product lease";
    EXPECT_FALSE(PolicyRuntime::productComponentCommittedLease(serviceLease(), 10));
}

TEST(PolicyRuntimeServiceMaintenance, LegacyContinuationTurnsTheServiceLeaseIntoAProductLease) {
    PolicyMaintenanceLease service = serviceLease();
    service.candidateServiceBuild = 47;
    Transaction t(service, Phase::packageOwned);
    // The manifest digest comes in twice, once in the request and once as the sealed value among
    // the digests. Both must be present and equal, and equality is not enough: ABC against ABC is
    // refused. The installed daemon digest is a separate condition.
    const auto adopt = [&](const std::optional<std::string>& sealed, const std::string& manifest = kManifestSHA,
                           const std::optional<std::string>& installedDaemon = kDaemonSHA) {
        return t.h.runtime->adoptLegacyProductContinuation(
            PolicyLegacyProductContinuationV2(t.lease.transactionID, manifest, t.folder.device, t.folder.inode),
            kLifecycleCDHash, PolicyMaintenanceDigests{installedDaemon, kPlistSHA, sealed});
    };
    EXPECT_EQ(adopt(std::nullopt).result, Code::settingsTicketMismatch);
    EXPECT_EQ(adopt(std::string(64, '9')).result, Code::settingsTicketMismatch) << "another sealed manifest";
    EXPECT_EQ(adopt(std::string("ABC"), "ABC").result, Code::settingsTicketMismatch);
    EXPECT_EQ(adopt(kManifestSHA, kManifestSHA, std::string(64, '9')).result, Code::settingsTicketMismatch)
        << "the installed daemon is not the lease's candidate";
    EXPECT_EQ(storedLease(t.h), t.lease);

    const auto adopted = adopt(kManifestSHA);
    EXPECT_EQ(adopted, (PolicyMaintenanceDecision{Code::ok, t.lease.transactionID, 0, "product_update"}));
    // Adoption changes the kind, package identifier, manifest and scope. Transaction id, phase and
    // folder binding carry over, so the same transaction can go on to cleanup_authorized and
    // committed below.
    PolicyMaintenanceLease expected = t.lease;
    expected.kind = PolicyMaintenanceKind::productUpdate;
    expected.packageIdentifier = "com.quenlith.pkg.product";
    expected.productManifestSHA256 = kManifestSHA;
    expected.productScope = PolicyProductScope::productUpdate;
    EXPECT_EQ(storedLease(t.h), expected);
    EXPECT_EQ(adopt(kManifestSHA), adopted) << "the same continuation again";

    // The product transaction then ends like any other.
    EXPECT_EQ(t.finish("cleanup_authorized").result, Code::ok);
    removeTransactionFolder(t.h);
    EXPECT_EQ(t.finish("committed").result, Code::ok);

    // Not while a session runs.
    RuntimeHarness busy;
    startWith(busy, activeRecord());
    EXPECT_EQ(busy.runtime
                  ->adoptLegacyProductContinuation(PolicyLegacyProductContinuationV2(uuid(800), kManifestSHA, 1, 2),
                                                   kLifecycleCDHash, {kDaemonSHA, kPlistSHA, kManifestSHA})
                  .result,
              Code::notIdle);
}

// Enrolment has to name the existing folder by device and inode, and to bring an acceptable uid
// and id. A wrong folder gives settingsTicketMismatch, a bad uid or id gives invalidRequest, and
// neither stores a record.
TEST(PolicyRuntimeServiceMaintenance, InitialEnrolmentInsideTheInstallation) {
    RuntimeHarness h;
    startWith(h, std::nullopt);
    ASSERT_EQ(Access::health(*h.runtime), Health::setupRequired);
    const std::string transaction = uuid(820);
    EXPECT_EQ(h.runtime->enrollInitialController(kController, transaction, 1, 2), Code::settingsTicketMismatch)
        << "no installation folder";
    const Folder folder = makeTransactionFolder(h);
    const auto enrol = [&](std::uint32_t uid, const std::string& id = uuid(820)) {
        return h.runtime->enrollInitialController(uid, id, folder.device, folder.inode);
    };
    EXPECT_EQ(enrol(500), Code::invalidRequest);
    EXPECT_EQ(enrol(kController, "not-a-uuid"), Code::invalidRequest);
    EXPECT_EQ(h.runtime->enrollInitialController(kController, transaction, folder.device, folder.inode + 1),
              Code::settingsTicketMismatch);
    EXPECT_FALSE(h.stored());

    EXPECT_EQ(enrol(kController), Code::ok);
    // The record is checked in the store and in memory, because enrolment has to change both.
    // Health goes to maintenance and not straight to ready while the folder stands.
    EXPECT_EQ(h.stored(), PolicyRecord::initial(kController));
    EXPECT_EQ(Access::record(*h.runtime), PolicyRecord::initial(kController));
    EXPECT_EQ(Access::health(*h.runtime), Health::maintenance);
    EXPECT_EQ(enrol(kController), Code::ok) << "the same enrolment again";
    EXPECT_EQ(enrol(kController + 1), Code::invalidRequest);

    // The installation still owns the state; once its folder is gone the service is ready.
    h.advance(1200ms);
    EXPECT_EQ(Access::health(*h.runtime), Health::maintenance);
    removeTransactionFolder(h);
    h.advance(1200ms);
    EXPECT_EQ(Access::health(*h.runtime), Health::ready);
    EXPECT_EQ(enrol(kController), Code::invalidRequest) << "not once the service is ready";
}

// An update run right after the first installation asks for its lease before a tick has seen the
// installation's folder go: the lease is granted, not refused as if another installation were under way.
// So for each request that opens a new lease.
TEST(PolicyRuntimeServiceMaintenance, ANewLeaseAskedAsTheInstallationEndsFindsItEnded) {
    struct Row {
        const char* name;
        std::function<PolicyMaintenanceDecision(RuntimeHarness&)> ask;
        Code whileTheFolderExists;
    };
    const Row rows[] = {
        {"a ticket", [](RuntimeHarness& h) { return requestTicket(*h.runtime, ticketRequest()); },
         Code::storageDegraded},
        {"an application update lease", [](RuntimeHarness& h) { return requestAppLease(*h.runtime, appUpdateRequest()); },
         Code::storageDegraded},
        {"a service repair's own ticket", [](RuntimeHarness& h) { return claimTicket(*h.runtime, ticketClaim()); },
         Code::settingsTicketRequired},
    };
    // The folder is removed and the request repeated with no tick in between, so the request
    // itself has to look for the folder again; going by the health left from the enrolment, it
    // would answer as in the first half. The claim differs in that half because, with no lease to
    // claim, it reports a ticket as required.
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        RuntimeHarness h;
        startWith(h, std::nullopt);
        const Folder folder = makeTransactionFolder(h);
        ASSERT_EQ(h.runtime->enrollInitialController(kController, uuid(821), folder.device, folder.inode), Code::ok);
        EXPECT_EQ(row.ask(h).result, row.whileTheFolderExists) << "while the installation owns the state";
        EXPECT_EQ(Access::health(*h.runtime), Health::maintenance);
        EXPECT_FALSE(storedLease(h));

        removeTransactionFolder(h);
        EXPECT_EQ(row.ask(h).result, Code::ok);
        EXPECT_EQ(Access::health(*h.runtime), Health::maintenance);
        EXPECT_TRUE(storedLease(h));
    }
}

// A failed write must not leave a controller in memory that the store does not have, so the record
// stays empty and health asks for recovery.
TEST(PolicyRuntimeServiceMaintenance, EnrolmentThatCannotBeStoredNeedsRecovery) {
    RuntimeHarness h;
    startWith(h, std::nullopt);
    const Folder folder = makeTransactionFolder(h);
    h.failStoreWrites(true);
    EXPECT_EQ(h.runtime->enrollInitialController(kController, uuid(820), folder.device, folder.inode),
              Code::storageDegraded);
    EXPECT_EQ(Access::health(*h.runtime), Health::recoveryRequired);
    EXPECT_FALSE(Access::record(*h.runtime));
}

// A failed advance leaves the claim as it was, in contrast to a failed enrolment, which needs
// recovery. Since nothing moved, the same report succeeds once writes work again, without a
// restart.
TEST(PolicyRuntimeServiceMaintenance, StorageFailuresDegradeAndChangeNothing) {
    Transaction t(serviceLease(), Phase::claimed);
    t.h.failStoreWrites(true);
    EXPECT_EQ(t.advance(), PolicyMaintenanceDecision::code(Code::storageDegraded));
    EXPECT_EQ(Access::health(*t.h.runtime), Health::persistenceDegraded);
    EXPECT_EQ(storedLease(t.h), t.lease);
    t.h.failStoreWrites(false);
    EXPECT_EQ(t.advance().result, Code::ok);
}

} // namespace
} // namespace quenlith::policyd::testing

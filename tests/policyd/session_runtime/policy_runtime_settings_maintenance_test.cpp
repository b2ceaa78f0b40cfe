/*
 * Checks how the runtime grants, withdraws, claims and ends the maintenance tickets a controller
 * asks for, and when a lifecycle client may open one by itself. A ticket is stored as a lease
 * whose phase moves from pending through claimed, package_owned and cleanup_authorized until the
 * lease is removed. Several tests are tables in which a row gives the record, the request and the
 * expected code, and a fresh RuntimeHarness per row keeps one row's lease out of the next. The
 * stored lease and the health are compared too, because a refusal is judged by what it leaves
 * behind as well as by its answer.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>

#include "fixtures.hpp"
#include "maintenance_fixtures.hpp"

namespace quenlith::policyd::testing {
namespace {

using namespace std::chrono_literals;
using namespace policy;

// The inode of the lease file: every write replaces the file, so an unchanged inode means no write.
ino_t leaseInode(const RuntimeHarness& h) {
    // The struct keyword is needed because the POSIX function stat hides the type of the same
    // name. The result is 0 when the file is not there, so two absent files would also compare
    // equal; the test that uses this reads the stored lease as well.
    struct stat status {};
    return ::lstat((h.folder.path() / ".maintenance-lease.json").c_str(), &status) == 0 ? status.st_ino : 0;
}

// A refusal row breaks one condition of an otherwise good request. Health defaults to ready, so a
// row that names no health also states that the refusal left the runtime usable; the unreadable
// lease and the granted ticket are the two rows that change it.
TEST(PolicyRuntimeSettingsMaintenance, RequestChecksInOrderOneRowPerResult) {
    struct Row {
        const char* name;
        std::optional<PolicyRecord> record;
        std::function<PolicyMaintenanceDecision(RuntimeHarness&)> act;
        Code expected;
        Health health = Health::ready;
    };
    const auto plainRequest = [](RuntimeHarness& h) { return requestTicket(*h.runtime, ticketRequest()); };
    PolicyRecord cleanupPending = idleRecord();
    // A cleanup can be pending on a record that is otherwise idle, so this case adds that one
    // field to the idle record and gets busy, not not_idle.
    cleanupPending.pendingEngineCleanup = PolicyEngineCleanup{kController, kBootA};
    const Row rows[] = {
        {"busy while an engine cleanup is pending", cleanupPending, plainRequest, Code::busy},
        {"storage_degraded when the lease cannot be read", idleRecord(),
         [](RuntimeHarness& h) {
             // The file is written after the runtime has started, so the fault is met by the
             // request's own read of the lease.
             h.folder.write(".maintenance-lease.json", "{}", 0644);
             return requestTicket(*h.runtime, ticketRequest());
         },
         Code::storageDegraded, Health::persistenceDegraded},
        {"invalid_request when the build is not the hello's", idleRecord(),
         [](RuntimeHarness& h) {
             // The request carries its own controller build, and the build passed beside it is one
             // higher, so the two disagree.
             return h.runtime->requestSettingsMaintenance(ticketRequest(), kController, kControllerBuild + 1,
                                                          kControllerCDHash, controllerConnection(),
                                                          {kDaemonSHA, kPlistSHA, std::nullopt}, std::nullopt);
         },
         Code::invalidRequest},
        {"recovery_required for a repair while a record exists", idleRecord(),
         [](RuntimeHarness& h) { return requestTicket(*h.runtime, ticketRequest("corrupt_state_repair")); },
         Code::recoveryRequired},
        {"not_idle during a session", activeRecord(), plainRequest, Code::notIdle},
        {"wrong_controller_uid for another user", idleRecord(),
         [](RuntimeHarness& h) {
             return h.runtime->requestSettingsMaintenance(ticketRequest(), kController + 1, kControllerBuild,
                                                          kControllerCDHash, controllerConnection(),
                                                          {kDaemonSHA, kPlistSHA, std::nullopt}, std::nullopt);
         },
         Code::wrongControllerUID},
        {"pending_receipt while a receipt waits", receiptRecord(), plainRequest, Code::pendingReceipt},
        {"candidate_incompatible for an older service", idleRecord(),
         [](RuntimeHarness& h) { return requestTicket(*h.runtime, ticketRequest("service_update", 46)); },
         Code::candidateIncompatible},
        {"enforcement_unhealthy without a boot session", idleRecord(),
         [](RuntimeHarness& h) {
             h.clock->setBootSessionValue(std::nullopt);
             return requestTicket(*h.runtime, ticketRequest());
         },
         Code::enforcementUnhealthy},
        {"maintenance_active beside a service transaction", idleRecord(),
         [](RuntimeHarness& h) {
             // A transaction folder blocks a ticket even with no lease stored: the folder alone
             // shows that a service transaction is under way.
             makeTransactionFolder(h);
             return requestTicket(*h.runtime, ticketRequest());
         },
         Code::maintenanceActive},
        {"invalid_request when the deadline overflows", idleRecord(),
         [](RuntimeHarness& h) {
             // Leaves 299'999'999'999 ns before the counter's end, so adding a ticket of
             // 300'000'000'000 ns would overflow by exactly one. The request is refused, since a
             // wrapped deadline would be a small number that lies long in the past.
             h.clock->setContinuousNanoseconds(UINT64_MAX - 299'999'999'999ULL);
             return requestTicket(*h.runtime, ticketRequest());
         },
         Code::invalidRequest},
        {"ok", idleRecord(), plainRequest, Code::ok, Health::maintenance},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        RuntimeHarness h;
        startWith(h, row.record);
        const PolicyMaintenanceDecision decision = row.act(h);
        EXPECT_EQ(decision.result, row.expected);
        EXPECT_EQ(Access::health(*h.runtime), row.health);
        if (row.expected == Code::ok) {
            const auto lease = storedLease(h);
            ASSERT_TRUE(lease);
            // No time passes between start and request, so the deadline is the start value plus
            // one ticket length. The scope is empty because a plain service ticket has none.
            EXPECT_EQ(decision,
                      (PolicyMaintenanceDecision{Code::ok, lease->transactionID, kStartNS + kTicketNS, std::nullopt}));
            EXPECT_EQ(lease->phase, Phase::pending);
            EXPECT_EQ(lease->creatorConnectionID, controllerConnection());
            // A ticket over the idle record carries 3 here, while a repair without a record
            // carries 0, as the repair test shows.
            EXPECT_EQ(lease->idleStoreGeneration, 3);
            EXPECT_TRUE(Access::hasTimer(*h.runtime)) << "the tick watches the ticket's deadline";
        } else {
            EXPECT_EQ(decision, PolicyMaintenanceDecision::code(row.expected)) << "a refusal carries only its code";
            // The storage_degraded row put a lease file on disk itself, so the absence of a lease
            // is not asked of it.
            if (row.expected != Code::storageDegraded) {
                EXPECT_FALSE(storedLease(h));
            }
        }
    }
}

// A row that stops after the scope uses the matching daemon digest and expects ok. A product
// update must come with the scope of an update, while a service removal may carry an erasing scope
// but no candidate build.
TEST(PolicyRuntimeSettingsMaintenance, KindScopeAndCandidateRules) {
    struct Row {
        const char* name;
        PolicySettingsMaintenanceRequestV1 request;
        std::optional<PolicyProductScope> scope;
        std::optional<std::string> installedDaemon = kDaemonSHA;
        Code expected = Code::ok;
    };
    // Build 47 is the running one. At an equal build the number cannot tell the same service from
    // a different one, so the installed daemon digest decides: a match passes, another digest or
    // none is refused. Build 46 is refused even with a matching digest.
    const PolicySettingsMaintenanceRequestV1 sameBuild = ticketRequest("service_update", 47);
    const Row rows[] = {
        {"service update of a newer build", ticketRequest(), std::nullopt},
        {"service update of this build with the installed bytes", sameBuild, std::nullopt},
        {"service update of this build with other bytes", sameBuild, std::nullopt, std::string(64, '9'),
         Code::candidateIncompatible},
        {"service update of this build without the installed digest", sameBuild, std::nullopt, std::nullopt,
         Code::candidateIncompatible},
        {"service update of an older build", ticketRequest("service_update", 46), std::nullopt, kDaemonSHA,
         Code::candidateIncompatible},
        {"product update without scope", ticketRequest("product_update"), std::nullopt, kDaemonSHA,
         Code::invalidRequest},
        {"product update with a removal scope", ticketRequest("product_update"), PolicyProductScope::productRemove,
         kDaemonSHA, Code::invalidRequest},
        {"product update with its scope", ticketRequest("product_update"), PolicyProductScope::productUpdate},
        {"service removal erasing the product", ticketRequest("service_remove"), PolicyProductScope::productErase},
        {"service removal with a candidate build", ticketRequest("service_remove", 1), std::nullopt, kDaemonSHA,
         Code::invalidRequest},
        {"service update with a product scope", ticketRequest(), PolicyProductScope::productUpdate, kDaemonSHA,
         Code::invalidRequest},
        {"data removal is not a ticket", ticketRequest("data_remove"), std::nullopt, kDaemonSHA, Code::invalidRequest},
        {"app update is not a ticket", ticketRequest("app_update"), std::nullopt, kDaemonSHA, Code::invalidRequest},
        {"an unknown kind", ticketRequest("service_upgrade"), std::nullopt, kDaemonSHA, Code::invalidRequest},
        {"a provenance too long to store escaped",
         PolicySettingsMaintenanceRequestV1(uuid(710), "service_update", "com.quenlith.pkg.policy-service", 1,
                                            kDeclarationSHA, kLifecycleCDHash, kControllerBuild, kControllerCDHash,
                                            std::string(4096, '\x01'), kPackageSHA, 48, kDaemonSHA, kPlistSHA, 1, 0, 0,
                                            {1}),
         std::nullopt, kDaemonSHA, Code::invalidRequest},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        RuntimeHarness h;
        startWith(h, idleRecord());
        // The manifest digest goes along exactly when a scope does, so a row with the wrong scope
        // is refused for that scope and not for want of a manifest.
        const auto manifest = row.scope ? std::optional<std::string>(kManifestSHA) : std::nullopt;
        const PolicyMaintenanceDecision decision = h.runtime->requestSettingsMaintenance(
            row.request, kController, kControllerBuild, kControllerCDHash, controllerConnection(),
            {row.installedDaemon, kPlistSHA, manifest}, row.scope);
        EXPECT_EQ(decision.result, row.expected);
        if (row.expected == Code::ok) {
            EXPECT_EQ(decision.productScope,
                      row.scope ? std::optional<std::string>(std::string(toString(*row.scope))) : std::nullopt);
            ASSERT_TRUE(storedLease(h));
            EXPECT_EQ(storedLease(h)->productManifestSHA256, manifest);
        } else {
            EXPECT_FALSE(storedLease(h));
            EXPECT_EQ(Access::health(*h.runtime), Health::ready) << "bad input costs nothing";
        }
    }
}

// Two guards keep a second ticket out. A granted ticket puts health in maintenance, and that is
// checked first: a service removal then gets storageDegraded. Once the test forces health back to
// ready, the stored lease itself refuses with maintenanceActive. A second repair meets the health
// guard as recoveryRequired.
TEST(PolicyRuntimeSettingsMaintenance, RepairTicketWithoutRecordAndTicketsBlockEachOther) {
    RuntimeHarness h;
    startWith(h, std::nullopt);
    Access::setHealth(*h.runtime, Health::recoveryRequired);
    const auto repair = requestTicket(*h.runtime, ticketRequest("corrupt_state_repair"));
    ASSERT_EQ(repair.result, Code::ok);
    EXPECT_EQ(storedLease(h)->idleStoreGeneration, 0);
    EXPECT_EQ(Access::health(*h.runtime), Health::maintenance);
    // While it is held, a second repair is refused by the health, not by the lease.
    EXPECT_EQ(requestTicket(*h.runtime, ticketRequest("corrupt_state_repair")).result, Code::recoveryRequired);

    RuntimeHarness ready;
    startWith(ready, idleRecord());
    ASSERT_EQ(requestTicket(*ready.runtime, ticketRequest()).result, Code::ok);
    EXPECT_EQ(requestTicket(*ready.runtime, ticketRequest("service_remove")).result, Code::storageDegraded);
    Access::setHealth(*ready.runtime, Health::ready);
    EXPECT_EQ(requestTicket(*ready.runtime, ticketRequest("service_remove")).result, Code::maintenanceActive);
}

// A ticket belongs to the connection that asked for it: the right id from another connection gets
// the same code as a wrong id. After a good cancel the same call gives settingsTicketRequired,
// which tells the caller that no ticket is left, not that it named the wrong one.
TEST(PolicyRuntimeSettingsMaintenance, CancelOnlyAPendingTicketOfTheSameConnection) {
    RuntimeHarness h;
    startWith(h, idleRecord());
    const auto ticket = requestTicket(*h.runtime, ticketRequest());
    ASSERT_EQ(ticket.result, Code::ok);
    const std::string id = *ticket.transactionID;

    EXPECT_EQ(h.runtime->cancelSettingsMaintenance(leaseAction(id), uuid(799)).result, Code::settingsTicketMismatch);
    EXPECT_EQ(h.runtime->cancelSettingsMaintenance(leaseAction(uuid(798)), controllerConnection()).result,
              Code::settingsTicketMismatch);
    // The real transaction id stands in the second field here, and it does not make up for the
    // malformed first one.
    EXPECT_EQ(h.runtime->cancelSettingsMaintenance(PolicyLeaseActionRequestV1("not-a-uuid", id), controllerConnection())
                  .result,
              Code::settingsTicketMismatch);
    EXPECT_TRUE(storedLease(h));

    EXPECT_EQ(h.runtime->cancelSettingsMaintenance(leaseAction(id), controllerConnection()),
              PolicyMaintenanceDecision::code(Code::ok));
    EXPECT_FALSE(storedLease(h));
    EXPECT_EQ(Access::health(*h.runtime), Health::ready);
    EXPECT_EQ(h.runtime->cancelSettingsMaintenance(leaseAction(id), controllerConnection()).result,
              Code::settingsTicketRequired);

    // A cancelled repair ticket leaves the broken state it was asked for.
    RuntimeHarness repair;
    // No health is forced here: a runtime started without a record grants the repair as it is.
    // Cancelling removes the lease but supplies no record, so health ends in recoveryRequired and
    // not in ready as above.
    startWith(repair, std::nullopt);
    const auto repairTicket = requestTicket(*repair.runtime, ticketRequest("corrupt_state_repair"));
    ASSERT_EQ(repairTicket.result, Code::ok);
    EXPECT_EQ(
        repair.runtime->cancelSettingsMaintenance(leaseAction(*repairTicket.transactionID), controllerConnection())
            .result,
        Code::ok);
    EXPECT_EQ(Access::health(*repair.runtime), Health::recoveryRequired);
}

// Whole decisions are compared, so a claim has to return the id and deadline of the request;
// claiming does not extend the time. The unchanged inode then shows that the repeat did not
// rewrite the lease, which a look at its contents could not prove.
TEST(PolicyRuntimeSettingsMaintenance, ClaimIsIdempotentAndExpires) {
    RuntimeHarness h;
    startWith(h, idleRecord());
    const auto ticket = requestTicket(*h.runtime, ticketRequest());
    ASSERT_EQ(ticket.result, Code::ok);

    const auto first = claimTicket(*h.runtime, ticketClaim());
    EXPECT_EQ(first, ticket) << "the claim hands out the ticket's id and deadline";
    const ino_t written = leaseInode(h);
    const auto second = claimTicket(*h.runtime, ticketClaim());
    EXPECT_EQ(second, first);
    EXPECT_EQ(leaseInode(h), written) << "a repeated claim writes nothing";
    EXPECT_EQ(storedLease(h)->phase, Phase::claimed);
    EXPECT_EQ(h.runtime->snapshot().maintenancePhase, std::optional<std::string>("claimed"));

    // Claims that do not match the ticket.
    const auto mismatching = [&](PolicySettingsMaintenanceClaimV1 claim, const std::string& peer = kLifecycleCDHash) {
        return h.runtime->claimSettingsMaintenance(claim, peer, false, kDaemonSHA, std::nullopt).result;
    };
    // The ticket is already claimed by now, so these calls also show that a claim which differs is
    // not taken for a repeat. They change the peer, the kind and one digest in turn; the last one
    // offers a manifest in place of the daemon digest.
    EXPECT_EQ(mismatching(ticketClaim(), std::string(64, 'f')), Code::settingsTicketMismatch);
    EXPECT_EQ(mismatching(ticketClaim("corrupt_state_repair")), Code::settingsTicketMismatch);
    EXPECT_EQ(mismatching(PolicySettingsMaintenanceClaimV1("service_update", "com.quenlith.pkg.policy-service",
                                                           kDeclarationSHA, kLifecycleCDHash, std::string(64, '9'),
                                                           kPlistSHA, kController, 48)),
              Code::settingsTicketMismatch);
    EXPECT_EQ(
        h.runtime->claimSettingsMaintenance(ticketClaim(), kLifecycleCDHash, false, std::nullopt, kManifestSHA).result,
        Code::settingsTicketMismatch)
        << "a plain ticket is not claimed as a product ticket";

    // The deadline passes before the tick has seen it.
    h.clock->advance(std::chrono::nanoseconds(kTicketNS));
    // The clock stands exactly at the deadline, start plus one ticket length, and that already
    // counts as expired. The claim itself drops the lease and restores health, without waiting for
    // a tick.
    EXPECT_EQ(claimTicket(*h.runtime, ticketClaim()).result, Code::settingsTicketExpired);
    EXPECT_FALSE(storedLease(h));
    EXPECT_EQ(Access::health(*h.runtime), Health::ready);
    // With an idle record and no lease, claimTicket can open a ticket of its own, as the
    // standalone test shows. This call goes to the runtime directly with false as the third
    // argument and gets settingsTicketRequired instead.
    EXPECT_EQ(
        h.runtime->claimSettingsMaintenance(ticketClaim(), kLifecycleCDHash, false, kDaemonSHA, std::nullopt).result,
        Code::settingsTicketRequired);
}

// The authorisation returns the controller's uid or an error code, and it follows the lease:
// refused while pending, given to the lifecycle peer while claimed and before the deadline, and
// given under package ownership even with the deadline past.
TEST(PolicyRuntimeSettingsMaintenance, ProductTicketClaimAndControllerShutdown) {
    RuntimeHarness h;
    startWith(h, idleRecord());
    const auto ticket =
        requestTicket(*h.runtime, ticketRequest("product_update"), kManifestSHA, PolicyProductScope::productUpdate);
    ASSERT_EQ(ticket.result, Code::ok);
    const std::string id = *ticket.transactionID;
    const auto shutdown = [&](const std::string& transactionID, const std::string& peer = kLifecycleCDHash) {
        return h.runtime->controllerShutdownAuthorization(leaseAction(transactionID), peer);
    };
    const auto refused = std::unexpected(Code::unauthorizedPeer);
    EXPECT_EQ(shutdown(id), refused) << "not before the lifecycle claimed it";

    // The two refused claims do not use the ticket up. The third brings the manifest the ticket
    // was granted with and gets the original id and deadline.
    EXPECT_EQ(claimTicket(*h.runtime, ticketClaim("product_update"), std::string(64, '9')).result,
              Code::settingsTicketMismatch);
    EXPECT_EQ(claimTicket(*h.runtime, ticketClaim("product_update")).result, Code::settingsTicketMismatch)
        << "a product ticket needs its manifest";
    const auto claimed = claimTicket(*h.runtime, ticketClaim("product_update"), kManifestSHA);
    EXPECT_EQ(claimed, (PolicyMaintenanceDecision{Code::ok, id, kStartNS + kTicketNS, "product_update"}));

    EXPECT_EQ(shutdown(id), kController);
    EXPECT_EQ(shutdown(uuid(798)), refused);
    EXPECT_EQ(shutdown(id, std::string(64, 'f')), refused);
    // No tick runs here, so the expired claim stays stored: it authorises no shutdown, yet the
    // package can still take it over in the next step.
    h.clock->advance(std::chrono::nanoseconds(kTicketNS));
    EXPECT_EQ(shutdown(id), refused) << "an expired claim authorises nothing";

    // Once the package owns it, the deadline no longer counts.
    const auto folder = makeTransactionFolder(h);
    ASSERT_EQ(h.runtime->advanceServiceMaintenance(serviceAction(id, "preparing", folder), kLifecycleCDHash).result,
              Code::ok);
    EXPECT_EQ(shutdown(id), kController);
    // While a storage operation holds the store (the tick writing the projection), the lease is not
    // read: busy, which the client asks again, never a refusal.
    Access::storage(*h.runtime).storageInFlight = true;
    EXPECT_EQ(shutdown(id), std::unexpected(Code::busy));
    // The flag was set by hand and has to be cleared by hand. The same uid then comes back, which
    // shows that the busy answer changed nothing in the lease.
    Access::storage(*h.runtime).storageInFlight = false;
    EXPECT_EQ(shutdown(id), kController);

    // A plain service ticket never authorises a shutdown.
    RuntimeHarness plain;
    startWith(plain, idleRecord());
    const auto service = requestTicket(*plain.runtime, ticketRequest());
    ASSERT_EQ(claimTicket(*plain.runtime, ticketClaim()).result, Code::ok);
    EXPECT_EQ(plain.runtime->controllerShutdownAuthorization(leaseAction(*service.transactionID), kLifecycleCDHash),
              refused);
}

// The claim finds no lease and opens one that is claimed from the start, with no pending step. As
// no controller asked for it, the provenance is built from the claim: a fixed prefix followed by
// the declaration digest.
TEST(PolicyRuntimeSettingsMaintenance, StandaloneRepairClaimsItsOwnTicket) {
    // No record, no controller: the package repairs the service by itself.
    RuntimeHarness h;
    startWith(h, std::nullopt);
    const auto repair = claimTicket(*h.runtime, ticketClaim("corrupt_state_repair"));
    ASSERT_EQ(repair.result, Code::ok);
    const auto lease = storedLease(h);
    ASSERT_TRUE(lease);
    EXPECT_EQ(lease->phase, Phase::claimed);
    EXPECT_EQ(lease->kind, PolicyMaintenanceKind::corruptStateRepair);
    EXPECT_EQ(lease->idleStoreGeneration, 0);
    EXPECT_EQ(lease->controllerBuild, 48);
    EXPECT_EQ(lease->artifactProvenance, "signed-product-package:" + kDeclarationSHA);
    EXPECT_NE(lease->creatorConnectionID, lease->transactionID);
    EXPECT_EQ(repair, (PolicyMaintenanceDecision{Code::ok, lease->transactionID, kStartNS + kTicketNS, std::nullopt}));
    EXPECT_EQ(Access::health(*h.runtime), Health::maintenance);

    struct Row {
        const char* name;
        std::optional<PolicyRecord> record;
        PolicySettingsMaintenanceClaimV1 claim;
        bool folder = false;
        Code expected;
    };
    // settingsTicketRequired marks the cases where a claim may not open its own ticket: a removal,
    // or a transaction folder already in place. An older build gets a code that depends on the
    // kind, candidateIncompatible for an update and recoveryRequired for a repair.
    const Row rows[] = {
        {"service update over an idle record", idleRecord(), ticketClaim(), false, Code::ok},
        {"service update during a session", activeRecord(), ticketClaim(), false, Code::notIdle},
        {"service update of an older build", idleRecord(), ticketClaim("service_update", 46), false,
         Code::candidateIncompatible},
        {"repair while a record exists", idleRecord(), ticketClaim("corrupt_state_repair"), false,
         Code::recoveryRequired},
        {"repair of an older build", std::nullopt, ticketClaim("corrupt_state_repair", 46), false,
         Code::recoveryRequired},
        {"a removal cannot repair", idleRecord(), ticketClaim("service_remove"), false, Code::settingsTicketRequired},
        {"beside a running transaction", idleRecord(), ticketClaim(), true, Code::settingsTicketRequired},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        RuntimeHarness r;
        startWith(r, row.record);
        // The folder is made after the runtime has started and no time is advanced before the
        // claim, so the claim itself has to notice it.
        if (row.folder) {
            makeTransactionFolder(r);
        }
        EXPECT_EQ(claimTicket(*r.runtime, row.claim).result, row.expected);
        // A lease must exist exactly when the claim succeeded, so the same line also checks that a
        // refusal leaves none behind.
        EXPECT_EQ(storedLease(r).has_value(), row.expected == Code::ok);
    }
}

// The life of every ticket kind from request to commit, with the controller trying to cancel at each
// step: only a pending ticket can be withdrawn; later the transaction runs on and ends cleanly.
TEST(PolicyRuntimeSettingsMaintenance, LifecyclePerKindWithCancelAtEachStep) {
    // record says whether the runtime starts over an idle record. The two health fields differ
    // from ready just for the repair: it starts without a record, and neither a commit nor a
    // cancel supplies one here, so health returns to recoveryRequired.
    struct Kind {
        const char* kind;
        std::optional<PolicyProductScope> scope;
        bool record = true;
        Health afterCommit = Health::ready;
        Health afterCancel = Health::ready;
    };
    const Kind kinds[] = {
        {"service_update", std::nullopt},
        {"service_remove", std::nullopt},
        {"service_remove", PolicyProductScope::productErase},
        {"service_remove", PolicyProductScope::guardianRemove},
        {"product_update", PolicyProductScope::productUpdate},
        {"corrupt_state_repair", std::nullopt, false, Health::recoveryRequired, Health::recoveryRequired},
    };
    // The first four entries double as the phase names expected in the stored lease. The last one
    // serves the trace text alone, because the lease is gone after the commit.
    const char* steps[] = {"pending", "claimed", "package_owned", "cleanup_authorized", "committed"};
    for (const Kind& k : kinds) {
        // Six kinds times five cancel points make 30 separate runs. With cancelAt 2, steps 0 to 2
        // run, the cancel is refused, then steps 3 and 4 run; with cancelAt 0 the run ends at the
        // cancel.
        for (int cancelAt = 0; cancelAt < 5; ++cancelAt) {
            SCOPED_TRACE(std::string(k.kind) + (k.scope ? std::string(" ") + std::string(toString(*k.scope)) : "") +
                         ", cancel when " + steps[cancelAt]);
            RuntimeHarness h;
            startWith(h, k.record ? std::optional(idleRecord()) : std::nullopt);
            const auto manifest = k.scope ? std::optional<std::string>(kManifestSHA) : std::nullopt;
            const auto claim = ticketClaim(k.kind);
            // These two outlive a single step: step 0 fills id, step 2 fills folder, and later
            // steps send them on. The steps therefore have to run in order.
            PolicyTransactionDirectoryIdentity folder;
            std::string id;

            // A failed ASSERT inside this lambda returns from the lambda alone. The loops below
            // check HasFatalFailure after each call to leave the test; otherwise a later step
            // would go on with an empty id or folder.
            const auto run = [&](int step) {
                switch (step) {
                case 0: {
                    const auto ticket = requestTicket(*h.runtime, ticketRequest(k.kind), manifest, k.scope);
                    ASSERT_EQ(ticket.result, Code::ok);
                    id = *ticket.transactionID;
                    break;
                }
                case 1:
                    ASSERT_EQ(
                        h.runtime->claimSettingsMaintenance(claim, kLifecycleCDHash, !manifest, kDaemonSHA, manifest)
                            .result,
                        Code::ok);
                    break;
                case 2:
                    folder = makeTransactionFolder(h);
                    ASSERT_EQ(
                        h.runtime->advanceServiceMaintenance(serviceAction(id, "preparing", folder), kLifecycleCDHash),
                        (PolicyMaintenanceDecision{Code::ok, id, 0, std::nullopt}));
                    break;
                case 3:
                    ASSERT_EQ(h.runtime
                                  ->finishServiceMaintenance(serviceAction(id, "cleanup_authorized", folder),
                                                             kLifecycleCDHash)
                                  .result,
                              Code::ok);
                    break;
                case 4:
                    // The commit is refused while the folder exists, so the folder goes first. The
                    // report still names it through the identity kept from step 2.
                    removeTransactionFolder(h);
                    ASSERT_EQ(
                        h.runtime->finishServiceMaintenance(serviceAction(id, "committed", folder), kLifecycleCDHash)
                            .result,
                        Code::ok);
                    break;
                }
                // Step 4 removes the lease, so the phase is compared for the first four steps
                // alone. The ticks matter most in cleanup_authorized, where the folder is still
                // present and the reconciliation must not retire the lease yet.
                if (step < 4) {
                    ASSERT_TRUE(storedLease(h));
                    EXPECT_EQ(toString(storedLease(h)->phase), steps[step]);
                    EXPECT_EQ(Access::health(*h.runtime), Health::maintenance);
                    // Ticks in between change nothing.
                    h.advance(1200ms);
                    EXPECT_EQ(toString(storedLease(h)->phase), steps[step]);
                }
            };

            for (int step = 0; step <= cancelAt; ++step) {
                run(step);
                ASSERT_FALSE(::testing::Test::HasFatalFailure());
            }
            // Taken before the cancel so that the whole lease, not just its phase, can be compared
            // afterwards. At step 4 both copies are empty.
            const auto before = storedLease(h);
            const auto cancel = h.runtime->cancelSettingsMaintenance(leaseAction(id), controllerConnection());
            if (cancelAt == 0) {
                EXPECT_EQ(cancel.result, Code::ok);
                EXPECT_FALSE(storedLease(h));
                EXPECT_EQ(Access::health(*h.runtime), k.afterCancel);
                continue;
            }
            // From claimed to cleanup_authorized a lease exists but is no longer pending, so the
            // cancel is a mismatch. After the commit no lease is left, and the answer is that a
            // ticket is required.
            EXPECT_EQ(cancel.result, cancelAt == 4 ? Code::settingsTicketRequired : Code::settingsTicketMismatch);
            EXPECT_EQ(storedLease(h), before) << "a refused cancel keeps the lease";
            for (int step = cancelAt + 1; step <= 4; ++step) {
                run(step);
                ASSERT_FALSE(::testing::Test::HasFatalFailure());
            }
            EXPECT_FALSE(storedLease(h));
            EXPECT_EQ(Access::health(*h.runtime), k.afterCommit);
            EXPECT_EQ(h.runtime->snapshot().maintenancePhase, std::nullopt);
        }
    }
}

} // namespace
} // namespace quenlith::policyd::testing

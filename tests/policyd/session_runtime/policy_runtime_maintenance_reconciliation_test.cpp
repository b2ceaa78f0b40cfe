/*
 * Checks how the runtime reconciles a maintenance lease on disk with the transaction folder, the
 * policy record, the clock and its own health. A table of rows feeds one parameterised test, which
 * makes the folder, stores the lease, sets record and health, moves the clock, reconciles once and
 * compares the results. The folder comes before the lease because a bound lease carries the
 * folder's device and inode. The tests after the table reach the same decisions through the tick
 * and the start-up, and ask the expiry rule directly.
 */
#include <gtest/gtest.h>

#include <cctype>
#include <functional>

#include "fixtures.hpp"
#include "maintenance_fixtures.hpp"

namespace quenlith::policyd::testing {
namespace {

using namespace std::chrono_literals;
using namespace policy;

// A folder identity that exists nowhere, for leases whose folder is already gone.
const Folder kGoneFolder{1, 2};
// A pid above any pid_max: no process has it.
constexpr std::int32_t kNoSuchPID = 999'999'999;

// What the reconciliation must leave on disk. A row with none starts without a lease and must not
// gain one; removed, kept and replaced start with a lease. A replaced lease gives way to a
// component_committed one.
enum class After { none, kept, removed, replaced };

// One case: the state before the reconciliation, then the state expected after it. The rows are
// filled by position, so a new or moved field shifts the meaning of the values behind it; trailing
// fields left out keep the defaults below.
struct Row {
    std::string name;
    // The lease on disk, given the identity of the transaction folder (when the row has one).
    std::function<std::optional<PolicyMaintenanceLease>(const Folder&)> lease;
    // When false, no folder is made and the lease builder receives kGoneFolder instead.
    bool folder = false;
    std::optional<PolicyRecord> record;
    Health before = Health::ready;
    // What happens to the clock between the lease and the reconciliation.
    std::function<void(RuntimeHarness&)> time;

    // From here on the fields are expectations. A row that ends at health expects no lease on
    // disk, no cached phase, no cached data removal and no remembered transaction.
    Health health = Health::ready;
    After after = After::none;
    // Follows the lease that is left: a kept or replaced lease has its phase cached, a removed one
    // leaves nullopt.
    std::optional<std::string> cachedPhase;
    bool cachedDataRemoval = false;
    // The finished transaction is remembered for the client's final report.
    bool remembers = false;
};

// Lets GoogleTest print a failing row by its name; without it the parameter would be shown as raw
// bytes.
std::ostream& operator<<(std::ostream& out, const Row& row) {
    return out << row.name;
}

auto none() {
    return [](const Folder&) -> std::optional<PolicyMaintenanceLease> { return std::nullopt; };
}
// The lease is taken by value and copied into the closure, so the row stays usable after rows()
// has returned. The folder identity is ignored: these leases are bound to no folder.
auto plain(PolicyMaintenanceLease lease, Phase phase = Phase::pending) {
    lease.phase = phase;
    return [lease](const Folder&) -> std::optional<PolicyMaintenanceLease> { return lease; };
}
// Binding waits until the test calls the closure, because the device and inode exist only after
// that test has made its own folder.
auto boundToFolder(PolicyMaintenanceLease lease, Phase phase) {
    return [lease, phase](const Folder& folder) -> std::optional<PolicyMaintenanceLease> {
        return bound(lease, phase, folder);
    };
}
// Binds to the identity {1, 2} whatever folder the test passes, so the check of the remembered
// transaction can expect those same two numbers.
auto boundToGone(PolicyMaintenanceLease lease, Phase phase) {
    return [lease, phase](const Folder&) -> std::optional<PolicyMaintenanceLease> {
        return bound(lease, phase, kGoneFolder);
    };
}
// Lands exactly on the deadline, which already counts as expired. Together with beforeDeadline(),
// one nanosecond earlier, it pins the comparison to "at or after".
auto pastDeadline() {
    return [](RuntimeHarness& h) { h.clock->advance(std::chrono::nanoseconds(kTicketNS)); };
}
auto beforeDeadline() {
    return [](RuntimeHarness& h) { h.clock->advance(std::chrono::nanoseconds(kTicketNS - 1)); };
}
auto reboot() {
    return [](RuntimeHarness& h) { h.clock->reboot(kBootB); };
}

// A nullptr in the time column leaves the clock alone. As an example, "pending ticket at its
// deadline" stores an unbound pending lease, moves the clock by kTicketNS from
// Health::maintenance, and expects Health::ready with the lease removed. The same expiry without a
// record cannot end in ready: a service ticket leads to setupRequired, a corrupt-state repair
// ticket to recoveryRequired.
std::vector<Row> rows() {
    const PolicyRecord idle = idleRecord(3);
    const PolicyMaintenanceLease service = serviceLease();
    // The argument decides what follows a finished cleanup. With 47 the cleanup_authorized lease
    // becomes a component_committed one and health stays at maintenance; with 46 the lease is
    // removed and health returns to ready.
    PolicyMaintenanceLease legacy = componentLease(47);
    PolicyMaintenanceLease legacyOld = componentLease(46);
    return {
        // ---- No transaction folder ----
        {"no lease: maintenance ends", none(), false, idle, Health::maintenance, nullptr, Health::ready},
        {"no lease: degraded storage recovers", none(), false, idle, Health::persistenceDegraded, nullptr,
         Health::ready},
        {"no lease: recovery stays", none(), false, idle, Health::recoveryRequired, nullptr, Health::recoveryRequired},
        {"no lease, no record: setup stays", none(), false, std::nullopt, Health::setupRequired, nullptr,
         Health::setupRequired},
        {"pending ticket before its deadline", plain(service), false, idle, Health::ready, beforeDeadline(),
         Health::maintenance, After::kept, "pending"},
        {"pending ticket at its deadline", plain(service), false, idle, Health::maintenance, pastDeadline(),
         Health::ready, After::removed},
        {"claimed ticket after a reboot", plain(service, Phase::claimed), false, idle, Health::maintenance, reboot(),
         Health::ready, After::removed},
        {"exchange lease past its window", plain(appLease(), Phase::exchange), false, idle, Health::maintenance,
         pastDeadline(), Health::ready, After::removed},
        {"component_committed lease past its deadline", plain(legacy, Phase::componentCommitted), false, idle,
         Health::maintenance, [](RuntimeHarness& h) { h.clock->advance(900s); }, Health::ready, After::removed},
        {"expired repair ticket without record", plain(serviceLease(PolicyMaintenanceKind::corruptStateRepair)), false,
         std::nullopt, Health::maintenance, pastDeadline(), Health::recoveryRequired, After::removed},
        {"expired service ticket without record", plain(service), false, std::nullopt, Health::maintenance,
         pastDeadline(), Health::setupRequired, After::removed},
        {"package_owned lease whose folder vanished", boundToGone(service, Phase::packageOwned), false, idle,
         Health::maintenance, reboot(), Health::recoveryRequired, After::kept, "package_owned"},
        {"cleanup_authorized product lease, folder gone", boundToGone(productLease(), Phase::cleanupAuthorized), false,
         idle, Health::maintenance, nullptr, Health::ready, After::removed, std::nullopt, false, true},
        {"cleanup_authorized service lease, folder gone", boundToGone(service, Phase::cleanupAuthorized), false, idle,
         Health::maintenance, nullptr, Health::ready, After::removed, std::nullopt, false, true},
        {"cleanup_authorized legacy product lease of this build", boundToGone(legacy, Phase::cleanupAuthorized), false,
         idle, Health::maintenance, nullptr, Health::maintenance, After::replaced, "component_committed", false, true},
        {"cleanup_authorized legacy product lease of another build", boundToGone(legacyOld, Phase::cleanupAuthorized),
         false, idle, Health::maintenance, nullptr, Health::ready, After::removed, std::nullopt, false, true},
        {"cleanup_authorized repair lease without record",
         boundToGone(serviceLease(PolicyMaintenanceKind::corruptStateRepair), Phase::cleanupAuthorized), false,
         std::nullopt, Health::maintenance, nullptr, Health::setupRequired, After::removed, std::nullopt, false, true},
        {"data removal of an earlier boot", plain(dataLease(kNoSuchPID, 1)), false, idle, Health::maintenance, reboot(),
         Health::ready, After::removed},
        {"data removal whose owner is gone", plain(dataLease(kNoSuchPID, 1)), false, idle, Health::maintenance, nullptr,
         Health::ready, After::removed},
        {"data removal whose owner is gone, without record", plain(dataLease(kNoSuchPID, 1)), false, std::nullopt,
         Health::maintenance, nullptr, Health::setupRequired, After::removed},

        // ---- The transaction folder exists: nothing is removed, nothing expires ----
        {"claimed lease beside the folder", plain(service, Phase::claimed), true, idle, Health::ready, pastDeadline(),
         Health::maintenance, After::kept, "claimed"},
        {"package_owned lease bound to the folder", boundToFolder(service, Phase::packageOwned), true, idle,
         Health::ready, reboot(), Health::maintenance, After::kept, "package_owned"},
        {"cleanup_authorized lease bound to the folder", boundToFolder(productLease(), Phase::cleanupAuthorized), true,
         idle, Health::ready, nullptr, Health::maintenance, After::kept, "cleanup_authorized"},
        {"package_owned lease bound to another folder",
         [service](const Folder& folder) -> std::optional<PolicyMaintenanceLease> {
             // Same device but the next inode, so the identity cannot match the folder that was
             // really made. Such a mismatch must end in recoveryRequired with the lease left in
             // place.
             return bound(service, Phase::packageOwned, Folder{folder.device, folder.inode + 1});
         },
         true, idle, Health::maintenance, nullptr, Health::recoveryRequired, After::kept, "package_owned"},
        {"pending ticket beside the folder, even expired", plain(service), true, idle, Health::maintenance,
         pastDeadline(), Health::recoveryRequired, After::kept, "pending"},
        {"data removal beside the folder", plain(dataLease(kNoSuchPID, 1)), true, idle, Health::maintenance, nullptr,
         Health::recoveryRequired, After::kept, "pending", true},
        {"folder without lease or record", none(), true, std::nullopt, Health::setupRequired, nullptr,
         Health::maintenance},
        {"folder beside a freshly enrolled record", none(), true, idleRecord(1), Health::ready, nullptr,
         Health::maintenance},
        {"folder beside an idle record of generation 7", none(), true, idleRecord(7), Health::ready, nullptr,
         Health::recoveryRequired},
        {"folder beside a pending receipt", none(), true, receiptRecord(), Health::ready, nullptr, Health::maintenance},
        {"folder beside a running session", none(), true, activeRecord(), Health::ready, nullptr, Health::maintenance},
    };
}

class MaintenanceReconciliationTable : public ::testing::TestWithParam<Row> {};

// Runs a single reconciliation per row on a fresh harness, so no row sees the lease, record or
// clock of another.
TEST_P(MaintenanceReconciliationTable, Decides) {
    const Row& row = GetParam();
    RuntimeHarness h;
    h.make();
    // Must come before the lease is built: boundToFolder() copies this identity into the lease.
    const Folder folder = row.folder ? makeTransactionFolder(h) : kGoneFolder;
    const std::optional<PolicyMaintenanceLease> lease = row.lease(folder);
    if (lease) {
        putLease(h, *lease);
    }
    // Record and health are written straight into the session under the runtime's lock, which lets
    // a row begin from a combination such as setupRequired beside an existing folder.
    Access::locked(*h.runtime, [&] {
        Access::session(*h.runtime).record = row.record;
        Access::session(*h.runtime).health = row.before;
    });
    // Calling an empty std::function throws, so rows with nullptr are skipped here.
    if (row.time) {
        row.time(h);
    }

    // True is expected even for rows that end in recoveryRequired; the decision itself is read
    // from the health, the disk and the caches.
    ASSERT_TRUE(MaintenanceAccess::reconcile(*h.runtime));

    EXPECT_EQ(Access::health(*h.runtime), row.health);
    const auto stored = storedLease(h);
    switch (row.after) {
    case After::none:
    case After::removed:
        EXPECT_FALSE(stored);
        break;
    case After::kept:
        // Compares the two optionals as a whole, so a vanished lease fails as well as one with a
        // changed field. The rows marked kept do have a lease.
        EXPECT_EQ(stored, lease);
        break;
    case After::replaced:
        ASSERT_TRUE(stored);
        // The expected lease is derived from the old one and the current continuous time. This
        // holds because nothing moves the clock between the reconciliation and this call.
        EXPECT_EQ(*stored, *PolicyRuntime::productComponentCommittedLease(*lease, *h.clock->continuousNanoseconds()));
        break;
    }
    Access::locked(*h.runtime, [&] {
        EXPECT_EQ(Access::maintenance(*h.runtime).cachedMaintenancePhase, row.cachedPhase);
        EXPECT_EQ(Access::dataRemoval(*h.runtime).cachedDataRemoval, row.cachedDataRemoval);
        const auto& finished = Access::maintenance(*h.runtime).completedProductMaintenance;
        // Set in the rows whose cleanup_authorized lease has lost its folder: a missing folder
        // there means the cleanup finished. A package_owned lease without its folder is not
        // remembered and needs recovery.
        if (row.remembers) {
            // A failed ASSERT leaves just this lambda, which is enough to keep the next line from
            // reading an empty optional.
            ASSERT_TRUE(finished);
            EXPECT_EQ(*finished, (PolicyCompletedProductMaintenance{lease->transactionID, lease->lifecycleClientCDHash,
                                                                    kGoneFolder.device, kGoneFolder.inode}));
        } else {
            EXPECT_FALSE(finished);
        }
    });
}

INSTANTIATE_TEST_SUITE_P(Rows, MaintenanceReconciliationTable, ::testing::ValuesIn(rows()),
                         [](const ::testing::TestParamInfo<Row>& info) {
                             // GoogleTest wants test names of letters, digits and underscores,
                             // each used once. "no lease: maintenance ends" becomes
                             // "no_lease__maintenance_ends", so two row names must differ in more
                             // than punctuation.
                             std::string name = info.param.name;
                             for (char& c : name) {
                                 // The cast matters because std::isalnum is undefined for a
                                 // negative char.
                                 c = std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
                             }
                             return name;
                         });

// The tick and the start-up run the reconciliation: a ticket blocks runtime preparation until its
// deadline, and a reboot ends every lease that no transaction folder holds.
TEST(PolicyRuntimeMaintenanceReconciliation, TheTickEndsATicketAtItsDeadline) {
    RuntimeHarness h;
    startWith(h, idleRecord());
    ASSERT_EQ(requestTicket(*h.runtime, ticketRequest()).result, PolicyResultCode::ok);
    // Sends the same request both times. The later ok therefore also shows that the earlier
    // refusal is not repeated as a remembered answer.
    const auto reserve = [&] {
        return h.runtime
            ->reserveRuntimePreparation(PolicyStatusRequestV1(uuid(760)), kController, controllerConnection())
            .result;
    };
    EXPECT_EQ(reserve(), PolicyResultCode::maintenanceActive);
    // Stops one second short of the deadline: ticks have run by now and must have left the ticket
    // alone.
    h.advance(std::chrono::nanoseconds(kTicketNS) - 1s);
    EXPECT_TRUE(storedLease(h));
    EXPECT_EQ(Access::health(*h.runtime), PolicyServiceHealth::maintenance);
    EXPECT_EQ(h.runtime->snapshot().maintenancePhase, std::optional<std::string>("pending"));
    // One second reaches the deadline and 600 ms more, the length of a tick, makes sure a tick
    // runs at or after it.
    h.advance(1s + 600ms);
    EXPECT_FALSE(storedLease(h));
    EXPECT_EQ(Access::health(*h.runtime), PolicyServiceHealth::ready);
    EXPECT_EQ(reserve(), PolicyResultCode::ok);
}

// Takes the expiry by reboot through a real start-up instead of a direct call, once for each of
// the six phases, with a fresh harness every time.
TEST(PolicyRuntimeMaintenanceReconciliation, ARebootEndsEveryLeaseButABoundOne) {
    struct Row {
        PolicyMaintenanceLease lease;
        PolicyMaintenancePhase phase;
        bool survives;
    };
    const Row rows[] = {
        {serviceLease(), PolicyMaintenancePhase::pending, false},
        {serviceLease(), PolicyMaintenancePhase::claimed, false},
        {componentLease(47), PolicyMaintenancePhase::componentCommitted, false},
        {appLease(), PolicyMaintenancePhase::exchange, false},
        {serviceLease(), PolicyMaintenancePhase::packageOwned, true},
        {productLease(), PolicyMaintenancePhase::cleanupAuthorized, true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(toString(row.phase));
        RuntimeHarness h;
        const auto folder = makeTransactionFolder(h);
        PolicyMaintenanceLease lease = row.lease;
        lease.phase = row.phase;
        if (row.survives) {
            lease = bound(lease, row.phase, folder);
        } else {
            // The folder has to go for unbound leases. The table shows why: beside an existing
            // folder nothing expires, so a claimed lease would be kept and a pending one would
            // need recovery.
            removeTransactionFolder(h);
        }
        putLease(h, lease);
        // The reboot comes after the lease is stored and before the start, so the start-up meets a
        // lease from an earlier boot.
        h.clock->reboot(kBootB);
        startWith(h, idleRecord());
        EXPECT_EQ(storedLease(h).has_value(), row.survives);
        EXPECT_EQ(Access::health(*h.runtime),
                  row.survives ? PolicyServiceHealth::maintenance : PolicyServiceHealth::ready);
    }
}

TEST(PolicyRuntimeMaintenanceReconciliation, AnUnreadableLeaseAtStartNeedsRecovery) {
    RuntimeHarness h;
    // Written before the start, since the start-up is what reads it. Content that does not parse
    // must not pass for "no lease", which would have ended in ready.
    h.folder.write(".maintenance-lease.json", "not a lease");
    startWith(h, idleRecord());
    EXPECT_EQ(Access::health(*h.runtime), PolicyServiceHealth::recoveryRequired);
    // The timer has to exist even in recoveryRequired, so that the tick goes on.
    EXPECT_TRUE(Access::hasTimer(*h.runtime));
}

TEST(PolicyRuntimeMaintenanceReconciliation, ExpiryRule) {
    RuntimeHarness h;
    h.make();
    PolicyMaintenanceLease lease = serviceLease();
    // Changes the shared lease on each call. Phase and folder identity move together:
    // package_owned and cleanup_authorized carry a device and inode, the other phases carry
    // neither.
    const auto expired = [&](PolicyMaintenancePhase phase) {
        lease.phase = phase;
        if (phase == PolicyMaintenancePhase::packageOwned || phase == PolicyMaintenancePhase::cleanupAuthorized) {
            lease.transactionDirectoryDevice = 1;
            lease.transactionDirectoryInode = 2;
        } else {
            lease.transactionDirectoryDevice.reset();
            lease.transactionDirectoryInode.reset();
        }
        return MaintenanceAccess::leaseExpired(*h.runtime, lease);
    };
    EXPECT_FALSE(expired(PolicyMaintenancePhase::pending));
    h.clock->advance(std::chrono::nanoseconds(kTicketNS - 1));
    EXPECT_FALSE(expired(PolicyMaintenancePhase::claimed));
    h.clock->advance(1ns);
    EXPECT_TRUE(expired(PolicyMaintenancePhase::claimed)) << "at the deadline";
    EXPECT_TRUE(expired(PolicyMaintenancePhase::exchange));
    // The clock still stands at the deadline that has just ended the claimed and exchange leases,
    // so these two show that a bound phase does not expire with time.
    EXPECT_FALSE(expired(PolicyMaintenancePhase::packageOwned));
    EXPECT_FALSE(expired(PolicyMaintenancePhase::cleanupAuthorized));

    // A second harness is needed because the first clock is already at the deadline, where the
    // lease would count as expired for that reason alone.
    RuntimeHarness b;
    b.make();
    // The last call of expired() left the lease in cleanup_authorized with a folder identity; it
    // must be unbound again for the clock to matter.
    lease.phase = PolicyMaintenancePhase::pending;
    lease.transactionDirectoryDevice.reset();
    lease.transactionDirectoryInode.reset();
    b.clock->setContinuousNanoseconds(std::nullopt);
    EXPECT_TRUE(MaintenanceAccess::leaseExpired(*b.runtime, lease)) << "no continuous time";
    // Gives the time back before the boot session is taken away, so that each check has a single
    // cause. A clock value that cannot be read counts as expired.
    b.clock->setContinuousNanoseconds(kStartNS);
    b.clock->setBootSessionValue(std::nullopt);
    EXPECT_TRUE(MaintenanceAccess::leaseExpired(*b.runtime, lease)) << "no boot session";
    b.clock->setBootSessionValue(kBootB);
    EXPECT_TRUE(MaintenanceAccess::leaseExpired(*b.runtime, lease)) << "another boot";
}

} // namespace
} // namespace quenlith::policyd::testing

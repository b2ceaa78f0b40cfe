#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <functional>
#include <future>
#include <thread>

#include "fixtures.hpp"
#include "lease_owner_fixture.hpp"
#include "maintenance_fixtures.hpp"
#include "platform/crypto/sha256.hpp"
#include "platform/proc/child_process.hpp"
#include "platform/proc/process_stat.hpp"
#include "platform/proc/start_identity.hpp"

namespace quenlith::policyd::testing {
namespace {

using namespace std::chrono_literals;
using namespace policy;

#define SPAWN_OWNER(name)                                                                                              \
    auto name = Owner::spawn();                                                                                        \
    if (!name) {                                                                                                       \
        GTEST_SKIP() << "spawning a process of uid 501 needs root";                                                    \
    }

PolicyMaintenanceDecision begin(RuntimeHarness& h, std::int32_t pid, std::uint64_t startIdentity,
                                const std::string& requestID = uuid(740)) {
    return h.runtime->beginDataRemoval(PolicyStatusRequestV1(requestID), kController, kControllerBuild,
                                       kControllerCDHash, controllerConnection(), pid, startIdentity);
}

struct Projections {
    int removals = 0;
    PolicyRuntime::ProjectionRemoval removal() {
        return [this]() -> std::expected<void, std::string> {
            ++removals;
            return {};
        };
    }
};

PolicyMaintenanceDecision finish(RuntimeHarness& h, const std::string& id, std::int32_t pid,
                                 std::uint64_t startIdentity, bool release, Projections& projections) {
    return h.runtime->finishDataRemoval(leaseAction(id), kController, kControllerCDHash, pid, startIdentity, release,
                                        projections.removal());
}

TEST(PolicyRuntimeDataRemoval, BeginChecksInOrderOneRowPerResult) {
    struct Row {
        const char* name;
        std::optional<PolicyRecord> record;
        std::function<PolicyMaintenanceDecision(RuntimeHarness&)> act;
        Code expected;
    };
    // The owner is never looked at before the lease exists, so these rows need no living process.
    const auto plain = [](RuntimeHarness& h) { return begin(h, 4242, 1); };
    PolicyRecord cleanupPending = idleRecord();
    cleanupPending.pendingEngineCleanup = PolicyEngineCleanup{kController, kBootA};
    const Row rows[] = {
        {"busy while an engine cleanup is pending", cleanupPending, plain, Code::busy},
        {"invalid_request from pid 1", idleRecord(), [](RuntimeHarness& h) { return begin(h, 1, 1); },
         Code::invalidRequest},
        {"invalid_request without start identity", idleRecord(), [](RuntimeHarness& h) { return begin(h, 4242, 0); },
         Code::invalidRequest},
        {"invalid_request with a bad request id", idleRecord(),
         [](RuntimeHarness& h) { return begin(h, 4242, 1, "request"); }, Code::invalidRequest},
        {"not_idle during a session", activeRecord(), plain, Code::notIdle},
        {"not_idle before enrolment", std::nullopt, plain, Code::notIdle},
        {"wrong_controller_uid for another user", idleRecord(),
         [](RuntimeHarness& h) {
             return h.runtime->beginDataRemoval(PolicyStatusRequestV1(uuid(740)), kController + 1, kControllerBuild,
                                                kControllerCDHash, controllerConnection(), 4242, 1);
         },
         Code::wrongControllerUID},
        {"enforcement_unhealthy without a boot session", idleRecord(),
         [](RuntimeHarness& h) {
             h.clock->setBootSessionValue(std::nullopt);
             return begin(h, 4242, 1);
         },
         Code::enforcementUnhealthy},
        {"maintenance_active beside a service transaction", idleRecord(),
         [](RuntimeHarness& h) {
             makeTransactionFolder(h);
             return begin(h, 4242, 1);
         },
         Code::maintenanceActive},
        {"maintenance_active while a service ticket is held", idleRecord(),
         [](RuntimeHarness& h) {
             putLease(h, serviceLease());
             return begin(h, 4242, 1);
         },
         Code::maintenanceActive},
        {"storage_degraded while recovery is required", idleRecord(),
         [](RuntimeHarness& h) {
             Access::setHealth(*h.runtime, Health::recoveryRequired);
             return begin(h, 4242, 1);
         },
         Code::storageDegraded},
        {"storage_degraded when the fence cannot be written", idleRecord(),
         [](RuntimeHarness& h) {
             h.failStoreWrites(true);
             return begin(h, 4242, 1);
         },
         Code::storageDegraded},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        RuntimeHarness h;
        startWith(h, row.record);
        EXPECT_EQ(row.act(h), PolicyMaintenanceDecision::code(row.expected));
        EXPECT_FALSE(h.runtime->dataRemovalSuppressesProjection());
        if (row.expected != Code::maintenanceActive) {
            EXPECT_FALSE(storedLease(h));
        }
    }
}

// The idle daemon reads its maintenance state through the store every tick. A data removal that
// meets such a read waits for it within its limit (the connection gives it one), rather than telling
// the user to try again; with no time to wait it answers busy and writes no fence.
TEST(PolicyRuntimeDataRemoval, BeginWaitsForTheDaemonsOwnStorageOperationWithinItsLimit) {
    SPAWN_OWNER(owner);
    for (const bool waits : {false, true}) {
        SCOPED_TRACE(waits ? "given time to wait" : "with no time to wait");
        RuntimeHarness h;
        startWith(h, idleRecord());
        std::promise<void> entered;
        std::promise<void> release;
        auto released = release.get_future().share();
        std::thread holder([&] {
            (void)Access::withStorage(*h.runtime, [&]() -> std::expected<void, std::string> {
                entered.set_value();
                // Held until the removal has answered, or, when it may wait, a moment.
                released.wait_for(waits ? 50ms : 60s);
                return {};
            });
        });
        entered.get_future().wait();
        const auto opened =
            h.runtime->beginDataRemoval(PolicyStatusRequestV1(uuid(740)), kController, kControllerBuild,
                                        kControllerCDHash, controllerConnection(), owner->pid(),
                                        owner->startIdentity(), waits ? 60s : 0ms);
        release.set_value();
        holder.join();
        EXPECT_EQ(opened.result, waits ? Code::ok : Code::busy);
        EXPECT_EQ(storedLease(h).has_value(), waits);
    }
}

TEST(PolicyRuntimeDataRemoval, FenceFromBeginToRelease) {
    SPAWN_OWNER(owner);
    RuntimeHarness h;
    startWith(h, receiptRecord()); // a receipt the controller never fetched is accepted and dropped
    const auto opened = begin(h, owner->pid(), owner->startIdentity());
    ASSERT_EQ(opened.result, Code::ok);
    const std::string id = *opened.transactionID;

    PolicyMaintenanceLease expected = dataLease(owner->pid(), owner->startIdentity());
    expected.transactionID = id;
    expected.idleStoreGeneration = receiptRecord().storeGeneration;
    EXPECT_EQ(storedLease(h), expected);
    EXPECT_EQ(Access::health(*h.runtime), Health::maintenance);
    EXPECT_TRUE(h.runtime->dataRemovalSuppressesProjection());
    EXPECT_TRUE(Access::hasTimer(*h.runtime));
    EXPECT_EQ(h.runtime->snapshot().maintenanceHolder,
              (PolicyMaintenanceHolderV1{"data_remove", std::nullopt, kController,
                                         static_cast<std::uint64_t>(h.clock->wallNanoseconds() / 1'000'000)}))
        << "the status names the data removal and its user";

    // The same process asking again gets the same fence; another process of the user does not.
    EXPECT_EQ(begin(h, owner->pid(), owner->startIdentity(), uuid(741)), opened);
    EXPECT_EQ(begin(h, 4242, 1).result, Code::maintenanceActive);
    EXPECT_EQ(storedLease(h), expected);

    // The fence holds while its owner lives.
    h.advance(10s);
    EXPECT_EQ(storedLease(h), expected);

    Projections projections;
    EXPECT_EQ(finish(h, id, owner->pid(), owner->startIdentity() + 1, false, projections).result,
              Code::settingsTicketMismatch)
        << "a restarted application with the same pid";
    EXPECT_EQ(finish(h, uuid(742), owner->pid(), owner->startIdentity(), false, projections).result,
              Code::settingsTicketMismatch);
    EXPECT_EQ(projections.removals, 0);

    // Behind the fence: the receipt is acknowledged and the projection removed; the fence stays.
    EXPECT_EQ(finish(h, id, owner->pid(), owner->startIdentity(), false, projections),
              PolicyMaintenanceDecision::code(Code::ok));
    const auto record = Access::record(*h.runtime);
    ASSERT_TRUE(record);
    EXPECT_FALSE(record->completionReceipt);
    EXPECT_EQ(h.stored(), record);
    EXPECT_EQ(record->idempotency.recentResults.back().canonicalRequestSHA256,
              platform::crypto::sha256Hex("data_remove:" + id));
    EXPECT_EQ(projections.removals, 1);
    EXPECT_TRUE(storedLease(h));
    EXPECT_EQ(Access::health(*h.runtime), Health::maintenance);

    EXPECT_EQ(finish(h, id, owner->pid(), owner->startIdentity(), false, projections).result, Code::ok);
    EXPECT_EQ(projections.removals, 2) << "the projection is removed again";
    EXPECT_EQ(Access::record(*h.runtime), record) << "nothing left to acknowledge";

    EXPECT_EQ(finish(h, id, owner->pid(), owner->startIdentity(), true, projections).result, Code::ok);
    EXPECT_FALSE(storedLease(h));
    EXPECT_EQ(Access::health(*h.runtime), Health::ready);
    EXPECT_FALSE(h.runtime->dataRemovalSuppressesProjection());
    EXPECT_EQ(h.runtime->snapshot().maintenancePhase, std::nullopt);
}

// The generation published after a pass (the last one published being `generation`, with the
// runtime's health now); none when the pass failed.
std::optional<std::int64_t> publish(RuntimeHarness& h, std::optional<std::int64_t> generation,
                                    FakeProjectionPublisher& publisher) {
    std::optional<PolicyPublishedProjection> before;
    if (generation) {
        const auto projection = h.runtime->projection();
        before = PolicyPublishedProjection{*generation,
                                           projection ? projection->health() : policy::PolicyServiceHealth::ready};
    }
    auto published = h.runtime->publishProjectionIfNeeded(before, publisher);
    return published && *published ? std::optional<std::int64_t>((*published)->generation) : std::nullopt;
}

TEST(PolicyRuntimeDataRemoval, FenceSuppressesTheProjection) {
    SPAWN_OWNER(owner);
    RuntimeHarness h;
    startWith(h, idleRecord());
    FakeProjectionPublisher publisher;
    ASSERT_EQ(publish(h, std::nullopt, publisher), std::optional<std::int64_t>(3));
    ASSERT_EQ(publisher.published().size(), 1u);

    const auto opened = begin(h, owner->pid(), owner->startIdentity());
    ASSERT_EQ(opened.result, Code::ok);
    PolicyRecord next = idleRecord(4);
    ASSERT_TRUE(Access::commit(*h.runtime, PolicyReduction{next, Code::ok, false, false}));
    EXPECT_EQ(publish(h, 3, publisher), std::optional<std::int64_t>(3));
    EXPECT_EQ(publisher.published().size(), 1u) << "nothing is published while the fence is held";

    Projections projections;
    ASSERT_EQ(finish(h, *opened.transactionID, owner->pid(), owner->startIdentity(), true, projections).result,
              Code::ok);
    EXPECT_EQ(publish(h, 3, publisher), std::optional<std::int64_t>(4));
    EXPECT_EQ(publisher.published().size(), 2u);
}

TEST(PolicyRuntimeDataRemoval, FenceEndsWhenItsOwnerIsKilled) {
    SPAWN_OWNER(owner);
    RuntimeHarness h;
    startWith(h, idleRecord());
    const auto opened = begin(h, owner->pid(), owner->startIdentity());
    ASSERT_EQ(opened.result, Code::ok);
    h.advance(3s);
    ASSERT_TRUE(storedLease(h)) << "a living owner keeps its fence";

    owner->killAndReap();
    h.advance(600ms);
    EXPECT_FALSE(storedLease(h));
    EXPECT_EQ(Access::health(*h.runtime), Health::ready);
    EXPECT_FALSE(h.runtime->dataRemovalSuppressesProjection());
    Projections projections;
    EXPECT_EQ(finish(h, *opened.transactionID, owner->pid(), owner->startIdentity(), true, projections).result,
              Code::settingsTicketMismatch);
    EXPECT_EQ(begin(h, 4242, 1).result, Code::ok) << "the next removal may begin";
}

TEST(PolicyRuntimeDataRemoval, FenceEndsWhenItsOwnerIsAZombie) {
    SPAWN_OWNER(owner);
    RuntimeHarness h;
    startWith(h, idleRecord());
    ASSERT_EQ(begin(h, owner->pid(), owner->startIdentity()).result, Code::ok);
    h.advance(3s);
    ASSERT_TRUE(storedLease(h));

    ASSERT_TRUE(owner->killLeavingZombie());
    h.advance(600ms);
    EXPECT_FALSE(storedLease(h)) << "a zombie owner is gone although its pid still exists";
    EXPECT_EQ(Access::health(*h.runtime), Health::ready);
}

TEST(PolicyRuntimeDataRemoval, FenceEndsWithTheBootSession) {
    SPAWN_OWNER(owner);
    RuntimeHarness h;
    startWith(h, idleRecord());
    const auto opened = begin(h, owner->pid(), owner->startIdentity());
    ASSERT_EQ(opened.result, Code::ok);

    // The owner still runs (in this test's world) but the machine rebooted: the restarted daemon
    // finds a fence of another boot.
    h.clock->reboot(kBootB);
    h.restart();
    EXPECT_FALSE(storedLease(h));
    EXPECT_EQ(Access::health(*h.runtime), Health::ready);
    Projections projections;
    EXPECT_EQ(finish(h, *opened.transactionID, owner->pid(), owner->startIdentity(), true, projections).result,
              Code::settingsTicketMismatch);
}

TEST(PolicyRuntimeDataRemoval, BeginAfterDegradedStorageRecovers) {
    SPAWN_OWNER(owner);
    RuntimeHarness h;
    startWith(h, idleRecord());
    Access::setHealth(*h.runtime, Health::persistenceDegraded);
    EXPECT_EQ(begin(h, owner->pid(), owner->startIdentity()).result, Code::ok)
        << "the reconciliation restores the health first";
    // A receipt acknowledgement that cannot be stored leaves the fence and the projection as they were.
    RuntimeHarness r;
    startWith(r, receiptRecord());
    const auto opened = begin(r, owner->pid(), owner->startIdentity());
    ASSERT_EQ(opened.result, Code::ok);
    r.failStoreWrites(true);
    Projections projections;
    EXPECT_EQ(finish(r, *opened.transactionID, owner->pid(), owner->startIdentity(), false, projections),
              PolicyMaintenanceDecision::code(Code::storageDegraded));
    EXPECT_EQ(projections.removals, 0);
    EXPECT_EQ(Access::health(*r.runtime), Health::persistenceDegraded);
    EXPECT_TRUE(storedLease(r));
}

} // namespace
} // namespace quenlith::policyd::testing

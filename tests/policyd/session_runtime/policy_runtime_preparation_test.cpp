/*
 * Tests the life of a runtime preparation through the runtime's public calls: a reservation stores
 * an engine cleanup and hands out a token, finishing binds the token to one agent, and only then
 * may a begin go ahead. From there the preparation can expire, be cancelled by a failed finish or
 * by a disconnect, or be suspended by other runtime state. A dead preparation keeps its place, so
 * later reservations are answered busy. The tests move the harness clock to reach the deadline and
 * read the held preparation under the runtime's lock.
 */
#include <gtest/gtest.h>

#include <functional>

#include "fixtures.hpp"
#include "maintenance_fixtures.hpp"
#include "policy_shared/domain/policy_validation.hpp"

namespace quenlith::policyd::testing {
namespace {

using namespace std::chrono_literals;
using namespace policy;

// Reserves as the controller, so a test varies only the connection or the answer to whether that
// connection is still open.
PolicyRuntimePreparationDecision reserve(
    RuntimeHarness& h, const std::string& connection = controllerConnection(),
    std::function<bool()> open = [] { return true; }) {
    return h.runtime->reserveRuntimePreparation(PolicyStatusRequestV1(uuid(760)), kController, connection, open);
}

// Returns a copy taken under the lock, so the expectations can look at it after the lock is
// released.
std::optional<PolicyRuntimePreparation> preparation(RuntimeHarness& h) {
    return Access::locked(*h.runtime, [&] { return Access::preparation(*h.runtime).runtimePreparation; });
}

// Each row has one obstacle, and a refusal has to leave neither a token nor a held preparation
// behind. The health column tells refusals that merely turn the caller away from those that also
// degrade the service.
TEST(PolicyRuntimePreparation, ReservationChecksInOrderOneRowPerResult) {
    struct Row {
        const char* name;
        std::optional<PolicyRecord> record;
        std::function<PolicyRuntimePreparationDecision(RuntimeHarness&)> act;
        Code expected;
        Health health = Health::ready;
    };
    const auto plain = [](RuntimeHarness& h) { return reserve(h); };
    // A cleanup already in the record means an earlier agent may still have to be dealt with, so a
    // new reservation must not overwrite it.
    PolicyRecord cleanupPending = idleRecord();
    cleanupPending.pendingEngineCleanup = PolicyEngineCleanup{kController, kBootA};
    const Row rows[] = {
        {"enforcement_unhealthy when the connection is closed", idleRecord(),
         [](RuntimeHarness& h) { return reserve(h, controllerConnection(), [] { return false; }); },
         Code::enforcementUnhealthy},
        {"busy while the previous agent's cleanup is pending", cleanupPending, plain, Code::busy},
        {"busy while a begin waits", idleRecord(),
         [](RuntimeHarness& h) {
             Access::locked(*h.runtime, [&] {
                 // The pending begin is planted directly, so the row needs no real begin that
                 // waits.
                 Access::admission(*h.runtime).pendingBegin = PolicyRuntimePendingBegin{uuid(9), uuid(10), false, {}};
             });
             return reserve(h);
         },
         Code::busy},
        {"invalid_request for a connection id that is no UUID", idleRecord(),
         [](RuntimeHarness& h) { return reserve(h, "connection"); }, Code::invalidRequest},
        {"wrong_controller_uid before enrolment", std::nullopt, plain, Code::wrongControllerUID, Health::setupRequired},
        {"wrong_controller_uid for another user", idleRecord(),
         [](RuntimeHarness& h) {
             return h.runtime->reserveRuntimePreparation(PolicyStatusRequestV1(uuid(760)), kController + 1,
                                                         controllerConnection());
         },
         Code::wrongControllerUID},
        {"already_active during a session", activeRecord(), plain, Code::alreadyActive},
        {"storage_degraded when the reconciliation fails", idleRecord(),
         [](RuntimeHarness& h) {
             // The lease file holds an empty JSON object, which the reconciliation cannot accept
             // as a lease; the reservation then fails as a storage problem instead of assuming
             // that no lease exists.
             h.folder.write(".maintenance-lease.json", "{}", 0644);
             return reserve(h);
         },
         Code::storageDegraded, Health::persistenceDegraded},
        {"maintenance_active while a lease is held", idleRecord(),
         [](RuntimeHarness& h) {
             putLease(h, serviceLease());
             return reserve(h);
         },
         Code::maintenanceActive, Health::maintenance},
        {"recovery_required without continuous time", idleRecord(),
         [](RuntimeHarness& h) {
             h.clock->setContinuousNanoseconds(std::nullopt);
             return reserve(h);
         },
         Code::recoveryRequired},
        {"recovery_required when the deadline would overflow", idleRecord(),
         [](RuntimeHarness& h) {
             // One nanosecond too late: 18,446,743,893,709,551,616 + 180,000,000,000 is 2^64,
             // which does not fit in 64 bits. A wrapped deadline would be 0, so the reservation is
             // refused instead.
             h.clock->setContinuousNanoseconds(18'446'743'893'709'551'616ULL);
             return reserve(h);
         },
         Code::recoveryRequired},
        {"enforcement_unhealthy when the connection closes meanwhile", idleRecord(),
         [](RuntimeHarness& h) {
             // Open on the first call and closed on the second, so the row passes only if the
             // reservation asks again after its first check. The counter is shared because a
             // std::function may be copied, and every copy has to count together.
             auto calls = std::make_shared<int>(0);
             return reserve(h, controllerConnection(), [calls] { return ++*calls == 1; });
         },
         Code::enforcementUnhealthy},
        {"storage_degraded when the cleanup cannot be stored", idleRecord(),
         [](RuntimeHarness& h) {
             // The cleanup must be on disk before a preparation is held, so a failed write has to
             // refuse the reservation as a whole.
             h.failStoreWrites(true);
             return reserve(h);
         },
         Code::storageDegraded, Health::persistenceDegraded},
        {"ok at the last deadline that fits", idleRecord(),
         [](RuntimeHarness& h) {
             // One less than the overflowing row: adding 180 s gives 2^64 - 1, the largest
             // deadline that can be represented.
             h.clock->setContinuousNanoseconds(18'446'743'893'709'551'615ULL);
             return reserve(h);
         },
         Code::ok},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        RuntimeHarness h;
        startWith(h, row.record);
        const auto decision = row.act(h);
        EXPECT_EQ(decision.result, row.expected);
        EXPECT_EQ(Access::health(*h.runtime), row.health);
        // Only the accepted row holds a token, whose value is not known beforehand, so it is
        // checked by its flag and skips the refusal checks below.
        if (row.expected == Code::ok) {
            EXPECT_TRUE(decision.activationRequired);
            continue;
        }
        EXPECT_EQ(decision, (PolicyRuntimePreparationDecision{row.expected, std::nullopt, false}));
        EXPECT_FALSE(preparation(h)) << "a refusal leaves no preparation";
        // A degraded store leaves a timer behind, so the runtime wakes again by itself.
        if (row.health == Health::persistenceDegraded) {
            EXPECT_TRUE(Access::hasTimer(*h.runtime));
        }
    }
}

// Follows one preparation from reservation through binding to the repeated answer. The order of
// the calls matters, since each step relies on the state the one before it left.
TEST(PolicyRuntimePreparation, ReservationWritesTheCleanupBeforeAnyAgentStarts) {
    RuntimeHarness h;
    startWith(h, idleRecord());
    const auto decision = reserve(h);
    ASSERT_EQ(decision.result, Code::ok);
    ASSERT_TRUE(decision.token);
    EXPECT_TRUE(PolicyValidation::isCanonicalUUID(*decision.token));
    EXPECT_TRUE(decision.activationRequired);

    // The stored record is compared as a whole, so the cleanup is shown to be saved while the
    // agent is still unbound.
    PolicyRecord expected = idleRecord(4);
    expected.pendingEngineCleanup = PolicyEngineCleanup{kController, kBootA};
    EXPECT_EQ(h.stored(), expected);
    // Activation is still in flight, nothing is cancelled and no engine is bound; the deadline is
    // the start time plus 180 s.
    EXPECT_EQ(preparation(h), (PolicyRuntimePreparation{*decision.token, kController, controllerConnection(), kBootA,
                                                        kStartNS + 180'000'000'000, true, false, std::nullopt}));
    EXPECT_TRUE(Access::hasTimer(*h.runtime));
    EXPECT_TRUE(h.runtime->runtimePreparationIsCurrent(*decision.token));
    EXPECT_FALSE(h.runtime->runtimePreparationIsCurrent(uuid(1)));

    // Until it is bound, nobody gets another one, not even the same connection.
    EXPECT_EQ(reserve(h).result, Code::busy);
    EXPECT_EQ(reserve(h, uuid(702)).result, Code::busy);

    // A wrong token is refused without spoiling the preparation, as the right token still binds it
    // on the next line.
    EXPECT_EQ(h.runtime->finishRuntimePreparation(uuid(1), kAgent), Code::staleSession);
    EXPECT_EQ(h.runtime->finishRuntimePreparation(*decision.token, kAgent), Code::ok);
    EXPECT_EQ(h.runtime->finishRuntimePreparation(*decision.token, kAgent), Code::staleSession) << "bound once";
    EXPECT_EQ(preparation(h)->engine, kAgent);
    EXPECT_TRUE(Access::preparationAllowsBegin(*h.runtime, kController, kAgent));

    // The finished preparation is reported again to its connection, without another commit.
    const auto commits = h.persistence->commits().size();
    EXPECT_EQ(reserve(h), (PolicyRuntimePreparationDecision{Code::ok, decision.token, false}));
    EXPECT_EQ(h.persistence->commits().size(), commits);
    EXPECT_EQ(reserve(h, uuid(702)).result, Code::busy) << "another connection";
}

// Finishing with no usable agent cancels the preparation but does not remove it. The token is dead
// from then on, and the place stays taken.
TEST(PolicyRuntimePreparation, AnAgentThatIsMissingOrOfAnotherUserCancelsIt) {
    struct Row {
        const char* name;
        std::optional<PolicyPreparationEngineIdentity> engine;
    };
    const Row rows[] = {
        {"no agent found", std::nullopt},
        {"an agent of another user", PolicyPreparationEngineIdentity{kController + 1, 4321, 1}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        RuntimeHarness h;
        startWith(h, idleRecord());
        const auto token = *reserve(h).token;
        EXPECT_EQ(h.runtime->finishRuntimePreparation(token, row.engine), Code::enforcementUnhealthy);
        EXPECT_TRUE(preparation(h)->cancelled);
        EXPECT_FALSE(Access::preparationAllowsBegin(*h.runtime, kController, kAgent));
        EXPECT_FALSE(h.runtime->runtimePreparationIsCurrent(token));
        EXPECT_EQ(reserve(h).result, Code::busy) << "until the agent's cleanup is done";
    }
}

TEST(PolicyRuntimePreparation, AnAgentFoundAfterTheDeadlineCancelsIt) {
    RuntimeHarness h;
    startWith(h, idleRecord());
    const auto token = *reserve(h).token;
    // Exactly 180 s is already past the limit, so even the right agent arriving now cannot be
    // bound and cancels the preparation instead.
    h.clock->advance(180s);
    EXPECT_FALSE(h.runtime->runtimePreparationIsCurrent(token));
    EXPECT_EQ(h.runtime->finishRuntimePreparation(token, kAgent), Code::enforcementUnhealthy);
    EXPECT_TRUE(preparation(h)->cancelled);
}

// The preparation is bound first, so time or the boot session is the only thing that can end it.
// Liveness is read in three ways that have to agree: the begin check, the token check and the
// answer to a repeated reservation.
TEST(PolicyRuntimePreparation, ExpiresAfter180SecondsAndWithTheBootSession) {
    struct Row {
        const char* name;
        std::function<void(RuntimeHarness&)> time;
        bool live;
        // An expired preparation of this boot hands its agent to the cleanup; another boot's agent is gone.
        bool cleanupDemand;
    };
    const Row rows[] = {
        {"179.999 s later", [](RuntimeHarness& h) { h.clock->advance(180s - 1ms); }, true, false},
        {"180 s later", [](RuntimeHarness& h) { h.clock->advance(180s); }, false, true},
        {"asleep past the deadline", [](RuntimeHarness& h) { h.clock->sleep(181s); }, false, true},
        {"after a reboot", [](RuntimeHarness& h) { h.clock->reboot(kBootB); }, false, false},
        {"without a boot session", [](RuntimeHarness& h) { h.clock->setBootSessionValue(std::nullopt); }, false, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        RuntimeHarness h;
        startWith(h, idleRecord());
        const auto token = *reserve(h).token;
        ASSERT_EQ(h.runtime->finishRuntimePreparation(token, kAgent), Code::ok);
        row.time(h);
        EXPECT_EQ(Access::preparationAllowsBegin(*h.runtime, kController, kAgent), row.live);
        EXPECT_EQ(h.runtime->runtimePreparationIsCurrent(token), row.live);
        // A live preparation is reported again to its own connection, hence ok. A dead one still
        // holds the place, hence busy.
        EXPECT_EQ(reserve(h).result, row.live ? Code::ok : Code::busy) << "a dead preparation blocks until cleared";
        EXPECT_EQ(h.runtime->engineCleanupDemand(),
                  row.cleanupDemand ? std::optional<std::uint32_t>(kController) : std::nullopt);
    }
}

// Maintenance and a data removal only suspend the token. The preparation itself is not cancelled,
// so the token is current again once both are over.
TEST(PolicyRuntimePreparation, IsCurrentOnlyWhileNothingElseHappens) {
    RuntimeHarness h;
    startWith(h, idleRecord());
    const auto token = *reserve(h).token;
    ASSERT_TRUE(h.runtime->runtimePreparationIsCurrent(token));
    Access::setHealth(*h.runtime, Health::maintenance);
    EXPECT_FALSE(h.runtime->runtimePreparationIsCurrent(token));
    Access::setHealth(*h.runtime, Health::ready);
    Access::locked(*h.runtime, [&] { Access::dataRemoval(*h.runtime).cachedDataRemoval = true; });
    EXPECT_FALSE(h.runtime->runtimePreparationIsCurrent(token));
    Access::locked(*h.runtime, [&] { Access::dataRemoval(*h.runtime).cachedDataRemoval = false; });
    EXPECT_TRUE(h.runtime->runtimePreparationIsCurrent(token));
}

// The match depends on the stage. A bound preparation is compared with the whole engine identity,
// while one that is still activating knows only its owner, so any process of that user counts.
TEST(PolicyRuntimePreparation, DisconnectOfItsAgentCancelsIt) {
    struct Row {
        const char* name;
        bool bind;
        PolicyPreparationEngineIdentity disconnected;
        bool cancelled;
    };
    const Row rows[] = {
        {"the bound agent", true, kAgent, true},
        {"another process of the owner after binding", true, {kController, 4322, kAgent.startIdentity}, false},
        {"a process of the owner while activating", false, {kController, 999, 1}, true},
        {"a process of another user while activating", false, {kController + 1, 999, 1}, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        RuntimeHarness h;
        startWith(h, idleRecord());
        const auto token = *reserve(h).token;
        if (row.bind) {
            ASSERT_EQ(h.runtime->finishRuntimePreparation(token, kAgent), Code::ok);
        }
        h.runtime->runtimePreparationEngineDisconnected(row.disconnected);
        EXPECT_EQ(preparation(h)->cancelled, row.cancelled);
        // A cancelled preparation has to refuse the begin and a surviving one still has to allow
        // it. Unbound rows are left out, as a begin is refused there in either case.
        if (row.bind) {
            EXPECT_EQ(Access::preparationAllowsBegin(*h.runtime, kController, kAgent), !row.cancelled);
        }
    }
}

} // namespace
} // namespace quenlith::policyd::testing

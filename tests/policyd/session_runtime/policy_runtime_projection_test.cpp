/*
 * Tests when the runtime hands its record to a projection publisher and when it holds back. The
 * caller keeps what was last published, as a store generation and a health, and passes it into
 * each call; the runtime publishes only if its own state differs, and returns the new value for
 * the next call. A result without an error may still be empty, which means that nothing has been
 * published yet. The outcome of each delivery is reported back to the runtime, which affects its
 * snapshot health, its timer and whether it may exit when idle.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "fixtures.hpp"
#include "runtime_harness.hpp"

namespace quenlith::policyd::testing {
namespace {

using namespace std::chrono_literals;
using policy::PolicyPhase;
using policy::PolicyServiceHealth;
using Access = PolicyRuntimeTestAccess;

// The daemon's lifetime loop: one pass publishes when needed and reports how delivery went.
struct LifetimeLoop {
    PolicyRuntime& runtime;
    FakeProjectionPublisher publisher;
    // Baseline for the next pass, empty until something has been published.
    std::optional<PolicyPublishedProjection> published;

    bool pass() {
        auto result = runtime.publishProjectionIfNeeded(published, publisher);
        // Reported on every pass, so that a later success clears the unhealthy state a failure
        // left.
        runtime.setProjectionHealthy(result.has_value());
        // A failed pass keeps the old baseline. The change therefore still counts as unpublished
        // and the next pass tries it again.
        if (result) {
            published = *result;
        }
        return result.has_value();
    }
};

TEST(PolicyRuntimeProjection, FirstPassPublishesTheHeldRecordOnce) {
    RuntimeHarness h;
    h.seed(activeRecord());
    // Time passes between the stored record and the start, so the projection has to work out the
    // remaining time instead of copying the stored figure.
    h.clock->advance(10s);
    PolicyRuntime& runtime = h.start();
    LifetimeLoop loop{runtime};

    for (int i = 0; i < 5; ++i) {
        ASSERT_TRUE(loop.pass());
    }
    const auto published = loop.publisher.published();
    ASSERT_EQ(published.size(), 1u) << "an unchanged record is written once";
    const policy::PolicySessionProjection& p = published[0];
    EXPECT_EQ(p.record(), activeRecord());
    // 10 s have passed since the record's checkpoint, so 10,000 ms are gone. The clock began at 1
    // s, which makes the observation time 11 s.
    EXPECT_EQ(p.remainingMS(), activeSession().remainingMS - 10'000);
    EXPECT_EQ(p.observedContinuousNS(), 11'000'000'000u);
    EXPECT_EQ(p.bootSessionID(), kBootA);
    EXPECT_EQ(p.health(), PolicyServiceHealth::ready);
    EXPECT_EQ(loop.published, (PolicyPublishedProjection{2, PolicyServiceHealth::ready}));
    EXPECT_EQ(h.persistence->maximumHoldCountSeen(), 0);
}

TEST(PolicyRuntimeProjection, EachStoreGenerationIsPublishedOnce) {
    RuntimeHarness h;
    h.seed(activeRecord());
    PolicyRuntime& runtime = h.start();
    LifetimeLoop loop{runtime};

    // 4 * 61 = 244 passes of 250 ms each. Most of them find nothing new; only the first pass and
    // the two checkpoints raise the number of publications, to three in all.
    for (int pass = 0; pass < 4 * 61; ++pass) { // 61 s of 250 ms passes, two checkpoints meanwhile
        ASSERT_TRUE(loop.pass());
        h.advance(250ms);
    }
    const auto published = loop.publisher.published();
    ASSERT_EQ(published.size(), 3u);
    EXPECT_EQ(published[0].record().storeGeneration, 2);
    EXPECT_EQ(published[1].record().storeGeneration, 3);
    EXPECT_EQ(published[2].record().storeGeneration, 4);
    EXPECT_LT(published[2].remainingMS(), published[1].remainingMS());
}

// The end of a maintenance changes the service's health and not the record: the status is published
// again all the same, so that it never says "maintenance" once the maintenance is over.
TEST(PolicyRuntimeProjection, AChangeOfHealthAloneIsPublished) {
    RuntimeHarness h;
    h.seed(policy::PolicyRecord::initial(kController));
    PolicyRuntime& runtime = h.start();
    LifetimeLoop loop{runtime};
    ASSERT_TRUE(loop.pass());
    // Each health gets two passes: the first has to publish the change and the second has to stay
    // silent, which gives 1 + 2 = 3 publications. The return to ready is published although the
    // first one said the same, because the comparison is with the latest publication.
    for (const auto health : {PolicyServiceHealth::maintenance, PolicyServiceHealth::ready}) {
        Access::locked(runtime, [&] { Access::session(runtime).health = health; });
        ASSERT_TRUE(loop.pass());
        ASSERT_TRUE(loop.pass());
    }
    const auto published = loop.publisher.published();
    ASSERT_EQ(published.size(), 3u);
    EXPECT_EQ(published[1].health(), PolicyServiceHealth::maintenance);
    EXPECT_EQ(published[2].health(), PolicyServiceHealth::ready);
    EXPECT_EQ(published[2].record(), published[0].record());
}

// No record is seeded. The pass succeeds with an empty value, and the publisher is not even
// called.
TEST(PolicyRuntimeProjection, NothingIsPublishedWithoutARecord) {
    RuntimeHarness h;
    PolicyRuntime& runtime = h.start();
    LifetimeLoop loop{runtime};
    EXPECT_TRUE(loop.pass()) << "an empty pass counts as healthy";
    EXPECT_FALSE(loop.published);
    EXPECT_EQ(loop.publisher.attempts(), 0u);
    EXPECT_FALSE(Access::hasTimer(runtime));
}

// Suppression is not a failure: the call succeeds and returns the baseline unchanged, so the
// generation stays due for a later pass.
TEST(PolicyRuntimeProjection, SuppressedStatesPublishNothingAndKeepTheGeneration) {
    struct Case {
        const char* name;
        std::function<void(PolicyRuntime&, RuntimeHarness&)> arrange;
    };
    const Case cases[] = {
        {"data-removal lease in force",
         [](PolicyRuntime& r, RuntimeHarness&) { Access::locked(r, [&] { Access::dataRemoval(r).cachedDataRemoval = true; }); }},
        {"storage operation in flight",
         [](PolicyRuntime& r, RuntimeHarness&) { Access::locked(r, [&] { Access::storage(r).storageInFlight = true; }); }},
        {"failed commit held",
         [](PolicyRuntime& r, RuntimeHarness&) {
             Access::locked(r, [&] {
                 // Only the presence of a held failed commit matters here; its record equals the
                 // one already in the runtime.
                 Access::storage(r).failedCommit = policy::PolicyReduction{activeRecord(), policy::PolicyResultCode::ok, false, true};
             });
         }},
        {"start-up clock recovery",
         [](PolicyRuntime& r, RuntimeHarness&) { Access::locked(r, [&] { Access::clock(r).clockRecoveryInFlight = true; }); }},
        {"no boot session id", [](PolicyRuntime&, RuntimeHarness& h) { h.clock->setBootSessionValue(std::nullopt); }},
        {"no continuous time", [](PolicyRuntime&, RuntimeHarness& h) { h.clock->setContinuousNanoseconds(std::nullopt); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RuntimeHarness h;
        h.seed(activeRecord());
        PolicyRuntime& runtime = h.start();
        c.arrange(runtime, h);
        FakeProjectionPublisher publisher;
        // The baseline says generation 1 while the seeded record is at generation 2, so a
        // publication is due. Without that difference, zero attempts would prove nothing about the
        // suppression.
        const std::optional<PolicyPublishedProjection> before = PolicyPublishedProjection{1, PolicyServiceHealth::ready};
        const auto result = runtime.publishProjectionIfNeeded(before, publisher);
        ASSERT_TRUE(result);
        EXPECT_EQ(*result, before);
        EXPECT_EQ(publisher.attempts(), 0u);
    }
}

TEST(PolicyRuntimeProjection, ADataRemovalLeaseSuppressesEvenAChangedRecord) {
    RuntimeHarness h;
    h.seed(policy::PolicyRecord::initial(kController));
    PolicyRuntime& runtime = h.start();
    LifetimeLoop loop{runtime};
    ASSERT_TRUE(loop.pass());
    Access::locked(runtime, [&] { Access::dataRemoval(runtime).cachedDataRemoval = true; });
    EXPECT_TRUE(runtime.dataRemovalSuppressesProjection());

    // Generation 2 is committed while the lease is in force. The runtime's record moves on and the
    // published one stays at generation 1.
    policy::PolicyRecord next = policy::PolicyRecord::initial(kController);
    next.storeGeneration = 2;
    ASSERT_TRUE(Access::commit(runtime, {next, policy::PolicyResultCode::ok, false, false}));
    ASSERT_TRUE(loop.pass());
    EXPECT_EQ(loop.publisher.published().size(), 1u);

    // Once the lease is gone, the kept baseline of generation 1 differs from the record's 2, so
    // the next pass catches up without a new commit.
    Access::locked(runtime, [&] { Access::dataRemoval(runtime).cachedDataRemoval = false; });
    ASSERT_TRUE(loop.pass());
    ASSERT_EQ(loop.publisher.published().size(), 2u);
    EXPECT_EQ(loop.publisher.published()[1].record(), next);
}

TEST(PolicyRuntimeProjection, AFailedDeliveryIsRetriedAndKeepsTheRuntimeAwake) {
    RuntimeHarness h;
    h.seed(policy::PolicyRecord::initial(kController));
    PolicyRuntime& runtime = h.start();
    LifetimeLoop loop{runtime};

    loop.publisher.setFailure(PolicyProjectionPublisherFailure::write);
    // Called directly instead of through the loop, so that the error itself can be examined; the
    // health report the loop would send follows by hand.
    const auto failed = runtime.publishProjectionIfNeeded(std::nullopt, loop.publisher);
    ASSERT_FALSE(failed);
    EXPECT_FALSE(failed.error().isBusy());
    runtime.setProjectionHealthy(false);
    // An undelivered projection has to keep a timer and forbid the idle exit, or the process could
    // end before the retry.
    EXPECT_TRUE(Access::hasTimer(runtime));
    EXPECT_FALSE(runtime.canExitWhenIdle());
    EXPECT_EQ(runtime.snapshot().health, PolicyServiceHealth::persistenceDegraded);
    // The lines are read before the second failure, so the count is still 1.
    const auto lines = h.lines();
    EXPECT_NE(std::find(lines.begin(), lines.end(), "event=failure code=storage_operation_failed count=1"),
              lines.end());

    EXPECT_FALSE(loop.pass()) << "still failing";
    loop.publisher.setFailure(std::nullopt);
    EXPECT_TRUE(loop.pass());
    EXPECT_EQ(loop.publisher.published().size(), 1u);
    // The published health is ready although the snapshot was degraded just before the retry.
    // Otherwise the projection would carry a delivery problem that its own delivery has just
    // ended.
    EXPECT_EQ(loop.published, (PolicyPublishedProjection{1, PolicyServiceHealth::ready}));
    EXPECT_FALSE(Access::hasTimer(runtime));
    EXPECT_EQ(runtime.snapshot().health, PolicyServiceHealth::ready);
}

TEST(PolicyRuntimeProjection, ProjectionCarriesTheRuntimesOwnHealth) {
    RuntimeHarness h;
    h.seed(policy::PolicyRecord::initial(kController));
    PolicyRuntime& runtime = h.start();
    // The flag lowers the health in the snapshot only. The projection keeps the session's health,
    // and without a session its remaining time is 0.
    runtime.setProjectionHealthy(false); // the snapshot's adjustment does not apply here
    const auto projection = runtime.projection();
    ASSERT_TRUE(projection);
    EXPECT_EQ(projection->health(), PolicyServiceHealth::ready);
    EXPECT_EQ(projection->remainingMS(), 0u);
}

} // namespace
} // namespace quenlith::policyd::testing

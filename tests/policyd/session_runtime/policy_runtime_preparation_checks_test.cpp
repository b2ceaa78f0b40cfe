/*
 * Checks the runtime's decision whether a begin may go ahead under a runtime preparation, without
 * going through a reservation. The preparation and the record are placed straight into the runtime
 * under its lock, and the begin check is then asked with an owner and an engine identity. The
 * answer depends on the preparation, the record's engine cleanup and the harness clock together,
 * so each refused case spoils just one of these inputs while the rest stay valid.
 */
#include <gtest/gtest.h>

#include <functional>

#include "fixtures.hpp"
#include "runtime_harness.hpp"

namespace quenlith::policyd::testing {
namespace {

using namespace std::chrono_literals;
using Access = PolicyRuntimeTestAccess;

const PolicyPreparationEngineIdentity kEngine{kController, 4321, 1'700'000'000'000'000};

// A bound preparation of the controller on boot A, reserved at the harness's start (continuous 1 s),
// and the record's engine cleanup that the reservation wrote.
PolicyRuntimePreparation boundPreparation() {
    // The deadline is 1 s + 180 s = 181 s of continuous time. The two flags, activation in flight
    // and cancelled, are both false and the engine is set, which is the state after a successful
    // finish.
    return PolicyRuntimePreparation{uuid(50), kController, uuid(51), kBootA, 1'000'000'000 + 180'000'000'000, false,
                                    false, kEngine};
}

policy::PolicyRecord recordWithCleanup(const std::string& boot) {
    policy::PolicyRecord record = policy::PolicyRecord::initial(kController);
    record.storeGeneration = 2;
    record.pendingEngineCleanup = policy::PolicyEngineCleanup{kController, boot};
    return record;
}

TEST(PolicyRuntimePreparationChecks, BeginIsAllowedOnlyFromTheBoundLiveEngineOfTheOwner) {
    struct Case {
        const char* name;
        std::function<void(PolicyRuntimePreparation&, policy::PolicyRecord&, RuntimeHarness&)> change;
        // The defaults describe a matching caller that is refused, so a row that names only a
        // change expects a refusal caused by that change alone.
        std::uint32_t owner = kController;
        std::optional<PolicyPreparationEngineIdentity> engine = kEngine;
        bool allowed = false;
    };
    const auto nothing = [](PolicyRuntimePreparation&, policy::PolicyRecord&, RuntimeHarness&) {};
    const Case cases[] = {
        {"bound, live, cleanup of this boot", nothing, kController, kEngine, true},
        {"another owner", nothing, kController + 1, kEngine},
        {"no engine given", nothing, kController, std::nullopt},
        {"another engine process", nothing, kController, PolicyPreparationEngineIdentity{kController, 4322, kEngine.startIdentity}},
        {"a reused process id", nothing, kController, PolicyPreparationEngineIdentity{kController, 4321, 1}},
        {"still activating", [](auto& p, auto&, auto&) { p.activationInFlight = true; }},
        {"nothing bound", [](auto& p, auto&, auto&) { p.engine.reset(); }},
        {"cancelled", [](auto& p, auto&, auto&) { p.cancelled = true; }},
        {"deadline reached", [](auto&, auto&, RuntimeHarness& h) { h.clock->advance(180s); }},
        {"just before the deadline", [](auto&, auto&, RuntimeHarness& h) { h.clock->advance(180s - 1ns); }, kController,
         kEngine, true},
        {"rebooted", [](auto&, auto&, RuntimeHarness& h) { h.clock->setBootSessionValue(kBootB); }},
        {"no continuous time", [](auto&, auto&, RuntimeHarness& h) { h.clock->setContinuousNanoseconds(std::nullopt); }},
        {"no engine cleanup", [](auto&, auto& r, auto&) { r.pendingEngineCleanup.reset(); }},
        {"cleanup of another boot", [](auto&, auto& r, auto&) { r.pendingEngineCleanup->bootSessionID = kBootB; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RuntimeHarness h;
        h.make();
        PolicyRuntimePreparation preparation = boundPreparation();
        policy::PolicyRecord record = recordWithCleanup(kBootA);
        // The change has to run before the copies below are stored, because it edits these locals;
        // clock changes act on the harness directly.
        c.change(preparation, record, h);
        Access::locked(*h.runtime, [&] {
            Access::preparation(*h.runtime).runtimePreparation = preparation;
            Access::session(*h.runtime).record = record;
        });
        EXPECT_EQ(Access::preparationAllowsBegin(*h.runtime, c.owner, c.engine), c.allowed);
    }
}

TEST(PolicyRuntimePreparationChecks, NoPreparationAllowsNothing) {
    RuntimeHarness h;
    h.make();
    Access::locked(*h.runtime, [&] { Access::session(*h.runtime).record = recordWithCleanup(kBootA); });
    EXPECT_FALSE(Access::preparationAllowsBegin(*h.runtime, kController, kEngine));
    // Liveness is judged on the preparation passed in, not on one the runtime holds, so it is true
    // here. The refusal above therefore comes from the missing preparation and not from the clock.
    EXPECT_TRUE(Access::preparationIsLive(*h.runtime, boundPreparation()));
}

} // namespace
} // namespace quenlith::policyd::testing

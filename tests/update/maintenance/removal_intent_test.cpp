/*
 * Drives a maintenance coordinator through recording a removal, settling it and reading back the
 * stored preferences. A recorded intent sits in the preferences as guardian_removal_pending, next
 * to the lasting guardian_removed flag. It is settled either by finishRemovalIntent, which is told
 * the outcome, or by refresh, which infers the outcome from the state it finds. Settling drops the
 * pending entry and leaves guardian_removed true only if the Guardian was removed now or had been
 * before.
 */
#include <gtest/gtest.h>

#include "maintenance_fixture.hpp"

namespace quenlith::update::test {
namespace {


TEST(MaintenanceIntentTest, RecordAndFinishRestoreWhatTheUserChose) {
    struct Case {
        std::optional<bool> previously; // guardian_removed before the removal
        PolicyProductScope scope;
        bool removed;
        std::optional<bool> after; // guardian_removed once settled
    };
    const auto guardian = PolicyProductScope::guardianRemove;
    const auto product = PolicyProductScope::productRemove;
    // The expected flag is true when a Guardian removal succeeded or the flag was already true,
    // otherwise false. So {true, guardian, false} goes back to true, while {absent, product, true}
    // ends as false: removing the product is not a choice against the Guardian.
    const std::vector<Case> cases = {
        {std::nullopt, guardian, true, true},   {std::nullopt, guardian, false, false},
        {true, guardian, true, true},           {true, guardian, false, true},
        {false, guardian, true, true},          {false, guardian, false, false},
        {std::nullopt, product, true, false},   {std::nullopt, product, false, false},
        {true, product, true, true},            {true, product, false, true},
        {false, product, true, false},          {false, product, false, false},
    };
    for (const auto& c : cases) {
        const std::string name = std::string(policy::toString(c.scope)) + " previously " +
                                 (c.previously ? (*c.previously ? "true" : "false") : "absent") +
                                 (c.removed ? ", removed" : ", not removed");
        MaintenanceFixture f;
        // The unrelated theme key shows that recording and settling edit the stored object instead
        // of replacing it.
        f.setPreferences(c.previously ? Value{{"theme", "dark"}, {"guardian_removed", *c.previously}} : Value{{"theme", "dark"}});
        auto coordinator = f.make();
        ASSERT_TRUE(coordinator->recordRemovalIntent(c.scope, kTransaction)) << name;
        auto preferences = *f.preferences();
        // An absent flag is recorded as previously_removed false, which is why settling never
        // brings the absence back.
        EXPECT_EQ(preferences["guardian_removal_pending"],
                  (Value{{"transaction_id", kTransaction},
                         {"scope", policy::toString(c.scope)},
                         {"previously_removed", c.previously.value_or(false)}}))
            << name;
        // A Guardian removal sets the flag as soon as it is recorded, before the outcome is known,
        // so a failed one has to be undone from previously_removed.
        if (c.scope == guardian) {
            EXPECT_EQ(preferences["guardian_removed"], true) << name;
        }
        EXPECT_TRUE(coordinator->pendingRemoval().has_value()) << name;

        ASSERT_TRUE(coordinator->finishRemovalIntent(c.removed)) << name;
        preferences = *f.preferences();
        EXPECT_FALSE(preferences.contains("guardian_removal_pending")) << name;
        EXPECT_EQ(preferences["theme"], "dark") << name;
        if (c.after) {
            EXPECT_EQ(preferences.value("guardian_removed", Value()), *c.after) << name;
        } else {
            EXPECT_FALSE(preferences.contains("guardian_removed")) << name;
        }
        EXPECT_EQ(coordinator->deliberatelyRemoved(), c.after.value_or(false)) << name;
    }
}

TEST(MaintenanceIntentTest, RefreshSettlesLeftoverIntents) {
    const Value guardianIntent{{"transaction_id", kTransaction}, {"scope", "guardian_remove"}, {"previously_removed", false}};
    {
        // The service vanished after a Guardian removal: removed.
        MaintenanceFixture f;
        f.setPreferences(Value{{"guardian_removal_pending", guardianIntent}, {"guardian_removed", true}});
        f.setFootprint(false);
        auto coordinator = f.make();
        coordinator->refresh();
        // The whole object is compared, so a pending entry left behind would fail here too.
        EXPECT_EQ(*f.preferences(), (Value{{"guardian_removed", true}}));
        const auto r = coordinator->readiness();
        EXPECT_EQ(r["operation_state"], "complete");
        EXPECT_EQ(r["message"], "Removal completed.");
    }
    {
        // The daemon is idle and healthy and the same intent is still recorded: it never ran.
        MaintenanceFixture f;
        f.setPreferences(Value{{"guardian_removal_pending", guardianIntent}, {"guardian_removed", true}});
        auto coordinator = f.make();
        coordinator->refresh();
        // The flag was true only because the intent had set it; previously_removed is false, so
        // cancelling puts false back.
        EXPECT_EQ(*f.preferences(), (Value{{"guardian_removed", false}}));
        const auto r = coordinator->readiness();
        EXPECT_EQ(r["operation_state"], "idle");
        EXPECT_EQ(r["message"], "Removal was cancelled or its authorization expired.");
        EXPECT_EQ(r["readiness"], "ready");
    }
    {
        // A ready Guardian is back after the user removed it.
        MaintenanceFixture f;
        f.setPreferences(Value{{"guardian_removed", true}, {"theme", "light"}});
        auto coordinator = f.make();
        coordinator->refresh();
        EXPECT_EQ(*f.preferences(), (Value{{"theme", "light"}}));
    }
    {
        // A frozen store refuses the settlement: the intent and the operation stay as they were.
        MaintenanceFixture f;
        f.setPreferences(Value{{"guardian_removal_pending", guardianIntent}, {"guardian_removed", true}});
        f.setFootprint(false);
        auto coordinator = f.make();
        // The setup matches the first block, which settles as complete, so the freeze alone
        // accounts for the idle state below.
        f.store->freezeForDataRemoval();
        coordinator->refresh();
        EXPECT_EQ(coordinator->readiness()["operation_state"], "idle");
    }
}

} // namespace
} // namespace quenlith::update::test

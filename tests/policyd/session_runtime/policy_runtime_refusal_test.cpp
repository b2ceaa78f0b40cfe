/*
 * Checks the answer the runtime gives when it refuses a request: the given result code, the record
 * it holds and whether restrictions apply, with nothing written to the store.
 */
#include <gtest/gtest.h>

#include "fixtures.hpp"
#include "runtime_harness.hpp"

namespace quenlith::policyd::testing {
namespace {

using policy::PolicyPhase;
using policy::PolicyResultCode;
using Access = PolicyRuntimeTestAccess;

// Restrictions are reported while arming and active, but no longer while expiring, although that
// record still has a session.
TEST(PolicyRuntimeRefusal, CarriesTheHeldRecordAndWhetherRestrictionsApply) {
    struct Case {
        const char* name;
        std::optional<policy::PolicyRecord> stored;
        policy::PolicyRecord expected;
        bool restrictions;
    };
    const Case cases[] = {
        {"nothing enrolled", std::nullopt, policy::PolicyRecord::initial(501), false},
        {"idle", policy::PolicyRecord::initial(kController), policy::PolicyRecord::initial(kController), false},
        {"active", activeRecord(), activeRecord(), true},
        {"arming", recordWith(activeSession(), PolicyPhase::arming), recordWith(activeSession(), PolicyPhase::arming),
         true},
        {"expiring", recordWith(activeSession(), PolicyPhase::expiring), recordWith(activeSession(), PolicyPhase::expiring),
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RuntimeHarness h;
        h.make();
        if (c.stored) {
            // Set directly in memory, so no commit of the test's own can disturb the count of
            // commit attempts below.
            Access::locked(*h.runtime, [&] { Access::session(*h.runtime).record = c.stored; });
        }
        const policy::PolicyReduction answer = Access::reductionForUnavailable(*h.runtime, PolicyResultCode::busy);
        EXPECT_EQ(answer, (policy::PolicyReduction{c.expected, PolicyResultCode::busy, false, c.restrictions}));
        EXPECT_EQ(h.persistence->commitAttempts(), 0u);
    }
}

} // namespace
} // namespace quenlith::policyd::testing

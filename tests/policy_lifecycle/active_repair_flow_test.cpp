/*
 * Checks how a daemon is repaired in place while it holds a running session. The fixture commits a
 * record with an active session, and the tests then build transactions over that state folder and
 * call their steps directly. Preparation yields a proof of the session from the caller's build and
 * digests, and the control step later compares the restarted daemon's status with that proof.
 */
#include <gtest/gtest.h>

#include "../policy_shared/domain/fixtures.hpp"
#include "flow_fixture.hpp"
#include "policy_lifecycle/policy_lifecycle_journal.hpp"
#include "policy_shared/protocol/policy_status_messages.hpp"
#include "policy_shared/protocol/policy_xpc_service.hpp"
#include "policyd/session_runtime/policy_store.hpp"

namespace quenlith::testing::lifecycle {
namespace {

using quenlith::lifecycle::PolicyActiveRepairProof;
using quenlith::lifecycle::PolicyLifecycleResult;
using Operation = PolicyLifecycleOperation;
using Scope = policy::PolicyProductScope;
namespace domain = policy::testing;

// A daemon state folder holding a running session armed by build 47 of the daemon with digest B.
struct ActiveRepairFixture : FlowFixture {
    policy::PolicyRecord record = domain::fullRecord();
    // FlowFixture has to be built first: it makes the folders and the first record, and this body
    // then commits the active record after it. A failed commit throws, so no test runs without the
    // session.
    explicit ActiveRepairFixture(FlowScenario scenario = {Operation::activeSameByteRepair, false, true, std::nullopt})
        : FlowFixture(scenario) {
        record.active->authorityServiceBuild = "47";
        record.storeGeneration = 2; // after the fixture's first record
        policyd::PolicyStore store(paths.supportDirectory);
        if (!store.commit(record)) {
            throw std::runtime_error("the record cannot be written");
        }
        // Read back from the store, so the tests compare a proof with what was stored rather than
        // with the record as built in memory.
        record = **store.loadReadOnly();
    }
};

TEST(ActiveRepairFlow, TheProofTakesTheRunningSessionOfTheSameDaemon) {
    ActiveRepairFixture f;
    const auto t = f.flowTransaction();
    const auto proof = t->preparation().proveActiveSameByteRepair(47, domain::kDigestB, f.candidatePlistSHA256);
    ASSERT_EQ(codeOf(proof), "ok");
    EXPECT_EQ(proof->sessionID, domain::kSessionID);
    EXPECT_EQ(proof->sessionRevision, f.record.sessionRevision);
    // The bound is the whole initial duration, not the remainingMS in the record; the next test
    // refuses a status that reports 1 ms more than this.
    EXPECT_EQ(proof->maximumRemainingMS, f.record.active->initialDurationMS);
    EXPECT_EQ(proof->immutablePolicySHA256, *quenlith::lifecycle::immutablePolicySHA256(*f.record.active));

    // Each refused call changes one argument of the accepted one: build 46 for 47, then the
    // candidate's daemon digest for digest B.
    EXPECT_EQ(codeOf(t->preparation().proveActiveSameByteRepair(46, domain::kDigestB, f.candidatePlistSHA256)),
              "unsafeState");
    EXPECT_EQ(codeOf(t->preparation().proveActiveSameByteRepair(47, f.candidateDaemonSHA256, f.candidatePlistSHA256)),
              "unsafeState");
    // flowConfiguration makes the health probe answer false for this operation, which is why the
    // first call above could succeed.
    auto healthy = f.flowConfiguration();
    healthy.healthProbe = [] { return true; }; // a healthy daemon needs no repair
    EXPECT_EQ(codeOf(f.transaction(healthy)->preparation().proveActiveSameByteRepair(47, domain::kDigestB,
                                                                                     f.candidatePlistSHA256)),
              "unsafeState");
}

TEST(ActiveRepairFlow, TheRepairedDaemonMustReportTheSameSession) {
    ActiveRepairFixture f;
    const auto proof =
        *f.flowTransaction()->preparation().proveActiveSameByteRepair(47, domain::kDigestB, f.candidatePlistSHA256);
    using H = policy::PolicyServiceHealth;
    struct Case {
        const char* name;
        H health;
        std::int64_t revision;
        std::uint64_t remaining;
        std::int64_t build;
        bool requireReady;
        bool expected;
    };
    const auto revision = f.record.sessionRevision;
    const auto remaining = f.record.active->remainingMS;
    const std::int64_t build = policy::PolicyXPCService::serviceBuild;
    // The first three rows separate readiness from identity: maintenance passes while requireReady
    // is false and fails once it is true. The rows after them leave requireReady false, so each is
    // refused for the one value it changes.
    const std::vector<Case> cases = {
        {"ready and the same session", H::ready, revision, remaining, build, true, true},
        {"maintenance while it starts", H::maintenance, revision, remaining, build, false, true},
        {"maintenance when ready is needed", H::maintenance, revision, remaining, build, true, false},
        {"another revision", H::ready, revision + 1, remaining, build, false, false},
        {"more time left than the session had", H::ready, revision, proof.maximumRemainingMS + 1, build, false, false},
        {"another daemon build", H::ready, revision, remaining, build - 1, false, false},
        {"recovery required", H::recoveryRequired, revision, remaining, build, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto configuration = f.flowConfiguration();
        configuration.statusQuery = [&]() -> PolicyLifecycleResult<policy::PolicyStatusResponseV1> {
            return policy::PolicyStatusResponseV1(policy::PolicyResultCode::ok, policy::PolicyPhase::active,
                                                  policy::PolicyMode::unstoppable, domain::kSessionID, c.revision,
                                                  f.record.storeGeneration, c.build, c.health, c.remaining,
                                                  f.record.active->initialDurationMS, false, std::nullopt,
                                                  std::nullopt, 0, std::nullopt);
        };
        EXPECT_EQ(f.transaction(configuration)->control().defaultActiveRepairProbe(proof, c.requireReady), c.expected);
    }
}

TEST(ActiveRepairFlow, AProductRemovalWaitsUntilNoSessionRuns) {
    // The base gets a removal scenario, yet the body still commits the active record, so the
    // removal meets a running session. It must be refused before a transaction folder or staged
    // copy is left behind.
    ActiveRepairFixture f({Operation::remove, false, true, Scope::productRemove});
    EXPECT_EQ(codeOf(f.flowTransaction()->preparation().beginPreparation(
                  Operation::remove, f.transactionID, {}, std::nullopt, Scope::productRemove, std::nullopt)),
              "unsafeState");
    EXPECT_FALSE(f.leftovers());
}

} // namespace
} // namespace quenlith::testing::lifecycle

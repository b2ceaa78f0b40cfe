#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "platform/clock/clock.hpp"
#include "platform/dispatch/virtual_dispatcher.hpp"
#include "platform/log/logger.hpp"
#include "policy_shared/domain/policy_record.hpp"
#include "policyd/session_runtime/policy_runtime.hpp"
#include "runtime_fakes.hpp"
#include "store_fixture.hpp"

namespace quenlith::policyd {

// The runtime as the tests build it: the daemon's own, which hands out its probe face.
class PolicyRuntimeUnderTest final : public PolicyRuntime {
public:
    // As PolicyRuntime::make.
    static std::shared_ptr<PolicyRuntimeUnderTest> make(PolicyRuntimeDependencies dependencies) {
        return std::shared_ptr<PolicyRuntimeUnderTest>(new PolicyRuntimeUnderTest(std::move(dependencies)));
    }
    using PolicyRuntime::probe;

private:
    explicit PolicyRuntimeUnderTest(PolicyRuntimeDependencies dependencies) : PolicyRuntime(std::move(dependencies)) {}
};

// The tests' way in to the runtime's state and internal steps, through its probe face
// (PolicyRuntimeProbe) of a runtime built as PolicyRuntimeUnderTest. Every call that touches state runs
// inside a locked section of the runtime, epilogue included, exactly as an operation of the runtime
// would; `locked` hands the test such a section for its own reads and writes.
class PolicyRuntimeTestAccess {
public:
    template <class F>
    static auto locked(PolicyRuntime& runtime, F&& body) {
        PolicyRuntimeProbe::Section section(probe(runtime));
        return body();
    }

    // The state groups; use inside `locked`.
    static PolicyRuntimeSessionState& session(PolicyRuntime& r) { return state(r).session; }
    static PolicyRuntimeStorageState& storage(PolicyRuntime& r) { return state(r).storage; }
    static PolicyRuntimeClockState& clock(PolicyRuntime& r) { return state(r).clock; }
    static PolicyRuntimeEnforcementState& enforcement(PolicyRuntime& r) { return state(r).enforcement; }
    static PolicyRuntimeTerminationState& termination(PolicyRuntime& r) { return state(r).termination; }
    static PolicyRuntimeBrowserState& browser(PolicyRuntime& r) { return state(r).browser; }
    static PolicyRuntimeAdmissionState& admission(PolicyRuntime& r) { return state(r).admission; }
    static PolicyRuntimePreparationState& preparation(PolicyRuntime& r) { return state(r).preparation; }
    static PolicyRuntimeMaintenanceState& maintenance(PolicyRuntime& r) { return state(r).maintenance; }
    static PolicyRuntimeDataRemovalState& dataRemoval(PolicyRuntime& r) { return state(r).dataRemoval; }

    // Copies taken under the lock.
    static bool hasTimer(PolicyRuntime& r);
    static std::optional<policy::PolicyRecord> record(PolicyRuntime& r);
    static policy::PolicyServiceHealth health(PolicyRuntime& r);
    static void setHealth(PolicyRuntime& r, policy::PolicyServiceHealth health);
    static std::optional<policy::PolicyReduction> failedCommit(PolicyRuntime& r);

    // Internal operations, each in its own locked section.
    static std::expected<void, PolicyStorageError> commit(PolicyRuntime& r, const policy::PolicyReduction& reduction);
    static std::expected<void, PolicyStorageError> withStorage(
        PolicyRuntime& r, const std::function<std::expected<void, std::string>()>& operation);
    static std::uint64_t currentRemainingMS(PolicyRuntime& r);
    static void establishDeadline(PolicyRuntime& r, const std::optional<policy::PolicyActiveSession>& active);
    static policy::PolicyReduction checkpoint(PolicyRuntime& r, const policy::PolicyRecord& record);
    static void recordDiagnosticFailure(PolicyRuntime& r, PolicyDaemonDiagnosticFailure failure, std::int64_t count);
    static void tick(PolicyRuntime& r);
    static policy::PolicyReduction reductionForUnavailable(PolicyRuntime& r, policy::PolicyResultCode result);
    static bool preparationIsLive(PolicyRuntime& r, const PolicyRuntimePreparation& preparation);
    static bool preparationAllowsBegin(PolicyRuntime& r, std::uint32_t ownerUID,
                                       const std::optional<PolicyPreparationEngineIdentity>& engine);
    // The enforcement pass, each step in its own locked section.
    static void enforceNow(PolicyRuntime& r);
    static void applyObservations(PolicyRuntime& r, const std::vector<policy::PolicyProcessObservation>& observations);
    // Marks the last scan as complete and started `ageSeconds` ago, seeing `processes`.
    static void setScan(PolicyRuntime& r, double ageSeconds,
                        std::vector<policy::PolicyProcessObservation> processes = {});
    // The maintenance reconciliation and the expiry rule, each in a locked section of its own.
    static std::expected<void, PolicyStorageError> reconcile(PolicyRuntime& r) {
        return locked(r, [&] { return probe(r).reconcileMaintenanceState(); });
    }
    static bool leaseExpired(PolicyRuntime& r, const policy::PolicyMaintenanceLease& lease) {
        return locked(r, [&] { return probe(r).maintenanceLeaseExpired(lease); });
    }
    // A locked operation called the wrong way, without the lock (only a test of the lock check does).
    static bool completeEngineCleanupWithoutLock(PolicyRuntime& r) { return probe(r).clearEngineCleanup(); }
    // Whether the calling thread holds the runtime's state lock (1) or not (0).
    static int stateLockHoldCount(PolicyRuntime& r) { return probe(r).stateLockHoldCount(); }

private:
    // Throws std::bad_cast for a runtime not built as PolicyRuntimeUnderTest.
    static PolicyRuntimeProbe& probe(PolicyRuntime& r) { return dynamic_cast<PolicyRuntimeUnderTest&>(r).probe(); }
    static PolicyRuntimeState& state(PolicyRuntime& r) { return probe(r).state(); }
};

namespace testing {

// A runtime on virtual time over a real store in a temporary root. The fake clock is the dispatcher's
// clock, so timers, uptime, continuous time and wall time move together; it starts on boot A at
// continuous 1 s (the fixtures' sessions are checkpointed there), uptime 0.
//
// The runtime is built by `make()` (after the test seeded the store and set the fakes); `restart()`
// drops it and builds a new one over the same folder, as a daemon restart would.
class RuntimeHarness {
public:
    RuntimeHarness();
    ~RuntimeHarness();

    std::shared_ptr<platform::clock::FakeClock> clock;
    std::shared_ptr<platform::dispatch::VirtualDispatcher> dispatcher;
    StoreFolder folder;
    std::shared_ptr<PolicyStore> store;
    std::shared_ptr<ScriptedPersistence> persistence;
    std::shared_ptr<FakeProcessInventory> inventory;
    std::shared_ptr<FakeEnforcementSink> sink;
    std::shared_ptr<PolicyBrowserGuard> guard;
    std::shared_ptr<DeferredTrustedTimeSource> trustedTime;
    // The time source the runtime gets: `trustedTime` unless a test sets another.
    std::shared_ptr<PolicyTrustedTimeSource> timeSource;
    std::shared_ptr<platform::log::CapturingSink> log;
    std::shared_ptr<PolicyRuntime> runtime;

    // How many lines the runtime logged that hold `text`.
    std::size_t loggedLines(const std::string& text) const;
    // Writes both slot files of the record directly (any generation).
    void seed(const policy::PolicyRecord& record) const;
    // The stored record as a fresh store instance reads it (none when nothing is stored).
    std::optional<policy::PolicyRecord> stored() const;
    // While set, every store write fails at its rename with EIO (the real store's failure path).
    void failStoreWrites(bool fail);

    // What `make()` builds the runtime from: the fakes and the store above.
    PolicyRuntimeDependencies dependencies() const;
    // Builds the runtime (and returns it); does not start it.
    PolicyRuntime& make();
    // make() and start().
    PolicyRuntime& start();
    // Drops the runtime and starts a new one over the same folder, with fresh fakes for the guard
    // and the time source.
    PolicyRuntime& restart();

    // Moves virtual time (and the fake clock) forward, running what falls due.
    void advance(std::chrono::nanoseconds duration);

    // The runtime's log lines.
    std::vector<std::string> lines() const { return log->messages(); }

private:
    std::shared_ptr<std::atomic<bool>> failWrites_;
};

// A valid record holding `active` in `phase` (generation 2, revision 1) with the fixture's arm result.
policy::PolicyRecord recordWith(const policy::PolicyActiveSession& active, policy::PolicyPhase phase);
// The fixture's session with a fixed finish `remainingMS` after the fake clock's start wall time.
policy::PolicyActiveSession timedSession(std::uint64_t remainingMS);

} // namespace testing
} // namespace quenlith::policyd

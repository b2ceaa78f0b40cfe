/*
 * Runs a policy runtime on virtual time over a real store in a temporary folder, and gives tests a
 * locked way into its internals. An accessor opens one section through `locked` and closes it on
 * return, so two accessor calls in a row are two sections with a gap between them. The harness
 * constructor wires one fake clock into the dispatcher and the store's fault hook into the store.
 * A test then seeds the folder, calls `make` or `start`, moves time with `advance`, and reads
 * results from fakes it shares with the runtime.
 */
#include "runtime_harness.hpp"

#include <algorithm>
#include <cerrno>

#include "fixtures.hpp"

namespace quenlith::policyd {

bool PolicyRuntimeTestAccess::hasTimer(PolicyRuntime& r) {
    // The pointer is compared inside the section and just the bool leaves it, so the caller never
    // holds the timer itself.
    return locked(r, [&] { return session(r).timer != nullptr; });
}

std::optional<policy::PolicyRecord> PolicyRuntimeTestAccess::record(PolicyRuntime& r) {
    // The lambda returns by value, so the caller gets a copy that later changes in the runtime
    // don't reach.
    return locked(r, [&] { return session(r).record; });
}

policy::PolicyServiceHealth PolicyRuntimeTestAccess::health(PolicyRuntime& r) {
    return locked(r, [&] { return session(r).health; });
}

void PolicyRuntimeTestAccess::setHealth(PolicyRuntime& r, policy::PolicyServiceHealth health) {
    locked(r, [&] { session(r).health = health; });
}

std::optional<policy::PolicyReduction> PolicyRuntimeTestAccess::failedCommit(PolicyRuntime& r) {
    return locked(r, [&] { return storage(r).failedCommit; });
}

std::expected<void, PolicyStorageError> PolicyRuntimeTestAccess::commit(PolicyRuntime& r,
                                                                        const policy::PolicyReduction& reduction) {
    return locked(r, [&] { return probe(r).commit(reduction); });
}

std::expected<void, PolicyStorageError> PolicyRuntimeTestAccess::withStorage(
    PolicyRuntime& r, const std::function<std::expected<void, std::string>()>& operation) {
    // `operation` runs while the section is still open, so it executes under the runtime's state
    // lock.
    return locked(r, [&] { return probe(r).withStorageOperation(operation); });
}

std::uint64_t PolicyRuntimeTestAccess::currentRemainingMS(PolicyRuntime& r) {
    return locked(r, [&] { return probe(r).currentRemainingMS(); });
}

void PolicyRuntimeTestAccess::establishDeadline(PolicyRuntime& r,
                                                const std::optional<policy::PolicyActiveSession>& active) {
    locked(r, [&] { probe(r).establishDeadline(active); });
}

policy::PolicyReduction PolicyRuntimeTestAccess::checkpoint(PolicyRuntime& r, const policy::PolicyRecord& record) {
    return locked(r, [&] { return probe(r).checkpoint(record); });
}

void PolicyRuntimeTestAccess::recordDiagnosticFailure(PolicyRuntime& r, PolicyDaemonDiagnosticFailure failure,
                                                      std::int64_t count) {
    locked(r, [&] { probe(r).recordDiagnosticFailure(failure, count); });
}

void PolicyRuntimeTestAccess::tick(PolicyRuntime& r) {
    locked(r, [&] { probe(r).tick(); });
}

policy::PolicyReduction PolicyRuntimeTestAccess::reductionForUnavailable(PolicyRuntime& r,
                                                                         policy::PolicyResultCode result) {
    return locked(r, [&] { return probe(r).reductionForUnavailable(result); });
}

bool PolicyRuntimeTestAccess::preparationIsLive(PolicyRuntime& r, const PolicyRuntimePreparation& preparation) {
    return locked(r, [&] { return probe(r).preparationIsLive(preparation); });
}

bool PolicyRuntimeTestAccess::preparationAllowsBegin(PolicyRuntime& r, std::uint32_t ownerUID,
                                                     const std::optional<PolicyPreparationEngineIdentity>& engine) {
    return locked(r, [&] { return probe(r).preparationAllowsBegin(ownerUID, engine); });
}

namespace testing {

// Members are initialised in declaration order, so `clock` exists before `dispatcher` takes it.
// `failWrites_` is declared last, which is why the store that needs it is built in the body and
// not in this list.
RuntimeHarness::RuntimeHarness()
    : clock(std::make_shared<platform::clock::FakeClock>()),
      dispatcher(std::make_shared<platform::dispatch::VirtualDispatcher>(clock)),
      inventory(std::make_shared<FakeProcessInventory>()),
      sink(std::make_shared<FakeEnforcementSink>()),
      guard(std::make_shared<PolicyBrowserGuard>()),
      trustedTime(std::make_shared<DeferredTrustedTimeSource>()),
      log(std::make_shared<platform::log::CapturingSink>()),
      failWrites_(std::make_shared<std::atomic<bool>>(false)) {
    clock->setBootSessionValue(kBootA);
    clock->setContinuousNanoseconds(1'000'000'000);
    // The hook captures its own shared reference to the flag, so the flag stays valid for as long
    // as the store keeps the hook. It returns 0 for steps other than the rename, which lets a
    // failing write get as far as its rename.
    store = std::shared_ptr<PolicyStore>(folder.store([fail = failWrites_](PolicyStoreStep step, std::string_view) {
        return step == PolicyStoreStep::rename && fail->load() ? EIO : 0;
    }));
    persistence = std::make_shared<ScriptedPersistence>(store);
}

RuntimeHarness::~RuntimeHarness() {
    // Releases the harness's reference while the other members, `failWrites_` included, are still
    // alive. A test that keeps its own reference to the runtime prolongs its life past this point.
    runtime.reset();
}

void RuntimeHarness::seed(const policy::PolicyRecord& record) const {
    // Both slots get identical bytes, so neither one can win over the other by content. The store
    // is bypassed, and `failStoreWrites` has no effect here.
    const std::string bytes = bytesOf(record);
    folder.write("Policy.mirror.json", bytes);
    folder.write("Policy.json", bytes);
}

std::size_t RuntimeHarness::loggedLines(const std::string& text) const {
    const auto messages = log->messages();
    // Counts lines, not occurrences: a line holding `text` twice adds one, and an empty `text`
    // matches every line.
    return static_cast<std::size_t>(std::count_if(messages.begin(), messages.end(), [&](const std::string& message) {
        return message.find(text) != std::string::npos;
    }));
}

std::optional<policy::PolicyRecord> RuntimeHarness::stored() const {
    // This store is created without the fault hook, so reading back works the same while writes
    // are set to fail. A load error also ends as nullopt and can't be told apart here from an
    // empty folder.
    auto loaded = folder.store()->loadReadOnly();
    if (!loaded) {
        return std::nullopt;
    }
    return *loaded;
}

void RuntimeHarness::failStoreWrites(bool fail) {
    failWrites_->store(fail);
}

// The runtime shares these objects with the harness. Replacing a harness member after `make`
// leaves the built runtime on the old object until the next `make`.
PolicyRuntimeDependencies RuntimeHarness::dependencies() const {
    PolicyRuntimeDependencies dependencies;
    dependencies.dispatcher = dispatcher;
    dependencies.persistence = persistence;
    // The policy clock source wraps the same fake clock that is passed as `systemClock`, so both
    // views of time agree.
    dependencies.clock = std::make_shared<SystemPolicyClockSource>(clock);
    dependencies.trustedTime = timeSource ? timeSource : trustedTime;
    dependencies.processes = inventory;
    dependencies.enforcement = sink;
    dependencies.browserGuard = guard;
    dependencies.systemClock = clock;
    dependencies.logSink = log;
    return dependencies;
}

PolicyRuntime& RuntimeHarness::make() {
    runtime = PolicyRuntimeUnderTest::make(dependencies());
    // Installed after construction because it needs the finished runtime. The capture is weak
    // since the runtime is given `persistence`, and a strong reference back from its probe would
    // keep both alive in a cycle. Once the runtime is gone the probe reports 0.
    persistence->setLockProbe([weak = std::weak_ptr<PolicyRuntime>(runtime)] {
        auto self = weak.lock();
        return self ? PolicyRuntimeTestAccess::stateLockHoldCount(*self) : 0;
    });
    return *runtime;
}

PolicyRuntime& RuntimeHarness::start() {
    // `make` finishes first, so the lock probe is in place before anything `start` does reaches
    // the persistence.
    make().start();
    return *runtime;
}

PolicyRuntime& RuntimeHarness::restart() {
    // Dropped before the new runtime is built; the assignment in `make` alone would construct the
    // new one while the old still existed. Clock, dispatcher, store, sink, log, a test's
    // `timeSource` and the write failure flag carry over, so logged lines and sink calls add up
    // across a restart.
    runtime.reset();
    guard = std::make_shared<PolicyBrowserGuard>();
    trustedTime = std::make_shared<DeferredTrustedTimeSource>();
    return start();
}

void RuntimeHarness::advance(std::chrono::nanoseconds duration) {
    dispatcher->advance(duration);
}

policy::PolicyRecord recordWith(const policy::PolicyActiveSession& active, policy::PolicyPhase phase) {
    // Starts from the fixture record and replaces two fields. Nothing here checks that `phase`
    // fits `active`, so the caller must pass a matching pair.
    policy::PolicyRecord record = activeRecord();
    record.active = active;
    record.phase = phase;
    return record;
}

policy::PolicyActiveSession timedSession(std::uint64_t remainingMS) {
    policy::PolicyActiveSession session = activeSession();
    session.remainingMS = remainingMS;
    // Raises the initial duration to at least `remainingMS`, so the unsigned subtraction below
    // can't wrap. With a fixture duration of 1,500,000 and 600,000 remaining, 900,000 ms count as
    // elapsed and the finish is 1,704,067,800,000. With 2,000,000 remaining, the initial duration
    // becomes 2,000,000 and the elapsed time 0.
    session.initialDurationMS = std::max<std::uint64_t>(remainingMS, session.initialDurationMS);
    policy::PolicySessionTiming timing;
    timing.finishAtUTCMS = 1'704'067'200'000ULL + remainingMS; // the fake clock's start wall time
    timing.timeSource = policy::PolicyTimeSource::localClockFallback;
    timing.countedContinuousMS = session.initialDurationMS - remainingMS;
    session.timing = timing;
    return session;
}

} // namespace testing
} // namespace quenlith::policyd

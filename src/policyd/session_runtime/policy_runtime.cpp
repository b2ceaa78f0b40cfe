/*
 * Carries the runtime from start-up repair through the periodic tick to idle exit, and logs state
 * changes and failures. Work on the state runs inside a LockedSection, whose end logs what changed
 * and matches the timer to the pending work. start() loads the record and either repairs it at
 * once or first waits for a time sample; both paths meet in finishStart(). Each tick then goes
 * through its concerns in a fixed order: a failed write, expiry, an unfinished stop, enforcement,
 * then maintenance or the checkpoint. Steps that write give way while a storage operation is in
 * flight.
 */
#include "policyd/session_runtime/policy_runtime.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "policy_shared/domain/policy_validation.hpp"
#include "policy_shared/protocol/policy_xpc_service.hpp"
#include "policyd/session_runtime/policy_reducer.hpp"

namespace quenlith::policyd {

using policy::PolicyPhase;
using policy::PolicyServiceHealth;
using policy::PolicyValidation::isCanonicalUUID;

namespace {

platform::log::Logger makeLogger(const std::shared_ptr<platform::log::Sink>& sink) {
    return platform::log::Logger(PolicyRuntime::logSubsystem, PolicyRuntime::logCategory,
                                 sink ? sink : platform::log::systemSink());
}

std::shared_ptr<platform::dispatch::Queue> makeQueue(const std::shared_ptr<platform::dispatch::Dispatcher>& dispatcher,
                                                     const char* label, platform::dispatch::QualityOfService qos) {
    if (!dispatcher) {
        throw std::invalid_argument("PolicyRuntime needs a dispatcher");
    }
    return dispatcher->makeSerialQueue(label, qos);
}


// The dependencies, once every required collaborator is there.
const PolicyRuntimeDependencies& complete(const PolicyRuntimeDependencies& dependencies) {
    // The dispatcher is left to makeQueue(), which refuses a null one when the first queue is
    // made. The log sink and the eligibility may be null, since the constructor puts a default in
    // their place.
    if (!dependencies.persistence || !dependencies.clock || !dependencies.trustedTime || !dependencies.processes ||
        !dependencies.enforcement || !dependencies.browserGuard || !dependencies.systemClock) {
        throw std::invalid_argument("PolicyRuntime needs every collaborator");
    }
    return dependencies;
}

} // namespace

std::shared_ptr<PolicyRuntime> PolicyRuntime::make(PolicyRuntimeDependencies dependencies) {
    // std::make_shared cannot reach the protected constructor, hence the plain new. The shared
    // owner must exist before start(), because weak_from_this() gives an empty pointer without one
    // and the timer's work would do nothing.
    return std::shared_ptr<PolicyRuntime>(new PolicyRuntime(std::move(dependencies)));
}

// Members are initialised in the order the class declares them, so complete() refuses a missing
// collaborator before any queue is made. The lock and the state are declared ahead of the storage
// handover, leases, termination, reports and admission, which are built on references to them or
// to each other; reordering the declarations would let one of them use an object that does not
// exist yet.
PolicyRuntime::PolicyRuntime(PolicyRuntimeDependencies dependencies)
    : dispatcher_(complete(dependencies).dispatcher),
      queue_(makeQueue(dispatcher_, runtimeQueueLabel, platform::dispatch::QualityOfService::userInitiated)),
      diagnosticLogger_(makeLogger(dependencies.logSink)),
      storeQueue_(makeQueue(dispatcher_, storeQueueLabel, platform::dispatch::QualityOfService::utility)),
      processQueue_(makeQueue(dispatcher_, processQueueLabel, platform::dispatch::QualityOfService::userInitiated)),
      signalQueue_(makeQueue(dispatcher_, signalQueueLabel, platform::dispatch::QualityOfService::userInitiated)),
      execQueue_(makeQueue(dispatcher_, execQueueLabel, platform::dispatch::QualityOfService::userInitiated)),
      execLookQueue_(makeQueue(dispatcher_, execLookQueueLabel, platform::dispatch::QualityOfService::userInitiated)),
      persistence_(dependencies.persistence),
      clock_(dependencies.clock),
      trustedTime_(dependencies.trustedTime),
      processes_(dependencies.processes),
      browserGuard_(dependencies.browserGuard),
      eligibility_(dependencies.eligibility
                       ? dependencies.eligibility
                       : std::make_shared<const policy::PolicyProcessEligibility>(platform::layout::Layout())),
      maintenancePersistence_(dependencies.leaseStore()),
      systemClock_(dependencies.systemClock),
      storage_(stateLock_, storeQueue_, state_.storage),
      leases_(stateLock_, state_.maintenance, state_.dataRemoval),
      termination_(state_.termination, static_cast<PolicyEnforcementHost&>(*this), storage_, signalQueue_,
                   dependencies.enforcement, eligibility_),
      execReports_(PolicyExecReports::Dependencies{static_cast<PolicyEnforcementHost&>(*this), termination_, execQueue_, execLookQueue_,
                                                   processes_, eligibility_,
                                                   diagnosticLogger_}),
      mappingReports_(PolicyMappingReports::Dependencies{static_cast<PolicyEnforcementHost&>(*this), execReports_,
                                                         diagnosticLogger_}),
      admission_(PolicySessionAdmission::Dependencies{state_.admission, static_cast<PolicyAdmissionHost&>(*this),
                                                      storage_, termination_, dispatcher_, clock_,
                                                      trustedTime_, browserGuard_}) {}

PolicyRuntime::~PolicyRuntime() {
    // Nothing else can hold the lock now: every other path reaches the runtime through a strong
    // reference.
    if (state_.session.timer) {
        state_.session.timer->cancel();
    }
}

// ---- Locked sections ----------------------------------------------------------------------------

PolicyRuntime::LockedSection::LockedSection(PolicyRuntime& runtime) : runtime_(runtime) {
    runtime_.stateLock_.lock();
}

// The epilogue runs on every way out, early returns included, and still under the lock, so the
// timer matches the state this section leaves behind.
PolicyRuntime::LockedSection::~LockedSection() {
    runtime_.epilogue();
    runtime_.stateLock_.unlock();
}

void PolicyRuntime::epilogue() {
    recordDiagnosticChanges();
    execReports_.expectLocked();
    execReports_.refreshWanted();
    // A stopped runtime must not get a new timer here: claimIdleExit() sets the flag inside its
    // own section, and this epilogue follows it.
    if (state_.session.stopped) {
        return;
    }
    if (needsPeriodicWork()) {
        beginTimer();
    } else {
        cancelTimer();
    }
}

void PolicyRuntime::beginTimer() {
    // An existing timer keeps its schedule, so repeated epilogues do not push the next tick back.
    if (state_.session.timer) {
        return;
    }
    auto timer = dispatcher_->makeTimer(queue_);
    // The runtime owns the timer and the timer its handler; a strong capture would close that
    // circle and keep the runtime alive for good.
    timer->setEventHandler([weak = weak_from_this()] {
        if (auto self = weak.lock()) {
            LockedSection section(*self);
            self->tick();
        }
    });
    timer->schedule(timerFirstDelay, timerInterval, timerLeeway);
    state_.session.timer = std::move(timer);
    state_.session.timer->resume();
}

void PolicyRuntime::cancelTimer() {
    if (state_.session.timer) {
        state_.session.timer->cancel();
        // Without this reset beginTimer() would find the cancelled timer and return, and ticks
        // would never resume.
        state_.session.timer.reset();
    }
}

bool PolicyRuntime::needsPeriodicWork() const {
    // Besides a session this counts whatever a later tick must finish or retry. recoveryRequired
    // counts by itself, so a daemon that could not accept its stored state keeps ticking and is
    // refused an idle exit even without a record.
    const auto& record = state_.session.record;
    admission_.expectLocked();
    storage_.expectLocked();
    return (record && record->active) || state_.preparation.runtimePreparation.has_value() ||
           (record && record->pendingEngineCleanup) || storage_.inFlight() || storage_.failedCommit().has_value() ||
           admission_.beginWaits() || state_.session.projectionDeliveryFailed || state_.clock.clockRecoveryInFlight ||
           admission_.fetchingSample() || state_.session.health == PolicyServiceHealth::recoveryRequired ||
           state_.session.health == PolicyServiceHealth::maintenance ||
           state_.session.health == PolicyServiceHealth::persistenceDegraded;
}

// ---- Idle exit ----------------------------------------------------------------------------------

bool PolicyRuntime::canExitWhenIdle() {
    LockedSection section(*this);
    return !needsPeriodicWork() && !state_.enforcement.scanInFlight;
}

bool PolicyRuntime::sessionCompletedDuringLifetime() {
    LockedSection section(*this);
    return state_.session.completedDuringLifetime;
}

// The check and the stop share one locked section, so no work can arrive between them. The answer
// of canExitWhenIdle() may be out of date as soon as it returns and is no substitute.
bool PolicyRuntime::claimIdleExit() {
    LockedSection section(*this);
    if (needsPeriodicWork() || state_.enforcement.scanInFlight) {
        return false;
    }
    state_.session.stopped = true;
    cancelTimer();
    return true;
}

// ---- Time ---------------------------------------------------------------------------------------

double PolicyRuntime::uptime() const {
    return systemClock_->awakeUptimeSeconds();
}

std::int64_t PolicyRuntime::wallTimeMS() const {
    const std::int64_t wallNS = systemClock_->wallNanoseconds();
    // Division drops the part below a millisecond: 1,999,999 ns gives 1.
    return wallNS < 0 ? 0 : wallNS / 1'000'000;
}

// ---- Start ------------------------------------------------------------------------------------------

namespace {

// A missing or malformed id is no proof of another boot: start() and the cleanup step compare ids
// only once this holds, and the reboot checkpoint fails without it.
bool hasCanonicalBoot(const PolicyClockReading& reading) {
    return reading.bootSessionID && isCanonicalUUID(*reading.bootSessionID);
}

} // namespace

void PolicyRuntime::start() {
    bool awaitWallClock = false;
    {
        LockedSection section(*this);
        diagnosticLogger_.info(fmt::format("event=start build={}", policy::PolicyXPCService::serviceBuild));

        // The load goes through the storage handover, so the lock is released while the store is
        // read.
        auto loaded = withStorage<std::optional<policy::PolicyRecord>>(
            [this]() -> std::expected<std::optional<policy::PolicyRecord>, std::string> {
                auto result = persistence_->load();
                if (!result) {
                    return std::unexpected(describe(result.error()));
                }
                return std::move(*result);
            });
        if (!loaded) {
            // Stored state exists but cannot be accepted: stay up, refuse sessions, never go idle.
            state_.session.health = PolicyServiceHealth::recoveryRequired;
            state_.session.stopped = false;
            beginTimer();
            return;
        }
        state_.session.record = std::move(*loaded);
        // A load that succeeds with nothing is not a failure: setupRequired by itself asks for no
        // periodic work, so such a daemon may go idle.
        state_.session.health = state_.session.record ? PolicyServiceHealth::ready : PolicyServiceHealth::setupRequired;
        state_.session.stopped = false;

        const PolicyClockReading reading = clock_->reading();
        const auto& record = state_.session.record;
        // A session without timing or without time left has nothing to recover from a wall clock,
        // and an expiring one only needs completing. A reading without a canonical boot id or
        // continuous time cannot support a checkpoint either. All of these go straight to
        // finishStart().
        const bool rebooted = record && record->active && record->active->timing && record->active->remainingMS != 0 &&
                              hasCanonicalBoot(reading) && *reading.bootSessionID != record->active->bootSessionID &&
                              reading.continuousNowNS && record->phase != PolicyPhase::expiring;
        if (rebooted) {
            // A fixed-finish session crossed a reboot: its remaining time rests on the wall clock, so
            // start-up waits for one sample before it decides.
            state_.clock.clockRecoveryInFlight = true;
            awaitWallClock = true;
        } else {
            finishStart(reading);
        }
    }
    // The fetch starts after the locked section has ended, because its callback takes the state
    // lock itself and no thread may take that lock twice.
    if (awaitWallClock) {
        trustedTime_->fetch(clock_, [weak = weak_from_this()](std::optional<PolicyTrustedTimeSample> sample) {
            if (auto self = weak.lock()) {
                self->completeStartClockRecovery(std::move(sample));
            }
        });
    }
}

void PolicyRuntime::completeStartClockRecovery(std::optional<PolicyTrustedTimeSample> sample) {
    LockedSection section(*this);
    // A sample that arrives after the recovery has ended or the runtime has stopped is dropped.
    if (!state_.clock.clockRecoveryInFlight || state_.session.stopped) {
        return;
    }
    state_.clock.trustedTimeSample = sample;
    // The clock is read again because time passed during the fetch; the sample is projected onto
    // this reading, not used as it arrived.
    PolicyClockReading reading = clock_->reading();
    if (sample) {
        reading.trustedUTCMS = sample->projectedUTC(reading);
        reading.trustedTimeSource = sample->source;
    } else {
        // Any trusted time already in the reading is cleared, so that finishStart() cannot take it
        // for one just obtained.
        reading.trustedUTCMS.reset();
        reading.trustedTimeSource = policy::PolicyTimeSource::signedTime;
    }
    finishStart(reading);
}

void PolicyRuntime::finishStart(PolicyClockReading reading) {
    // Runs the repair steps in order; the first failure leaves the runtime in recovery and skips the
    // rest (the deadline stays as far as it was established).
    const bool completed = [&]() REQUIRES(stateLock_) -> bool {
        if (state_.session.record && state_.session.record->active) {
            // Copied first, because the checkpoint below may replace the record's boot id with the
            // current one, while finishExpiry() is to be given the id the session had when it was
            // loaded.
            const std::string startBootSessionID = state_.session.record->active->bootSessionID;

            // Reboot checkpoint: carry a fixed-finish session over to this boot.
            const auto& active = *state_.session.record->active;
            // A reading without a boot id enters this branch too and fails the next check, so an
            // unknown boot is never taken for the same one.
            if (active.timing && state_.session.record->phase != PolicyPhase::expiring &&
                (!reading.bootSessionID || *reading.bootSessionID != active.bootSessionID)) {
                if (!hasCanonicalBoot(reading) || !reading.continuousNowNS) {
                    return false;
                }
                if (!commit(PolicyReducer::checkpoint(*state_.session.record, reading))) {
                    return false;
                }
            }

            // Goes through the record again, not through `active`, which refers into a record the
            // commit may have replaced. It must precede the currentRemainingMS() check below,
            // which depends on the deadline.
            establishDeadline(state_.session.record->active);

            if (state_.session.record->phase == PolicyPhase::arming) {
                browserGuard_->resetTransientState();
            }

            // This stores the record as expiring with no time left, so the next block completes it
            // as expired in the same pass. A record loaded as expiring with 5000 ms left skips
            // this step and completes as normalStop.
            if (state_.session.record && state_.session.record->phase != PolicyPhase::expiring &&
                currentRemainingMS() == 0) {
                if (!commit(expiringReduction(*state_.session.record))) {
                    return false;
                }
            }

            if (state_.session.record && state_.session.record->phase == PolicyPhase::expiring &&
                state_.session.record->active) {
                // A stored expiring record that still had time left is a committed normal stop whose
                // completion a restart interrupted; only one without time left ran out.
                const auto reason = state_.session.record->active->remainingMS > 0
                                        ? policy::PolicyCompletionReason::normalStop
                                        : policy::PolicyCompletionReason::expired;
                if (!finishExpiry(reason, startBootSessionID)) {
                    return false;
                }
            }
        }

        // An engine cleanup left by an earlier boot: that boot's agent is gone.
        if (state_.session.record && state_.session.record->pendingEngineCleanup && hasCanonicalBoot(reading) &&
            *reading.bootSessionID != state_.session.record->pendingEngineCleanup->bootSessionID) {
            // A copy, since the commit replaces the record that holds the original. The step
            // follows the completion, so a cleanup just recorded for an earlier boot can be
            // dropped in this pass as well.
            const policy::PolicyEngineCleanup cleanup = *state_.session.record->pendingEngineCleanup;
            if (!commit(PolicyReducer::finishEngineCleanup(*state_.session.record, cleanup))) {
                return false;
            }
        }

        // Comes last so that maintenance is reconciled against the repaired record; a failure here
        // leads to recovery like those above.
        return reconcileMaintenanceState().has_value();
    }();
    if (!completed) {
        state_.session.health = PolicyServiceHealth::recoveryRequired;
    }

    // The first enforcement pass runs now and does not wait for the timer.
    if (needsPeriodicWork()) {
        beginTimer();
        enforceNow();
    }
    // Lowered after the repairs whether they succeeded or not; until then projection() answers
    // nothing. The check above still counts the flag as pending work, and the epilogue decides
    // about the timer again once it is down.
    state_.clock.clockRecoveryInFlight = false;
}

// ---- The tick ---------------------------------------------------------------------------------------

void PolicyRuntime::tick() {
    // A timer handler already waiting for the lock when claimIdleExit() cancelled the timer still
    // gets here.
    if (state_.session.stopped) {
        return;
    }
    const auto degrade = [this]() REQUIRES(stateLock_) {
        state_.session.health = PolicyServiceHealth::persistenceDegraded;
    };

    // A write that failed goes first: nothing else may build on a record that is not durable.
    storage_.expectLocked();
    if (storage_.failedCommit()) {
        if (storage_.inFlight()) {
            return;
        }
        const policy::PolicyReduction retry = *storage_.failedCommit();
        if (!commit(retry)) {
            degrade();
            return;
        }
        if (state_.session.health == PolicyServiceHealth::persistenceDegraded) {
            state_.session.health = PolicyServiceHealth::ready;
        }
        // The tick ends even after a successful retry, and the other steps wait for the next one.
        // Only persistenceDegraded is lifted above: a write that succeeds does not settle
        // maintenance or recoveryRequired.
        return;
    }

    // Expiry by time.
    if (state_.session.record && state_.session.record->active && currentRemainingMS() == 0) {
        termination_.expectLocked();
        // Targets are forgotten and both health flags lowered before the store is looked at, so a
        // busy store delays the stored expiry but not this.
        termination_.forgetTargets();
        state_.enforcement.applicationEnforcementHealthy = false;
        state_.browser.browserEnforcementHealthy = false;
        if (storage_.inFlight()) {
            return;
        }
        // An earlier tick may have stored the expiring phase and then failed to finish; this one
        // then goes straight to the completion.
        if (state_.session.record->phase != PolicyPhase::expiring) {
            if (!commit(expiringReduction(*state_.session.record))) {
                degrade();
                return;
            }
        }
        if (!finishExpiry(policy::PolicyCompletionReason::expired, std::nullopt)) {
            degrade();
        }
        return;
    }

    // A committed normal stop whose completion is still owed.
    if (state_.session.record && state_.session.record->phase == PolicyPhase::expiring) {
        if (storage_.inFlight()) {
            return;
        }
        if (!finishExpiry(policy::PolicyCompletionReason::normalStop, std::nullopt)) {
            degrade();
        }
        return;
    }
    admission_.expectLocked();

    // A begin that waits needs scans before any session is active, so it is served here too.
    if ((state_.session.record && state_.session.record->active) || admission_.beginWaits()) {
        enforceNow();
    }

    // The enforcement pass is started even with a busy store; the reconciling and the checkpoint
    // below need the store and wait for a later tick.
    if (storage_.inFlight()) {
        return;
    }

    if (!state_.session.record || state_.session.record->phase == PolicyPhase::idle) {
        (void)reconcileMaintenanceState(); // retried on the next tick; health stays as it was
        return;
    }

    // Periodic checkpoint: keeps the stored remaining time current, at most once every 30 s.
    if (uptime() - state_.session.lastCheckpointUptime < checkpointIntervalSeconds) {
        return;
    }
    if (!commit(checkpoint(*state_.session.record))) {
        degrade();
        return;
    }
    // The mark moves only after a successful write, so a failed checkpoint does not use up the 30
    // s.
    state_.session.lastCheckpointUptime = uptime();
    if (state_.session.health == PolicyServiceHealth::persistenceDegraded) {
        state_.session.health = PolicyServiceHealth::ready;
    }
}

// ---- Diagnostics ------------------------------------------------------------------------------------

void PolicyRuntime::recordDiagnosticChanges() {
    PolicyDaemonDiagnosticState state;
    state.health = state_.session.health;
    leases_.expectLocked();
    if (state_.session.health == PolicyServiceHealth::maintenance && leases_.phase()) {
        state.maintenance = policy::fromString<policy::PolicyMaintenancePhase>(*leases_.phase());
    }
    if (state_.session.record) {
        state.phase = state_.session.record->phase;
    }
    // Maintenance whose phase is absent or unknown to fromString() is logged as recovering, never
    // as none.
    state.recovering = state_.session.health == PolicyServiceHealth::maintenance && !state.maintenance;

    // Every locked section ends with this method, so without the gate an unchanged state would be
    // logged again at each tick.
    if (diagnosticGate_.changed(state)) {
        const std::string_view phase = state.phase ? policy::toString(*state.phase) : "unenrolled";
        const std::string_view maintenance = state.maintenance ? policy::toString(*state.maintenance)
                                             : state.recovering ? "recovering"
                                                                : "none";
        diagnosticLogger_.info(fmt::format("event=state health={} phase={} maintenance={}",
                                           policy::toString(state.health), phase, maintenance));
    }
    termination_.expectLocked();

    // Failed terminations are reported even when no session is active any more, hence their place
    // before the return below.
    if (termination_.failedCount() > 0) {
        recordDiagnosticFailure(PolicyDaemonDiagnosticFailure::termination, termination_.failedCount());
    }
    // Coverage and browser health are reported only for a session with time left, and not while a
    // scan is in flight, whose verdict is still to come.
    if (!state_.session.record || !state_.session.record->active || currentRemainingMS() == 0 ||
        state_.enforcement.scanInFlight) {
        return;
    }
    if (!state_.enforcement.scanCoverageComplete) {
        recordDiagnosticFailure(PolicyDaemonDiagnosticFailure::coverage, 1);
    }
    if (!state_.browser.browserEnforcementHealthy) {
        recordDiagnosticFailure(PolicyDaemonDiagnosticFailure::browser, 1);
    }
}

void PolicyRuntime::recordDiagnosticFailure(PolicyDaemonDiagnosticFailure failure, std::int64_t count) {
    // The gate gets the kind of failure and the present uptime, so a lasting failure need not
    // produce a line at each tick.
    if (!diagnosticGate_.admit(failure, uptime())) {
        return;
    }
    // Caps the logged figure at the largest signed 32-bit value: a count of 3,000,000,000 is shown
    // as 2,147,483,647.
    const std::int64_t shown = std::min<std::int64_t>(count, 2'147'483'647);
    diagnosticLogger_.error(fmt::format("event=failure code={} count={}", toString(failure), shown));
}

} // namespace quenlith::policyd

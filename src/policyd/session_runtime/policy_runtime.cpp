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

std::shared_ptr<policy::PolicyMaintenancePersistence> leaseStore(const PolicyRuntimeDependencies& dependencies) {
    if (dependencies.maintenancePersistence) {
        return dependencies.maintenancePersistence;
    }
    return std::dynamic_pointer_cast<policy::PolicyMaintenancePersistence>(dependencies.persistence);
}

} // namespace

std::shared_ptr<PolicyRuntime> PolicyRuntime::make(PolicyRuntimeDependencies dependencies) {
    if (!dependencies.persistence || !dependencies.clock || !dependencies.trustedTime || !dependencies.processes ||
        !dependencies.enforcement || !dependencies.browserGuard || !dependencies.systemClock) {
        throw std::invalid_argument("PolicyRuntime needs every collaborator");
    }
    return std::shared_ptr<PolicyRuntime>(new PolicyRuntime(std::move(dependencies)));
}

PolicyRuntime::PolicyRuntime(PolicyRuntimeDependencies dependencies)
    : dispatcher_(dependencies.dispatcher),
      queue_(makeQueue(dispatcher_, runtimeQueueLabel, platform::dispatch::QualityOfService::userInitiated)),
      diagnosticLogger_(makeLogger(dependencies.logSink)),
      storeQueue_(makeQueue(dispatcher_, storeQueueLabel, platform::dispatch::QualityOfService::utility)),
      processQueue_(makeQueue(dispatcher_, processQueueLabel, platform::dispatch::QualityOfService::userInitiated)),
      signalQueue_(makeQueue(dispatcher_, signalQueueLabel, platform::dispatch::QualityOfService::userInitiated)),
      execQueue_(makeQueue(dispatcher_, execQueueLabel, platform::dispatch::QualityOfService::userInitiated)),
      persistence_(dependencies.persistence),
      clock_(dependencies.clock),
      trustedTime_(dependencies.trustedTime),
      processes_(dependencies.processes),
      browserGuard_(dependencies.browserGuard),
      eligibility_(dependencies.eligibility
                       ? dependencies.eligibility
                       : std::make_shared<const policy::PolicyProcessEligibility>(platform::layout::Layout())),
      maintenancePersistence_(leaseStore(dependencies)),
      systemClock_(dependencies.systemClock),
      storage_(storeQueue_, storageState_),
      leases_(maintenanceState_, dataRemovalState_),
      termination_(terminationState_, static_cast<PolicyEnforcementHost&>(*this), stateLock_, storage_, signalQueue_,
                   dependencies.enforcement, eligibility_),
      execReports_(PolicyExecReports::Dependencies{static_cast<PolicyEnforcementHost&>(*this), stateLock_,
                                                   termination_, execQueue_, processes_, eligibility_,
                                                   diagnosticLogger_}),
      admission_(PolicySessionAdmission::Dependencies{admissionState_, static_cast<PolicyAdmissionHost&>(*this),
                                                      stateLock_, storage_, termination_, dispatcher_, clock_,
                                                      trustedTime_, browserGuard_}) {}

PolicyRuntime::~PolicyRuntime() {
    // Nothing else can hold the lock now: every other path reaches the runtime through a strong
    // reference.
    if (session_.timer) {
        session_.timer->cancel();
    }
}

// ---- Locked sections ----------------------------------------------------------------------------

PolicyRuntime::LockedSection::LockedSection(PolicyRuntime& runtime) : runtime_(runtime) {
    runtime_.stateLock_.lock();
}

PolicyRuntime::LockedSection::~LockedSection() {
    runtime_.epilogue();
    runtime_.stateLock_.unlock();
}

void PolicyRuntime::epilogue() {
    recordDiagnosticChanges();
    execReports_.refreshWanted();
    if (session_.stopped) {
        return;
    }
    if (needsPeriodicWork()) {
        beginTimer();
    } else {
        cancelTimer();
    }
}

void PolicyRuntime::beginTimer() {
    if (session_.timer) {
        return;
    }
    auto timer = dispatcher_->makeTimer(queue_);
    timer->setEventHandler([weak = weak_from_this()] {
        if (auto self = weak.lock()) {
            LockedSection section(*self);
            self->tick();
        }
    });
    timer->schedule(timerFirstDelay, timerInterval, timerLeeway);
    session_.timer = std::move(timer);
    session_.timer->resume();
}

void PolicyRuntime::cancelTimer() {
    if (session_.timer) {
        session_.timer->cancel();
        session_.timer.reset();
    }
}

bool PolicyRuntime::needsPeriodicWork() const {
    const auto& record = session_.record;
    return (record && record->active) || preparation_.runtimePreparation.has_value() ||
           (record && record->pendingEngineCleanup) || storage_.inFlight() || storage_.failedCommit().has_value() ||
           admission_.beginWaits() || session_.projectionDeliveryFailed ||
           clockState_.clockRecoveryInFlight || admission_.fetchingSample() ||
           session_.health == PolicyServiceHealth::recoveryRequired ||
           session_.health == PolicyServiceHealth::maintenance ||
           session_.health == PolicyServiceHealth::persistenceDegraded;
}

// ---- Idle exit ----------------------------------------------------------------------------------

bool PolicyRuntime::canExitWhenIdle() {
    LockedSection section(*this);
    return !needsPeriodicWork() && !enforcementState_.scanInFlight;
}

bool PolicyRuntime::sessionCompletedDuringLifetime() {
    LockedSection section(*this);
    return session_.completedDuringLifetime;
}

bool PolicyRuntime::claimIdleExit() {
    LockedSection section(*this);
    if (needsPeriodicWork() || enforcementState_.scanInFlight) {
        return false;
    }
    session_.stopped = true;
    cancelTimer();
    return true;
}

// ---- Time ---------------------------------------------------------------------------------------

double PolicyRuntime::uptime() const {
    return systemClock_->awakeUptimeSeconds();
}

std::int64_t PolicyRuntime::wallTimeMS() const {
    const std::int64_t wallNS = systemClock_->wallNanoseconds();
    return wallNS < 0 ? 0 : wallNS / 1'000'000;
}

// ---- Start ------------------------------------------------------------------------------------------

namespace {

bool hasCanonicalBoot(const PolicyClockReading& reading) {
    return reading.bootSessionID && isCanonicalUUID(*reading.bootSessionID);
}

} // namespace

void PolicyRuntime::start() {
    bool awaitWallClock = false;
    {
        LockedSection section(*this);
        diagnosticLogger_.info(fmt::format("event=start build={}", policy::PolicyXPCService::serviceBuild));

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
            session_.health = PolicyServiceHealth::recoveryRequired;
            session_.stopped = false;
            beginTimer();
            return;
        }
        session_.record = std::move(*loaded);
        session_.health = session_.record ? PolicyServiceHealth::ready : PolicyServiceHealth::setupRequired;
        session_.stopped = false;

        const PolicyClockReading reading = clock_->reading();
        const auto& record = session_.record;
        const bool rebooted = record && record->active && record->active->timing && record->active->remainingMS != 0 &&
                              hasCanonicalBoot(reading) && *reading.bootSessionID != record->active->bootSessionID &&
                              reading.continuousNowNS && record->phase != PolicyPhase::expiring;
        if (rebooted) {
            // A fixed-finish session crossed a reboot: its remaining time rests on the wall clock, so
            // start-up waits for one sample before it decides.
            clockState_.clockRecoveryInFlight = true;
            awaitWallClock = true;
        } else {
            finishStart(reading);
        }
    }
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
    if (!clockState_.clockRecoveryInFlight || session_.stopped) {
        return;
    }
    clockState_.trustedTimeSample = sample;
    PolicyClockReading reading = clock_->reading();
    if (sample) {
        reading.trustedUTCMS = sample->projectedUTC(reading);
        reading.trustedTimeSource = sample->source;
    } else {
        reading.trustedUTCMS.reset();
        reading.trustedTimeSource = policy::PolicyTimeSource::signedTime;
    }
    finishStart(reading);
}

void PolicyRuntime::finishStart(PolicyClockReading reading) {
    // Runs the repair steps in order; the first failure leaves the runtime in recovery and skips the
    // rest (the deadline stays as far as it was established).
    const bool completed = [&]() REQUIRES(stateLock_) -> bool {
        if (session_.record && session_.record->active) {
            const std::string startBootSessionID = session_.record->active->bootSessionID;

            // Reboot checkpoint: carry a fixed-finish session over to this boot.
            const auto& active = *session_.record->active;
            if (active.timing && session_.record->phase != PolicyPhase::expiring &&
                (!reading.bootSessionID || *reading.bootSessionID != active.bootSessionID)) {
                if (!hasCanonicalBoot(reading) || !reading.continuousNowNS) {
                    return false;
                }
                if (!commit(PolicyReducer::checkpoint(*session_.record, reading))) {
                    return false;
                }
            }

            establishDeadline(session_.record->active);

            if (session_.record->phase == PolicyPhase::arming) {
                browserGuard_->resetTransientState();
            }

            if (session_.record && session_.record->phase != PolicyPhase::expiring && currentRemainingMS() == 0) {
                if (!commit(expiringReduction(*session_.record))) {
                    return false;
                }
            }

            if (session_.record && session_.record->phase == PolicyPhase::expiring && session_.record->active) {
                // A stored expiring record that still had time left is a committed normal stop whose
                // completion a restart interrupted; only one without time left ran out.
                const auto reason = session_.record->active->remainingMS > 0 ? policy::PolicyCompletionReason::normalStop
                                                                            : policy::PolicyCompletionReason::expired;
                if (!finishExpiry(reason, startBootSessionID)) {
                    return false;
                }
            }
        }

        // An engine cleanup left by an earlier boot: that boot's agent is gone.
        if (session_.record && session_.record->pendingEngineCleanup && hasCanonicalBoot(reading) &&
            *reading.bootSessionID != session_.record->pendingEngineCleanup->bootSessionID) {
            const policy::PolicyEngineCleanup cleanup = *session_.record->pendingEngineCleanup;
            if (!commit(PolicyReducer::finishEngineCleanup(*session_.record, cleanup))) {
                return false;
            }
        }

        return reconcileMaintenanceState().has_value();
    }();
    if (!completed) {
        session_.health = PolicyServiceHealth::recoveryRequired;
    }

    if (needsPeriodicWork()) {
        beginTimer();
        enforceNow();
    }
    clockState_.clockRecoveryInFlight = false;
}

// ---- The tick ---------------------------------------------------------------------------------------

void PolicyRuntime::tick() {
    if (session_.stopped) {
        return;
    }
    const auto degrade = [this]() REQUIRES(stateLock_) { session_.health = PolicyServiceHealth::persistenceDegraded; };

    // A write that failed goes first: nothing else may build on a record that is not durable.
    if (storage_.failedCommit()) {
        if (storage_.inFlight()) {
            return;
        }
        const policy::PolicyReduction retry = *storage_.failedCommit();
        if (!commit(retry)) {
            degrade();
            return;
        }
        if (session_.health == PolicyServiceHealth::persistenceDegraded) {
            session_.health = PolicyServiceHealth::ready;
        }
        return;
    }

    // Expiry by time.
    if (session_.record && session_.record->active && currentRemainingMS() == 0) {
        termination_.forgetTargets();
        enforcementState_.applicationEnforcementHealthy = false;
        browser_.browserEnforcementHealthy = false;
        if (storage_.inFlight()) {
            return;
        }
        if (session_.record->phase != PolicyPhase::expiring) {
            if (!commit(expiringReduction(*session_.record))) {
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
    if (session_.record && session_.record->phase == PolicyPhase::expiring) {
        if (storage_.inFlight()) {
            return;
        }
        if (!finishExpiry(policy::PolicyCompletionReason::normalStop, std::nullopt)) {
            degrade();
        }
        return;
    }

    if ((session_.record && session_.record->active) || admission_.beginWaits()) {
        enforceNow();
    }

    if (storage_.inFlight()) {
        return;
    }

    if (!session_.record || session_.record->phase == PolicyPhase::idle) {
        (void)reconcileMaintenanceState(); // retried on the next tick; health stays as it was
        return;
    }

    // Periodic checkpoint: keeps the stored remaining time current, at most once every 30 s.
    if (uptime() - session_.lastCheckpointUptime < checkpointIntervalSeconds) {
        return;
    }
    if (!commit(checkpoint(*session_.record))) {
        degrade();
        return;
    }
    session_.lastCheckpointUptime = uptime();
    if (session_.health == PolicyServiceHealth::persistenceDegraded) {
        session_.health = PolicyServiceHealth::ready;
    }
}

// ---- Diagnostics ------------------------------------------------------------------------------------

void PolicyRuntime::recordDiagnosticChanges() {
    PolicyDaemonDiagnosticState state;
    state.health = session_.health;
    if (session_.health == PolicyServiceHealth::maintenance && leases_.phase()) {
        state.maintenance = policy::fromString<policy::PolicyMaintenancePhase>(*leases_.phase());
    }
    if (session_.record) {
        state.phase = session_.record->phase;
    }
    state.recovering = session_.health == PolicyServiceHealth::maintenance && !state.maintenance;

    if (diagnosticGate_.changed(state)) {
        const std::string_view phase = state.phase ? policy::toString(*state.phase) : "unenrolled";
        const std::string_view maintenance = state.maintenance ? policy::toString(*state.maintenance)
                                             : state.recovering ? "recovering"
                                                                : "none";
        diagnosticLogger_.info(fmt::format("event=state health={} phase={} maintenance={}",
                                           policy::toString(state.health), phase, maintenance));
    }

    if (termination_.failedCount() > 0) {
        recordDiagnosticFailure(PolicyDaemonDiagnosticFailure::termination, termination_.failedCount());
    }
    if (!session_.record || !session_.record->active || currentRemainingMS() == 0 ||
        enforcementState_.scanInFlight) {
        return;
    }
    if (!enforcementState_.scanCoverageComplete) {
        recordDiagnosticFailure(PolicyDaemonDiagnosticFailure::coverage, 1);
    }
    if (!browser_.browserEnforcementHealthy) {
        recordDiagnosticFailure(PolicyDaemonDiagnosticFailure::browser, 1);
    }
}

void PolicyRuntime::recordDiagnosticFailure(PolicyDaemonDiagnosticFailure failure, std::int64_t count) {
    if (!diagnosticGate_.admit(failure, uptime())) {
        return;
    }
    const std::int64_t shown = std::min<std::int64_t>(count, 2'147'483'647);
    diagnosticLogger_.error(fmt::format("event=failure code={} count={}", toString(failure), shown));
}

} // namespace quenlith::policyd

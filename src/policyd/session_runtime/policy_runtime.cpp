#include "policyd/session_runtime/policy_runtime.hpp"

#include <cmath>
#include <stdexcept>

namespace quenlith::policyd {

using policy::PolicyServiceHealth;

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
      storage_(storeQueue_),
      termination_(static_cast<PolicyEnforcementHost&>(*this), stateLock_, storage_, signalQueue_,
                   dependencies.enforcement, eligibility_),
      execReports_(PolicyExecReports::Dependencies{static_cast<PolicyEnforcementHost&>(*this), stateLock_,
                                                   termination_, execQueue_, processes_, eligibility_,
                                                   diagnosticLogger_}),
      admission_(PolicySessionAdmission::Dependencies{static_cast<PolicyAdmissionHost&>(*this), stateLock_, storage_,
                                                      termination_, dispatcher_, clock_, trustedTime_,
                                                      browserGuard_}) {}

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
    execReports_.refreshWantedLocked();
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

} // namespace quenlith::policyd

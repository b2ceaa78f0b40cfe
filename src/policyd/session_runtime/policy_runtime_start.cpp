#include <fmt/format.h>

#include "policy_shared/domain/policy_validation.hpp"
#include "policy_shared/protocol/policy_xpc_service.hpp"
#include "policyd/session_runtime/policy_reducer.hpp"
#include "policyd/session_runtime/policy_runtime.hpp"

namespace quenlith::policyd {

using policy::PolicyPhase;
using policy::PolicyServiceHealth;
using policy::PolicyValidation::isCanonicalUUID;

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
    const bool completed = [&]() -> bool {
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

} // namespace quenlith::policyd

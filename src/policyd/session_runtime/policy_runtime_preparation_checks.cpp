/*
 * Decides whether the one reserved engine preparation may still be used. The liveness check looks
 * at cancellation and the clock alone; the begin check adds the owner, the engine and the cleanup
 * pending in the record.
 */
#include "policyd/session_runtime/policy_runtime.hpp"

namespace quenlith::policyd {

bool PolicyRuntime::preparationIsLive(const PolicyRuntimePreparation& preparation) {
    if (preparation.cancelled) {
        return false;
    }
    // A reading without a boot session or continuous time counts as expired, and so does another
    // boot, whose nanoseconds cannot be compared. A deadline equal to now has passed.
    const PolicyClockReading reading = clock_->reading();
    return reading.bootSessionID && *reading.bootSessionID == preparation.bootSessionID && reading.continuousNowNS &&
           *reading.continuousNowNS < preparation.deadlineNS;
}

bool PolicyRuntime::preparationAllowsBegin(std::uint32_t ownerUID,
                                           const std::optional<PolicyPreparationEngineIdentity>& engine) {
    const auto& preparation = preparation_.runtimePreparation;
    if (!preparation || preparation->ownerUID != ownerUID || preparation->activationInFlight || !preparation->engine ||
        !engine || *engine != *preparation->engine || !preparationIsLive(*preparation)) {
        return false;
    }
    // The begin takes over the engine cleanup that the reservation wrote for this owner and boot.
    const auto& record = session_.record;
    return record && record->pendingEngineCleanup && record->pendingEngineCleanup->ownerUID == ownerUID &&
           record->pendingEngineCleanup->bootSessionID == preparation->bootSessionID;
}

} // namespace quenlith::policyd

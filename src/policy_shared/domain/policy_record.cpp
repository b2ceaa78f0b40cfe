/*
 * Builds the first record for a controller and works out the oldest daemon build able to read a
 * given record.
 */
#include "policy_shared/domain/policy_record.hpp"

namespace quenlith::policy {

PolicyRecord PolicyRecord::initial(std::uint32_t controllerUID) {
    PolicyRecord record;
    record.schema = PolicyContract::stateSchema;
    // Apart from the controller's uid, this is the only value set here that differs from the
    // member defaults.
    record.storeGeneration = 1;
    record.controllerUID = controllerUID;
    record.phase = PolicyPhase::idle;
    record.sessionRevision = 0;
    record.completionSequence = 0;
    return record;
}

namespace PolicyContract {

std::int64_t minimumReaderServiceBuild(const PolicyRecord& record) {
    const PolicySessionTiming* activeTiming =
        (record.active && record.active->timing) ? &*record.active->timing : nullptr;
    const PolicySessionTiming* receiptTiming =
        (record.completionReceipt && record.completionReceipt->timing) ? &*record.completionReceipt->timing : nullptr;
    // The highest requirement is tested first. An active timing from another source with a receipt
    // timed by httpsTime must still give httpsTimeMinimumServiceBuild, so both timings are checked
    // before the lower answer.
    if (activeTiming != nullptr && activeTiming->timeSource == PolicyTimeSource::httpsTime) {
        return httpsTimeMinimumServiceBuild;
    }
    if (receiptTiming != nullptr && receiptTiming->timeSource == PolicyTimeSource::httpsTime) {
        return httpsTimeMinimumServiceBuild;
    }
    if (activeTiming != nullptr || receiptTiming != nullptr || record.pendingEngineCleanup) {
        return timingMinimumServiceBuild;
    }
    return 1;
}

} // namespace PolicyContract
} // namespace quenlith::policy

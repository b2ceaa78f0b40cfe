#include <chrono>

#include "update/policy_maintenance_coordinator.hpp"

namespace quenlith::update {

std::expected<void, std::string> PolicyMaintenanceCoordinator::removeSavedDataOnly() {
    // From here on no task may write the state file; the freeze lasts for the rest of this run.
    deps_.stateStore->freezeForDataRemoval();
    std::optional<std::string> lease;
    if (!footprintAbsent()) {
        auto begun = deps_.policy->beginDataRemoval();
        if (!begun) {
            return std::unexpected(begun.error().description());
        }
        lease = std::move(*begun);
    }
    if (auto erased = erasePersistentData(); !erased) {
        // The lease is left to the daemon.
        return erased;
    }
    if (lease) {
        if (auto finished = deps_.policy->finishDataRemoval(*lease); !finished) {
            return std::unexpected(finished.error().description());
        }
    }
    {
        platform::locks::LockGuard guard(lock_);
        operation_ = "complete";
        operationMessage_ = "Saved data removed. Reopen Quenlith to set up again.";
    }
    if (deps_.scheduleQuit) {
        deps_.scheduleQuit(std::chrono::milliseconds(200));
    }
    return {};
}

std::expected<void, std::string> PolicyMaintenanceCoordinator::erasePersistentData() {
    {
        platform::locks::LockGuard guard(lock_);
        operation_ = "erasing";
        operationMessage_ = "Deleting saved data…";
    }
    deps_.stateStore->freezeForDataRemoval();
    // Everything that could write into the data folders stops before they are deleted.
    if (deps_.updates) {
        deps_.updates->stopForDataRemoval();
    }
    if (deps_.browsers) {
        deps_.browsers->stop();
    }
    if (deps_.unloadModel) {
        deps_.unloadModel();
    }
    if (deps_.models.removeForUninstall) {
        if (auto removed = deps_.models.removeForUninstall(); !removed) {
            return removed;
        }
    }
    // The model folders are gone first: the store removes the data folder only when nothing but its
    // own files is left in it.
    if (!deps_.stateStore->removeForDataRemoval()) {
        return std::unexpected(std::string("Quenlith could not remove all saved data."));
    }
    return {};
}

} // namespace quenlith::update

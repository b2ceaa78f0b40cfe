// The uninstall side: the removal guard, and the removal of the pack's storage once no job can run.

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <condition_variable>
#include <thread>
#include <vector>

#include "model/download/model_download_manager.hpp"
#include "platform/fs/at.hpp"
#include "platform/fs/directory_listing.hpp"
#include "platform/locks/checked_mutex.hpp"
#include "platform/packages/file_tree.hpp"
#include "platform/proc/pidfd.hpp"

namespace quenlith::model {

// Claims the installation for a removal. It refuses while a job is active or once an uninstall has
// begun, and then leaves the pending flag as it was, so only a caller that got true should call
// endInstallationRemoval.
bool ModelDownloadManager::beginInstallationRemoval() {
    platform::locks::LockGuard guard(lock_);
    if (active_ || shuttingDownForUninstall_) {
        return false;
    }
    installationRemovalPending_ = true;
    return true;
}

// The guard is a flag and not a count: one call clears it, however many times
// beginInstallationRemoval answered true before.
void ModelDownloadManager::endInstallationRemoval() {
    platform::locks::LockGuard guard(lock_);
    installationRemovalPending_ = false;
}

// Works in a fixed order: raise the shutdown flag, stop the transfer and the extractor, wait for
// the job to end, then delete. Storage is touched only after active_ was seen false under the
// lock.
std::expected<void, ModelInstallError> ModelDownloadManager::removeForUninstall(std::stop_token cancellation) {
    platform::fs::UniqueFd extractor;
    {
        platform::locks::LockGuard guard(lock_);
        // From here beginInstallationRemoval answers false. No return path of this function lowers
        // the flag again, failures included.
        shuttingDownForUninstall_ = true;
        if (extractionProcess_) {
            // A duplicate is taken under the lock so the signal can be sent after the lock is
            // released, even if the job closes its own descriptor meanwhile.
            extractor.reset(::fcntl(extractionProcess_.get(), F_DUPFD_CLOEXEC, 0));
        }
    }
    // The transfer in flight ends now; the session is never used again.
    session_->invalidate();
    if (extractor) {
        // A child already reaped answers ESRCH through its pidfd; no other process can be hit.
        (void)platform::proc::signalPidfd(extractor.get(), SIGTERM);
    }
    // This mutex protects no data; the condition variable just needs a lock to wait on. Nothing
    // notifies wake, so a wait ends by timeout or by the stop token.
    platform::locks::CheckedMutex sleeping;
    std::condition_variable_any wake;
    // With removalPolls at 3, active_ is read before each of three waits, and the check after the
    // loop reads it a fourth time.
    for (int polls = 0; polls < deps_.removalPolls; ++polls) {
        {
            platform::locks::LockGuard guard(lock_);
            if (!active_) {
                break;
            }
        }
        platform::locks::UniqueLock sleep(sleeping);
        wake.wait_for(sleep, cancellation, deps_.removalPoll, [] { return false; });
        // Cancellation counts only while the job is still running; once active_ is false the loop
        // is left and the deletion goes ahead.
        if (cancellation.stop_requested()) {
            return std::unexpected(ModelInstallError::cancelled);
        }
    }
    {
        platform::locks::LockGuard guard(lock_);
        if (active_) {
            return std::unexpected(ModelInstallError::uninstallCleanupFailed);
        }
    }
    if (!removeOwnedModelStorageForUninstall()) {
        return std::unexpected(ModelInstallError::uninstallCleanupFailed);
    }
    return {};
}

bool ModelDownloadManager::removeOwnedModelStorageForUninstall() {
    const auto safe = storage_.existingDirectoryIsSafe(storage_.dataDirectory());
    if (!safe) {
        return false;
    }
    if (!*safe) {
        return true; // no data folder: nothing to remove
    }
    const auto data = storage_.openExistingDirectory(storage_.dataDirectory());
    if (!data) {
        return false;
    }
    std::set<std::string> modelFiles;
    for (const auto& spec : deps_.configuration.specs) {
        modelFiles.insert(spec.file);
    }
    const std::string archive = deps_.configuration.archiveName;
    // Both folders are checked against the names they may hold before anything is deleted, so an
    // unexpected entry in either leaves the whole storage in place.
    if (!validateOwnedDirectoryForRemoval(data->get(), "models", modelFiles) ||
        !validateOwnedDirectoryForRemoval(data->get(), "model-download", {archive, archive + ".partial"})) {
        return false;
    }
    const auto listing = platform::fs::listDirectory(data->get(), maximumDataEntries);
    // A truncated listing could hide a staging folder, so it counts as a failure and not as a
    // short list.
    if (!listing || listing->truncated) {
        return false;
    }
    std::vector<std::string> staging;
    for (const auto& entry : listing->entries) {
        if (entry.name.starts_with(stagingPrefix)) {
            staging.push_back(entry.name);
        }
    }
    // Every staging folder is checked before the first is deleted.
    for (const auto& name : staging) {
        if (!validateExtractionTreeForRemoval(data->get(), name)) {
            return false;
        }
    }
    for (const auto& name : staging) {
        // A failure here leaves earlier folders deleted; a later call lists the directory afresh
        // and deals with what remains.
        if (!platform::packages::removeTree(data->get(), name)) {
            return false;
        }
    }
    for (const char* folder : {"model-download", "models"}) {
        const auto st = platform::fs::statAt(data->get(), folder);
        if (st && !platform::packages::removeTree(data->get(), folder)) {
            return false;
        }
        // A missing folder is fine, which also lets a repeated removal succeed; any other stat
        // error means its absence is not proven.
        if (!st && st.error() != ENOENT) {
            return false;
        }
    }
    return true;
}

} // namespace quenlith::model

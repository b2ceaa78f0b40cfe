/*
 * Decides whether a download may start, runs it as one background job and keeps the state that
 * callers poll. startDownload() claims active_ and queues job(), which prepares the folders,
 * clears old staging, checks the free space, gets and installs the archive and then checks the
 * installed sizes. The calling threads and the job share the progress, error and flag fields under
 * lock_. The setters and shuttingDown() take that lock themselves, so they are called with it
 * released, and file checks run outside it.
 */
#include "model/download/model_download_manager.hpp"

#include <sys/stat.h>
#include <sys/statvfs.h>

#include <algorithm>
#include <thread>

#include "model/wrapper/llama_engine.hpp"
#include "platform/dispatch/system_dispatcher.hpp"
#include "platform/fs/at.hpp"
#include "platform/locks/checked_mutex.hpp"

namespace quenlith::model {

// The shared_ptr is allocated and never deleted, so the manager is not destroyed at process exit
// while a job may still use it.
const std::shared_ptr<ModelDownloadManager>& ModelDownloadManager::shared() {
    static const std::shared_ptr<ModelDownloadManager>& manager = *new std::shared_ptr<ModelDownloadManager>([] {
        Dependencies deps;
        deps.layout = platform::layout::Layout::fromEnvironment();
        deps.dispatcher = platform::dispatch::systemDispatcher();
        deps.packDidBecomeReady = [] { LlamaEngine::shared()->modelPackDidBecomeReady(); };
        deps.logSink = platform::log::systemSink();
        return std::make_shared<ModelDownloadManager>(std::move(deps));
    }());
    return manager;
}

// Members are initialised in the order they are declared, so deps_ comes first and the others read
// it rather than the moved-from parameter. The dispatcher must not be null; a null logSink falls
// back to the system's.
ModelDownloadManager::ModelDownloadManager(Dependencies dependencies)
    : deps_(std::move(dependencies)),
      storage_(deps_.layout),
      logger_(logSubsystem, logCategory, deps_.logSink ? deps_.logSink : platform::log::systemSink()),
      queue_(deps_.dispatcher->makeSerialQueue(queueLabel, platform::dispatch::QualityOfService::utility)),
      session_(std::make_unique<platform::http::Client>(deps_.transport)),
      bytesTotal_(deps_.configuration.archiveBytes) {}

ModelDownloadManager::~ModelDownloadManager() = default;

std::optional<std::uint64_t> ModelDownloadManager::volumeAvailableBytes(const std::string& folder) {
    struct statvfs volume {};
    if (::statvfs(folder.c_str(), &volume) != 0) {
        return std::nullopt;
    }
    // f_bavail leaves out blocks reserved for root and counts in units of f_frsize: 2,000,000
    // blocks of 4,096 bytes are 8,192,000,000 bytes.
    return static_cast<std::uint64_t>(volume.f_bavail) * static_cast<std::uint64_t>(volume.f_frsize);
}

// A wait of 250 ms sleeps 100, 100 and 50 ms, asking `stop` before each sleep and once at the end.
// A total of zero only asks `stop`.
bool ModelDownloadManager::sliceWait(std::chrono::milliseconds total, const std::function<bool()>& stop) {
    constexpr std::chrono::milliseconds slice{100};
    while (total.count() > 0) {
        if (stop()) {
            return false;
        }
        const auto step = std::min(total, slice);
        std::this_thread::sleep_for(step);
        total -= step;
    }
    return !stop();
}

// A false answer can be out of date once the lock is released, so long work asks again between its
// steps.
bool ModelDownloadManager::shuttingDown() {
    platform::locks::LockGuard guard(lock_);
    return shuttingDownForUninstall_;
}

std::string ModelDownloadManager::archivePath() const {
    return storage_.modelDownloadDirectory().path + "/" + deps_.configuration.archiveName;
}

std::string ModelDownloadManager::partialPath() const { return archivePath() + ".partial"; }

std::string ModelDownloadManager::modelPath(const ModelFileSpec& spec) const {
    return storage_.modelsDirectory().path + "/" + spec.file;
}

bool ModelDownloadManager::installed() {
    for (const auto& spec : deps_.configuration.specs) {
        if (regularFileSize(modelPath(spec)) != spec.bytes) {
            return false;
        }
    }
    return true;
}

// The sizes on disk win over state_: an installed pack reports ready and its full byte count, and
// hides an old error. "progress" is left out when the total is 0, and "error" when there is none.
platform::json::Value ModelDownloadManager::statusDict() {
    const bool isInstalled = installed();
    platform::locks::LockGuard guard(lock_);
    platform::json::Value status = platform::json::Value::object();
    const std::int64_t done = isInstalled ? deps_.configuration.archiveBytes : bytesDone_;
    status["state"] = std::string(rawValue(isInstalled ? ModelDownloadState::ready : state_));
    status["installed"] = isInstalled;
    status["bytes_done"] = done;
    status["bytes_total"] = bytesTotal_;
    status["current_file"] = currentFile_;
    if (bytesTotal_ > 0) {
        status["progress"] = static_cast<double>(done) / static_cast<double>(bytesTotal_);
    }
    if (!isInstalled && errorMessage_) {
        status["error"] = *errorMessage_;
    }
    return status;
}

void ModelDownloadManager::startDownload() {
    {
        platform::locks::LockGuard guard(lock_);
        if (shuttingDownForUninstall_ || installationRemovalPending_ || active_) {
            return;
        }
    }
    // The file checks run without the lock; the flags are read again under it.
    const bool isInstalled = installed();
    platform::locks::LockGuard guard(lock_);
    // Two callers can both pass the first check; the one that locks first here sets active_, and
    // the other returns without queuing a second job.
    if (shuttingDownForUninstall_ || installationRemovalPending_ || active_) {
        return;
    }
    if (isInstalled) {
        state_ = ModelDownloadState::ready;
        errorMessage_.reset();
        bytesDone_ = deps_.configuration.archiveBytes;
        return;
    }
    active_ = true;
    state_ = ModelDownloadState::downloading;
    errorMessage_.reset();
    bytesDone_ = 0;
    bytesTotal_ = deps_.configuration.archiveBytes;
    currentFile_ = deps_.configuration.archiveName;
    // The weak pointer lets the manager go while the job is still queued; once running, `self`
    // keeps it alive. The manager must be owned by a shared_ptr, or the job does nothing.
    queue_->async([weak = weak_from_this()] {
        if (auto self = weak.lock()) {
            self->job();
        }
    });
}

void ModelDownloadManager::job() {
    // The steps sit in a lambda so that every early return still reaches the reset of active_
    // below; without it no later download could start.
    [&] {
        if (shuttingDown()) {
            return;
        }
        if (installed()) {
            setState(ModelDownloadState::ready, true);
            return;
        }
        for (const auto& directory :
             {storage_.dataDirectory(), storage_.modelsDirectory(), storage_.modelDownloadDirectory()}) {
            if (!storage_.prepare(directory)) {
                setError("Could not create the model folder.");
                return;
            }
        }
        // Done before the space check, so what an interrupted extraction left behind is counted as
        // free again.
        if (!cleanupStaleExtractionDirectories()) {
            setError("A prior model installation left an unsafe staging folder.");
            return;
        }
        if (!hasEnoughFreeSpace()) {
            setError("Not enough free disk space \u2014 the focus engine needs about 7 GB while it installs.");
            return;
        }
        // No message is set here: installVerifiedArchive() sets its own unless a shutdown stopped
        // it.
        if (!ensureArchiveAvailable() || shuttingDown() || !installVerifiedArchive()) {
            return;
        }
        if (!installed()) {
            setError("Model verification failed after installation \u2014 please retry.");
            return;
        }
        // The archive goes only after the installed sizes were checked. Failures to delete it or
        // its folder are ignored, as the pack is already in place.
        if (auto folder = storage_.openExistingDirectory(storage_.modelDownloadDirectory())) {
            (void)platform::fs::unlinkAt(folder->get(), deps_.configuration.archiveName);
        }
        if (auto data = storage_.openExistingDirectory(storage_.dataDirectory())) {
            (void)platform::fs::removeDirectoryAt(data->get(), "model-download");
        }
        // Runs on the queue without lock_ held, so the callback may call the manager.
        if (deps_.packDidBecomeReady) {
            deps_.packDidBecomeReady();
        }
        setState(ModelDownloadState::ready, true);
        logger_.info("[ModelDownload] model files installed at " + modelsDirectory() + ".");
    }();
    platform::locks::LockGuard guard(lock_);
    active_ = false;
    // extract() leaves its duplicate pidfd set when a shutdown interrupts its wait; it is closed
    // here.
    extractionProcess_.reset();
}

void ModelDownloadManager::setState(ModelDownloadState state, bool clearError) {
    platform::locks::LockGuard guard(lock_);
    state_ = state;
    if (clearError) {
        errorMessage_.reset();
    }
    if (state == ModelDownloadState::ready) {
        bytesDone_ = deps_.configuration.archiveBytes;
        currentFile_.clear();
    }
}

void ModelDownloadManager::setError(const std::string& message) {
    logger_.error("[ModelDownload] error: " + message);
    // bytesDone_ is kept, so the status still shows how far the failed job came.
    platform::locks::LockGuard guard(lock_);
    state_ = ModelDownloadState::error;
    errorMessage_ = message;
}

// `bytes` is the total so far, not an increment.
void ModelDownloadManager::updateDownloadProgress(std::int64_t bytes) {
    platform::locks::LockGuard guard(lock_);
    state_ = ModelDownloadState::downloading;
    bytesDone_ = bytes;
    currentFile_ = deps_.configuration.archiveName;
}

// With a 3,000,000,000-byte archive, 1,000,000,000 of it in the partial file and two missing files
// of 2,000,000,000 each, the result is 2,000,000,000 + 4,000,000,000 + 536,870,912 =
// 6,536,870,912.
std::int64_t ModelDownloadManager::requiredFreeBytes() {
    const auto& configuration = deps_.configuration;
    std::int64_t archiveStill = 0;
    if (regularFileSize(archivePath()) != configuration.archiveBytes) {
        // A partial file longer than the archive counts as 0 still to fetch, not as a negative
        // amount that would lower the sum.
        archiveStill = std::max<std::int64_t>(0, configuration.archiveBytes - regularFileSize(partialPath()).value_or(0));
    }
    std::int64_t filesStill = 0;
    for (const auto& spec : configuration.specs) {
        if (regularFileSize(modelPath(spec)) != spec.bytes) {
            // A file of the wrong size counts in full, with no credit for the space it takes now.
            filesStill += spec.bytes;
        }
    }
    return archiveStill + filesStill + installationReserveBytes;
}

bool ModelDownloadManager::hasEnoughFreeSpace() {
    const std::int64_t required = requiredFreeBytes();
    const auto available = deps_.availableBytes ? deps_.availableBytes(dataDirectory()) : std::nullopt;
    // When the free space cannot be read the job goes on; exactly the required amount is enough.
    return !available || *available >= static_cast<std::uint64_t>(required);
}

} // namespace quenlith::model

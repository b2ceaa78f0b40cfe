#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <tuple>

#include "model/download/growing_file_digest.hpp"
#include "model/download/model_archive_configuration.hpp"
#include "model/download/model_download_state.hpp"
#include "platform/dispatch/dispatch.hpp"
#include "platform/fs/unique_fd.hpp"
#include "platform/http/http_client.hpp"
#include "platform/json/value.hpp"
#include "platform/layout/layout.hpp"
#include "platform/locks/checked_mutex.hpp"
#include "platform/log/logger.hpp"
#include "neighbours/model_download_manager_interface.hpp"
#include "storage/quenlith_safe_storage.hpp"

namespace quenlith::model {

// The model pack of the user who runs the process: downloads the archive in resumable byte ranges
// into "model-download", checks its SHA-256, has the archive tool extract it into a private staging
// folder ".model-install-<UUID>" of the data folder, checks the exact layout and each file's size and
// SHA-256, and moves the two files into "models". One job at a time runs on the serial queue
// "com.quenlith.modeldownload"; its progress and last failure show in statusDict(). The uninstall
// side stops the job and deletes only trees of exactly the shape the manager makes.
//
// Every file is opened below an owner-controlled folder without following links, and must be a
// regular file of the user with one link (its mode becomes 0600). Trees are validated with lstat and
// deleted through descriptors, never through a link.
class ModelDownloadManager final : public neighbours::ModelDownloadManagerInterface,
                                   public std::enable_shared_from_this<ModelDownloadManager> {
public:
    // Waits `total` in slices of at most 0.1 s; false as soon as `stop` holds (then it returns early).
    using Wait = std::function<bool(std::chrono::milliseconds total, const std::function<bool()>& stop)>;
    // The available bytes of the volume that holds `folder`; none when it cannot be read.
    using AvailableBytes = std::function<std::optional<std::uint64_t>(const std::string& folder)>;

    struct Dependencies {
        platform::layout::Layout layout;
        ModelArchiveConfiguration configuration = ModelArchiveConfiguration::production();
        platform::http::ClientConfiguration transport; // 60 s connect and idle, 120 s per range; no CA file
        std::shared_ptr<platform::dispatch::Dispatcher> dispatcher;
        // Called after a successful installation so the next model load starts afresh.
        std::function<void()> packDidBecomeReady;
        AvailableBytes availableBytes = volumeAvailableBytes;
        Wait wait = sliceWait;
        std::shared_ptr<platform::log::Sink> logSink;
        // Told, once a download's digest is complete, how many bytes it hashed and how many of them
        // it read back from the partial file (both with those of cut attempts hashed again); tests and
        // benchmarks watch it.
        std::function<void(std::uint64_t hashed, std::uint64_t readBack)> archiveDigested;
        std::chrono::milliseconds extractorPoll{100};
        std::chrono::milliseconds removalPoll{100};
        int removalPolls = 600;
    };

    static constexpr const char* logSubsystem = "com.quenlith.model";
    static constexpr const char* logCategory = "ModelDownload";
    static constexpr const char* queueLabel = "com.quenlith.modeldownload";
    static constexpr std::int64_t installationReserveBytes = 536'870'912;
    static constexpr std::int64_t digestBlockBytes = 4'194'304;
    // The digest that follows the download takes small blocks right behind the writer, so what it
    // hashes is still in the processor's cache and its queue of written pieces stays short.
    static constexpr std::int64_t followingDigestBlockBytes = 262'144;
    static constexpr int rangeAttempts = 8;
    // A dropped attempt that delivered at least this much is progress: the range goes on at once with
    // its attempts counted afresh. Less is kept too, but counts as a failed attempt, so a server that
    // trickles a few bytes per connection still ends in a stall.
    static constexpr std::int64_t resumeProgressBytes = 65'536;
    static constexpr std::size_t maximumDataEntries = 4095;
    static constexpr std::string_view stagingPrefix = ".model-install-";
    static constexpr std::string_view installingFile = "Installing focus engine";

    // The process's manager over the production pack, the Layout of the environment, the system
    // dispatcher and the process's model engine; made on first use.
    static const std::shared_ptr<ModelDownloadManager>& shared();

    explicit ModelDownloadManager(Dependencies dependencies);
    ~ModelDownloadManager() override;
    ModelDownloadManager(const ModelDownloadManager&) = delete;
    ModelDownloadManager& operator=(const ModelDownloadManager&) = delete;

    // --- The download -------------------------------------------------------------------------
    // Returns at once; queues the job when the pack is not installed. A pack installed by size is
    // ready at once, with no job: its files are not hashed again (they were when installed, and the
    // build's catalogue digests may be placeholders that no good file has). Ignored while a job runs,
    // a product removal is pending or after the uninstall shutdown began.
    void startDownload() override;
    // Both files present in the models folder as owned regular files of exactly their sizes; no digest.
    bool installed() override;
    // {"state", "installed", "bytes_done", "bytes_total", "current_file", "progress", "error"}.
    platform::json::Value statusDict() override;

    std::string dataDirectory() const { return storage_.dataDirectory().path; }
    std::string modelsDirectory() const { return storage_.modelsDirectory().path; }
    const ModelArchiveConfiguration& configuration() const { return deps_.configuration; }

    // Bytes the installation needs from here: the archive still to fetch, the files still to install
    // and the 512 MiB reserve.
    std::int64_t requiredFreeBytes();

    // --- Removal for uninstall ----------------------------------------------------------------
    // Takes the removal guard unless a job is active or the uninstall shutdown began.
    bool beginInstallationRemoval();
    void endInstallationRemoval();
    // Stops every download for the life of the process (the transfer in flight is aborted and the
    // extractor terminated), waits up to 60 s for the job to end, then deletes the models folder,
    // the model-download folder and the staging folders when each holds only what the manager
    // makes. Cancelling `cancellation` while it waits ends it at once with nothing deleted.
    std::expected<void, ModelInstallError> removeForUninstall(std::stop_token cancellation = {});

    // --- Defaults of the dependencies ---------------------------------------------------------
    static std::optional<std::uint64_t> volumeAvailableBytes(const std::string& folder);
    static bool sliceWait(std::chrono::milliseconds total, const std::function<bool()>& stop);

private:
    void job();
    bool hasEnoughFreeSpace();
    bool cleanupStaleExtractionDirectories();
    bool ensureArchiveAvailable();
    // The steps of ensureArchiveAvailable. A complete archive of an earlier run: whether it is the
    // one to use (none: there is none, or it was not; it is gone and the download goes on).
    std::optional<bool> reuseCompleteArchive();
    // The partial file, opened for writing and cut to where the download goes on, with where its
    // digest stood when the last job left it unchanged.
    struct PartialDownload {
        platform::fs::UniqueFd file;
        std::int64_t offset = 0;
        std::optional<GrowingFileDigest::Checkpoint> resumed;
        // Where each range gathers its bytes, followingDigestBlockBytes at a time (made at the first).
        std::unique_ptr<char[]> block;
    };
    std::optional<PartialDownload> openPartialDownload();
    // A second descriptor of the partial file `file` for its following digest; none when the path no
    // longer names that file.
    platform::fs::UniqueFd openFollowingReader(int file);
    // The next range from `download`'s offset, with its retries; false ends the download (the error is
    // set, or the manager is shutting down).
    bool downloadRange(const std::string& url, PartialDownload& download, GrowingFileDigest& digest);
    // The downloaded archive is verified by its digest and takes its final name.
    bool finishArchive(GrowingFileDigest& digest);
    // Why one attempt at a range was rejected: the reason of the stalled message, or a failed write
    // of the partial file (which ends the download at once).
    struct RangeFailure {
        std::string reason;
        bool writeFailed = false;
        // The connection was lost or went silent while the body came: what the sink took of a
        // confirmed answer is good to keep.
        bool dropped = false;
    };
    // One range, handed to `sink` (the partial file at its current position) as it arrives; the
    // body's length, which may be 0. `validator`: the ETag of the answer a range goes on from after a
    // drop (sent as If-Range). The caller cuts the file back to what it keeps when the attempt is
    // rejected.
    std::expected<std::int64_t, RangeFailure> fetchRange(const std::string& url, std::int64_t start, std::int64_t end,
                                                         const std::optional<std::string>& validator,
                                                         platform::http::Sink& sink);
    void updateDownloadProgress(std::int64_t bytes);
    std::optional<std::string> sha256File(const std::string& path);
    std::optional<std::string> sha256Of(int fd);
    bool installVerifiedArchive();
    bool extract(const std::string& archive, const std::string& staging);

    platform::fs::UniqueFd openModelFile(const std::string& path, bool writing, bool create);
    std::optional<std::int64_t> regularFileSize(const std::string& path);
    bool isRegularFile(const std::string& path);
    bool validateOwnedDirectoryForRemoval(int parentFd, const std::string& name, const std::set<std::string>& allowed);
    bool validateExtractionTreeForRemoval(int parentFd, const std::string& name);
    bool removeOwnedModelStorageForUninstall();

    void setState(ModelDownloadState state, bool clearError);
    void setError(const std::string& message);
    bool shuttingDown();

    std::string archivePath() const;
    std::string partialPath() const;
    std::string modelPath(const ModelFileSpec& spec) const;

    Dependencies deps_;
    storage::QuenlithSafeStorage storage_;
    platform::log::Logger logger_;
    std::shared_ptr<platform::dispatch::Queue> queue_;
    std::unique_ptr<platform::http::Client> session_;

    platform::locks::CheckedMutex lock_;
    ModelDownloadState state_ = ModelDownloadState::idle;
    std::optional<std::string> errorMessage_;
    std::int64_t bytesDone_ = 0;
    std::int64_t bytesTotal_ = 0;
    std::string currentFile_;
    bool active_ = false;
    bool shuttingDownForUninstall_ = false;
    bool installationRemovalPending_ = false;
    // The running extractor's pidfd (a duplicate the manager owns), so the removal can stop it.
    platform::fs::UniqueFd extractionProcess_;
    // Where the digest of the partial file stood when the last download job ended, with the file's
    // status then: a retried job whose partial file is unchanged goes on from there instead of reading
    // it again from its first byte. Used by the job only.
    struct PartialDigest {
        struct stat file {};
        GrowingFileDigest::Checkpoint state;
    };
    std::optional<PartialDigest> partialDigest_;
};

} // namespace quenlith::model

// The archive's download: resumable 16 MiB ranges appended to the partial file, hashed as they land.

#include <unistd.h>

#include <algorithm>

#include "model/download/growing_file_digest.hpp"
#include "model/download/model_download_manager.hpp"
#include "platform/fs/at.hpp"
#include "platform/packages/file_tree.hpp"

namespace quenlith::model {
namespace {

// Appends a range's body to the partial file at its current position and hands the digest that
// follows the file each block once it is written. The body's pieces (a TLS record each) are gathered
// in `block`, the download's buffer of followingDigestBlockBytes, and written a block at a time, so
// the file sees a write per block rather than per record; the digest takes the written block's buffer
// and leaves another (GrowingFileDigest::extend), so no byte is copied for it. flush() writes what is
// gathered and must be called once the transfer ended (before confirmedBytes). Only a 206 that starts
// at the byte asked for is written, and when the range goes on after a drop, only one of the
// representation the dropped answer was (its ETag); the first answer of a range with a strong ETag
// names that representation.
class PartialFileSink final : public platform::http::Sink {
public:
    static constexpr auto blockBytes = static_cast<std::size_t>(ModelDownloadManager::followingDigestBlockBytes);

    PartialFileSink(int file, std::uint64_t start, GrowingFileDigest& digest, std::optional<std::string>& validator,
                    std::unique_ptr<char[]>& block)
        : file_(file), start_(start), end_(start), digest_(digest), validator_(validator), block_(block) {}

    bool begin(const platform::http::ResponseHead& head) override {
        head_ = head;
        if (head.status != 206 || (head.rangeFirst && *head.rangeFirst != start_)) {
            return false;
        }
        if (validator_) {
            if (head.entityTag != validator_) {
                return false;
            }
        } else if (head.entityTag && !head.entityTag->starts_with("W/")) {
            validator_ = head.entityTag;
        }
        confirmed_ = validator_.has_value();
        return true;
    }

    bool write(std::string_view bytes) override {
        while (!bytes.empty()) {
            if (!block_) {
                // Left uninitialised: only what is gathered is written.
                block_.reset(new char[blockBytes]);
            }
            const std::size_t take = std::min(bytes.size(), blockBytes - gathered_);
            std::copy_n(bytes.data(), take, block_.get() + gathered_);
            gathered_ += take;
            bytes.remove_prefix(take);
            if (gathered_ == blockBytes && !flush()) {
                return false;
            }
        }
        return true;
    }

    // Writes what is gathered; false when the write failed (then nothing more is written).
    bool flush() {
        if (gathered_ == 0) {
            return !failed_;
        }
        if (failed_ || !file_.write(std::string_view(block_.get(), gathered_))) {
            failed_ = true;
            return false;
        }
        end_ += gathered_;
        digest_.extend(end_, block_, gathered_); // hashed as written, not read back
        gathered_ = 0;
        return true;
    }

    const std::optional<platform::http::ResponseHead>& head() const { return head_; }
    // Bytes written of an answer whose representation is known to be the job's.
    std::uint64_t confirmedBytes() const { return confirmed_ ? end_ - start_ : 0; }

private:
    platform::http::FileSink file_;
    std::uint64_t start_;
    std::uint64_t end_;
    GrowingFileDigest& digest_;
    std::optional<std::string>& validator_;
    std::unique_ptr<char[]>& block_; // the download's, kept from range to range
    std::size_t gathered_ = 0;       // received into block_, not written yet
    std::optional<platform::http::ResponseHead> head_;
    bool confirmed_ = false;
    bool failed_ = false;
};

} // namespace

std::expected<std::int64_t, ModelDownloadManager::RangeFailure>
ModelDownloadManager::fetchRange(const std::string& url, std::int64_t start, std::int64_t end,
                                 const std::optional<std::string>& validator, platform::http::Sink& sink) {
    const auto expected = static_cast<std::uint64_t>(end - start + 1);
    // The body goes straight to the sink; the transfer stops once it passes the range's length, so
    // an oversized answer never writes more than the range holds.
    platform::http::Request request{
        url, platform::http::ByteRange{static_cast<std::uint64_t>(start), static_cast<std::uint64_t>(end)}, expected,
        validator};
    const auto response = session_->get(request, sink);
    if (!response) {
        using Kind = platform::http::Failure::Kind;
        switch (response.error().kind) {
        case Kind::sinkFailed:
            return std::unexpected(RangeFailure{"write failed", true});
        case Kind::refusedHead: {
            const auto* partial = dynamic_cast<const PartialFileSink*>(&sink);
            const auto status = partial && partial->head() ? partial->head()->status : 0;
            if (status != 206) {
                return std::unexpected(
                    RangeFailure{"HTTP " + std::to_string(status) + "; server did not honor Range"});
            }
            return std::unexpected(RangeFailure{"invalid ranged response"});
        }
        case Kind::requestTimeout:
            return std::unexpected(RangeFailure{"timeout", false, true});
        case Kind::transport:
        case Kind::idleTimeout:
            return std::unexpected(RangeFailure{response.error().message, false, true});
        default:
            return std::unexpected(RangeFailure{response.error().message});
        }
    }
    if (response->status == 0) {
        return std::unexpected(RangeFailure{"no HTTP response"});
    }
    if (response->status != 206) {
        return std::unexpected(
            RangeFailure{"HTTP " + std::to_string(response->status) + "; server did not honor Range"});
    }
    // The Content-Range header is not examined: the archive's digest catches a misplaced range.
    if (response->exceededMaximum) {
        return std::unexpected(RangeFailure{"invalid ranged response"});
    }
    return static_cast<std::int64_t>(response->bodyBytes);
}

std::optional<bool> ModelDownloadManager::reuseCompleteArchive() {
    const auto& configuration = deps_.configuration;
    const std::string archive = archivePath();
    if (regularFileSize(archive) == configuration.archiveBytes) {
        {
            platform::locks::LockGuard guard(lock_);
            state_ = ModelDownloadState::verifying;
        }
        if (sha256File(archive) == configuration.archiveSHA256) {
            return true;
        }
        if (shuttingDown()) {
            return false; // the digest was cut short, not found wrong
        }
    }
    if (auto folder = storage_.openExistingDirectory(storage_.modelDownloadDirectory())) {
        (void)platform::packages::removeTree(folder->get(), configuration.archiveName);
    }
    return std::nullopt;
}

std::optional<ModelDownloadManager::PartialDownload> ModelDownloadManager::openPartialDownload() {
    const auto& configuration = deps_.configuration;
    const std::string partial = partialPath();
    PartialDownload download;
    download.offset = regularFileSize(partial).value_or(0);
    if (download.offset > configuration.archiveBytes) {
        if (auto folder = storage_.openExistingDirectory(storage_.modelDownloadDirectory())) {
            (void)platform::fs::unlinkAt(folder->get(), configuration.archiveName + ".partial");
        }
        download.offset = 0;
    }
    download.file = openModelFile(partial, true, true);
    if (!download.file) {
        setError("Could not open the model download file.");
        return std::nullopt;
    }
    // A retried job whose partial file nobody wrote since the last one ended goes on from where that
    // job's digest stood: same file, size and modification time, looked at before the truncation
    // below stamps it (opening it resets its mode, which moves the status-change time every time).
    if (partialDigest_) {
        const auto now = platform::fs::statFd(download.file.get());
        const auto& then = partialDigest_->file;
        if (now && platform::fs::sameFile(*now, then) && now->st_size == then.st_size &&
            now->st_nlink == then.st_nlink && now->st_mtim.tv_sec == then.st_mtim.tv_sec &&
            now->st_mtim.tv_nsec == then.st_mtim.tv_nsec &&
            partialDigest_->state.end <= static_cast<std::uint64_t>(download.offset)) {
            download.resumed = std::move(partialDigest_->state);
        }
        partialDigest_.reset();
    }
    // Cut only when the file holds other than what is kept: a truncation to nothing, even of a file
    // that holds nothing, makes ext4 write the whole file out when it is closed (its guard for a file
    // rewritten after a truncation), which the job would wait for once the last byte is in.
    const auto status = platform::fs::statFd(download.file.get());
    const bool cut = !status || status->st_size != download.offset;
    if ((cut && ::ftruncate(download.file.get(), download.offset) != 0) ||
        ::lseek(download.file.get(), download.offset, SEEK_SET) != download.offset) {
        setError("Could not resume the model download.");
        return std::nullopt;
    }
    return download;
}

platform::fs::UniqueFd ModelDownloadManager::openFollowingReader(int file) {
    platform::fs::UniqueFd reader = openModelFile(partialPath(), false, false);
    if (reader) {
        const auto written = platform::fs::statFd(file);
        const auto read = platform::fs::statFd(reader.get());
        if (!written || !read || written->st_dev != read->st_dev || written->st_ino != read->st_ino) {
            reader.reset(); // not the file being written: no digest, so the download fails closed
        }
    }
    return reader;
}

bool ModelDownloadManager::ensureArchiveAvailable() {
    const auto& configuration = deps_.configuration;
    // A complete archive from an earlier run is used when its digest matches.
    if (auto reused = reuseCompleteArchive()) {
        return *reused;
    }
    const auto url = configuration.archiveURL();
    if (!url) {
        setError("The model download address is invalid.");
        return false;
    }
    auto download = openPartialDownload();
    if (!download) {
        return false;
    }
    {
        platform::locks::LockGuard guard(lock_);
        state_ = ModelDownloadState::downloading;
        bytesDone_ = download->offset;
        currentFile_ = configuration.archiveName;
    }
    // The partial file is hashed close behind the download, from the pieces as they were written, so
    // its digest is ready moments after the last byte instead of after a second pass over the file.
    // What an earlier run left in it is read back through a descriptor of its own and hashed too.
    GrowingFileDigest digest(openFollowingReader(download->file.get()),
                             static_cast<std::size_t>(followingDigestBlockBytes), [this] { return shuttingDown(); },
                             std::move(download->resumed));
    digest.keep(static_cast<std::uint64_t>(download->offset));
    digest.extend(static_cast<std::uint64_t>(download->offset));
    // Kept for a later job when this one ends early, with the file's status as this job leaves it.
    struct KeepDigestState {
        ModelDownloadManager& manager;
        GrowingFileDigest& digest;
        int file;
        bool finished = false;
        ~KeepDigestState() {
            if (finished) {
                return;
            }
            auto state = digest.checkpoint();
            const auto status = platform::fs::statFd(file);
            if (state && status) {
                manager.partialDigest_ = PartialDigest{*status, std::move(*state)};
            }
        }
    } keepDigestState{*this, digest, download->file.get()};
    while (download->offset < configuration.archiveBytes) {
        if (shuttingDown() || !downloadRange(*url, *download, digest)) {
            return false;
        }
    }
    keepDigestState.finished = true;
    (void)download->file.close();
    return finishArchive(digest);
}

bool ModelDownloadManager::downloadRange(const std::string& url, PartialDownload& download, GrowingFileDigest& digest) {
    const auto& configuration = deps_.configuration;
    auto& offset = download.offset;
    const int file = download.file.get();
    const auto stop = [this] { return shuttingDown(); };
    // What a rejected attempt wrote is cut off again, so the partial file only ever holds accepted
    // ranges. The digest hears of it first, so it never takes the cut for a file that is too short,
    // and goes on from the accepted end instead of reading the file again from its first byte.
    const auto cutBack = [&] {
        digest.cutBack(static_cast<std::uint64_t>(offset));
        return ::ftruncate(file, offset) == 0 && ::lseek(file, offset, SEEK_SET) == offset;
    };
    // What the range continues after a drop: the ETag of its first answer that had a strong one.
    // A new range starts without one; the archive's digest judges whole ranges, as it always did.
    std::optional<std::string> validator;
    digest.keep(static_cast<std::uint64_t>(offset));
    const std::int64_t end = std::min(offset + configuration.rangeBytes - 1, configuration.archiveBytes - 1);
    std::string reason = "network error";
    std::int64_t received = 0;
    for (int attempt = 0;; ++attempt) {
        if (shuttingDown()) {
            (void)cutBack();
            return false;
        }
        PartialFileSink sink(file, static_cast<std::uint64_t>(offset), digest, validator, download.block);
        auto fetched = fetchRange(url, offset, end, validator, sink);
        if (!sink.flush()) {
            fetched = std::unexpected(RangeFailure{"write failed", true});
        }
        if (fetched && *fetched > 0 && *fetched <= end - offset + 1) {
            // A short body is kept: the next range starts where it ends.
            received = *fetched;
            break;
        }
        if (!fetched && fetched.error().dropped && sink.confirmedBytes() > 0) {
            // A dropped connection keeps what it delivered of the representation: the range goes
            // on from its next byte.
            const auto delivered = static_cast<std::int64_t>(sink.confirmedBytes());
            offset += delivered;
            digest.keep(static_cast<std::uint64_t>(offset));
            updateDownloadProgress(offset);
            if (delivered >= resumeProgressBytes) {
                attempt = -1;
                continue;
            }
        }
        const bool writeFailed = !fetched && fetched.error().writeFailed;
        if (!cutBack() || writeFailed) {
            setError("Writing the model download failed.");
            return false;
        }
        reason = fetched ? std::string("invalid ranged response") : fetched.error().reason;
        const auto wait = std::chrono::seconds(std::min(1LL << attempt, 15LL));
        if (!deps_.wait(std::chrono::duration_cast<std::chrono::milliseconds>(wait), stop)) {
            return false;
        }
        if (attempt + 1 >= rangeAttempts) {
            setError("Model download stalled (" + reason + "). Retry to resume it.");
            return false;
        }
    }
    offset += received;
    updateDownloadProgress(offset);
    return true;
}

bool ModelDownloadManager::finishArchive(GrowingFileDigest& digest) {
    const auto& configuration = deps_.configuration;
    const std::string partialName = configuration.archiveName + ".partial";
    {
        platform::locks::LockGuard guard(lock_);
        state_ = ModelDownloadState::verifying;
    }
    auto folder = storage_.openExistingDirectory(storage_.modelDownloadDirectory());
    const auto archiveDigest = digest.finish(static_cast<std::uint64_t>(configuration.archiveBytes));
    if (deps_.archiveDigested) {
        deps_.archiveDigested(digest.bytesHashed(), digest.bytesRead());
    }
    if (archiveDigest == configuration.archiveSHA256) {
        if (!folder || !platform::fs::renameAt(folder->get(), partialName, folder->get(), configuration.archiveName)) {
            setError("Could not finalize the model download.");
            return false;
        }
        return true;
    }
    if (shuttingDown()) {
        return false;
    }
    if (folder) {
        (void)platform::fs::unlinkAt(folder->get(), partialName);
    }
    setError("The model download failed its integrity check. Retry the download.");
    return false;
}

} // namespace quenlith::model

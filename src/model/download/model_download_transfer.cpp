// The archive's download: resumable 16 MiB ranges appended to the partial file, hashed as they land.

#include <unistd.h>

#include <algorithm>

#include "model/download/growing_file_digest.hpp"
#include "model/download/model_download_manager.hpp"
#include "platform/fs/at.hpp"
#include "platform/packages/file_tree.hpp"

namespace quenlith::model {
namespace {

// Appends a range's body to the partial file at its current position and tells the digest that
// follows the file how far it now reaches.
class PartialFileSink final : public platform::http::Sink {
public:
    PartialFileSink(int file, std::uint64_t start, GrowingFileDigest& digest)
        : file_(file), end_(start), digest_(digest) {}

    bool write(std::string_view bytes) override {
        if (!file_.write(bytes)) {
            return false;
        }
        end_ += bytes.size();
        digest_.extend(end_);
        return true;
    }

private:
    platform::http::FileSink file_;
    std::uint64_t end_;
    GrowingFileDigest& digest_;
};

} // namespace

std::expected<std::int64_t, ModelDownloadManager::RangeFailure>
ModelDownloadManager::fetchRange(const std::string& url, std::int64_t start, std::int64_t end,
                                 platform::http::Sink& sink) {
    const auto expected = static_cast<std::uint64_t>(end - start + 1);
    // The body goes straight to the sink; the transfer stops once it passes the range's length, so
    // an oversized answer never writes more than the range holds.
    platform::http::Request request{
        url, platform::http::ByteRange{static_cast<std::uint64_t>(start), static_cast<std::uint64_t>(end)}, expected};
    const auto response = session_->get(request, sink);
    if (!response) {
        using Kind = platform::http::Failure::Kind;
        switch (response.error().kind) {
        case Kind::sinkFailed:
            return std::unexpected(RangeFailure{"write failed", true});
        case Kind::requestTimeout:
            return std::unexpected(RangeFailure{"timeout"});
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

bool ModelDownloadManager::ensureArchiveAvailable() {
    const auto& configuration = deps_.configuration;
    const std::string archive = archivePath();
    const std::string partial = partialPath();
    const std::string partialName = configuration.archiveName + ".partial";

    // A complete archive from an earlier run is used when its digest matches.
    if (regularFileSize(archive) == configuration.archiveBytes) {
        {
            std::lock_guard guard(lock_);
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

    const auto url = configuration.archiveURL();
    if (!url) {
        setError("The model download address is invalid.");
        return false;
    }
    std::int64_t offset = regularFileSize(partial).value_or(0);
    if (offset > configuration.archiveBytes) {
        if (auto folder = storage_.openExistingDirectory(storage_.modelDownloadDirectory())) {
            (void)platform::fs::unlinkAt(folder->get(), partialName);
        }
        offset = 0;
    }
    platform::fs::UniqueFd file = openModelFile(partial, true, true);
    if (!file) {
        setError("Could not open the model download file.");
        return false;
    }
    if (::ftruncate(file.get(), offset) != 0 || ::lseek(file.get(), offset, SEEK_SET) != offset) {
        setError("Could not resume the model download.");
        return false;
    }
    {
        std::lock_guard guard(lock_);
        state_ = ModelDownloadState::downloading;
        bytesDone_ = offset;
        currentFile_ = configuration.archiveName;
    }
    const auto stop = [this] { return shuttingDown(); };
    // The partial file is hashed close behind the download, read back from a descriptor of its own,
    // so its digest is ready moments after the last byte instead of after a second pass over the
    // file. What an earlier run left in it is hashed too.
    platform::fs::UniqueFd reader = openModelFile(partial, false, false);
    if (reader) {
        const auto written = platform::fs::statFd(file.get());
        const auto read = platform::fs::statFd(reader.get());
        if (!written || !read || written->st_dev != read->st_dev || written->st_ino != read->st_ino) {
            reader.reset(); // not the file being written: no digest, so the download fails closed
        }
    }
    GrowingFileDigest digest(std::move(reader), static_cast<std::size_t>(followingDigestBlockBytes), stop);
    digest.keep(static_cast<std::uint64_t>(offset));
    digest.extend(static_cast<std::uint64_t>(offset));
    // What a rejected attempt wrote is cut off again, so the partial file only ever holds accepted
    // ranges. The digest hears of it first, so it never takes the cut for a file that is too short,
    // and goes on from the accepted end instead of reading the file again from its first byte.
    const auto cutBack = [&] {
        digest.cutBack(static_cast<std::uint64_t>(offset));
        return ::ftruncate(file.get(), offset) == 0 && ::lseek(file.get(), offset, SEEK_SET) == offset;
    };
    while (offset < configuration.archiveBytes) {
        if (shuttingDown()) {
            return false;
        }
        digest.keep(static_cast<std::uint64_t>(offset));
        const std::int64_t end = std::min(offset + configuration.rangeBytes - 1, configuration.archiveBytes - 1);
        const std::int64_t expected = end - offset + 1;
        std::string reason = "network error";
        std::int64_t received = 0;
        for (int attempt = 0;; ++attempt) {
            if (shuttingDown()) {
                (void)cutBack();
                return false;
            }
            PartialFileSink sink(file.get(), static_cast<std::uint64_t>(offset), digest);
            auto fetched = fetchRange(*url, offset, end, sink);
            if (fetched && *fetched > 0 && *fetched <= expected) {
                // A short body is kept: the next range starts where it ends.
                received = *fetched;
                break;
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
    }
    (void)file.close();
    {
        std::lock_guard guard(lock_);
        state_ = ModelDownloadState::verifying;
    }
    auto folder = storage_.openExistingDirectory(storage_.modelDownloadDirectory());
    const auto archiveDigest = digest.finish(static_cast<std::uint64_t>(configuration.archiveBytes));
    if (deps_.archiveDigestRead) {
        deps_.archiveDigestRead(digest.bytesRead());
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

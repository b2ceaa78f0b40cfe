// The archive's download: resumable 16 MiB ranges appended to the partial file, then its digest.

#include <unistd.h>

#include <algorithm>

#include "model/download/model_download_manager.hpp"
#include "platform/fs/at.hpp"
#include "platform/packages/file_tree.hpp"

namespace quenlith::model {

std::expected<std::int64_t, ModelDownloadManager::RangeFailure>
ModelDownloadManager::fetchRange(const std::string& url, std::int64_t start, std::int64_t end, int file) {
    const auto expected = static_cast<std::uint64_t>(end - start + 1);
    // The body goes straight to the partial file; the transfer stops once it passes the range's
    // length, so an oversized answer never writes more than the range holds.
    platform::http::FileSink sink(file);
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
    // What a rejected attempt wrote is cut off again, so the partial file only ever holds accepted ranges.
    const auto cutBack = [&] {
        return ::ftruncate(file.get(), offset) == 0 && ::lseek(file.get(), offset, SEEK_SET) == offset;
    };
    while (offset < configuration.archiveBytes) {
        if (shuttingDown()) {
            return false;
        }
        const std::int64_t end = std::min(offset + configuration.rangeBytes - 1, configuration.archiveBytes - 1);
        const std::int64_t expected = end - offset + 1;
        std::string reason = "network error";
        std::int64_t received = 0;
        for (int attempt = 0;; ++attempt) {
            if (shuttingDown()) {
                (void)cutBack();
                return false;
            }
            auto fetched = fetchRange(*url, offset, end, file.get());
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
    if (sha256File(partial) == configuration.archiveSHA256) {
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

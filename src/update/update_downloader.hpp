#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/layout/layout.hpp"
#include "platform/locks/checked_mutex.hpp"
#include "storage/quenlith_safe_storage.hpp"

namespace quenlith::update {

struct UpdateDownloaderConfiguration {
    // Scheme and host of the update server (the build setting by default).
    std::string server;
    // Certificates (PEM) trusted in place of the system's store; only tests set it. TLS verification
    // is always on.
    std::optional<std::filesystem::path> certificateAuthorities;
    // How long a caller waits for each fetch; whatever arrives later is dropped.
    std::chrono::milliseconds manifestWait{65'000};
    std::chrono::milliseconds packageWait{3'610'000};
    // Connection set-up and silence limits of each transfer.
    std::chrono::milliseconds connectLimit{60'000};
    std::chrono::milliseconds idleLimit{60'000};
    // The update-signing keys the fetched manifest must verify with before its build and address are
    // used (the build's own by default).
    std::map<std::string, std::string> updateKeys;

    // The build's server and keys with the waits above.
    static UpdateDownloaderConfiguration standard();
};

// The update transport: a channel's signed manifest document, and its installer package with the
// manifest beside it in the per-user update cache ("cache/updates/<build>/Quenlith.pkg" and
// "manifest.json", user-owned 0600 files with one link). It is trusted with nothing: the update
// manager checks signature, freshness, sizes, digests and the place of what it returns.
//
// Each fetch runs on a thread of its own while the caller waits at most the fetch's limit; a result
// that comes later is dropped (a late package never reaches the cache) and its transfer is ended.
// Calls are synchronous and made one at a time by the update manager's queue.
class UpdateDownloader {
public:
    UpdateDownloader(platform::layout::Layout layout, UpdateDownloaderConfiguration configuration);
    // Ends every transfer still running and waits for its thread.
    ~UpdateDownloader();
    UpdateDownloader(const UpdateDownloader&) = delete;
    UpdateDownloader& operator=(const UpdateDownloader&) = delete;

    // The manifest document of `channel` ("stable" or "beta" exactly; anything else is refused
    // without a request), as served. Refused when the transfer fails, answers other than 200, the
    // document passes 65,536 bytes or the wait ends first; the error says which, in words (with the
    // address asked, for the log).
    std::expected<std::string, std::string> fetchManifest(std::string_view channel);

    // Fetches and verifies the channel's manifest, then its installer package into the update cache by
    // a temporary file and a rename, writes the manifest document beside it byte for byte, and answers
    // the package's absolute path. Nothing for any failure, for a package declared or received past
    // 4 GiB, or when the wait ends first.
    std::optional<std::string> fetchPackage(std::string_view channel);

    // Ends the transfers in flight (a package's temporary file is removed, so the cache holds no half
    // download) and makes every later fetch answer nothing at once; for good. The callers waiting in a
    // fetch return as soon as its worker has cleaned up.
    void cancelTransfers();

    const storage::QuenlithSafeStorage& storage() const { return storage_; }

private:
    struct Worker;
    void startWorker(const std::shared_ptr<Worker>& worker, std::function<void()> body);
    void reapFinishedWorkers();

    storage::QuenlithSafeStorage storage_;
    UpdateDownloaderConfiguration configuration_;
    platform::locks::CheckedMutex workersMutex_;
    std::vector<std::shared_ptr<Worker>> workers_;
    bool cancelled_ = false; // guarded by workersMutex_
};

} // namespace quenlith::update

/*
 * Fetches the signed update manifest, or the package that it describes, over HTTPS on worker
 * threads while the caller waits for a limited time. Each fetch starts a worker with its own
 * client and receives the outcome through a one-shot hand-over; whichever of delivery and deadline
 * comes first under its mutex decides, and the loser is dropped. A package is written to a
 * temporary file in a cache folder named by the build and renamed into place only while the caller
 * still waits. The worker list and the cancelled flag share one mutex.
 */
#include "update/update_downloader.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <functional>

#include "platform/crypto/random.hpp"
#include "platform/fs/at.hpp"
#include "platform/http/http_client.hpp"
#include "platform/http/http_sink.hpp"
#include "platform/locks/checked_mutex.hpp"
#include "storage/quenlith_signed_manifest.hpp"
#include "storage/quenlith_update_policies.hpp"
#include "update/update_channel.hpp"

namespace quenlith::update {
namespace {

namespace fs = platform::fs;
namespace http = platform::http;

constexpr std::string_view kPackageName = "Quenlith.pkg";
constexpr std::string_view kManifestName = "manifest.json";

// The one-shot hand-over between a transfer thread and its waiting caller. `finished` is set by the
// caller when it stops waiting; a delivery after that is refused.
template <class T>
struct OneShot {
    platform::locks::CheckedMutex mutex;
    std::condition_variable_any delivered;
    std::optional<T> result;
    // Kept apart from the optional because a delivered empty result means failure, while no
    // delivery means keep waiting.
    bool hasResult = false;
    bool finished = false;
};

} // namespace

// Held by both the worker list and its own thread. The thread sets `done` without the list's mutex
// as its last step, hence the atomic.
struct UpdateDownloader::Worker {
    std::shared_ptr<http::Client> client;
    std::thread thread;
    std::atomic<bool> done{false};
};

UpdateDownloaderConfiguration UpdateDownloaderConfiguration::standard() {
    UpdateDownloaderConfiguration configuration;
    configuration.server = storage::QuenlithUpdatePolicy::updateEndpoint();
    configuration.updateKeys = storage::QuenlithUpdateTrustAnchors::embeddedPublicKeysBase64();
    return configuration;
}

UpdateDownloader::UpdateDownloader(platform::layout::Layout layout, UpdateDownloaderConfiguration configuration)
    : storage_(std::move(layout)), configuration_(std::move(configuration)) {}

UpdateDownloader::~UpdateDownloader() {
    std::vector<std::shared_ptr<Worker>> workers;
    {
        platform::locks::LockGuard lock(workersMutex_);
        // The list is emptied under the lock but joined outside it; all clients are invalidated
        // before the first join, so the joins do not wait for transfers to run their full course.
        workers.swap(workers_);
    }
    for (const auto& worker : workers) {
        worker->client->invalidate();
    }
    for (const auto& worker : workers) {
        if (worker->thread.joinable()) {
            worker->thread.join();
        }
    }
}

void UpdateDownloader::reapFinishedWorkers() {
    platform::locks::LockGuard lock(workersMutex_);
    for (auto it = workers_.begin(); it != workers_.end();) {
        if ((*it)->done.load()) {
            (*it)->thread.join();
            it = workers_.erase(it);
        } else {
            ++it;
        }
    }
}

void UpdateDownloader::startWorker(const std::shared_ptr<Worker>& worker, std::function<void()> body) {
    // Must come before the lock, since it takes the same mutex itself.
    reapFinishedWorkers();
    platform::locks::LockGuard lock(workersMutex_);
    // Cancelled before it started: its transfer fails at once and it delivers nothing.
    if (cancelled_) {
        worker->client->invalidate();
    }
    worker->thread = std::thread([worker, body = std::move(body)] {
        body();
        worker->done.store(true);
    });
    workers_.push_back(worker);
}

void UpdateDownloader::cancelTransfers() {
    platform::locks::LockGuard lock(workersMutex_);
    // startWorker tests this flag and lists its worker under the same mutex, so each worker is
    // either in the list below or sees the flag; none slips between.
    cancelled_ = true;
    for (const auto& worker : workers_) {
        worker->client->invalidate();
    }
}

namespace {

http::ClientConfiguration clientConfiguration(const UpdateDownloaderConfiguration& configuration,
                                              std::chrono::milliseconds requestLimit) {
    http::ClientConfiguration client;
    client.certificateAuthorities = configuration.certificateAuthorities;
    client.limits.connect = configuration.connectLimit;
    client.limits.idle = configuration.idleLimit;
    client.limits.request = requestLimit;
    return client;
}

// Why a transfer failed, in words.
std::string failureInWords(const http::Failure& failure) {
    switch (failure.kind) {
    case http::Failure::Kind::invalidRequest:
        return "the update address is not an https address without credentials";
    case http::Failure::Kind::idleTimeout:
        return "the update server stopped sending";
    case http::Failure::Kind::requestTimeout:
        return "the update server did not finish in time";
    case http::Failure::Kind::cancelled:
        return "the transfer was cancelled";
    case http::Failure::Kind::transport:
    case http::Failure::Kind::sinkFailed:
    case http::Failure::Kind::refusedHead:
        break;
    }
    return failure.message.empty() ? std::string("the transfer failed") : failure.message;
}

// The document at the channel's manifest address, or why there is none.
std::expected<std::string, std::string> getManifest(http::Client& client, const std::string& server,
                                                    QuenlithUpdateChannel channel) {
    http::MemorySink sink;
    // For the stable channel this is the server followed by
    // /update/serve.php?channel=stable&metadata=2.
    const auto address = UpdateConfig::manifestURL(server + std::string(UpdateConfig::servePath), channel);
    http::Request request{address, std::nullopt, static_cast<std::uint64_t>(UpdateConfig::maximumManifestBytes)};
    const auto response = client.get(request, sink);
    if (!response) {
        return std::unexpected(address + ": " + failureInWords(response.error()));
    }
    if (response->status != 200) {
        return std::unexpected(address + ": the server answered HTTP " + std::to_string(response->status));
    }
    // The client is told the same limit, 65536 bytes, and reports a longer answer here, so a cut
    // document is not returned as a whole one.
    if (response->exceededMaximum) {
        return std::unexpected(address + ": the document is longer than " +
                               std::to_string(UpdateConfig::maximumManifestBytes) + " bytes");
    }
    return sink.take();
}

// Waits for the worker's delivery until `deadline`, then closes the hand-over so that a later one is
// dropped.
template <class T>
std::optional<T> awaitResult(OneShot<T>& shot, std::chrono::steady_clock::time_point deadline) {
    platform::locks::UniqueLock lock(shot.mutex);
    // The predicate is tested once more after the deadline with the mutex held, so a delivery that
    // wins the lock at the last moment still counts. `finished` is set under that same lock, which
    // leaves no gap for a later one.
    shot.delivered.wait_until(lock, deadline, [&] { return shot.hasResult; });
    shot.finished = true;
    return shot.hasResult ? std::move(shot.result) : std::nullopt;
}

} // namespace

std::expected<std::string, std::string> UpdateDownloader::fetchManifest(std::string_view channelText) {
    const auto channel = updateChannel(channelText);
    if (!channel) {
        return std::unexpected("\"" + std::string(channelText) + "\" is no update channel");
    }
    const auto deadline = std::chrono::steady_clock::now() + configuration_.manifestWait;
    auto shot = std::make_shared<OneShot<std::expected<std::string, std::string>>>();
    auto worker = std::make_shared<Worker>();
    worker->client = std::make_shared<http::Client>(clientConfiguration(configuration_, configuration_.manifestWait));
    // The lambda owns copies of what it uses, because this function may return at the deadline
    // while the worker still runs.
    startWorker(worker, [shot, client = worker->client, server = configuration_.server, channel = *channel] {
        auto document = getManifest(*client, server, channel);
        platform::locks::LockGuard lock(shot->mutex);
        if (!shot->finished) {
            shot->result = std::move(document);
            shot->hasResult = true;
            shot->delivered.notify_all();
        }
    });
    auto document = awaitResult(*shot, deadline);
    worker->client->invalidate();
    // An empty optional means that nothing came in time; a transfer that failed arrives as an
    // error inside the value and is passed on below.
    if (!document) {
        return std::unexpected("no answer within " +
                               std::to_string(std::chrono::duration_cast<std::chrono::seconds>(configuration_.manifestWait).count()) +
                               " s");
    }
    return std::move(*document);
}

std::optional<std::string> UpdateDownloader::fetchPackage(std::string_view channelText) {
    const auto channel = updateChannel(channelText);
    if (!channel) {
        return std::nullopt;
    }
    const auto deadline = std::chrono::steady_clock::now() + configuration_.packageWait;
    auto shot = std::make_shared<OneShot<std::string>>();
    auto worker = std::make_shared<Worker>();
    worker->client = std::make_shared<http::Client>(clientConfiguration(configuration_, configuration_.packageWait));
    const storage::QuenlithSafeStorage storage = storage_;
    startWorker(worker, [shot, storage, client = worker->client, configuration = configuration_, channel = *channel] {
        // Failures are delivered too, as an empty optional, so the caller need not wait out the
        // deadline. It locks the hand-over's mutex and so must not be called where that is already
        // held.
        auto deliver = [&](std::optional<std::string> path) {
            platform::locks::LockGuard lock(shot->mutex);
            if (!shot->finished) {
                shot->result = std::move(path);
                shot->hasResult = true;
                shot->delivered.notify_all();
            }
        };
        // The manifest is verified before its build names a folder and its address is fetched.
        const auto document = getManifest(*client, configuration.server, channel);
        if (!document) {
            return deliver(std::nullopt);
        }
        const auto manifest = storage::QuenlithSignedManifestVerifier::verify(*document, configuration.updateKeys);
        // The announced size is tested before the package is requested, so one above 4294967296
        // bytes is refused without being fetched.
        if (!manifest || manifest->build < 1 || manifest->installer.bytes > UpdateConfig::maximumArchiveBytes) {
            return deliver(std::nullopt);
        }
        const auto folder = storage.updateCacheDirectory().appending(std::to_string(manifest->build));
        // The later steps that create, rename and unlink the temporary file go through this one
        // descriptor and so stay in the same folder even if its path changes.
        auto directory = storage.openPreparedDirectory(folder);
        if (!directory) {
            return deliver(std::nullopt);
        }
        const std::string temporary = std::string(storage::QuenlithSafeStorage::temporaryPrefix) +
                                      platform::crypto::randomUUID() +
                                      std::string(storage::QuenlithSafeStorage::temporarySuffix);
        auto file = fs::openAt(directory->get(), temporary, O_WRONLY | O_CREAT | O_EXCL, 0600);
        if (!file) {
            return deliver(std::nullopt);
        }
        auto discard = [&] { (void)fs::unlinkAt(directory->get(), temporary); };
        http::FileSink sink(file->get());
        const http::Request request{manifest->installerURL(configuration.server), std::nullopt,
                                    static_cast<std::uint64_t>(UpdateConfig::maximumArchiveBytes)};
        const auto response = client->get(request, sink);
        const bool complete = response && response->status == 200 && !response->exceededMaximum &&
                              storage::QuenlithSafeStorage::protectOwnedRegularFile(file->get()) &&
                              fs::sync(file->get()).has_value();
        // close can report a write error late, so its result counts as well.
        if (!complete || file->close() != 0) {
            discard();
            return deliver(std::nullopt);
        }
        // Published only while the caller still waits: a late package never reaches the cache.
        platform::locks::LockGuard lock(shot->mutex);
        // The mutex stays held until the package is in place: a caller whose deadline passes
        // meanwhile blocks in awaitResult and then still gets the path.
        if (shot->finished) {
            discard();
            return;
        }
        // The manifest goes first, so once the package has its final name its manifest is already
        // beside it.
        const auto written = storage.replace(*document, kManifestName, folder,
                                             static_cast<std::int64_t>(UpdateConfig::maximumManifestBytes));
        if (!written || !*written ||
            !fs::renameAt(directory->get(), temporary, directory->get(), std::string(kPackageName)) ||
            !fs::sync(directory->get())) {
            discard();
            // `result` stays empty, which tells the caller of the failure at once. The lock is
            // already held, so deliver cannot be used.
            shot->hasResult = true;
            shot->delivered.notify_all();
            return;
        }
        shot->result = folder.path + "/" + std::string(kPackageName);
        shot->hasResult = true;
        shot->delivered.notify_all();
    });
    auto path = awaitResult(*shot, deadline);
    // Ends a transfer that outlived the deadline; the thread itself is joined later, by the next
    // startWorker that finds it done or by the destructor.
    worker->client->invalidate();
    return path;
}

} // namespace quenlith::update

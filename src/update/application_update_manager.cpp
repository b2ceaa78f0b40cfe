/*
 * Takes a signed update from the manifest check through download and verification to a background
 * helper that installs it. Checks and downloads run on one serial queue, while the apply step runs
 * wherever it is called; lock_ guards the fields they share and is released around network, file
 * and helper work. The check fills latest_, the download turns it into a staged package and
 * manifest, and the apply step verifies both again before it asks the coordinator for admission.
 * The helper's exit status returns through a callback. Once frozenForDataRemoval_ is set, none of
 * these steps begins, and download and apply look at it again before staging or launching.
 */
#include "update/application_update_manager.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>

#include "platform/bundle/running_bundle.hpp"
#include "platform/fs/at.hpp"
#include "platform/fs/directory_listing.hpp"
#include "platform/locks/checked_mutex.hpp"
#include "platform/packages/file_tree.hpp"
#include "platform/dispatch/system_dispatcher.hpp"
#include "storage/quenlith_protection_components.hpp"
#include "storage/quenlith_safe_storage_error.hpp"
#include "storage/quenlith_update_policies.hpp"
#include "update/package_installation.hpp"
#include "update/update_channel.hpp"

namespace quenlith::update {
namespace {

using json = platform::json::Value;
using StableRegularFile = storage::QuenlithProtectionComponentsVerifier::StableRegularFile;
using storage::QuenlithSignedManifest;

constexpr std::string_view kNothingStaged = "No verified installer is staged.";
constexpr std::string_view kDataRemoval = "Data removal is in progress.";
constexpr std::string_view kCancelledText = "Update cancelled. You can retry installation when ready.";
constexpr std::string_view kFailedText =
    "The update could not finish. Retry installation; recovery may restore the previous installation first.";

json errorDictionary(std::string_view text) { return json{{"status", "error"}, {"error", std::string(text)}}; }

// Gives an empty string when the plist is not an object, the key is missing or the value is not a
// string, so callers need no separate error path.
std::string stringValue(const json& plist, const char* key) {
    const auto it = plist.is_object() ? plist.find(key) : plist.end();
    return it != plist.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// A failure's text, as the user sees it after the step's own prefix.
struct Failure {
    std::string text;
};

// Failures to open or read keep their own text, while a failed verification is reported with the
// caller's mismatch text, because what that means differs between a fresh download and an
// installation.
std::expected<QuenlithSignedManifest, Failure> readStagedManifest(const std::filesystem::path& path,
                                                                   const std::map<std::string, std::string>& keys,
                                                                   std::string_view mismatch) {
    auto file = StableRegularFile::open(path, ::getuid(),
                                        static_cast<std::int64_t>(storage::QuenlithSignedManifestVerifier::maximumManifestBytes));
    if (!file) {
        return std::unexpected(Failure{file.error().description()});
    }
    auto bytes = file->read();
    if (!bytes) {
        return std::unexpected(Failure{bytes.error().description()});
    }
    auto manifest = storage::QuenlithSignedManifestVerifier::verify(*bytes, keys);
    if (!manifest) {
        return std::unexpected(Failure{std::string(mismatch)});
    }
    return *manifest;
}

std::expected<storage::QuenlithProtectionPackageDescriptor, Failure> packageDescriptor(const std::filesystem::path& path) {
    auto file = StableRegularFile::open(path, ::getuid(), UpdateConfig::maximumArchiveBytes);
    if (!file) {
        return std::unexpected(Failure{file.error().description()});
    }
    auto descriptor = file->byteDescriptor();
    if (!descriptor) {
        return std::unexpected(Failure{descriptor.error().description()});
    }
    return *descriptor;
}

// The signed size and digest in the form packageDescriptor returns, so a single comparison ties a
// file on disk to the manifest.
storage::QuenlithProtectionPackageDescriptor artifactDescriptor(const QuenlithSignedManifest& manifest) {
    return {manifest.installer.bytes, manifest.installer.sha256};
}

} // namespace

UpdateManagerEnvironment UpdateManagerEnvironment::standard(const platform::layout::Layout& layout) {
    UpdateManagerEnvironment environment;
    environment.downloader = std::make_shared<UpdateDownloader>(layout, UpdateDownloaderConfiguration::standard());
    environment.dispatcher = platform::dispatch::systemDispatcher();
    // Without a bundle or a readable plist, infoPlist keeps its default, and the constructor falls
    // back to build 0 and version "0".
    if (const auto bundle = platform::bundle::mainBundle()) {
        if (auto plist = platform::bundle::readInfoPlist(*bundle)) {
            environment.infoPlist = std::move(*plist);
        }
    }
    environment.updateKeys = storage::QuenlithUpdateTrustAnchors::embeddedPublicKeysBase64();
    environment.now = [] { return static_cast<double>(std::time(nullptr)); };
    environment.systemMeets = [](std::string_view minimum) {
        return storage::QuenlithOperatingSystemPolicy::currentSystemMeets(minimum);
    };
    environment.sessionRunning = [] { return false; };
    // The layout is captured by value because this closure outlives the reference passed in.
    environment.startHelper = [layout](const std::filesystem::path& manifest, const std::string& channel,
                                       QuenlithPackageUpdate::HelperCompletion completion) {
        return QuenlithPackageUpdate::start(manifest, channel, std::move(completion),
                                            QuenlithPackageUpdate::PackageUpdateServices::standard(layout));
    };
    environment.downloadPage = storage::QuenlithUpdatePolicy::downloadPage();
    environment.logSink = platform::log::systemSink();
    environment.notifications = &NotificationCenter::defaultCenter();
    return environment;
}

// The manager must be owned by a shared_ptr: enqueue and the callbacks use weak_from_this, which
// yields an empty pointer for an object held any other way, and their work would be dropped
// silently.
std::shared_ptr<ApplicationUpdateManager> ApplicationUpdateManager::make(UpdateManagerEnvironment environment) {
    return std::shared_ptr<ApplicationUpdateManager>(new ApplicationUpdateManager(std::move(environment)));
}

// Members are initialised in declaration order, so environment_ has to be declared before
// diagnostics_ and queue_, whose initialisers read it. The dispatcher must not be null.
ApplicationUpdateManager::ApplicationUpdateManager(UpdateManagerEnvironment environment)
    : environment_(std::move(environment)),
      diagnostics_("com.quenlith.guardian", "updater",
                   environment_.logSink ? environment_.logSink : platform::log::systemSink()),
      queue_(environment_.dispatcher->makeSerialQueue("com.quenlith.update",
                                                      platform::dispatch::QualityOfService::utility)) {
    // An unreadable build number becomes 0, so a manifest with any positive build then counts as
    // newer.
    currentBuild_ = platform::bundle::decimalBuildNumber(stringValue(environment_.infoPlist, "CFBundleVersion")).value_or(0);
    const auto version = environment_.infoPlist.is_object() ? environment_.infoPlist.find("CFBundleShortVersionString")
                                                            : environment_.infoPlist.end();
    currentVersion_ = version != environment_.infoPlist.end() && version->is_string() ? version->get<std::string>() : "0";
    if (!environment_.notifications) {
        environment_.notifications = &NotificationCenter::defaultCenter();
    }
}

// Covers a manager destroyed without stopForDataRemoval, which otherwise has already emptied this
// list.
ApplicationUpdateManager::~ApplicationUpdateManager() {
    for (const auto token : streamObservers_) {
        environment_.notifications->removeObserver(token);
    }
}

// Held weakly, so the manager does not keep the coordinator alive. Users of it lock it afresh and
// must expect null.
void ApplicationUpdateManager::setCoordinator(std::weak_ptr<clients::PolicyMaintenanceCoordinatorInterface> coordinator) {
    platform::locks::LockGuard lock(lock_);
    coordinator_ = std::move(coordinator);
}

// Queued work holds only a weak reference, so it does not prolong the manager's life. If the
// manager is gone when its turn comes, the work is skipped; while it runs, self keeps the manager
// alive.
void ApplicationUpdateManager::enqueue(std::function<void(ApplicationUpdateManager&)> work) {
    queue_->async([weak = weak_from_this(), work = std::move(work)] {
        if (auto self = weak.lock()) {
            work(*self);
        }
    });
}

// State and message change under one lock, so a status reader cannot see the error state with an
// older message. The staged files stay recorded, which lets applyStagedUpdate try again after a
// failure. The log gets only the short code, not the user's text.
void ApplicationUpdateManager::setError(const std::string& userText, std::string_view code) {
    {
        platform::locks::LockGuard lock(lock_);
        state_ = UpdateState::error;
        errorMessage_ = userText;
    }
    diagnostics_.error("event=update_failed code=" + std::string(code));
}

// Runs on queue_, as its callers here arrange. The lock is taken in short blocks, so status calls
// are not held up while the manifest is fetched. With allowCurrent, the installed build itself
// also counts as an update.
void ApplicationUpdateManager::check(bool allowCurrent) {
    {
        platform::locks::LockGuard lock(lock_);
        if (frozenForDataRemoval_) {
            return;
        }
        // A staged update ends the check early even in the error state, so checking again after a
        // failed installation does not discard the package that a retry needs.
        const bool staged = stagedArchive_ && stagedManifest_;
        if (staged || state_ == UpdateState::downloading || state_ == UpdateState::verifying ||
            state_ == UpdateState::applying) {
            return;
        }
    }
    // Nothing is staged or being fetched: the folders of installed builds can go.
    pruneUpdateCache(std::nullopt);
    const auto channel = effectiveUpdateChannel();
    {
        platform::locks::LockGuard lock(lock_);
        state_ = UpdateState::checking;
        errorMessage_.reset();
    }
    const auto document = environment_.downloader->fetchManifest(rawValue(channel));
    if (!document) {
        // The failure's code names the check as a whole; this line says what stopped it.
        diagnostics_.error("event=update_metadata_unavailable cause=" + platform::log::quotedValue(document.error()));
        setError("Fresh signed update metadata is unavailable or stale. Check your connection and clock, retry, or "
                 "download the latest installer from " +
                     environment_.downloadPage + " and reinstall Quenlith.",
                 "update_helper_unavailable");
        return;
    }
    // The signature is verified before any field is relied on; freshness and channel are then read
    // from the verified manifest. The first failure supplies the text, and latest_ stays as it
    // was.
    auto manifest = storage::QuenlithSignedManifestVerifier::verify(*document, environment_.updateKeys);
    std::optional<std::string> failure;
    if (!manifest) {
        failure = manifest.error().description();
    } else if (auto fresh = manifest->requireFreshness(environment_.now()); !fresh) {
        failure = fresh.error().description();
    } else if (manifest->channel != rawValue(channel)) {
        failure = "update channel mismatch";
    }
    if (failure) {
        setError("Update check failed safely: " + *failure, "manifest_check_failed");
        return;
    }
    // With build 120 installed, a manifest for 121 is newer, one for 120 is accepted only with
    // allowCurrent, and one for 119 is not accepted at all.
    const bool newer = manifest->build > currentBuild_ || (allowCurrent && manifest->build == currentBuild_);
    const bool accepted = newer && environment_.systemMeets(manifest->minimumOS);
    platform::locks::LockGuard lock(lock_);
    if (accepted) {
        latest_ = std::move(*manifest);
        state_ = UpdateState::available;
    } else {
        // An update that is not newer, or needs a later system, is no error: the manager returns
        // to idle and forgets any earlier offer, so downloadLatest has nothing to fetch.
        latest_.reset();
        stagedArchive_.reset();
        stagedManifest_.reset();
        state_ = UpdateState::idle;
    }
    errorMessage_.reset();
}

// Needs the available state left by a successful check and returns silently otherwise. It works on
// a copy of latest_, so the whole download is measured against one manifest without holding the
// lock.
void ApplicationUpdateManager::downloadLatest() {
    QuenlithSignedManifest latest;
    {
        platform::locks::LockGuard lock(lock_);
        if (frozenForDataRemoval_ || !latest_ || state_ != UpdateState::available) {
            return;
        }
        latest = *latest_;
    }
    // The signed size is tested before anything is fetched, so an oversized package costs no
    // transfer.
    if (latest.installer.bytes > UpdateConfig::maximumArchiveBytes) {
        setError("The signed update exceeds the supported size.", "installer_size_exceeded");
        return;
    }
    {
        platform::locks::LockGuard lock(lock_);
        state_ = UpdateState::downloading;
        errorMessage_.reset();
        bytesTotal_ = latest.installer.bytes;
        bytesDone_ = 0;
    }
    // Blocks for the length of the transfer without holding lock_, which lets stopForDataRemoval
    // set its flag and cancel the transfer meanwhile.
    const auto path = environment_.downloader->fetchPackage(latest.channel);
    if (!path) {
        platform::locks::LockGuard lock(lock_);
        if (frozenForDataRemoval_) {
            return; // cancelled by the freeze: nothing to record
        }
    }
    if (!path) {
        setError("Update download failed safely.", "installer_download_failed");
        return;
    }
    {
        platform::locks::LockGuard lock(lock_);
        state_ = UpdateState::verifying;
        errorMessage_.reset();
    }
    // Returns the manifest path when all tests pass, or the text of the first that fails. Nothing
    // is recorded as staged until then.
    const auto verified = [&]() -> std::expected<std::filesystem::path, Failure> {
        // For build 125 the package has to be 125/Quenlith.pkg inside the update cache.
        // pruneUpdateCache relies on the same naming by build.
        const std::string expected = environment_.downloader->storage().updateCacheDirectory().path + "/" +
                                     std::to_string(latest.build) + "/Quenlith.pkg";
        if (*path != expected) {
            return std::unexpected(Failure{"unexpected helper package"});
        }
        const auto descriptor = packageDescriptor(*path);
        if (!descriptor) {
            return std::unexpected(descriptor.error());
        }
        if (*descriptor != artifactDescriptor(latest)) {
            return std::unexpected(Failure{"downloaded update differs from signed manifest"});
        }
        constexpr std::string_view changed = "update changed during download; check again";
        const auto manifestPath = std::filesystem::path(*path).parent_path() / "manifest.json";
        // The fetch is given only a channel, so a release published after the check could arrive
        // in place of the one offered. The manifest beside the package must therefore verify and
        // equal the copy taken at the start.
        const auto beside = readStagedManifest(manifestPath, environment_.updateKeys, changed);
        if (!beside) {
            return std::unexpected(beside.error());
        }
        if (*beside != latest) {
            return std::unexpected(Failure{std::string(changed)});
        }
        return manifestPath;
    }();
    if (!verified) {
        setError("Update verification failed safely: " + verified.error().text, "installer_verification_failed");
        return;
    }
    {
        platform::locks::LockGuard lock(lock_);
        // The freeze may have been set during verification. Testing it under the lock that also
        // records the staged paths keeps a frozen manager from gaining a staged update.
        if (frozenForDataRemoval_) {
            return;
        }
        stagedArchive_ = std::filesystem::path(*path);
        stagedManifest_ = *verified;
        bytesDone_ = latest.installer.bytes;
        state_ = UpdateState::staged;
        errorMessage_.reset();
    }
    // Runs after the lock is released and names the new build, so downloads older than it go while
    // its own folder stays.
    pruneUpdateCache(latest.build);
}

// Removes build folders the user no longer needs. Without a staged build, only those up to the
// installed build go; with one, older downloads go too. This is best effort: a missing folder, a
// failed listing or an entry that cannot be removed raises no error.
void ApplicationUpdateManager::pruneUpdateCache(std::optional<std::int64_t> staged) {
    const auto& storage = environment_.downloader->storage();
    auto folder = storage.openExistingDirectory(storage.updateCacheDirectory());
    if (!folder) {
        return;
    }
    auto listing = platform::fs::listDirectory(folder->get(), 4096);
    if (!listing) {
        return;
    }
    for (const auto& entry : listing->entries) {
        // Only the folders the transport names by a build.
        const auto& name = entry.name;
        // At most 18 digits always fit in a signed 64-bit integer, so stoll below cannot overflow
        // or throw. Refusing a leading zero gives each build a single spelling.
        if (name.empty() || name.size() > 18 || name.front() == '0' ||
            !std::all_of(name.begin(), name.end(), [](char c) { return c >= '0' && c <= '9'; })) {
            continue;
        }
        const std::int64_t build = std::stoll(name);
        // With build 120 installed and 125 staged, folders 118 and 123 go, while 125 and 130 stay.
        // When the installed build 120 is itself staged for reinstallation, it counts as
        // superseded, but the comparison with staged keeps it.
        const bool superseded = build <= currentBuild_ || (staged && build < *staged);
        if (!superseded || build == staged) {
            continue;
        }
        const auto status = platform::fs::statAt(folder->get(), name);
        // Removal is limited to directories that belong to the current user; a plain file with a
        // numeric name is left alone.
        if (!status || !S_ISDIR(status->st_mode) || status->st_uid != ::getuid()) {
            continue;
        }
        if (platform::packages::removeTree(folder->get(), name)) {
            diagnostics_.info("event=update_cache_pruned build=" + name);
        }
    }
    (void)platform::fs::sync(folder->get());
}

// Verifies the staged files again, obtains admission from the coordinator and starts the helper.
// The returned value says only whether the installation started; its outcome arrives later in
// helperFinished. It can block on the coordinator, so it should stay off the update queue.
platform::json::Value ApplicationUpdateManager::applyStagedUpdate() {
    QuenlithSignedManifest latest;
    std::filesystem::path archive;
    std::filesystem::path manifestPath;
    bool fromSetup = false;
    std::uint64_t completions = 0;
    std::shared_ptr<clients::PolicyMaintenanceCoordinatorInterface> coordinator;
    {
        platform::locks::LockGuard lock(lock_);
        if (frozenForDataRemoval_) {
            return errorDictionary(kDataRemoval);
        }
        // The error state is accepted so that a failed or cancelled installation can be retried
        // without a new download. The applying state is not, which stops a second call from
        // starting another helper.
        if (!latest_ || !stagedArchive_ || !stagedManifest_ ||
            (state_ != UpdateState::staged && state_ != UpdateState::error)) {
            return errorDictionary(kNothingStaged);
        }
        latest = *latest_;
        archive = *stagedArchive_;
        manifestPath = *stagedManifest_;
        // True while startProductMaintenance is under way; the coordinator is told so in
        // prepareProductPackage.
        fromSetup = productMaintenanceInFlight_;
        state_ = UpdateState::applying;
        installerOpened_ = false;
        errorMessage_.reset();
        coordinator = coordinator_.lock();
        // Remembers the count before the launch. If it is 3 here and the helper ends before its
        // handle is stored below, helperFinished has made it 4, and the finished helper is not
        // kept.
        completions = helperCompletions_;
    }
    std::shared_ptr<QuenlithPackageUpdate::StartedHelper> helper;
    // Whether the coordinator admitted this installation: only then is the maintenance lock this
    // update's to release. A refusal or a failure before admission leaves another operation's lock alone.
    bool admitted = false;
    // Each failure returns its text to one place below, which decides whether the coordinator must
    // be told. The checks come before admission, so a changed or expired package does not involve
    // the coordinator.
    const auto started = [&]() -> std::expected<void, Failure> {
        constexpr std::string_view changed = "the staged installer changed after verification";
        // Time may have passed since the download, so the files on disk are read again and
        // compared with the manifest held in memory instead of relying on the earlier result.
        auto staged = readStagedManifest(manifestPath, environment_.updateKeys, changed);
        if (!staged) {
            return std::unexpected(staged.error());
        }
        const auto descriptor = packageDescriptor(archive);
        if (!descriptor) {
            return std::unexpected(descriptor.error());
        }
        // A manifest that was fresh when checked may have expired while the update sat staged.
        if (auto fresh = latest.requireFreshness(environment_.now()); !fresh) {
            return std::unexpected(Failure{fresh.error().description()});
        }
        if (*staged != latest || *descriptor != artifactDescriptor(latest)) {
            return std::unexpected(Failure{std::string(changed)});
        }
        if (!coordinator) {
            return std::unexpected(Failure{"The maintenance coordinator is unavailable."});
        }
        if (auto prepared = coordinator->prepareProductPackage(archive, fromSetup); !prepared) {
            // A preparation that failed after admitting has ended the installation itself.
            return std::unexpected(Failure{prepared.error()});
        }
        admitted = true;
        {
            // Preparation can take time, and a data removal may have begun meanwhile. This is the
            // last look before the helper starts; since admitted is already set, the failure also
            // ends the coordinator's installation.
            platform::locks::LockGuard lock(lock_);
            if (frozenForDataRemoval_) {
                return std::unexpected(Failure{storage::QuenlithSafeStorageError::unsafeDirectory().description()});
            }
        }
        // The callback holds the manager weakly, so a running helper does not keep it alive. It
        // may run before startHelper has returned.
        auto launched = environment_.startHelper(manifestPath, latest.channel, [weak = weak_from_this()](int status) {
            if (auto self = weak.lock()) {
                self->helperFinished(status);
            }
        });
        if (!launched) {
            return std::unexpected(Failure{launched.error().description()});
        }
        helper = std::move(*launched);
        return {};
    }();
    if (!started) {
        if (coordinator && admitted) {
            coordinator->productInstallationFailed(started.error().text);
        }
        setError("Installation could not start: " + started.error().text, "installation_start_failed");
        return errorDictionary(started.error().text);
    }
    {
        // Comparing and storing under one lock leaves no gap in which helperFinished could clear
        // the handle before it is stored.
        platform::locks::LockGuard lock(lock_);
        // Kept only while the helper runs: one that already ended has been counted.
        if (helperCompletions_ == completions) {
            installationHelper_ = helper;
        }
    }
    diagnostics_.info("event=background_install_started build=" + std::to_string(latest.build));
    return json{{"status", "applying"}, {"build", latest.build}};
}

// Called once the helper ends. The handle is dropped and the count raised in one locked block,
// which applyStagedUpdate depends on to tell a running helper from a finished one.
void ApplicationUpdateManager::helperFinished(int status) {
    std::shared_ptr<clients::PolicyMaintenanceCoordinatorInterface> coordinator;
    {
        platform::locks::LockGuard lock(lock_);
        installationHelper_.reset();
        ++helperCompletions_;
        coordinator = coordinator_.lock();
    }
    // The state stays applying after success, so this process starts no further check, download or
    // installation.
    if (status == 0) {
        return; // the helper installed the update and reopens the application
    }
    const std::string text(status == QuenlithPackageUpdate::cancelled ? kCancelledText : kFailedText);
    // The error is recorded before the coordinator hears of it, so code that reacts to the
    // coordinator already finds the new state. The staged files are kept for a retry.
    setError(text, status == QuenlithPackageUpdate::cancelled ? "installation_cancelled" : "installation_failed");
    if (coordinator) {
        coordinator->productInstallationFailed(text);
    }
}

// Waits for queued work and then for the check itself. It must not be called from work on queue_,
// which would wait for itself.
void ApplicationUpdateManager::checkNow() {
    queue_->sync([this] { check(false); });
}

void ApplicationUpdateManager::checkInBackground() {
    enqueue([](ApplicationUpdateManager& self) { self.check(false); });
}

// Several calls before the first queued check ends collapse into one, through launchCheckPending_.
void ApplicationUpdateManager::checkOnLaunch() {
    {
        platform::locks::LockGuard lock(lock_);
        if (frozenForDataRemoval_ || launchCheckPending_) {
            return;
        }
        launchCheckPending_ = true;
    }
    enqueue([](ApplicationUpdateManager& self) {
        bool run = false;
        {
            // The state is read again here because a download or installation may have started
            // while this work waited in the queue.
            platform::locks::LockGuard lock(self.lock_);
            const bool staged = self.stagedArchive_ && self.stagedManifest_;
            run = !self.frozenForDataRemoval_ && !staged && self.state_ != UpdateState::downloading &&
                  self.state_ != UpdateState::verifying && self.state_ != UpdateState::applying;
        }
        if (run) {
            self.check(false);
        }
        // Cleared even when the check was skipped, so that a later call can queue another.
        platform::locks::LockGuard lock(self.lock_);
        self.launchCheckPending_ = false;
    });
}

// Registers at most one observer. The test and the later push_back take the lock separately, but
// both run on the serial queue, so a second call cannot slip in between.
void ApplicationUpdateManager::startLiveUpdates() {
    enqueue([](ApplicationUpdateManager& self) {
        {
            platform::locks::LockGuard lock(self.lock_);
            if (self.frozenForDataRemoval_ || !self.streamObservers_.empty()) {
                return;
            }
        }
        const auto token = self.environment_.notifications->addObserver(
            std::string(kQuenlithReleaseAvailable), [weak = self.weak_from_this()] {
                if (auto manager = weak.lock()) {
                    manager->checkInBackground();
                }
            });
        // If a freeze began after the test above, stopForDataRemoval is still waiting for its turn
        // on this queue and will find and remove this token.
        platform::locks::LockGuard lock(self.lock_);
        self.streamObservers_.push_back(token);
    });
}

void ApplicationUpdateManager::startDownload() {
    enqueue([](ApplicationUpdateManager& self) { self.downloadLatest(); });
}

// Runs check, download and installation as one operation. A false return means frozen or already
// running, and completion is then not called. A failed check or download is not reported by
// itself: the apply step finds nothing staged and its error reaches completion.
bool ApplicationUpdateManager::startProductMaintenance(std::function<void(platform::json::Value)> completion) {
    {
        platform::locks::LockGuard lock(lock_);
        if (frozenForDataRemoval_ || productMaintenanceInFlight_) {
            return false;
        }
        productMaintenanceInFlight_ = true;
    }
    enqueue([completion = std::move(completion)](ApplicationUpdateManager& self) mutable {
        // Passing true lets setup reinstall the build that is already running. If an update is
        // already staged, this call and the next return at once and the apply step uses it.
        self.check(true);
        self.downloadLatest();
        // The apply step waits for the coordinator and the helper start, so it runs off the update queue.
        self.environment_.dispatcher->globalQueue(platform::dispatch::QualityOfService::utility)
            ->async([weak = self.weak_from_this(), completion = std::move(completion)] {
                auto manager = weak.lock();
                if (!manager) {
                    return;
                }
                auto result = manager->applyStagedUpdate();
                {
                    // The flag must last until applyStagedUpdate has read it as fromSetup. It is
                    // cleared before completion runs, so completion may start another operation.
                    platform::locks::LockGuard lock(manager->lock_);
                    manager->productMaintenanceInFlight_ = false;
                }
                if (completion) {
                    completion(std::move(result));
                }
            });
    });
    return true;
}

// The flag is set before transfers are cancelled, so that downloadLatest sees the freeze when its
// fetch fails and records no error. As it waits on queue_, it must not be called from work on that
// queue.
void ApplicationUpdateManager::stopForDataRemoval() {
    {
        platform::locks::LockGuard lock(lock_);
        frozenForDataRemoval_ = true;
    }
    // A fetch may wait up to an hour: its transfer ends now, and what it wrote is discarded, so the
    // removal never waits for the network.
    environment_.downloader->cancelTransfers();
    // The queue is serial: this returns only after a running check or download has ended.
    queue_->sync([this] {
        // Tokens are moved out under the lock and removed after it is released, so the
        // notification center is not called with lock_ held.
        std::vector<NotificationCenter::Token> observers;
        {
            platform::locks::LockGuard lock(lock_);
            observers.swap(streamObservers_);
        }
        for (const auto token : observers) {
            environment_.notifications->removeObserver(token);
        }
        platform::locks::LockGuard lock(lock_);
        latest_.reset();
        stagedArchive_.reset();
        stagedManifest_.reset();
    });
}

// All fields come from one locked moment and so agree with each other. The sessionRunning callback
// also runs under lock_ and should return quickly. When the installed build is offered for
// reinstallation, available is false although latest_version is present.
platform::json::Value ApplicationUpdateManager::statusDict() {
    platform::locks::LockGuard lock(lock_);
    json status{
        {"current_version", currentVersion_},
        {"current_build", currentBuild_},
        {"state", std::string(rawValue(state_))},
        {"available", latest_.has_value() && currentBuild_ < latest_->build},
        {"staged", stagedArchive_.has_value()},
        {"installer_opened", installerOpened_},
        {"session_active", environment_.sessionRunning ? environment_.sessionRunning() : false},
        {"effective_channel", std::string(rawValue(effectiveUpdateChannel()))},
    };
    if (latest_) {
        status["latest_version"] = latest_->version;
        status["latest_build"] = latest_->build;
        status["notes"] = latest_->notes;
    }
    // Left out until a download has set a total, which also avoids dividing by zero.
    if (bytesTotal_ > 0) {
        status["progress"] = static_cast<double>(bytesDone_) / static_cast<double>(bytesTotal_);
    }
    if (errorMessage_) {
        status["error"] = *errorMessage_;
    }
    return status;
}

// The fraction is 0 until a total is known. With 0 of 40000000 bytes done it is still 0, and once
// the package is staged it is 1.
platform::json::Value ApplicationUpdateManager::progressDict() {
    platform::locks::LockGuard lock(lock_);
    json progress{{"bytes_done", bytesDone_}, {"bytes_total", bytesTotal_}};
    if (bytesTotal_ < 1) {
        progress["fraction"] = 0;
    } else {
        progress["fraction"] = static_cast<double>(bytesDone_) / static_cast<double>(bytesTotal_);
    }
    return progress;
}

UpdateState ApplicationUpdateManager::state() const {
    platform::locks::LockGuard lock(lock_);
    return state_;
}

// Null before an installation starts and again once helperFinished has run; a caller that holds
// the returned pointer shares ownership of the handle.
std::shared_ptr<QuenlithPackageUpdate::StartedHelper> ApplicationUpdateManager::installationHelper() const {
    platform::locks::LockGuard lock(lock_);
    return installationHelper_;
}

} // namespace quenlith::update

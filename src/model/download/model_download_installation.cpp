// The verified archive's installation: extraction into a private staging folder, the layout and
// digest checks, and the move into the models folder.

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <set>

#include "model/download/model_download_manager.hpp"
#include "platform/crypto/random.hpp"
#include "platform/fs/at.hpp"
#include "platform/fs/directory_listing.hpp"
#include "platform/packages/file_tree.hpp"
#include "platform/proc/child_process.hpp"

namespace quenlith::model {
namespace {

// The names of the folder at `path` (an owner-controlled folder); empty when it cannot be listed.
std::set<std::string> namesIn(const storage::QuenlithSafeStorage& storage, const std::string& path, std::size_t limit) {
    std::set<std::string> names;
    const auto folder = storage.openExistingDirectory(storage::QuenlithSafeStorage::Directory{path});
    if (!folder) {
        return names;
    }
    const auto listing = platform::fs::listDirectory(folder->get(), limit);
    if (!listing) {
        return names;
    }
    for (const auto& entry : listing->entries) {
        names.insert(entry.name);
    }
    return names;
}

} // namespace

bool ModelDownloadManager::cleanupStaleExtractionDirectories() {
    const auto data = storage_.openExistingDirectory(storage_.dataDirectory());
    if (!data) {
        return false;
    }
    const auto listing = platform::fs::listDirectory(data->get(), SIZE_MAX);
    if (!listing) {
        return false;
    }
    for (const auto& entry : listing->entries) {
        if (!entry.name.starts_with(stagingPrefix)) {
            continue;
        }
        if (!validateExtractionTreeForRemoval(data->get(), entry.name) ||
            !platform::packages::removeTree(data->get(), entry.name)) {
            return false;
        }
    }
    return true;
}

// Runs the archive tool until it ends; false (the error set, unless the uninstall shutdown stopped
// it) when it cannot start or does not succeed.
bool ModelDownloadManager::extract(const std::string& archive, const std::string& staging) {
    platform::proc::ChildOptions options;
    options.output = platform::proc::ChildOutput::discard;
    auto child = platform::proc::spawnChild(deps_.layout.tool("/usr/bin/aa"),
                                            {"extract", "-i", archive, "-d", staging}, options);
    if (!child) {
        setError("Could not start the model installer.");
        return false;
    }
    {
        platform::locks::LockGuard guard(lock_);
        extractionProcess_.reset(::fcntl(child->pidfd(), F_DUPFD_CLOEXEC, 0));
    }
    std::optional<platform::proc::ChildExit> exit;
    while (!(exit = child->wait(deps_.extractorPoll))) {
        if (shuttingDown()) {
            child->signal(SIGTERM);
            child->wait();
            return false;
        }
    }
    {
        platform::locks::LockGuard guard(lock_);
        extractionProcess_.reset();
    }
    if (shuttingDown()) {
        return false; // terminated by the removal
    }
    if (!exit->exited || exit->status != 0) {
        setError("The downloaded model archive could not be opened. Retry the download.");
        return false;
    }
    return true;
}

bool ModelDownloadManager::installVerifiedArchive() {
    {
        platform::locks::LockGuard guard(lock_);
        state_ = ModelDownloadState::verifying;
        currentFile_ = installingFile;
    }
    const std::string stagingName = std::string(stagingPrefix) + platform::crypto::randomUUID();
    const auto staging = storage_.dataDirectory().appending(stagingName);
    if (!storage_.prepare(staging)) {
        setError("Could not prepare the model installation.");
        return false;
    }
    // Every way out deletes the staging folder (a failure to do so is left to the next job's clean-up).
    struct StagingRemoval {
        ModelDownloadManager* self;
        std::string name;
        ~StagingRemoval() {
            if (auto data = self->storage_.openExistingDirectory(self->storage_.dataDirectory())) {
                (void)platform::packages::removeTree(data->get(), name);
            }
        }
    } removal{this, stagingName};

    if (!extract(archivePath(), staging.path)) {
        return false;
    }
    const auto contents = staging.appending("Contents");
    if (!storage_.prepare(contents)) {
        setError("The model archive contains an unsafe content folder.");
        return false;
    }
    std::set<std::string> catalogue;
    for (const auto& spec : deps_.configuration.specs) {
        catalogue.insert(spec.file);
    }
    if (namesIn(storage_, staging.path, 3) != std::set<std::string>{"Contents", "Manifest.json"} ||
        namesIn(storage_, contents.path, catalogue.size() + 1) != catalogue ||
        !isRegularFile(staging.path + "/Manifest.json")) {
        setError("The downloaded model archive has an unexpected layout.");
        return false;
    }
    for (const auto& spec : deps_.configuration.specs) {
        if (shuttingDown()) {
            return false;
        }
        const std::string path = contents.path + "/" + spec.file;
        if (regularFileSize(path) != spec.bytes || sha256File(path) != spec.sha256) {
            if (shuttingDown()) {
                return false;
            }
            setError(spec.file + " failed its integrity check. Retry the download.");
            return false;
        }
    }
    // Every file is installed from the verified archive, even over an installed file of the same
    // size: the size alone does not say that file is the right one.
    for (const auto& spec : deps_.configuration.specs) {
        auto from = storage_.openExistingDirectory(contents);
        auto to = storage_.openExistingDirectory(storage_.modelsDirectory());
        bool moved = from && to;
        if (moved) {
            (void)platform::fs::unlinkAt(to->get(), spec.file);
            moved = platform::fs::renameAt(from->get(), spec.file, to->get(), spec.file).has_value();
        }
        // Opening the installed file sets its mode to 0600 and checks it is the user's one-link file.
        if (!moved || !isRegularFile(modelPath(spec))) {
            setError("Could not install " + spec.file + ".");
            return false;
        }
    }
    return true;
}

} // namespace quenlith::model

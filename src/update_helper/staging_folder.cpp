/*
 * Makes, fills, describes and removes the private folder of one apply run. create() opens the
 * parent, makes a folder with a random name in it and holds that folder open and locked; write()
 * and describeEntries() then work through the held descriptor instead of the path, so they need a
 * create() that succeeded. A valid folder_ is what tells remove(), and through it the destructor,
 * that there is something to delete.
 */
#include "update_helper/staging_folder.hpp"

#include <sys/stat.h>

#include "platform/crypto/random.hpp"
#include "platform/fs/at.hpp"
#include "platform/fs/directory_listing.hpp"
#include "platform/fs/lock.hpp"
#include "platform/fs/replace_file.hpp"
#include "platform/packages/file_tree.hpp"
#include "storage/quenlith_kept_copy.hpp"
#include "update_helper/application_swap.hpp"

namespace quenlith::update_helper {

namespace fs = platform::fs;
StagingFolder::~StagingFolder() {
    if (!keep_) {
        remove();
    }
}

HelperResult<void> StagingFolder::create(const std::filesystem::path& parent) {
    auto parentFd = openFolderWithoutLinks(parent);
    if (!parentFd) {
        return std::unexpected(parentFd.error());
    }
    const std::string name = std::string(stagingPrefix) + platform::crypto::randomUUID();
    if (auto made = fs::mkdirAt(parentFd->get(), name, 0700); !made) {
        return failWithErrno(made.error());
    }
    // From here on the folder is this run's to remove.
    parent_ = std::move(*parentFd);
    name_ = name;
    path_ = parent / name;
    const auto secured = [&]() -> bool {
        auto folder = fs::openDirectoryAt(parent_.get(), name_);
        if (!folder) {
            return false;
        }
        // Locked before anything else may look at it; a later run that finds it locked leaves it alone.
        if (!fs::lock(folder->get(), fs::LockKind::exclusive, fs::LockWait::nonBlocking)) {
            return false;
        }
        // Still the folder made above (a run that took it for a stale one has not removed it).
        const auto opened = fs::statFd(folder->get());
        const auto named = fs::statAt(parent_.get(), name_);
        if (!opened || !named || !fs::sameFile(*opened, *named) || !fs::changeMode(folder->get(), 0700) ||
            !fs::sync(parent_.get())) {
            return false;
        }
        // Handed to the member only after each check has passed; until then exists() stays false.
        folder_ = std::move(*folder);
        return true;
    }();
    // remove() would return early here because folder_ was never set, so this branch deletes the
    // half-made folder itself and empties the members.
    if (!secured) {
        (void)platform::packages::removeTree(parent_.get(), name_);
        (void)fs::sync(parent_.get());
        folder_.reset();
        parent_.reset();
        path_.clear();
        return fail("private update staging directory could not be secured");
    }
    return {};
}

HelperResult<void> StagingFolder::write(const SwapRecord& record) {
    if (auto written = fs::replaceFileAt(folder_.get(), std::string(swapRecordName), encodeSwapRecord(record), 0600);
        !written) {
        return failWithErrno(written.error());
    }
    return {};
}

std::map<std::string, std::string> StagingFolder::describeEntries() const {
    std::map<std::string, std::string> entries;
    // The extra place is for the record, which the listing counts but the loop skips.
    const auto listing = fs::listDirectory(folder_.get(), storage::maximumKeptEntries + 1);
    if (!listing || listing->truncated) {
        return {};
    }
    for (const auto& entry : listing->entries) {
        if (entry.name == swapRecordName) {
            continue;
        }
        const auto tree = storage::describeKeptTree(folder_.get(), entry.name);
        // Without a record the listing can hold one tree more than the limit, and the size test
        // catches that one.
        if (!tree || entries.size() == storage::maximumKeptEntries) {
            return {};
        }
        entries.emplace(entry.name, storage::keptTreeDigest(*tree));
    }
    return entries;
}

void StagingFolder::remove() {
    if (!folder_.valid()) {
        return;
    }
    (void)platform::packages::removeTree(parent_.get(), name_);
    (void)fs::sync(parent_.get());
    // Closed only once the tree is gone, so the folder stays locked while it is being deleted. A
    // second call, such as the destructor's after an explicit one, then finds nothing to do.
    folder_.reset();
    parent_.reset();
}

} // namespace quenlith::update_helper

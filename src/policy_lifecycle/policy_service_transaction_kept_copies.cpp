// The prior copies of the application that the user's update helper kept aside when it could not
// remove them (an application folder of the user's whose contents are root's): an update that is
// installed, and a staging folder left holding the copy it replaced. The lifecycle tool removes them
// as root. The folder is the user's, so each folder is taken from the user (owner root, mode 0700)
// through its descriptor before anything in it is listed or removed, and nothing is ever reached by a
// path or through a link.
#include <sys/stat.h>

#include <cerrno>

#include <fmt/format.h>

#include "platform/fs/at.hpp"
#include "platform/fs/directory_listing.hpp"
#include "platform/fs/io.hpp"
#include "platform/fs/lock.hpp"
#include "policy_lifecycle/policy_service_transaction.hpp"
#include "storage/quenlith_update_swap_record.hpp"

namespace quenlith::lifecycle {

namespace fs = platform::fs;

namespace {

constexpr std::size_t maximumEntries = 65536;
constexpr int maximumDepth = 64;

struct Owner {
    uid_t uid;
    gid_t gid;
};

// Takes the folder open at `fd` from whoever owned it: from now on nobody but root can add, rename
// or remove anything in it, whatever descriptors of it others hold.
bool takeOver(int fd, Owner owner) { return fs::changeOwner(fd, owner.uid, owner.gid) && fs::changeMode(fd, 0700); }

// Removes everything in the folder open at `fd` (already taken over), depth first; false when anything
// could not be removed or was deeper than a bundle ever is.
bool emptyFolder(int fd, Owner owner, int depth) {
    if (depth > maximumDepth) {
        return false;
    }
    const auto listing = fs::listDirectory(fd, maximumEntries);
    if (!listing || listing->truncated) {
        return false;
    }
    bool emptied = true;
    for (const auto& entry : listing->entries) {
        const auto st = fs::statAt(fd, entry.name);
        if (!st) {
            emptied = emptied && st.error() == ENOENT;
            continue;
        }
        if (!S_ISDIR(st->st_mode)) {
            emptied = fs::unlinkAt(fd, entry.name).has_value() && emptied;
            continue;
        }
        auto child = fs::openDirectoryAt(fd, entry.name);
        const auto opened = child ? fs::statFd(child->get()) : fs::Result<struct stat>(std::unexpected(EBADF));
        if (!opened || !fs::sameFile(*st, *opened) || !takeOver(child->get(), owner) ||
            !emptyFolder(child->get(), owner, depth + 1)) {
            emptied = false;
            continue;
        }
        emptied = fs::removeDirectoryAt(fd, entry.name).has_value() && emptied;
    }
    return emptied;
}

} // namespace

PolicyLifecycleResult<std::vector<std::string>> PolicyServiceTransaction::removeKeptPriorCopies() const {
    return lifecycleCatching([&] {
        std::vector<std::string> removed;
        const auto parentPath = paths_.installedApplication.parent_path();
        auto parent = fs::openDirectory(parentPath.string());
        if (!parent) {
            if (parent.error() == ENOENT) {
                return removed;
            }
            raiseUnsafe("the application's folder cannot be opened");
        }
        const auto listing = fs::listDirectory(parent->get(), maximumEntries);
        if (!listing) {
            raiseUnsafe("the application's folder cannot be listed");
        }
        for (const auto& entry : listing->entries) {
            if (!storage::isStagingFolderName(entry.name)) {
                continue;
            }
            const auto st = fs::statAt(parent->get(), entry.name);
            if (!st || !S_ISDIR(st->st_mode)) {
                continue;
            }
            auto folder = fs::openDirectoryAt(parent->get(), entry.name);
            const auto opened = folder ? fs::statFd(folder->get()) : fs::Result<struct stat>(std::unexpected(EBADF));
            // A helper run that still works in its folder holds its lock.
            if (!opened || !fs::sameFile(*st, *opened) ||
                !fs::lock(folder->get(), fs::LockKind::exclusive, fs::LockWait::nonBlocking)) {
                continue;
            }
            // Only a folder whose record says its update is installed holds nothing but the prior copy;
            // any other is a run to settle (or both copies kept for the user) and is left to the helper.
            const std::string recordName(storage::swapRecordName);
            const auto record = fs::statAt(folder->get(), recordName);
            if (!record || !S_ISREG(record->st_mode) || record->st_nlink != 1 || record->st_uid != opened->st_uid) {
                continue;
            }
            const auto bytes = fs::readFileAt(folder->get(), recordName, storage::maximumSwapRecordBytes + 1);
            const auto decoded = bytes ? storage::decodeSwapRecord(*bytes) : std::nullopt;
            if (!decoded || !decoded->installed || decoded->preserved) {
                continue;
            }
            const Owner root{expectedOwner_, expectedGroup_};
            if (!takeOver(folder->get(), root) || !emptyFolder(folder->get(), root, 0) ||
                !fs::removeDirectoryAt(parent->get(), entry.name)) {
                raiseUnsafe(fmt::format("the prior copy kept in {} cannot be removed", (parentPath / entry.name).string()));
            }
            (void)fs::sync(parent->get());
            logger_.info(fmt::format("action=kept-copy result=removed folder={}", entry.name));
            removed.push_back(entry.name);
        }
        return removed;
    });
}

} // namespace quenlith::lifecycle

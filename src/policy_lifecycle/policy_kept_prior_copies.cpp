// The prior copies of the application that the user's update helper kept aside when it could not
// remove them (an application folder of the user's holding a folder that is root's): an update that
// is installed, and a staging folder left holding the copy it replaced. The lifecycle tool removes
// them as root, and only what the helper left there: the staging folder's entries must be the ones
// its record names, each exactly as the helper described it (names, owners, modes and contents), and
// nothing is ever reached by a path or through a link. The folder stays the user's throughout: root
// takes away only the user's own files and links, and folders once they are empty; a folder of
// root's is gone into only when it was part of what the helper left and nobody but root can change
// it. Anything else stays where it is and is named in the log, and a copy that cannot be removed
// never stops the run that found it.
#include "policy_lifecycle/policy_kept_prior_copies.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <set>
#include <utility>

#include <fmt/format.h>

#include "platform/fs/acl.hpp"
#include "platform/fs/at.hpp"
#include "platform/fs/directory_listing.hpp"
#include "platform/fs/io.hpp"
#include "platform/fs/lock.hpp"
#include "storage/quenlith_kept_copy.hpp"
#include "storage/quenlith_update_swap_record.hpp"

namespace quenlith::lifecycle {

namespace fs = platform::fs;

namespace {

constexpr std::size_t maximumStagingFolders = 65536;
const storage::KeptTreeLimits keptLimits{};

using FolderIdentity = std::pair<dev_t, ino_t>;

// A folder of root's that no one else can change.
bool frozenRootFolder(uid_t owner, mode_t mode) { return owner == 0 && (mode & 022) == 0; }

// What one kept copy holds, checked against its record; the folders of root's in it, by identity.
struct CheckedCopy {
    uid_t user = 0;
    std::set<FolderIdentity> rootFolders;
};

// Why the copy open at `folder` (owned by `user`, named `name`) is not exactly what its record says
// the helper left, or none when it is.
std::optional<std::string> differsFromRecord(int folder, uid_t user, const storage::SwapRecord& record,
                                             std::set<FolderIdentity>& rootFolders) {
    if (record.kept.empty()) {
        return "its record names nothing the update left there";
    }
    const auto listing = fs::listDirectory(folder, storage::maximumKeptEntries + 2);
    if (!listing) {
        return "it cannot be listed";
    }
    std::set<std::string> names;
    for (const auto& entry : listing->entries) {
        names.insert(entry.name);
    }
    for (const auto& name : names) {
        if (name != storage::swapRecordName && !record.kept.contains(name)) {
            return fmt::format("it holds '{}', which the update did not leave there", name);
        }
    }
    for (const auto& [name, digest] : record.kept) {
        if (!names.contains(name)) {
            return fmt::format("'{}' that the update left there is gone", name);
        }
        const auto tree = storage::describeKeptTree(folder, name, keptLimits);
        if (!tree) {
            return tree.error();
        }
        if (storage::keptTreeDigest(*tree) != digest) {
            return fmt::format("'{}' is not what the update left there", name);
        }
        for (const auto& entry : *tree) {
            const auto shown = entry.path.empty() ? name : name + "/" + entry.path;
            if (entry.type == 'd') {
                if (entry.owner != user && !frozenRootFolder(entry.owner, entry.mode)) {
                    return fmt::format("the folder '{}' is neither the user's nor root's alone", shown);
                }
                if (entry.owner != user) {
                    rootFolders.insert({entry.device, entry.inode});
                }
            } else if (entry.owner != user) {
                return fmt::format("'{}' is not the user's", shown);
            }
        }
    }
    return std::nullopt;
}

std::optional<std::string> removeKeptEntry(int parent, const std::string& name, const std::string& path,
                                           const CheckedCopy& copy, int depth);

// Removes what the folder open at `folder` holds; the path of the first entry that stays, if any.
std::optional<std::string> removeKeptContents(int folder, const std::string& path, const CheckedCopy& copy, int depth) {
    const auto listing = fs::listDirectory(folder, keptLimits.maximumEntries);
    if (!listing || listing->truncated) {
        return path;
    }
    std::optional<std::string> left;
    for (const auto& entry : listing->entries) {
        if (auto stays = removeKeptEntry(folder, entry.name, path + "/" + entry.name, copy, depth + 1); stays && !left) {
            left = std::move(stays);
        }
    }
    (void)fs::sync(folder);
    return left;
}

// Removes the entry `name` of the folder open at `parent` when it is the user's own, or a folder of
// root's the check found, with everything in it; the path of the first entry that stays, if any.
std::optional<std::string> removeKeptEntry(int parent, const std::string& name, const std::string& path,
                                           const CheckedCopy& copy, int depth) {
    const auto st = fs::statAt(parent, name);
    if (!st) {
        return st.error() == ENOENT ? std::nullopt : std::optional(path);
    }
    if (!S_ISDIR(st->st_mode)) {
        if (st->st_uid != copy.user) {
            return path;
        }
        const auto unlinked = fs::unlinkAt(parent, name);
        return unlinked || unlinked.error() == ENOENT ? std::nullopt : std::optional(path);
    }
    const bool users = st->st_uid == copy.user;
    if (depth > keptLimits.maximumDepth ||
        (!users && (!frozenRootFolder(st->st_uid, st->st_mode) || !copy.rootFolders.contains({st->st_dev, st->st_ino})))) {
        return path;
    }
    auto folder = fs::openDirectoryAt(parent, name);
    const auto opened = folder ? fs::statFd(folder->get()) : fs::Result<struct stat>(std::unexpected(EBADF));
    if (!opened || !fs::sameFile(*st, *opened)) {
        return path;
    }
    if (!users) {
        // An access-control list could let someone else change a folder of root's after all.
        const auto acl = fs::extendedACLState(folder->get());
        if (!acl.valid || acl.hasAllow) {
            return path;
        }
    }
    if (auto stays = removeKeptContents(folder->get(), path, copy, depth)) {
        return stays;
    }
    folder->reset();
    const auto removed = fs::removeDirectoryAt(parent, name);
    return removed || removed.error() == ENOENT ? std::nullopt : std::optional(path);
}

} // namespace

PolicyKeptPriorCopies::PolicyKeptPriorCopies(const PolicyTransactionFiles& files, platform::log::Logger logger)
    : paths_(files.paths()), logger_(std::move(logger)) {}

PolicyLifecycleResult<std::vector<std::string>> PolicyKeptPriorCopies::removeKeptPriorCopies() const {
    return lifecycleCatching([&] {
        std::vector<std::string> removed;
        const auto parentPath = paths_.installedApplication.parent_path();
        const auto left = [&](const std::string& name, std::string why) {
            // Names in it are the user's to choose: they never end the line or the quoted cause.
            for (auto& c : why) {
                c = c == '"' || c == '\n' || c == '\r' ? '\'' : c;
            }
            logger_.info(fmt::format("action=kept-copy result=left folder=\"{}\" cause=\"{}\"",
                                     (parentPath / name).string(), why));
        };
        auto parent = fs::openDirectory(parentPath.string());
        if (!parent) {
            if (parent.error() != ENOENT) {
                logger_.info(fmt::format("action=kept-copy result=skipped cause=\"{} cannot be opened\"",
                                         parentPath.string()));
            }
            return removed;
        }
        const auto listing = fs::listDirectory(parent->get(), maximumStagingFolders);
        if (!listing) {
            logger_.info(fmt::format("action=kept-copy result=skipped cause=\"{} cannot be listed\"", parentPath.string()));
            return removed;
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
            // The helper runs as the user whose folder it made; root's own helper never runs.
            CheckedCopy copy{opened->st_uid, {}};
            if (copy.user == 0) {
                left(entry.name, "it is root's, and no update helper runs as root");
                continue;
            }
            if (const auto why = differsFromRecord(folder->get(), copy.user, *decoded, copy.rootFolders)) {
                left(entry.name, *why + "; it is left where it is");
                continue;
            }
            // Its contents through the descriptor that holds the lock, then the folder itself while its
            // name still is that folder.
            const auto path = (parentPath / entry.name).string();
            auto stays = removeKeptContents(folder->get(), path, copy, 0);
            if (!stays) {
                const auto named = fs::statAt(parent->get(), entry.name);
                if (!named || !fs::sameFile(*named, *opened) || !fs::removeDirectoryAt(parent->get(), entry.name)) {
                    stays = path;
                }
            }
            if (stays) {
                left(entry.name, fmt::format("{} could not be removed; it is left where it is", *stays));
                continue;
            }
            (void)fs::sync(parent->get());
            logger_.info(fmt::format("action=kept-copy result=removed folder={}", entry.name));
            removed.push_back(entry.name);
        }
        return removed;
    });
}

} // namespace quenlith::lifecycle

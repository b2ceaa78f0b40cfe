/*
 * Removes or flushes a folder tree, reaching each entry by name from its parent's open descriptor.
 * Removal alternates between removeEntry, which deletes one entry, and removeContents, which
 * empties a folder so that it can be deleted. Flushing is a single recursion that handles children
 * before their folder. Both count depth from 0, which bounds the recursion and the descriptors
 * held open. An error ends the walk, and what was removed before it stays removed.
 */
#include "platform/packages/file_tree.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <limits>

#include "platform/fs/at.hpp"
#include "platform/fs/directory_listing.hpp"

namespace quenlith::platform::packages {
namespace {

constexpr int kMaximumRemovalDepth = 256;
constexpr std::size_t kListingBatch = 4096;

fs::Result<void> removeEntry(int parentFd, const std::string& name, int depth);

fs::Result<void> removeContents(int folderFd, int depth) {
    if (depth > kMaximumRemovalDepth) {
        return std::unexpected(ELOOP);
    }
    // Listed in batches: each pass removes what it saw, so a large folder never needs one huge list.
    for (;;) {
        // The loop ends only on an empty listing or an error, so removeEntry must report success
        // only when the entry is gone.
        auto listing = fs::listDirectory(folderFd, kListingBatch);
        if (!listing) {
            return std::unexpected(listing.error());
        }
        if (listing->entries.empty()) {
            return {};
        }
        for (const auto& entry : listing->entries) {
            if (auto removed = removeEntry(folderFd, entry.name, depth + 1); !removed) {
                return removed;
            }
        }
    }
}

fs::Result<void> removeEntry(int parentFd, const std::string& name, int depth) {
    auto st = fs::statAt(parentFd, name);
    if (!st) {
        // An entry that has already vanished is what removal wants, so ENOENT counts as success
        // here and after the calls below.
        return st.error() == ENOENT ? fs::Result<void>() : std::unexpected(st.error());
    }
    if (!S_ISDIR(st->st_mode)) {
        auto unlinked = fs::unlinkAt(parentFd, name);
        return unlinked || unlinked.error() == ENOENT ? fs::Result<void>() : unlinked;
    }
    auto folder = fs::openDirectoryAt(parentFd, name);
    if (!folder) {
        return std::unexpected(folder.error());
    }
    // A folder without permissions for its owner (a package may carry one) is opened up first.
    (void)fs::changeMode(folder->get(), 0700);
    if (auto emptied = removeContents(folder->get(), depth); !emptied) {
        return emptied;
    }
    auto removed = fs::removeDirectoryAt(parentFd, name);
    return removed || removed.error() == ENOENT ? fs::Result<void>() : removed;
}

fs::Result<void> syncEntry(int parentFd, const std::string& name, int depth) {
    if (depth > kMaximumRemovalDepth) {
        return std::unexpected(ELOOP);
    }
    auto st = fs::statAt(parentFd, name);
    if (!st) {
        // Unlike in removal, a missing entry is an error, because it cannot be reported as
        // flushed.
        return std::unexpected(st.error());
    }
    if (!S_ISDIR(st->st_mode) && !S_ISREG(st->st_mode)) {
        return {}; // a link or special file is its folder's entry, flushed with the folder
    }
    // The entry may have been swapped since the status was taken; the flags keep the open from
    // waiting on a FIFO or adopting a terminal.
    auto entry = S_ISDIR(st->st_mode) ? fs::openDirectoryAt(parentFd, name)
                                      : fs::openAt(parentFd, name, O_RDONLY | O_NONBLOCK | O_NOCTTY);
    if (!entry) {
        return std::unexpected(entry.error());
    }
    if (S_ISDIR(st->st_mode)) {
        // Flushing leaves the entries in place, so listing in repeated batches until none remain
        // would not end; the whole folder is listed once.
        auto listing = fs::listDirectory(entry->get(), std::numeric_limits<std::size_t>::max());
        if (!listing) {
            return std::unexpected(listing.error());
        }
        for (const auto& child : listing->entries) {
            if (auto synced = syncEntry(entry->get(), child.name, depth + 1); !synced) {
                return synced;
            }
        }
    }
    // Comes after the children, so a folder is flushed only once everything it names has been.
    return fs::sync(entry->get());
}

} // namespace

fs::Result<void> syncTree(int parentFd, const std::string& name) { return syncEntry(parentFd, name, 0); }

fs::Result<void> removeFolderContents(int folderFd) { return removeContents(folderFd, 0); }

fs::Result<void> removeTree(int parentFd, const std::string& name) { return removeEntry(parentFd, name, 0); }

} // namespace quenlith::platform::packages

/*
 * Deletes the user's data folder and cache tree, provided that what they contain is recognised by
 * name, type and owner. The cache is first walked in a validating pass that deletes nothing, then
 * the data folder is judged and removed, and finally the same walk runs again to delete the cache.
 * The recursive walk takes its allowed names from a table of levels and shares one entry budget
 * across the whole tree. A missing folder counts as already removed, while an unknown entry stops
 * the operation with false.
 */
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <cstdint>

#include "platform/crypto/hex.hpp"
#include "platform/fs/acl.hpp"
#include "platform/fs/at.hpp"
#include "platform/fs/directory_listing.hpp"
#include "platform/fs/lock.hpp"
#include "platform/text/uuid_text.hpp"
#include "storage/quenlith_safe_storage.hpp"
#include "storage/quenlith_safe_storage_internal.hpp"

namespace quenlith::storage {
namespace fs = platform::fs;
using safe_storage_detail::directoryFlushed;
using safe_storage_detail::isTemporaryName;
using platform::text::isUUIDText;
using platform::text::UUIDLetters;
namespace {

// The size test keeps the unsigned subtraction from wrapping when prefix and suffix overlap in a
// short name. They take 15 and 4 bytes, so a 36-character UUID makes a name of 55 bytes.
bool isWriteTemporary(std::string_view name) {
    const std::size_t prefix = QuenlithSafeStorage::temporaryPrefix.size();
    const std::size_t suffix = QuenlithSafeStorage::temporarySuffix.size();
    return isTemporaryName(name) && name.size() >= prefix + suffix &&
           isUUIDText(name.substr(prefix, name.size() - prefix - suffix), UUIDLetters::eitherCase);
}

// A build number: ASCII digits, at least 1, no leading zeros.
bool isBuildNumber(std::string_view name) {
    if (name.empty() || name.front() == '0') {
        return false;
    }
    std::int64_t value = 0;
    // The whole name must be consumed, so "12x" fails at the end pointer. A number beyond the
    // 64-bit range fails through ec, and "-5" parses but falls below 1.
    const auto [end, ec] = std::from_chars(name.data(), name.data() + name.size(), value);
    return ec == std::errc() && end == name.data() + name.size() && value >= 1 &&
           name.find_first_not_of("0123456789") == std::string_view::npos;
}

// Refusal is the default of Admitted, so a name that classify does not list stops the removal
// instead of being skipped.
enum class EntryKind { refused, file, folder };

// The child level matters for folders alone, where it selects the names allowed one level down.
struct Admitted {
    EntryKind kind = EntryKind::refused;
    QuenlithSafeStorage::CacheLevel childLevel = QuenlithSafeStorage::CacheLevel::cacheFolder;
};

// Decides by name and level only; cleanCache then checks that the entry on disk really is the file
// or folder promised here. A new kind of cache file must be added here, or removal will refuse the
// whole tree.
Admitted classify(QuenlithSafeStorage::CacheLevel level, std::string_view name) {
    using Level = QuenlithSafeStorage::CacheLevel;
    switch (level) {
    case Level::cacheFolder:
        if (name == "updates") {
            return {EntryKind::folder, Level::updatesFolder};
        }
        if (name == "downloads") {
            return {EntryKind::folder, Level::downloadsFolder};
        }
        return {};
    case Level::updatesFolder:
        return isBuildNumber(name) ? Admitted{EntryKind::folder, Level::updateFolder} : Admitted{};
    case Level::updateFolder:
        return (name == "Quenlith.pkg" || name == "manifest.json" || isWriteTemporary(name))
                   ? Admitted{EntryKind::file, level}
                   : Admitted{};
    case Level::downloadsFolder:
        if (isWriteTemporary(name)) {
            return {EntryKind::file, level};
        }
        // The 9 is the length of ".download"; what precedes it must be a UUID.
        if (name.ends_with(".download") && isUUIDText(name.substr(0, name.size() - 9), UUIDLetters::eitherCase)) {
            return {EntryKind::file, level};
        }
        return {};
    }
    return {};
}

bool isMissing(const QuenlithSafeStorageError& error) {
    return error.kind == QuenlithSafeStorageError::Kind::io && error.errorNumber == ENOENT;
}

} // namespace

// Works depth first, so a folder is emptied before its own removal. In a deleting pass, false can
// mean that some entries are already gone.
bool QuenlithSafeStorage::cleanCache(int fd, CacheLevel level, bool validatingOnly, int& remaining) const {
    if (!fs::lock(fd, fs::LockKind::exclusive)) {
        return false;
    }
    // The listing is bounded by the budget; one entry more than it can hold refuses the tree.
    auto listing = fs::listDirectory(fd, static_cast<std::size_t>(remaining > 0 ? remaining : 0));
    if (!listing) {
        return false;
    }
    const uid_t euid = ::geteuid();
    for (const auto& entry : listing->entries) {
        // The counter is shared by reference with the recursive calls. With 3 remaining, two
        // entries pass and the third brings it to 0 and is refused.
        if (--remaining < 1) {
            return false;
        }
        const Admitted admitted = classify(level, entry.name);
        if (admitted.kind == EntryKind::refused) {
            return false;
        }
        auto status = fs::statAt(fd, entry.name);
        if (!status || status->st_uid != euid) {
            return false;
        }
        if (admitted.kind == EntryKind::file) {
            // A second link would leave the content reachable under another name after the unlink,
            // so exactly one is required.
            if (!S_ISREG(status->st_mode) || status->st_nlink != 1 || (status->st_mode & 0777) != 0600 ||
                status->st_size < 0) {
                return false;
            }
            if (!validatingOnly && !fs::unlinkAt(fd, entry.name)) {
                return false;
            }
            continue;
        }
        if (!S_ISDIR(status->st_mode) || (status->st_mode & 0777) != 0700) {
            return false;
        }
        auto child = fs::openDirectoryAt(fd, entry.name);
        if (!child) {
            return false;
        }
        // The list is checked before descending, because the mode bits alone do not show every
        // access granted.
        const auto acl = fs::extendedACLState(child->get());
        if (!acl.valid || acl.hasEntries) {
            return false;
        }
        if (!cleanCache(child->get(), admitted.childLevel, validatingOnly, remaining)) {
            return false;
        }
        child->close();
        if (!validatingOnly && !fs::removeDirectoryAt(fd, entry.name)) {
            return false;
        }
    }
    if (listing->truncated) {
        // More entries than the budget allows: the tree is refused before the last one is judged.
        return false;
    }
    // The validating pass has changed nothing and needs no flush; a deleting pass succeeds only
    // once its removals are flushed.
    return validatingOnly || directoryFlushed(fd);
}

bool QuenlithSafeStorage::removeCacheDirectory(bool validatingOnly) const {
    const Directory cache = cacheDirectory();
    // Neither creation nor repair is requested, so the validating pass leaves metadata as it is.
    auto dir = openDirectory(cache, false, false);
    if (!dir) {
        return isMissing(dir.error());
    }
    // Since the entry that brings this to 0 is refused, the whole tree may hold at most 4095
    // entries.
    int remaining = 4096;
    if (!cleanCache(dir->get(), CacheLevel::cacheFolder, validatingOnly, remaining)) {
        return false;
    }
    if (validatingOnly) {
        return true;
    }
    dir->close();
    return ::rmdir(cache.path.c_str()) == 0 || errno == ENOENT;
}

bool QuenlithSafeStorage::removeDataAndCacheDirectories() const {
    // The whole cache tree is judged before anything is deleted.
    if (!removeCacheDirectory(true)) {
        return false;
    }
    const Directory data = dataDirectory();
    // Unlike the cache, this folder is opened with repair, so its mode and access list may be
    // tightened before it is judged.
    auto dir = openDirectory(data, false, true);
    if (dir) {
        if (!fs::lock(dir->get(), fs::LockKind::exclusive)) {
            return false;
        }
        // At most 4095 entries counting "." and "..".
        auto listing = fs::listDirectory(dir->get(), 4093);
        if (!listing || listing->truncated) {
            return false;
        }
        const uid_t euid = ::geteuid();
        for (const auto& entry : listing->entries) {
            // Symbolic links with an accepted name are admitted below, because unlinking removes
            // the link and not its target. The full list is judged before the first unlink, so a
            // refusal here deletes nothing.
            if (entry.name != "state.json" && !isTemporaryName(entry.name)) {
                return false;
            }
            auto status = fs::statAt(dir->get(), entry.name);
            if (!status || status->st_uid != euid || !(S_ISREG(status->st_mode) || S_ISLNK(status->st_mode))) {
                return false;
            }
        }
        for (const auto& entry : listing->entries) {
            if (auto removed = fs::unlinkAt(dir->get(), entry.name); !removed && removed.error() != ENOENT) {
                return false;
            }
        }
        if (!directoryFlushed(dir->get())) {
            return false;
        }
        dir->close();
        if (::rmdir(data.path.c_str()) != 0 && errno != ENOENT) {
            return false;
        }
    } else if (!isMissing(dir.error())) {
        // Any failure other than absence stops here, before the cache is deleted.
        return false;
    }
    // The deleting pass repeats each check, since the tree may have changed after validation.
    return removeCacheDirectory(false);
}

} // namespace quenlith::storage

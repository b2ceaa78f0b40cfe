/*
 * Keeps each record as a single file in a directory and coordinates through locks on the directory
 * itself: shared for reads, exclusive for changes. A write fills a temporary file in the same
 * directory, then flushes, checks and closes it before it takes the record's name, so a reader
 * finds an old or a new record but not half of one. The public reads share readRecord, replace and
 * createIfAbsent share write, and createUnique repeats createIfAbsent under random names. A
 * separate sweep clears temporaries that a stopped writer left behind.
 */
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>

#include "platform/crypto/random.hpp"
#include "platform/fs/acl.hpp"
#include "platform/fs/at.hpp"
#include "platform/fs/directory_listing.hpp"
#include "platform/fs/io.hpp"
#include "platform/fs/lock.hpp"
#include "storage/quenlith_safe_storage.hpp"
#include "storage/quenlith_safe_storage_internal.hpp"

namespace quenlith::storage {
namespace fs = platform::fs;
using safe_storage_detail::directoryFlushed;
using safe_storage_detail::isTemporaryName;
namespace {

constexpr std::size_t kReadChunk = 16384;
constexpr std::size_t kMaximumListedEntries = 4096;

// The slash and the null byte are outside this set, so a name that passes is a single path
// component and is not cut short by c_str().
bool isRecordByte(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-' ||
           c == '_';
}

// A regular file of the effective user with one link and a size within the limit.
bool ownedSingleFile(const struct stat& st, std::int64_t maxBytes) {
    // A link count of one refuses a file that has a second name, through which it could be changed
    // without this directory's lock.
    return S_ISREG(st.st_mode) && st.st_uid == ::geteuid() && st.st_nlink == 1 && st.st_size >= 0 &&
           st.st_size <= maxBytes;
}

} // namespace

// Names with the temporary prefix are refused, since the stale-temporary sweep could delete a
// record stored under one. The dot names need their own test because the byte set admits dots.
bool QuenlithSafeStorage::validRecordName(std::string_view name) {
    if (name.empty() || name.size() > maximumRecordNameBytes || name == "." || name == ".." ||
        name.starts_with(temporaryPrefix)) {
        return false;
    }
    for (const char c : name) {
        if (!isRecordByte(c)) {
            return false;
        }
    }
    return true;
}

// Repairs the record's ACL and mode on the way instead of refusing them, and does not flush
// anything.
QuenlithSafeStorage::ReadResult QuenlithSafeStorage::read(std::string_view name, const Directory& directory,
                                                          bool createDirectory, std::int64_t maxBytes,
                                                          const Validator& validate) const {
    return readRecord(name, directory, createDirectory, maxBytes, validate, true);
}

// Leaves the record's metadata alone and refuses it if the mode is not 0600 or ACL entries exist.
// File and directory are flushed before the bytes are returned, so a caller does not act on a
// record that is not yet durable.
QuenlithSafeStorage::ReadResult QuenlithSafeStorage::readDurableExisting(std::string_view name,
                                                                         const Directory& directory,
                                                                         std::int64_t maxBytes,
                                                                         const Validator& validate) const {
    return readRecord(name, directory, false, maxBytes, validate, false);
}

// Brackets the read with two status checks on one descriptor: `first` fixes the size and identity
// to expect, and `second` must agree with it. An absent file gives missing(); every other failure,
// including a directory that cannot be opened, gives invalid().
QuenlithSafeStorage::ReadResult QuenlithSafeStorage::readRecord(std::string_view name, const Directory& directory,
                                                                bool createDirectory, std::int64_t maxBytes,
                                                                const Validator& validate,
                                                                bool repairingMetadata) const {
    if (!validRecordName(name) || maxBytes < 0) {
        return ReadResult::invalid();
    }
    auto dir = openDirectory(directory, createDirectory, repairingMetadata);
    if (!dir) {
        return ReadResult::invalid();
    }
    // Held until `dir` closes: no writer of this directory can publish while the record is read.
    if (!fs::lock(dir->get(), fs::LockKind::shared)) {
        return ReadResult::invalid();
    }
    const std::string recordName(name);
    // Non-blocking in both forms: a FIFO or device put under a record's name must not stall the
    // reader before the status check refuses it.
    auto file = fs::openAt(dir->get(), recordName, O_RDONLY | O_NONBLOCK);
    if (!file) {
        return file.error() == ENOENT ? ReadResult::missing() : ReadResult::invalid();
    }
    auto status = fs::statFd(file->get());
    // Type, owner and link count are settled before the repair below, so a foreign or multiply
    // linked file does not get its mode or ACL changed.
    if (!status || !ownedSingleFile(*status, maxBytes)) {
        return ReadResult::invalid();
    }
    if (repairingMetadata) {
        if (!fs::stripExtendedACL(file->get()) || !fs::changeMode(file->get(), 0600)) {
            return ReadResult::invalid();
        }
    } else {
        const auto acl = fs::extendedACLState(file->get());
        if (!acl.valid || acl.hasEntries) {
            return ReadResult::invalid();
        }
    }
    // Taken again after the repair, so that the 0600 test sees the new mode and the comparison
    // with `second` starts from the settled state.
    auto first = fs::statFd(file->get());
    if (!first || !ownedSingleFile(*first, maxBytes) || (first->st_mode & 0777) != 0600) {
        return ReadResult::invalid();
    }
    // Neither cast can turn a negative number into a huge size: maxBytes was checked on entry, and
    // ownedSingleFile has just put st_size between 0 and maxBytes.
    auto bytes = fs::readAll(file->get(), static_cast<std::size_t>(maxBytes), static_cast<std::size_t>(first->st_size),
                             kReadChunk);
    if (!bytes) {
        return ReadResult::invalid();
    }
    // Stricter than the directory flush in write: here EINVAL and ENOTSUP also make the read fail.
    if (!repairingMetadata && (!fs::sync(file->get()) || !fs::sync(dir->get()))) {
        return ReadResult::invalid();
    }
    auto second = fs::statFd(file->get());
    if (!second) {
        return ReadResult::invalid();
    }
    // An open descriptor outlives its name, so confirm that the name still leads to the file whose
    // bytes were read.
    if (!repairingMetadata) {
        auto named = fs::statAt(dir->get(), recordName);
        if (!named || !fs::sameFile(*named, *second)) {
            return ReadResult::invalid();
        }
    }
    // Refuses a file that changed during the read. For example, an st_size of 120 with 100 bytes
    // read gives invalid() and not a shortened record.
    if (!fs::stableIdentity(*first, *second) || bytes->size() != static_cast<std::size_t>(first->st_size)) {
        return ReadResult::invalid();
    }
    // An empty validator accepts any content; the size and metadata rules above still hold.
    if (validate && !validate(*bytes)) {
        return ReadResult::invalid();
    }
    return ReadResult::value(std::move(*bytes));
}

// Overwrites a record that exists. Success is always true here, since false is kept for
// createIfAbsent finding the name taken.
QuenlithSafeStorage::Result<bool> QuenlithSafeStorage::replace(std::string_view bytes, std::string_view name,
                                                               const Directory& directory, std::int64_t maxBytes,
                                                               const Validator& validate) const {
    return write(bytes, name, directory, maxBytes, validate, false);
}

// Gives true when this call made the record and false when the name was taken, in which case the
// existing record stays as it was.
QuenlithSafeStorage::Result<bool> QuenlithSafeStorage::createIfAbsent(std::string_view bytes, std::string_view name,
                                                                      const Directory& directory,
                                                                      std::int64_t maxBytes,
                                                                      const Validator& validate) const {
    return write(bytes, name, directory, maxBytes, validate, true);
}

// The order of steps carries the guarantee. Content is flushed before the name changes, as
// otherwise a crash could leave the record's name on an empty or partial file, and the directory
// is flushed after it. The `reach` calls can inject an errno between steps, which is then reported
// like a real failure of the step that follows; 0 means carry on.
QuenlithSafeStorage::Result<bool> QuenlithSafeStorage::write(std::string_view bytes, std::string_view name,
                                                             const Directory& directory, std::int64_t maxBytes,
                                                             const Validator& validate, bool onlyIfAbsent) const {
    if (!validRecordName(name)) {
        return std::unexpected(QuenlithSafeStorageError::invalidName());
    }
    // The sign is tested before the cast, because -1 taken as unsigned would admit any size. These
    // checks come before anything on disk is touched.
    if (maxBytes < 0 || bytes.size() > static_cast<std::uint64_t>(maxBytes) || (validate && !validate(bytes))) {
        return std::unexpected(QuenlithSafeStorageError::invalidData());
    }
    auto dir = openDirectory(directory, true, true);
    if (!dir) {
        return std::unexpected(dir.error());
    }
    if (auto locked = fs::lock(dir->get(), fs::LockKind::exclusive); !locked) {
        return std::unexpected(QuenlithSafeStorageError::io("lock persistent-record directory", locked.error()));
    }
    const std::string recordName(name);
    // Must lie in the record's own directory: rename and hard link do not work across file
    // systems, and the lock and flush of `dir` then cover both names.
    const std::string temporary =
        std::string(temporaryPrefix) + platform::crypto::randomUUID() + std::string(temporarySuffix);
    auto file = fs::openAt(dir->get(), temporary, O_WRONLY | O_CREAT | O_EXCL, 0600);
    if (!file) {
        return std::unexpected(QuenlithSafeStorageError::io("create persistent-record temporary file", file.error()));
    }
    // Until publication every failure removes the temporary again.
    bool published = false;
    // Keeps a reference to `published`, so it sees the value at scope exit and not the one at
    // construction. Being declared after `dir` and `temporary`, it is destroyed before them and
    // can still use both.
    struct TemporaryRemover {
        int dirfd;
        const std::string& name;
        const bool& published;
        ~TemporaryRemover() {
            if (!published) {
                ::unlinkat(dirfd, name.c_str(), 0);
            }
        }
    } remover{dir->get(), temporary, published};

    // The lock tells the stale-temporary sweep that a live writer owns this file.
    if (auto locked = fs::lock(file->get(), fs::LockKind::exclusive, fs::LockWait::nonBlocking); !locked) {
        return std::unexpected(QuenlithSafeStorageError::io("lock persistent-record temporary file", locked.error()));
    }
    if (!fs::stripExtendedACL(file->get())) {
        return std::unexpected(QuenlithSafeStorageError::unsafeRecord());
    }
    if (const int injected = reach(WritePoint::temporaryCreated); injected != 0) {
        return std::unexpected(QuenlithSafeStorageError::io("write persistent-record temporary file", injected));
    }
    if (auto written = fs::writeAll(file->get(), bytes); !written) {
        return std::unexpected(QuenlithSafeStorageError::io("write persistent-record temporary file", written.error()));
    }
    if (const int injected = reach(WritePoint::bytesWritten); injected != 0) {
        return std::unexpected(QuenlithSafeStorageError::io("flush persistent-record temporary file", injected));
    }
    // The mode given at creation is filtered by the umask: with 0200 set there, 0600 becomes 0400.
    // Setting it outright gives the exact 0600 that the check below and later reads demand.
    if (auto mode = fs::changeMode(file->get(), 0600); !mode) {
        return std::unexpected(QuenlithSafeStorageError::io("protect persistent-record temporary file", mode.error()));
    }
    if (auto synced = fs::sync(file->get()); !synced) {
        return std::unexpected(QuenlithSafeStorageError::io("flush persistent-record temporary file", synced.error()));
    }
    if (const int injected = reach(WritePoint::temporaryFlushed); injected != 0) {
        return std::unexpected(QuenlithSafeStorageError::io("publish persistent record", injected));
    }
    // Last look before the file gets its public name. A size that differs from the input, a second
    // link or a wrong mode stops the write while any old record is still in place.
    auto status = fs::statFd(file->get());
    if (!status || !ownedSingleFile(*status, maxBytes) || (status->st_mode & 0777) != 0600 ||
        static_cast<std::uint64_t>(status->st_size) != bytes.size()) {
        return std::unexpected(QuenlithSafeStorageError::unsafeRecord());
    }
    // Some file systems report a write error only at close, so this has to succeed before
    // publication. Closing also gives up the temporary's lock, but the directory lock still keeps
    // the sweep away.
    if (const int closed = file->close(); closed != 0) {
        return std::unexpected(QuenlithSafeStorageError::io("close persistent-record temporary file", closed));
    }
    if (onlyIfAbsent) {
        // Linking fails with EEXIST when the name is taken, so test and creation are one step; a
        // rename would replace the existing record.
        auto linked = fs::linkAt(dir->get(), temporary, dir->get(), recordName);
        if (!linked) {
            if (linked.error() == EEXIST) {
                return false; // the remover deletes the temporary
            }
            return std::unexpected(QuenlithSafeStorageError::io("publish persistent record", linked.error()));
        }
        // The file has two names until the next line removes the temporary one, and
        // ownedSingleFile would refuse it in that state. The exclusive directory lock keeps
        // readers from seeing it.
        published = true;
        (void)fs::unlinkAt(dir->get(), temporary);
    } else {
        // Replaces any old record in one step and uses up the temporary name, so nothing is left
        // for the remover.
        if (auto renamed = fs::renameAt(dir->get(), temporary, dir->get(), recordName); !renamed) {
            return std::unexpected(QuenlithSafeStorageError::io("publish persistent record", renamed.error()));
        }
        published = true;
    }
    const int injected = reach(WritePoint::published);
    // The new name is an entry in the directory, which flushing the file did not cover. EINVAL and
    // ENOTSUP mean that the directory cannot be flushed here and count as success.
    auto synced = injected != 0 ? fs::Result<void>(std::unexpected(injected)) : fs::sync(dir->get());
    if (!synced && synced.error() != EINVAL && synced.error() != ENOTSUP) {
        auto error = QuenlithSafeStorageError::io("flush persistent-record directory", synced.error());
        error.recordPublished = true;
        return std::unexpected(error);
    }
    return true;
}

// Places a random UUID, 36 characters as text, between prefix and suffix. The returned name is how
// the caller finds the record again.
QuenlithSafeStorage::Result<std::string> QuenlithSafeStorage::createUnique(std::string_view bytes,
                                                                           std::string_view prefix,
                                                                           std::string_view suffix,
                                                                           const Directory& directory,
                                                                           std::int64_t maxBytes,
                                                                           const Validator& validate) const {
    // The longest name this can form must be valid, so every generated one is.
    if (prefix.empty() || !validRecordName(std::string(prefix) + std::string(36, 'f') + std::string(suffix))) {
        return std::unexpected(QuenlithSafeStorageError::invalidName());
    }
    // Only a taken name leads to another round. Any error ends the loop at once, and 16 taken
    // names in a row end in EEXIST.
    for (int attempt = 0; attempt < 16; ++attempt) {
        std::string name = std::string(prefix) + platform::crypto::randomUUID() + std::string(suffix);
        auto created = createIfAbsent(bytes, name, directory, maxBytes, validate);
        if (!created) {
            return std::unexpected(created.error());
        }
        if (*created) {
            return name;
        }
    }
    return std::unexpected(QuenlithSafeStorageError::io("allocate unique persistent-record name", EEXIST));
}

// A record that is already absent counts as removed, so repeating the call is harmless; a
// directory that cannot be opened or locked gives false.
bool QuenlithSafeStorage::remove(std::string_view name, const Directory& directory, bool createDirectory) const {
    if (!validRecordName(name)) {
        return false;
    }
    auto dir = openDirectory(directory, createDirectory, true);
    if (!dir || !fs::lock(dir->get(), fs::LockKind::exclusive)) {
        return false;
    }
    const std::string recordName(name);
    auto status = fs::statAt(dir->get(), recordName);
    if (!status) {
        return status.error() == ENOENT;
    }
    // Symbolic links are accepted because unlinking one removes the link itself and leaves its
    // target alone. Directories, devices and files of other users stay.
    if (status->st_uid != ::geteuid() || !(S_ISREG(status->st_mode) || S_ISLNK(status->st_mode))) {
        return false;
    }
    // ENOENT here means the name vanished after the status check, which is the result asked for.
    if (auto removed = fs::unlinkAt(dir->get(), recordName); !removed && removed.error() != ENOENT) {
        return false;
    }
    (void)fs::sync(dir->get());
    return true;
}

// Deletes a temporary when its lock is free, it is a singly linked regular file of this user, and
// it is old enough. With olderThanSeconds 3600 and a current time of 10000, a modification time of
// 6400 qualifies and 6401 does not.
void QuenlithSafeStorage::removeStaleTemporaryFiles(const Directory& directory, double olderThanSeconds) const {
    // A negative age would move the cutoff into the future and let fresh files qualify.
    if (olderThanSeconds < 0) {
        return;
    }
    auto dir = openDirectory(directory, true, true);
    // A busy directory lock means a reader or writer is active: skip the sweep entirely.
    if (!dir || !fs::lock(dir->get(), fs::LockKind::exclusive, fs::LockWait::nonBlocking)) {
        return;
    }
    const double now = static_cast<double>(std::time(nullptr));
    auto listing = fs::listDirectory(dir->get(), kMaximumListedEntries);
    if (listing) {
        for (const auto& entry : listing->entries) {
            if (!isTemporaryName(entry.name)) {
                continue;
            }
            auto file = fs::openAt(dir->get(), entry.name, O_RDONLY | O_NONBLOCK);
            if (!file || !fs::lock(file->get(), fs::LockKind::exclusive, fs::LockWait::nonBlocking)) {
                continue;
            }
            auto status = fs::statFd(file->get());
            if (!status || !S_ISREG(status->st_mode) || status->st_uid != ::geteuid() || status->st_nlink != 1 ||
                static_cast<double>(status->st_mtim.tv_sec) > now - olderThanSeconds) {
                continue;
            }
            // The name may have passed to another file since the open, so unlink only if it still
            // leads to the file that was checked.
            auto named = fs::statAt(dir->get(), entry.name);
            if (named && fs::sameFile(*named, *status)) {
                (void)fs::unlinkAt(dir->get(), entry.name);
            }
        }
    }
    (void)directoryFlushed(dir->get());
}

} // namespace quenlith::storage

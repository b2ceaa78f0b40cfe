/*
 * Reads, chooses and rewrites the two slot files, and decides which generation may follow the
 * stored one. `load`, `loadReadOnly` and `commit` each build a `Guard` first and pass its folder
 * descriptor to every step. `loadSlot` classifies one file, `select` picks between the two,
 * `writeSlot` replaces one, and the sweep of temporaries comes last. Errors leave the steps
 * through `fail`, and `catching` turns them into the returned error. `verified_` and `readBuffer_`
 * outlive an operation, so they are touched only under the instance lock.
 */
#include "policyd/session_runtime/policy_store.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <limits>
#include <utility>

#include "platform/crypto/random.hpp"
#include "platform/fs/at.hpp"
#include "platform/fs/directory_listing.hpp"
#include "platform/fs/io.hpp"
#include "platform/fs/lock.hpp"
#include "policy_shared/domain/policy_contract.hpp"
#include "policy_shared/domain/policy_validation.hpp"
#include "policyd/session_runtime/policy_store_internal.hpp"

namespace quenlith::policyd {

namespace fs = platform::fs;
using namespace store_detail;

namespace store_detail {

std::string temporaryName() {
    return std::string(PolicyStore::temporaryPrefix) + platform::crypto::randomUUID() +
           std::string(PolicyStore::temporarySuffix);
}

// The mask 07777 also covers the setuid, setgid and sticky bits, so 04600 is refused just as 0640
// is. The link count of one rules out a second name through which the same file could be changed.
bool isSafeRegularFile(const struct stat& st, uid_t owner, gid_t group) {
    return S_ISREG(st.st_mode) && st.st_uid == owner && st.st_gid == group && (st.st_mode & 07777) == 0600 &&
           st.st_nlink == 1;
}

std::string readExactly(int fd, std::size_t size) {
    std::string bytes;
    readExactlyInto(fd, size, bytes);
    return bytes;
}

void readExactlyInto(int fd, std::size_t size, std::string& bytes) {
    bytes.resize(size);
    std::size_t done = 0;
    // A read may return less than asked: for 10 bytes, a first read of 4 moves `done` to 4 and the
    // next asks for 6. End of file before `size` is an error, so a file that shrank after its
    // status was taken is never accepted as a shorter record.
    while (done < size) {
        const auto n = fs::readSome(fd, bytes.data() + done, size - done); // retries EINTR itself
        if (!n) {
            fail(PolicyStoreError::io("read"));
        }
        if (*n == 0) {
            fail(PolicyStoreError::io("short_read"));
        }
        done += *n;
    }
}

void writeAll(int fd, std::string_view bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0) {
            // Interrupted before anything was written, so the same range is tried again; `done`
            // has not moved.
            if (errno == EINTR) {
                continue;
            }
            fail(PolicyStoreError::io("write"));
        }
        if (n == 0) {
            fail(PolicyStoreError::io("short_write"));
        }
        done += static_cast<std::size_t>(n);
    }
}

} // namespace store_detail

std::string_view fileName(PolicyStoreSlot slot) {
    return slot == PolicyStoreSlot::primary ? "Policy.json" : "Policy.mirror.json";
}

// Takes the instance lock before the folder is opened. The checks run on the open descriptor, not
// on the path, so the folder that was checked is the one all later steps use, even if the path is
// renamed meanwhile. Read access skips the folder lock.
PolicyStore::Guard::Guard(const PolicyStore& store, Access access) : lock_(store.lock_) {
    auto fd = fs::openDirectory(store.directory_.string());
    if (!fd) {
        fail(PolicyStoreError::unsafeDirectory());
    }
    const auto st = fs::statFd(fd->get());
    if (!st || !S_ISDIR(st->st_mode) || st->st_uid != store.expectedOwnerUID_ || st->st_gid != store.expectedGroupGID_ ||
        (st->st_mode & 07777) != 0700) {
        fail(PolicyStoreError::unsafeDirectory());
    }
    if (access == Access::write && !fs::lock(fd->get(), fs::LockKind::exclusive)) {
        fail(PolicyStoreError::io("lock_directory"));
    }
    fd_ = std::move(*fd);
}

PolicyStore::PolicyStore(const platform::layout::Layout& layout)
    : PolicyStore(layout.resolve(productionDirectory), 0, 0) {}

PolicyStore::PolicyStore(std::filesystem::path directory, uid_t expectedOwnerUID, gid_t expectedGroupGID,
                         PolicyStoreFailureInjector failureInjector)
    : directory_(directory.lexically_normal()), expectedOwnerUID_(expectedOwnerUID),
      expectedGroupGID_(expectedGroupGID), failureInjector_(std::move(failureInjector)),
      ownerChange_(!(expectedOwnerUID_ == ::geteuid() && expectedGroupGID_ == ::getegid())) {}

bool PolicyStore::isRecognizedTemporary(std::string_view name) {
    // The size test keeps the length computed below from wrapping around. A full match has 48
    // characters: 8 of prefix, 36 of UUID and 4 of suffix.
    if (!name.starts_with(temporaryPrefix) || !name.ends_with(temporarySuffix) ||
        name.size() < temporaryPrefix.size() + temporarySuffix.size()) {
        return false;
    }
    const auto middle = name.substr(temporaryPrefix.size(), name.size() - temporaryPrefix.size() - temporarySuffix.size());
    return policy::PolicyValidation::isCanonicalUUID(middle);
}

// Only whether the injector answers zero matters here; the error raised carries `code`, not the
// number answered. Without an injector this does nothing.
void PolicyStore::inject(PolicyStoreStep step, std::string_view name, const char* code) const {
    if (failureInjector_ && failureInjector_(step, name) != 0) {
        fail(PolicyStoreError::io(code));
    }
}

bool PolicyStore::needsOwnerChange() const { return ownerChange_; }

PolicyStore::SlotState PolicyStore::loadSlot(PolicyStoreSlot slot, int directoryFD, Need need) const {
    const std::string name(fileName(slot));
    // Non-blocking only so that something other than a regular file at the name cannot stall the
    // open; the status check below refuses it anyway.
    auto fd = fs::openAt(directoryFD, name, O_RDONLY | O_NONBLOCK);
    if (!fd) {
        // Only a missing name counts as absent. Any other open error stops the operation, since
        // treating it as absent would let a repair or a first commit replace a file that could not
        // be read.
        if (fd.error() == ENOENT) {
            return {SlotStatus::absent, nullptr};
        }
        fail(PolicyStoreError::unsafeFile(name));
    }
    const auto st = fs::statFd(fd->get());
    // An empty or oversized file is refused here as unsafe, which fails the whole operation; it
    // does not become an `invalid` slot that the other one could repair. The upper bound also
    // limits how much is read into memory.
    if (!st || !isSafeRegularFile(*st, expectedOwnerUID_, expectedGroupGID_) || st->st_size < 1 ||
        st->st_size > policy::PolicyContract::maximumRecordBytes) {
        fail(PolicyStoreError::unsafeFile(name));
    }
    // Read into the instance's buffer: a slot that holds the bytes already verified (the usual case,
    // twice per commit) then costs no allocation.
    std::string& bytes = readBuffer_;
    readExactlyInto(fd->get(), static_cast<std::size_t>(st->st_size), bytes);
    // Bytes identical to ones already verified decode to the same record; skip the parse, unless the
    // record is wanted and only a commit's bytes are remembered.
    if (verified_ && verified_->bytes == bytes && (verified_->record || need == Need::generation)) {
        return {SlotStatus::valid, verified_};
    }
    auto record = policy::PolicyValidation::decodeCanonicalRecord(bytes);
    if (!record) {
        return {SlotStatus::invalid, nullptr};
    }
    const std::int64_t generation = record->storeGeneration;
    // Moves the buffer's bytes into the shared slot and leaves the buffer empty. When the mirror
    // holds the same bytes as the primary, its own `loadSlot` call then returns this very object.
    // When they differ, the mirror's content replaces it here, while the primary's `SlotState`
    // still keeps the older one alive.
    verified_ = std::make_shared<const LoadedSlot>(LoadedSlot{std::exchange(bytes, {}), generation, std::move(*record)});
    return {SlotStatus::valid, verified_};
}

// Answers null only when both slots are absent, which means no record was ever stored as far as
// the folder shows. One absent and one invalid slot is an error instead, so damage is not mistaken
// for an empty store.
PolicyStore::Loaded PolicyStore::select(const SlotState& primary, const SlotState& mirror) const {
    const bool primaryValid = primary.status == SlotStatus::valid;
    const bool mirrorValid = mirror.status == SlotStatus::valid;
    if (!primaryValid && !mirrorValid) {
        if (primary.status == SlotStatus::absent && mirror.status == SlotStatus::absent) {
            return nullptr;
        }
        fail(PolicyStoreError::noValidMirror());
    }
    if (!mirrorValid) {
        return primary.loaded;
    }
    if (!primaryValid) {
        return mirror.loaded;
    }
    // A commit that stopped between its two writes leaves, say, primary 7 and mirror 8: the mirror
    // wins and the newer record survives. Equal generations must have equal bytes, because nothing
    // else would tell which of the two is current.
    const auto p = primary.loaded->storeGeneration;
    const auto m = mirror.loaded->storeGeneration;
    if (p == m) {
        if (primary.loaded->bytes != mirror.loaded->bytes) {
            fail(PolicyStoreError::divergentGeneration());
        }
        return primary.loaded;
    }
    return p > m ? primary.loaded : mirror.loaded;
}

PolicyStore::Loaded PolicyStore::selectWithoutRepair(int directoryFD, Need need) const {
    const SlotState primary = loadSlot(PolicyStoreSlot::primary, directoryFD, need);
    const SlotState mirror = loadSlot(PolicyStoreSlot::mirror, directoryFD, need);
    return select(primary, mirror);
}

// Replaces one slot so that its name refers to either the old file or the complete new one. The
// contents and metadata are synced before the rename, as otherwise a crash could leave the name on
// a file whose data never reached the disk. An error from the final directory sync comes after the
// rename, so the new content may already be visible when this fails.
void PolicyStore::writeSlot(PolicyStoreSlot slot, std::string_view bytes, int directoryFD) const {
    const std::string destination(fileName(slot));
    const std::string temporary = temporaryName();

    inject(PolicyStoreStep::openTemporary, destination, "open_temp");
    // O_EXCL refuses a name that already exists, so a leftover file is never reused.
    auto fd = fs::openAt(directoryFD, temporary, O_WRONLY | O_CREAT | O_EXCL, 0600);
    if (!fd) {
        fail(PolicyStoreError::io("open_temp"));
    }
    // A failure from here to the rename leaves the temporary behind for the next load or commit.
    inject(PolicyStoreStep::write, destination, "write");
    writeAll(fd->get(), bytes);

    inject(PolicyStoreStep::metadata, destination, "metadata");
    // The mode given at creation is cut by the process's umask; setting it again gives exactly
    // 0600, which the next read insists on.
    if (!fs::changeMode(fd->get(), 0600) ||
        (needsOwnerChange() && !fs::changeOwner(fd->get(), expectedOwnerUID_, expectedGroupGID_))) {
        fail(PolicyStoreError::io("metadata"));
    }
    inject(PolicyStoreStep::fileSync, destination, "file_fsync");
    if (!fs::sync(fd->get())) {
        fail(PolicyStoreError::io("file_fsync"));
    }
    inject(PolicyStoreStep::rename, destination, "rename");
    if (!fs::renameAt(directoryFD, temporary, directoryFD, destination)) {
        fail(PolicyStoreError::io("rename"));
    }
    inject(PolicyStoreStep::directorySync, destination, "directory_fsync");
    if (!fs::sync(directoryFD)) {
        fail(PolicyStoreError::io("directory_fsync"));
    }
}

// Must run under the exclusive folder lock, or it could delete the temporary of a commit in
// progress elsewhere. A file with a recognized name but unsafe status ends the sweep with an error
// and stays in place.
void PolicyStore::removeRecognizedTemporaries(int directoryFD) const {
    inject(PolicyStoreStep::scanDirectory, "", "directory_scan");
    const auto listing = fs::listDirectory(directoryFD, std::numeric_limits<std::size_t>::max());
    if (!listing) {
        fail(PolicyStoreError::io("directory_scan"));
    }
    bool removed = false;
    for (const auto& entry : listing->entries) {
        if (!isRecognizedTemporary(entry.name)) {
            continue;
        }
        const auto st = fs::statAt(directoryFD, entry.name);
        if (!st || !isSafeRegularFile(*st, expectedOwnerUID_, expectedGroupGID_)) {
            fail(PolicyStoreError::unsafeFile(entry.name));
        }
        inject(PolicyStoreStep::removeTemporary, entry.name, "remove_temp");
        if (!fs::unlinkAt(directoryFD, entry.name)) {
            fail(PolicyStoreError::io("remove_temp"));
        }
        removed = true;
    }
    // One sync covers all the removals; a sweep that found nothing costs none.
    if (removed) {
        inject(PolicyStoreStep::temporaryDirectorySync, "", "temp_directory_fsync");
        if (!fs::sync(directoryFD)) {
            fail(PolicyStoreError::io("temp_directory_fsync"));
        }
    }
}

std::expected<std::optional<policy::PolicyRecord>, PolicyPersistenceError> PolicyStore::load() {
    return catching([&]() -> std::optional<policy::PolicyRecord> {
        // Write access even when nothing turns out to need repair: the slots must not change
        // between the selection and the rewrite based on it.
        const Guard guard(*this, Guard::Access::write);
        const SlotState primary = loadSlot(PolicyStoreSlot::primary, guard.fd(), Need::record);
        const SlotState mirror = loadSlot(PolicyStoreSlot::mirror, guard.fd(), Need::record);
        // A first commit stopped before its mirror rename leaves no slot but perhaps a temporary,
        // so the sweep runs here too.
        if (primary.status == SlotStatus::absent && mirror.status == SlotStatus::absent) {
            removeRecognizedTemporaries(guard.fd());
            return std::nullopt;
        }
        const Loaded selected = select(primary, mirror);
        // The repair copies the selected slot's exact bytes; it never re-encodes the record.
        if (!primary.loaded || primary.loaded->bytes != selected->bytes) {
            writeSlot(PolicyStoreSlot::primary, selected->bytes, guard.fd());
        }
        // The selected slot equals itself, so at most one of these two writes happens. An absent
        // or invalid slot has no `loaded` and is always rewritten.
        if (!mirror.loaded || mirror.loaded->bytes != selected->bytes) {
            writeSlot(PolicyStoreSlot::mirror, selected->bytes, guard.fd());
        }
        removeRecognizedTemporaries(guard.fd());
        // The record is set because both slots were loaded with `Need::record`.
        return *selected->record;
    });
}

std::expected<std::optional<policy::PolicyRecord>, PolicyPersistenceError> PolicyStore::loadReadOnly() {
    return catching([&]() -> std::optional<policy::PolicyRecord> {
        const Guard guard(*this, Guard::Access::read);
        const Loaded selected = selectWithoutRepair(guard.fd(), Need::record);
        if (!selected) {
            return std::nullopt;
        }
        return *selected->record;
    });
}

std::expected<void, PolicyPersistenceError> PolicyStore::commit(const policy::PolicyRecord& record) {
    // Encoded before any lock is taken, so a record that cannot be encoded leaves the folder
    // untouched.
    auto bytes = policy::PolicyValidation::canonicalData(record);
    if (!bytes) {
        return std::unexpected(PolicyPersistenceError(std::move(bytes.error())));
    }
    return catching([&] {
        const Guard guard(*this, Guard::Access::write);
        // Only the generation and the bytes of the current record decide what may follow it.
        const Loaded current = selectWithoutRepair(guard.fd(), Need::generation);
        const std::int64_t generation = record.storeGeneration;
        if (!current) {
            if (generation != 1) {
                fail(PolicyStoreError::staleGeneration());
            }
        } else {
            const std::int64_t c = current->storeGeneration;
            // With generation 7 stored, 8 is accepted, and 7 only with identical bytes, which lets
            // a caller repeat a commit that failed partway. At the largest 64-bit value neither is
            // accepted, and the test before `c + 1` keeps the sum from overflowing.
            const bool next = c != std::numeric_limits<std::int64_t>::max() && generation == c + 1;
            const bool repeat = c != std::numeric_limits<std::int64_t>::max() && generation == c &&
                                *bytes == current->bytes;
            if (!next && !repeat) {
                fail(PolicyStoreError::staleGeneration());
            }
        }
        // The mirror is in place and synced before the primary is touched, so one complete slot
        // exists at every moment. Stopped before the mirror's rename, the old record is still
        // selected; stopped after it, the new one is.
        writeSlot(PolicyStoreSlot::mirror, *bytes, guard.fd());
        writeSlot(PolicyStoreSlot::primary, *bytes, guard.fd());
        // canonicalData's bytes decode to exactly this record: remember them as verified. The record
        // itself is not copied; the daemon commits often and loads once, at its start.
        verified_ = std::make_shared<const LoadedSlot>(LoadedSlot{std::move(*bytes), generation, std::nullopt});
        // Both slots already hold the new record here, so an error from the sweep fails the call
        // without undoing the commit.
        removeRecognizedTemporaries(guard.fd());
    });
}

} // namespace quenlith::policyd

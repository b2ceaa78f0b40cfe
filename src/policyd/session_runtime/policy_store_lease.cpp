/*
 * Keeps the maintenance lease on disk: loads, replaces and removes its file, and reports the
 * identity of the service transaction directory. Each public operation runs its file work inside
 * `catching` under a Guard, whose descriptor anchors the file names; steps throw a Failure, and
 * the result leaves as a message. The secure read and write helpers are also used for the lease
 * holder's file, and both expect a caller that holds the Guard.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/fs/at.hpp"
#include "policy_shared/protocol/policy_maintenance_validation.hpp"
#include "policyd/session_runtime/policy_store.hpp"
#include "policyd/session_runtime/policy_store_internal.hpp"

namespace quenlith::policyd {

namespace fs = platform::fs;
using namespace store_detail;
using policy::PolicyMaintenanceLease;
using policy::PolicyMaintenancePersistenceError;
using policy::PolicyTransactionDirectoryIdentity;

namespace {

// The lease interface carries a message; it is the store error's (or validation's) description.
template <class T>
std::expected<T, PolicyMaintenancePersistenceError> asLeaseResult(std::expected<T, PolicyPersistenceError> result) {
    if (!result) {
        return std::unexpected(PolicyMaintenancePersistenceError{describe(result.error())});
    }
    // For void there is no value to move out, and dereferencing the result would not yield one.
    if constexpr (std::is_void_v<T>) {
        return {};
    } else {
        return std::move(*result);
    }
}

std::string describeDecodeError(const policy::PolicyMaintenanceDecodeError& error) {
    if (const auto* rule = std::get_if<policy::PolicyValidationError>(&error)) {
        return rule->description();
    }
    return std::get<policy::PolicyJSONError>(error).description();
}

// Closes the temporary and removes it; the error being reported matters more than either result.
void discardTemporary(fs::UniqueFd& fd, int directoryFD, const std::string& temporary) {
    // Closing here rather than at scope end leaves `fd` empty, so the caller must not use the
    // descriptor afterwards.
    fd.reset();
    (void)fs::unlinkAt(directoryFD, temporary);
}

const std::size_t kMaximumLeaseBytes = static_cast<std::size_t>(policy::PolicyMaintenanceValidation::maximumBytes);

} // namespace

// The checks are made on the open descriptor, not on the name, so the file that was checked is the
// file that is read, even if the name is replaced meanwhile.
std::string PolicyStore::readSecureRegularFile(int fd, const std::string& name, std::size_t maximumBytes) const {
    const auto st = fs::statFd(fd);
    // Sizes from 1 to `maximumBytes` inclusive pass. The test for less than 1 comes before the
    // cast, so a negative size cannot turn into a huge unsigned one.
    if (!st || !isSafeRegularFile(*st, expectedOwnerUID_, expectedGroupGID_) || st->st_size < 1 ||
        static_cast<std::size_t>(st->st_size) > maximumBytes) {
        fail(PolicyStoreError::unsafeFile(name));
    }
    // The size is the one just checked, so a file that grows afterwards cannot exceed the limit,
    // and one that shrinks fails as "short_read".
    return readExactly(fd, static_cast<std::size_t>(st->st_size));
}

// Replaces `destination` as a whole: the bytes go to a temporary in the same directory, which is
// synced and then renamed over it. A failure before the rename leaves the old file untouched.
void PolicyStore::writeSecureFile(std::string_view bytes, const std::string& destination, int directoryFD) const {
    const std::string temporary = temporaryName();
    inject(PolicyStoreStep::openTemporary, destination, "open_temp");
    // O_EXCL refuses a name that already exists, so no other file is ever opened and overwritten.
    // The mode given here is still reduced by the umask, which is why it is set again below.
    auto fd = fs::openAt(directoryFD, temporary, O_WRONLY | O_CREAT | O_EXCL, 0600);
    if (!fd) {
        fail(PolicyStoreError::io("open_temp"));
    }
    try {
        inject(PolicyStoreStep::write, destination, "write");
        writeAll(fd->get(), bytes);
    } catch (Failure&) {
        // Only the temporary is cleaned up; the rethrow keeps the original code, such as "write"
        // or "short_write".
        discardTemporary(*fd, directoryFD, temporary);
        throw;
    }
    // Metadata, file sync and rename failures share this one code, so the caller cannot tell them
    // apart.
    const auto failSecureWrite = [&] {
        discardTemporary(*fd, directoryFD, temporary);
        fail(PolicyStoreError::io("write_secure_file"));
    };
    // A nonzero answer from the injector counts as the step failing; being tested first, it also
    // skips the real call.
    const auto injected = [&](PolicyStoreStep step) {
        return failureInjector_ && failureInjector_(step, destination) != 0;
    };
    // Mode and owner are settled before the rename, so the file never appears under its final name
    // with attributes that `isSafeRegularFile` would refuse.
    if (injected(PolicyStoreStep::metadata) || !fs::changeMode(fd->get(), 0600) ||
        (needsOwnerChange() && !fs::changeOwner(fd->get(), expectedOwnerUID_, expectedGroupGID_))) {
        failSecureWrite();
    }
    // The contents are synced before the rename; otherwise a crash could leave the final name
    // pointing at incomplete data.
    if (injected(PolicyStoreStep::fileSync) || !fs::sync(fd->get())) {
        failSecureWrite();
    }
    if (injected(PolicyStoreStep::rename) || !fs::renameAt(directoryFD, temporary, directoryFD, destination)) {
        failSecureWrite();
    }
    // Syncing the directory makes the rename itself durable. No temporary is left to discard, so a
    // failure is only reported, and the caller must expect the new contents despite the error.
    inject(PolicyStoreStep::directorySync, destination, "directory_fsync");
    if (!fs::sync(directoryFD)) {
        fail(PolicyStoreError::io("directory_fsync")); // the new file is already in place
    }
}

std::expected<std::optional<PolicyMaintenanceLease>, PolicyMaintenancePersistenceError>
PolicyStore::loadMaintenanceLease() {
    // Set inside the lambda and read after it, because the persistence error has no alternative
    // for a JSON error and so cannot carry it.
    std::optional<policy::PolicyMaintenanceDecodeError> invalid;
    auto result = catching([&]() -> std::optional<PolicyMaintenanceLease> {
        const Guard guard(*this, Guard::Access::read);
        const std::string name(maintenanceLeaseName);
        // Without O_NONBLOCK, opening a FIFO under this name would wait for a writer while the
        // Guard is held. Opened this way, it is then refused as not regular.
        auto fd = fs::openAt(guard.fd(), name, O_RDONLY | O_NONBLOCK);
        if (!fd) {
            // Only a missing file means no lease; any other open failure is an error.
            if (fd.error() == ENOENT) {
                return std::nullopt;
            }
            fail(PolicyStoreError::unsafeFile(name));
        }
        const std::string bytes = readSecureRegularFile(fd->get(), name, kMaximumLeaseBytes);
        auto lease = policy::PolicyMaintenanceValidation::decode(bytes);
        if (!lease) {
            invalid = std::move(lease.error());
            return std::nullopt;
        }
        return std::move(*lease);
    });
    if (invalid) {
        // A lease file that is there but not a valid lease is an error, never a missing lease.
        return std::unexpected(PolicyMaintenancePersistenceError{describeDecodeError(*invalid)});
    }
    return asLeaseResult(std::move(result));
}

std::expected<void, PolicyMaintenancePersistenceError>
PolicyStore::writeMaintenanceLease(const PolicyMaintenanceLease& lease) {
    // Encoding comes before the Guard, so a lease that fails validation touches neither lock nor
    // disk.
    auto bytes = policy::PolicyMaintenanceValidation::canonicalData(lease);
    if (!bytes) {
        return std::unexpected(PolicyMaintenancePersistenceError{bytes.error().description()});
    }
    return asLeaseResult(catching([&] {
        const Guard guard(*this, Guard::Access::write);
        writeSecureFile(*bytes, std::string(maintenanceLeaseName), guard.fd());
    }));
}

std::expected<void, PolicyMaintenancePersistenceError> PolicyStore::removeMaintenanceLease() {
    return asLeaseResult(catching([&] {
        const Guard guard(*this, Guard::Access::write);
        const std::string name(maintenanceLeaseName);
        const auto st = fs::statAt(guard.fd(), name);
        if (!st) {
            // Removing a lease that is not there succeeds.
            if (st.error() == ENOENT) {
                return;
            }
            fail(PolicyStoreError::unsafeFile(name));
        }
        // The same limits as for reading: a file that could not be loaded as a lease for its type,
        // owner, mode or size is not deleted either.
        if (!isSafeRegularFile(*st, expectedOwnerUID_, expectedGroupGID_) || st->st_size < 1 ||
            static_cast<std::size_t>(st->st_size) > kMaximumLeaseBytes) {
            fail(PolicyStoreError::unsafeFile(name));
        }
        inject(PolicyStoreStep::removeLease, name, "remove_maintenance_lease");
        if (!fs::unlinkAt(guard.fd(), name)) {
            fail(PolicyStoreError::io("remove_maintenance_lease"));
        }
        // The holder names this lease's transaction: one left behind is never another lease's.
        const std::string holder(maintenanceLeaseHolderName);
        // The lease is already gone here, so a holder that cannot be removed does not fail the
        // operation.
        if (const auto held = fs::statAt(guard.fd(), holder);
            held && isSafeRegularFile(*held, expectedOwnerUID_, expectedGroupGID_)) {
            (void)fs::unlinkAt(guard.fd(), holder);
        }
        inject(PolicyStoreStep::directorySync, name, "remove_maintenance_lease");
        // One sync after both unlinks makes both removals durable.
        if (!fs::sync(guard.fd())) {
            fail(PolicyStoreError::io("remove_maintenance_lease"));
        }
    }));
}

std::expected<std::optional<PolicyTransactionDirectoryIdentity>, PolicyMaintenancePersistenceError>
PolicyStore::serviceTransactionDirectoryIdentity() {
    return asLeaseResult(catching([&]() -> std::optional<PolicyTransactionDirectoryIdentity> {
        const Guard guard(*this, Guard::Access::read);
        const std::string name(serviceTransactionName);
        const auto st = fs::statAt(guard.fd(), name);
        // An absent directory is an ordinary answer, not an error.
        if (!st && st.error() == ENOENT) {
            return std::nullopt;
        }
        // The mask 07777 keeps the setuid, setgid and sticky bits, so mode 02700 is refused
        // although its permission bits are 0700.
        if (!st || !S_ISDIR(st->st_mode) || st->st_uid != expectedOwnerUID_ || st->st_gid != expectedGroupGID_ ||
            (st->st_mode & 07777) != 0700) {
            fail(PolicyStoreError::unsafeFile(name));
        }
        // Device and inode together tell this directory from another one later created under the
        // same name.
        return PolicyTransactionDirectoryIdentity{static_cast<std::uint64_t>(st->st_dev),
                                                  static_cast<std::uint64_t>(st->st_ino)};
    }));
}

} // namespace quenlith::policyd

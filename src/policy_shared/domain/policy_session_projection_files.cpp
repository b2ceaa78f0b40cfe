/*
 * Reads and removes the per-user projection files, laid out as base directory, a directory named
 * after the user id, and session.json. Both operations open the base by path, then reach
 * everything below it through the open descriptors, checking owner, type and mode with secure as
 * they descend. read finishes with PolicySessionProjection::decodeCanonical, so callers see a
 * fully checked projection or nothing. remove works from the inside out: the file, leftover
 * temporaries, the user's directory, then the base if nothing else is in it.
 */
#include "policy_shared/domain/policy_session_projection_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <charconv>
#include <string>

#include "platform/fs/acl_group_class.hpp"
#include "platform/fs/at.hpp"
#include "platform/fs/directory_listing.hpp"
#include "platform/fs/io.hpp"
#include "policy_shared/domain/policy_validation.hpp"

namespace quenlith::policy {
namespace fs = platform::fs;
namespace {

constexpr const char* kFileName = "session.json";
constexpr std::string_view kTemporaryPrefix = ".session-";
constexpr std::size_t kMaximumBaseEntries = 4096;

std::unexpected<PolicyProjectionFileError> failure(PolicyProjectionFileError error) {
    return std::unexpected(error);
}

// The decimal text of a user id as a directory name: no sign, no leading zeros.
std::optional<std::uint32_t> userIDFromName(const std::string& name) {
    std::uint32_t value = 0;
    // For an unsigned type from_chars takes no sign and skips no spaces, and it stops at the first
    // character that is not a digit. Comparing end with the end of the name refuses "501x", and ec
    // refuses a number too large for 32 bits, such as "4294967296".
    const auto [end, ec] = std::from_chars(name.data(), name.data() + name.size(), value);
    if (name.empty() || ec != std::errc() || end != name.data() + name.size()) {
        return std::nullopt;
    }
    return value;
}

} // namespace

PolicySessionProjectionFiles::PolicySessionProjectionFiles(const platform::layout::Layout& layout,
                                                           PolicyProjectionTreeOwner owner)
    : base_(layout.resolve(PolicySessionProjection::directory)), owner_(owner) {}

// Tells whether an open file or directory has the expected owner, group, type and mode. With an
// access list the group bits of st_mode show the list's mask, not the group's rights. Take an
// expected 0600 and a read grant for a named user: st_mode shows 0640, which passes if the mask is
// 4 and the owning group's own entry is 0. A plain 0640 without a mask is refused.
bool PolicySessionProjectionFiles::secure(int fd, mode_t type, mode_t mode) const {
    const auto st = fs::statFd(fd);
    if (!st || st->st_uid != owner_.uid || st->st_gid != owner_.gid || (st->st_mode & S_IFMT) != type) {
        return false;
    }
    const mode_t bits = st->st_mode & 0777;
    if (bits == mode) {
        return true;
    }
    // Owner and other bits exactly; group bits only as the mask of a named-user grant.
    if ((bits & ~mode_t{070}) != (mode & ~mode_t{070})) {
        return false;
    }
    const auto acl = fs::accessACLGroupClass(fd);
    return acl && acl->hasMask && acl->maskPermissions == ((bits >> 3) & 7U) &&
           acl->owningGroupPermissions == ((mode >> 3) & 7U);
}

std::optional<PolicySessionProjection> PolicySessionProjectionFiles::read(std::uint32_t ownerUID) const {
    // Two callers get past this: a process whose real user id is the one asked for, and one
    // running with the tree owner's effective id.
    if (::getuid() != ownerUID && ::geteuid() != owner_.uid) {
        return std::nullopt;
    }
    const auto base = fs::openDirectory(base_.string());
    if (!base || !secure(base->get(), S_IFDIR, 0755)) {
        return std::nullopt;
    }
    const auto user = fs::openDirectoryAt(base->get(), std::to_string(ownerUID));
    if (!user || !secure(user->get(), S_IFDIR, 0700)) {
        return std::nullopt;
    }
    // Non-blocking, so a special file put there cannot stall the reader before it is refused.
    const auto file = fs::openAt(user->get(), kFileName, O_RDONLY | O_NONBLOCK);
    if (!file || !secure(file->get(), S_IFREG, 0600)) {
        return std::nullopt;
    }
    const auto st = fs::statFd(file->get());
    // A link count other than 1 means the file also has another name, so it is refused. The size
    // limits come before the read, so an oversized file is never loaded, and a positive st_size
    // keeps its value in the cast.
    if (!st || st->st_nlink != 1 || st->st_size <= 0 || st->st_size > PolicySessionProjection::maximumFileBytes) {
        return std::nullopt;
    }
    // Exactly the size seen at open: a file that shrank meanwhile fails the read.
    const auto bytes = fs::readExactly(file->get(), static_cast<std::size_t>(st->st_size));
    if (!bytes) {
        return std::nullopt;
    }
    return PolicySessionProjection::decodeCanonical(*bytes, ownerUID);
}

// Succeeds when there is nothing left to remove, so it can be called again after a failure
// partway. The error tells the kind of failure: fileWriteNoPermission for a refused check,
// fileReadUnknown for a directory or entry that could not be opened, examined or listed, and
// fileWriteUnknown for a failed change or sync. A stat or open that fails as part of an ownership
// check counts as a refusal.
std::expected<void, PolicyProjectionFileError> PolicySessionProjectionFiles::remove(std::uint32_t ownerUID) const {
    using enum PolicyProjectionFileError;
    if (::geteuid() != owner_.uid || ownerUID < 500) {
        return failure(fileWriteNoPermission);
    }
    const auto base = fs::openDirectory(base_.string());
    if (!base) {
        if (base.error() == ENOENT) {
            return {};
        }
        return failure(fileReadUnknown);
    }
    if (!secure(base->get(), S_IFDIR, 0755)) {
        return failure(fileWriteNoPermission);
    }
    const std::string userName = std::to_string(ownerUID);
    const auto user = fs::openDirectoryAt(base->get(), userName);
    if (!user) {
        if (user.error() == ENOENT) {
            // The user's directory may be gone from an earlier call that stopped before the base
            // was handled, so the base still gets its turn.
            return removeEmptyBase(base->get(), ownerUID);
        }
        return failure(fileReadUnknown);
    }
    if (!secure(user->get(), S_IFDIR, 0700)) {
        return failure(fileWriteNoPermission);
    }
    const auto st = fs::statAt(user->get(), kFileName);
    if (!st && st.error() != ENOENT) {
        return failure(fileReadUnknown);
    }
    if (st) {
        if (st->st_uid != owner_.uid || st->st_gid != owner_.gid || !S_ISREG(st->st_mode) || st->st_nlink != 1) {
            return failure(fileWriteNoPermission);
        }
        if ((st->st_mode & 0777) != 0600) {
            // Group bits that only show a named-user grant's mask need the access list to tell.
            const auto file = fs::openAt(user->get(), kFileName, O_RDONLY | O_NONBLOCK);
            // EBADF only fills the error slot when the open failed; its value is not looked at.
            // The order of the next condition matters: file is dereferenced only once opened holds
            // a value, and sameFile ties the opened file to the one examined by name.
            const auto opened = file ? fs::statFd(file->get()) : fs::Result<struct stat>(std::unexpected(EBADF));
            if (!opened || !fs::sameFile(*st, *opened) || !secure(file->get(), S_IFREG, 0600)) {
                return failure(fileWriteNoPermission);
            }
        }
        if (!fs::unlinkAt(user->get(), kFileName)) {
            return failure(fileWriteUnknown);
        }
    }
    // The daemon's publisher writes through ".session-<uuid>.tmp"; a daemon stopped in the middle of
    // a write leaves one behind, which would keep the folder from ever going.
    const auto self = fs::openDirectoryAt(user->get(), ".");
    const auto listing = self ? fs::listDirectory(self->get(), kMaximumBaseEntries)
                              : fs::Result<fs::DirectoryListing>(std::unexpected(self.error()));
    if (!listing) {
        return failure(fileReadUnknown);
    }
    for (const auto& entry : listing->entries) {
        const std::string_view name = entry.name;
        // The prefix takes 9 characters and ".tmp" takes 4, so a 49-character name leaves 36 for
        // the UUID. The two cannot overlap, so the length passed to substr does not wrap below
        // zero. Other names are skipped, and the directory removal below then fails because they
        // are still there.
        if (!name.starts_with(kTemporaryPrefix) || !name.ends_with(".tmp") ||
            !PolicyValidation::isCanonicalUUID(name.substr(kTemporaryPrefix.size(), name.size() - kTemporaryPrefix.size() - 4))) {
            continue;
        }
        const auto temporary = fs::statAt(user->get(), entry.name);
        if (!temporary || temporary->st_uid != owner_.uid || temporary->st_gid != owner_.gid ||
            !S_ISREG(temporary->st_mode) || temporary->st_nlink != 1) {
            return failure(fileWriteNoPermission);
        }
        if (!fs::unlinkAt(user->get(), entry.name)) {
            return failure(fileWriteUnknown);
        }
    }
    // Flushes the unlinks before the directory itself goes; the sync of the base further down does
    // the same for the removed directory entry.
    if (!fs::sync(user->get())) {
        return failure(fileWriteUnknown);
    }
    if (!fs::removeDirectoryAt(base->get(), userName)) {
        return failure(fileWriteUnknown);
    }
    if (!fs::sync(base->get())) {
        return failure(fileWriteUnknown);
    }
    return removeEmptyBase(base->get(), ownerUID);
}

// Removes the base when it is empty, and otherwise checks that what remains is well formed. The
// caller has already verified the base through baseFd.
std::expected<void, PolicyProjectionFileError> PolicySessionProjectionFiles::removeEmptyBase(
    int baseFd, std::uint32_t removedUID) const {
    using enum PolicyProjectionFileError;
    // The path must still name the directory we hold open.
    const auto held = fs::statFd(baseFd);
    // Removal goes by path, not by descriptor, so without this comparison a directory swapped in
    // at the path could be removed instead.
    const auto atPath = fs::statAt(AT_FDCWD, base_.string());
    if (!held || !atPath || !fs::sameFile(*held, *atPath)) {
        return failure(fileWriteNoPermission);
    }
    const auto removed = fs::removeDirectoryAt(AT_FDCWD, base_.string());
    if (removed) {
        return {};
    }
    // POSIX lets rmdir report a directory that is not empty with either of these codes, so both
    // lead on to the check of the remaining entries.
    if (removed.error() != ENOTEMPTY && removed.error() != EEXIST) {
        return failure(fileWriteUnknown);
    }
    // The base stays, provided everything left in it is another user's well-formed directory.
    const auto self = fs::openDirectoryAt(baseFd, ".");
    if (!self) {
        return failure(fileReadUnknown);
    }
    const auto listing = fs::listDirectory(self->get(), kMaximumBaseEntries);
    if (!listing) {
        return failure(fileReadUnknown);
    }
    for (const auto& entry : listing->entries) {
        const auto uid = userIDFromName(entry.name);
        // Converting the number back to text refuses other spellings of it: "0501" parses as 501
        // but does not equal "501". The removed user's own id is refused too, since that directory
        // should no longer exist at this point.
        if (!uid || *uid < 500 || *uid == removedUID || entry.name != std::to_string(*uid)) {
            return failure(fileWriteNoPermission);
        }
        const auto st = fs::statAt(baseFd, entry.name);
        if (!st || st->st_uid != owner_.uid || st->st_gid != owner_.gid || !S_ISDIR(st->st_mode)) {
            return failure(fileWriteNoPermission);
        }
        // Mode bits other than 0700 may come from a named-user grant, which only secure can tell,
        // and it needs an open descriptor.
        if ((st->st_mode & 0777) != 0700) {
            const auto directory = fs::openDirectoryAt(baseFd, entry.name);
            const auto opened = directory ? fs::statFd(directory->get()) : fs::Result<struct stat>(std::unexpected(EBADF));
            if (!opened || !fs::sameFile(*st, *opened) || !secure(directory->get(), S_IFDIR, 0700)) {
                return failure(fileWriteNoPermission);
            }
        }
    }
    // With more than 4096 entries the loop has seen only part of the base, so success cannot be
    // reported for the rest.
    if (listing->truncated) {
        return failure(fileWriteNoPermission);
    }
    return {};
}

} // namespace quenlith::policy

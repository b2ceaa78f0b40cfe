// The transaction's own file-safety operations: the root boundary, directory identities, safe
// digests, fixed-file copies, moves and removals, parent directories and the transaction directory's
// removal. Every operation that changes entries of the support directory (the daemon state folder)
// holds the folder lock that the daemon's store takes for its own writes.
#include "policy_lifecycle/policy_transaction_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <memory>

#include <fmt/format.h>

#include "platform/crypto/hex.hpp"
#include "platform/crypto/random.hpp"
#include "platform/crypto/sha256.hpp"
#include "platform/fs/at.hpp"
#include "platform/fs/io.hpp"
#include "platform/fs/lock.hpp"
#include "policy_lifecycle/policy_platform_files.hpp"
#include "policy_lifecycle/policy_temporary_name.hpp"
#include "policy_lifecycle/policy_file_checks.hpp"
#include "policyd/session_runtime/policy_store.hpp"

namespace quenlith::lifecycle {

namespace fs = platform::fs;

namespace {

// Judges files and folders by owner, group, mode, link count and often SHA-256 before moving,
// copying or deleting them, and syncs the folders it changed. Methods that change several things
// run inside lifecycleCatching, where require and raiseUnsafe leave the body at the first failure
// and the method returns that as its error. Moves and removals accept work an earlier run
// finished, so an interrupted transaction can repeat them. The paths and the expected owner and
// group are shared by the methods, while locks and descriptors last for one call.
bool isDirectoryOf(const struct stat& st, uid_t owner, gid_t group) {
    return S_ISDIR(st.st_mode) && st.st_uid == owner && st.st_gid == group;
}

// A path that ends in a slash has an empty filename, so paths given here must end in the entry's
// own name.
std::string nameOf(const std::filesystem::path& path) { return path.filename().string(); }

// Why the folder `what` at `path` is not the private folder it must be (a folder of `owner` and
// `group`, of mode 0700, reached without a link), as what was found there and what mends it.
std::string notPrivate(std::string_view what, const std::filesystem::path& path, uid_t owner, gid_t group) {
    const std::string wanted = fmt::format("a folder of uid {} and gid {}, mode 0700", owner, group);
    struct stat st {};
    // The path is examined afresh for the message, so the text describes the folder as it is now,
    // which may differ from the status that failed the caller's check. lstat is used so that a
    // link is described itself and not its target.
    if (::lstat(path.c_str(), &st) != 0) {
        // errno is copied at once because the calls that build the message may overwrite it.
        const int error = errno;
        return fmt::format("{} {} is not a private directory: it cannot be examined ({}), where it must be {}. "
                           "Run the installer again; if this stays, the product must be installed again.",
                           what, path.string(), std::strerror(error), wanted);
    }
    if (S_ISLNK(st.st_mode) || !S_ISDIR(st.st_mode)) {
        return fmt::format("{} {} is not a private directory: it is {}, where it must be {}. The product never "
                           "makes one there: move it away, then run the installer again.",
                           what, path.string(), S_ISLNK(st.st_mode) ? "a symbolic link" : "not a folder", wanted);
    }
    // Only a real folder gets this far, so a wrong owner, group or mode is left to report. The
    // mask keeps the special bits and the format pads to four digits: 0755 prints as 0755, and
    // 01755 as 1755.
    return fmt::format("{} {} is not a private directory: it is owned by uid {} and gid {} with mode {:04o}, where it "
                       "must be {}. Mend it with `chown {}:{} '{}' && chmod 0700 '{}'`, then run the installer again.",
                       what, path.string(), st.st_uid, st.st_gid, st.st_mode & 07777, wanted, owner, group,
                       path.string(), path.string());
}

} // namespace

PolicyTransactionFiles::PolicyTransactionFiles(platform::layout::Layout layout, PolicyServicePaths paths,
                                               uid_t expectedOwner, gid_t expectedGroup)
    : layout_(std::move(layout)),
      paths_(std::move(paths)),
      expectedOwner_(expectedOwner),
      expectedGroup_(expectedGroup) {}

// The lock belongs to the returned descriptor and ends when that is closed. A caller must
// therefore keep the result in a named variable until its last change and sync are done; a
// discarded result unlocks at once.
PolicyLifecycleResult<fs::UniqueFd> PolicyTransactionFiles::lockSupportDirectory() const {
    auto fd = fs::openDirectory(paths_.supportDirectory.string());
    if (!fd) {
        return std::unexpected(PolicyLifecycleError::unsafeState("the support directory cannot be opened"));
    }
    if (!fs::lock(fd->get(), fs::LockKind::exclusive)) {
        return std::unexpected(PolicyLifecycleError::unsafeState("the support directory cannot be locked"));
    }
    return std::move(*fd);
}

namespace {

// The support directory's lock when `directory` is the support directory, nothing otherwise.
fs::UniqueFd lockIfSupportDirectory(const PolicyTransactionFiles& files, const std::filesystem::path& directory) {
    // The comparison is of text and resolves no links. `directory` is normalised first, so
    // /a/b/../c matches a support directory stored as /a/c; the stored path must itself be in
    // normal form, without a trailing slash.
    if (directory.lexically_normal() != files.paths().supportDirectory) {
        return {};
    }
    // A failed lock leaves through require instead of a returned error, so this helper has to be
    // called inside lifecycleCatching.
    return require(files.lockSupportDirectory());
}

} // namespace

PolicyLifecycleResult<void> PolicyTransactionFiles::requireRootBoundary() const {
    // The effective uid counts, not the real one, because it decides the process's file access and
    // owns the files the process creates.
    if (::geteuid() != expectedOwner_) {
        return std::unexpected(PolicyLifecycleError::unsafeState("the process does not run as the expected owner"));
    }
    const auto st = detail::directoryStatus(paths_.supportDirectory);
    // The status is tested first because the later conditions read through it. A folder that is
    // missing or cannot be examined thus gets the same kind of error, and notPrivate works out the
    // reason.
    if (!st || !isDirectoryOf(*st, expectedOwner_, expectedGroup_) || (st->st_mode & 0777) != 0700) {
        return std::unexpected(PolicyLifecycleError::unsafeState(
            notPrivate("the support directory", paths_.supportDirectory, expectedOwner_, expectedGroup_)));
    }
    return {};
}

PolicyLifecycleResult<PolicyDirectoryIdentity> PolicyTransactionFiles::transactionDirectoryIdentity() const {
    const auto st = detail::directoryStatus(paths_.transactionDirectory);
    if (!st || !isDirectoryOf(*st, expectedOwner_, expectedGroup_) || (st->st_mode & 0777) != 0700) {
        return std::unexpected(PolicyLifecycleError::unsafeState(
            notPrivate("the transaction directory", paths_.transactionDirectory, expectedOwner_, expectedGroup_)));
    }
    // Device and inode together tell this folder from another one later put at the same path.
    // cleanupAuthorizedFor compares the same pair with the one recorded in the maintenance lease.
    return PolicyDirectoryIdentity{static_cast<std::uint64_t>(st->st_dev), static_cast<std::uint64_t>(st->st_ino)};
}

// Has three outcomes that callers must keep apart: a digest for a file that passes every check, an
// empty optional when nothing is there, and an error for anything else. moveFixed relies on the
// empty result to recognise a move that was already made.
PolicyLifecycleResult<std::optional<std::string>> PolicyTransactionFiles::hashIfSafe(const std::filesystem::path& path,
                                                                                     mode_t mode) const {
    auto fd = fs::openAt(AT_FDCWD, path.string(), O_RDONLY | O_NONBLOCK);
    if (!fd) {
        // Only ENOENT counts as absent, which includes a missing parent folder. A file that exists
        // but may not be opened is an error, so it is never mistaken for one that was moved away
        // or not yet written.
        if (fd.error() == ENOENT) {
            return std::optional<std::string>();
        }
        return std::unexpected(PolicyLifecycleError::unsafeState("cannot open " + path.string()));
    }
    const auto st = fs::statFd(fd->get());
    if (!st || !S_ISREG(st->st_mode) || st->st_uid != expectedOwner_ || st->st_gid != expectedGroup_ ||
        (st->st_mode & 0777) != mode || st->st_nlink != 1 || st->st_size < 1 ||
        static_cast<std::uint64_t>(st->st_size) > maximumFileBytes) {
        return std::unexpected(PolicyLifecycleError::unsafeState(path.string() + " is not a fixed file of its mode"));
    }
    // The status just checked is passed on, so the digest is also refused if the file changes
    // between these checks and the end of the read.
    auto digest = sha256(fd->get(), *st, maximumFileBytes);
    if (!digest) {
        return std::unexpected(digest.error());
    }
    return std::optional<std::string>(std::move(*digest));
}

PolicyLifecycleResult<void> PolicyTransactionFiles::removeTransactionDirectory() const {
    return lifecycleCatching([&] {
        // Lists each name the directory may hold with the exact mode it must have. A new kind of
        // file saved in the transaction directory has to be added here, or the clean-up stops at
        // it as unknown.
        std::vector<std::pair<std::string, mode_t>> allowed{{
            {nameOf(paths_.priorDaemon), 0700},
            {nameOf(paths_.priorPlist), 0600},
            {nameOf(paths_.priorPolicy), 0600},
            {nameOf(paths_.priorPolicyMirror), 0600},
            {nameOf(paths_.journalURL), 0600},
        }};
        for (const auto& name : PolicyPlatformFiles::names()) {
            allowed.emplace_back(PolicyPlatformFiles::savedName(name), PolicyPlatformFiles::savedMode(name));
        }
        auto allowedMode = [&](const std::string& name) -> std::optional<mode_t> {
            for (const auto& [known, mode] : allowed) {
                if (known == name) {
                    return mode;
                }
            }
            return std::nullopt;
        };
        // The lock is held to the end of the body, which covers the temporaries removed from the
        // support directory as well as the removal of the transaction directory's own entry.
        const fs::UniqueFd support = require(lockSupportDirectory());
        const std::string directoryName = nameOf(paths_.transactionDirectory);
        // The folder is opened relative to the locked descriptor, so the folder that is checked
        // and emptied is looked up in the same support directory that is locked.
        auto directory = fs::openDirectoryAt(support.get(), directoryName);
        const auto st = directory ? fs::statFd(directory->get()) : std::unexpected(directory.error());
        if (!st || !isDirectoryOf(*st, expectedOwner_, expectedGroup_) || (st->st_mode & 0777) != 0700) {
            raiseUnsafe(notPrivate("the transaction directory", paths_.transactionDirectory, expectedOwner_,
                                   expectedGroup_));
        }
        // What a killed copy left beside the files the transaction replaced goes with it.
        require(removeStaleTemporaries(directory->get()));
        require(removeStaleTemporaries(support.get()));
        for (const auto& folder :
             {paths_.installedDaemon.parent_path(), paths_.installedPlist.parent_path(),
              PolicyPlatformFiles::installedPath(layout_, PolicyPlatformFiles::trustAnchorsName).parent_path(),
              PolicyPlatformFiles::installedPath(layout_, "tools/launchctl").parent_path()}) {
            // A folder that does not exist is passed over, since it can hold no leftovers; any
            // other failure to open one stops the clean-up. Two of the paths may share a folder,
            // in which case the second pass finds nothing left to remove.
            if (auto beside = fs::openDirectory(folder.string())) {
                require(removeStaleTemporaries(beside->get()));
            } else if (beside.error() != ENOENT) {
                raiseUnsafe("the folder " + folder.string() + " cannot be opened");
            }
        }
        // The names are read after the stale temporaries are gone, so a leftover copy that could
        // be removed does not count as an unknown file.
        const auto names = require(directoryNames(directory->get()));
        // All names are judged before the first deletion. One unknown file therefore leaves the
        // journal and the saved files in place, where a single combined loop could have deleted
        // some of them before reaching it.
        for (const auto& name : names) {
            if (!allowedMode(name)) {
                raiseUnsafe("the transaction directory holds an unknown file \"" + name + "\"");
            }
        }
        // No listed file has to be present, so a run that was stopped after deleting some of them
        // can be repeated. The mode lookup below cannot come back empty, because the loop above
        // refused every name without one.
        for (const auto& name : names) {
            const auto file = fs::statAt(directory->get(), name);
            if (!file || !S_ISREG(file->st_mode) || file->st_uid != expectedOwner_ || file->st_gid != expectedGroup_ ||
                (file->st_mode & 0777) != *allowedMode(name) || file->st_nlink != 1) {
                raiseUnsafe("\"" + name + "\" in the transaction directory is not a fixed file of its mode");
            }
            if (!fs::unlinkAt(directory->get(), name)) {
                raiseUnsafe("\"" + name + "\" cannot be removed");
            }
        }
        // The deletions are made durable before the directory goes, and the last sync makes the
        // loss of its entry durable too. Removing a directory fails while it holds anything, so a
        // file added since the listing also stops the clean-up here.
        if (!fs::sync(directory->get()) || !fs::removeDirectoryAt(support.get(), directoryName) || !fs::sync(support.get())) {
            raiseUnsafe("the transaction directory cannot be removed");
        }
    });
}

PolicyLifecycleResult<void> PolicyTransactionFiles::moveFixed(const std::filesystem::path& source,
                                                              const std::filesystem::path& destination, mode_t mode,
                                                              std::string_view expectedSHA256) const {
    return lifecycleCatching([&] {
        const fs::UniqueFd sourceLock = lockIfSupportDirectory(*this, source.parent_path());
        // When both folders are the support directory, the first lock covers them. Asking again
        // through a second descriptor could conflict with the lock this call already holds.
        const fs::UniqueFd destinationLock =
            sourceLock ? fs::UniqueFd() : lockIfSupportDirectory(*this, destination.parent_path());
        const auto sourceDigest = require(hashIfSafe(source, mode));
        const auto destinationDigest = require(hashIfSafe(destination, mode));
        if (!sourceDigest) {
            // An absent destination gives an empty optional, which differs from any digest. So a
            // missing source passes only if the destination holds exactly the expected content.
            if (destinationDigest != std::optional<std::string>(expectedSHA256)) {
                raiseUnsafe("neither the source nor a moved destination holds the expected file");
            }
            return; // an earlier run already moved it
        }
        // The destination must be absent even if its content is the expected one: two copies are
        // not a state that a finished or an unstarted move leaves behind.
        if (*sourceDigest != expectedSHA256 || destinationDigest) {
            raiseUnsafe("the source differs from the expected file or the destination exists");
        }
        auto sourceDirectory = fs::openDirectory(source.parent_path().string());
        auto destinationDirectory = fs::openDirectory(destination.parent_path().string());
        if (!sourceDirectory || !destinationDirectory) {
            raiseUnsafe("a parent directory of the move cannot be opened");
        }
        // noReplace closes the gap after the digest check: a file that appears at the destination
        // in the meantime makes the rename fail instead of being overwritten. The destination
        // folder is synced first, so the new name is on disk before the loss of the old one is
        // forced out.
        if (!fs::renameAt(sourceDirectory->get(), nameOf(source), destinationDirectory->get(), nameOf(destination),
                          fs::RenameMode::noReplace) ||
            !fs::sync(destinationDirectory->get()) || !fs::sync(sourceDirectory->get())) {
            raiseUnsafe("the move cannot be made durable");
        }
        // Both names are read again after the rename, so success means that the expected content
        // is at the destination and that nothing is left at the source.
        if (require(hashIfSafe(destination, mode)) != std::optional<std::string>(expectedSHA256) ||
            require(hashIfSafe(source, mode))) {
            raiseUnsafe("the moved file is not in place");
        }
    });
}

PolicyLifecycleResult<void> PolicyTransactionFiles::ensureParent(const std::filesystem::path& path, mode_t mode) const {
    const auto st = fs::statAt(AT_FDCWD, path.string());
    if (st) {
        // An existing directory is only judged and never corrected: one with the wrong owner,
        // group or mode is an error, not something to mend here.
        if (!isDirectoryOf(*st, expectedOwner_, expectedGroup_) || (st->st_mode & 0777) != mode) {
            return std::unexpected(PolicyLifecycleError::unsafeState(path.string() + " is not a directory of its mode"));
        }
        return {};
    }
    if (st.error() != ENOENT) {
        return std::unexpected(PolicyLifecycleError::unsafeState(path.string() + " cannot be examined"));
    }
    auto parent = fs::openDirectory(path.parent_path().string());
    // Only the last component is created, so the folder above it must already exist; with more
    // than one level missing, the call fails.
    if (!parent || !fs::mkdirAt(parent->get(), nameOf(path), mode)) {
        return std::unexpected(PolicyLifecycleError::unsafeState(path.string() + " cannot be created"));
    }
    auto created = fs::openDirectoryAt(parent->get(), nameOf(path));
    // mkdir applies the process's umask and gives the new folder the process's own ids, so owner
    // and mode are set explicitly. With a umask of 077, a requested 0755 would otherwise end up as
    // 0700. The parent is synced so that the new entry lasts.
    if (!created || !fs::changeOwner(created->get(), expectedOwner_, expectedGroup_) ||
        !fs::changeMode(created->get(), mode) || !fs::sync(parent->get())) {
        return std::unexpected(PolicyLifecycleError::unsafeState(path.string() + " cannot be set up"));
    }
    return {};
}

PolicyLifecycleResult<void> PolicyTransactionFiles::verifyRuntimeParent(const std::filesystem::path& runtimeStaging) const {
    const auto parentPath = paths_.installedRuntime.parent_path();
    auto parent = fs::openDirectory(parentPath.string());
    const auto st = parent ? fs::statFd(parent->get()) : std::unexpected(parent.error());
    if (!st || !isDirectoryOf(*st, expectedOwner_, expectedGroup_) || (st->st_mode & 07777) != 0755) {
        return std::unexpected(PolicyLifecycleError::unsafeState("the runtime's parent is not a 0755 directory"));
    }
    auto names = directoryNames(parent->get());
    if (!names) {
        return std::unexpected(names.error());
    }
    // The runtime and its stage may each be absent, but nothing else may lie beside them; a single
    // extra name fails the check.
    for (const auto& name : *names) {
        if (name != nameOf(paths_.installedRuntime) && name != nameOf(runtimeStaging)) {
            return std::unexpected(PolicyLifecycleError::unsafeState("the runtime's parent holds \"" + name + "\""));
        }
    }
    if (names->contains(nameOf(runtimeStaging))) {
        // The runtime moves in and out of its stage by renames, which stay on one file system: a
        // stage that is a mount point of its own would turn each into a failure half-way.
        const auto identity = privateDirectoryIdentity(parentPath / nameOf(runtimeStaging));
        if (!identity) {
            return std::unexpected(identity.error());
        }
        // A directory carries the device number of the file system it lies on. If the parent
        // reports device 5 and the stage 9, a rename between them would fail with EXDEV, so the
        // mismatch is refused before anything is moved.
        if (identity->device != static_cast<std::uint64_t>(st->st_dev)) {
            return std::unexpected(PolicyLifecycleError::unsafeState(
                "the runtime's stage " + (parentPath / nameOf(runtimeStaging)).string() +
                " lies on another file system than " + parentPath.string()));
        }
    }
    return {};
}

// Copies into a temporary file in the destination's own folder and renames it over the
// destination, so a reader finds either the old file or the complete new one. A destination that
// already exists is replaced without being examined.
PolicyLifecycleResult<void> PolicyTransactionFiles::replaceFixed(const std::filesystem::path& source,
                                                                 const std::filesystem::path& destination, mode_t mode,
                                                                 std::string_view expectedSHA256) const {
    return lifecycleCatching([&] {
        // Only the destination's folder is locked, because the source is read and its folder stays
        // unchanged.
        const fs::UniqueFd lock = lockIfSupportDirectory(*this, destination.parent_path());
        auto directory = fs::openDirectory(destination.parent_path().string());
        if (!directory) {
            raiseUnsafe("the destination's directory cannot be opened");
        }
        // Only one transaction writes at a time: a temporary already here is one a killed run left.
        require(removeStaleTemporaries(directory->get()));
        // The temporary lies in the destination's folder so that the final rename stays on one
        // file system. Its name must be one isTemporaryName recognises, or removeStaleTemporaries
        // would not find it after a killed run.
        detail::TemporaryName temporary(directory->get(), ".quenlith-" + platform::crypto::randomUUID() + ".tmp");
        // O_EXCL makes the open fail if the name is already taken, so the copy never writes into
        // an existing file or through a link.
        auto out = fs::openAt(directory->get(), temporary.name(), O_WRONLY | O_CREAT | O_EXCL, mode);
        if (!out) {
            raiseUnsafe("the temporary copy cannot be created");
        }
        auto in = fs::openAt(AT_FDCWD, source.string(), O_RDONLY | O_NONBLOCK);
        if (!in) {
            raiseUnsafe("the source cannot be opened");
        }
        const auto st = fs::statFd(in->get());
        // The source's mode is not tested here, unlike in hashIfSafe; `mode` applies to the copy
        // alone.
        if (!st || !S_ISREG(st->st_mode) || st->st_uid != expectedOwner_ || st->st_gid != expectedGroup_ ||
            st->st_nlink != 1 || st->st_size < 1 || static_cast<std::uint64_t>(st->st_size) > maximumFileBytes) {
            raiseUnsafe("the source is not a fixed file");
        }
        const auto size = static_cast<std::uint64_t>(st->st_size);
        auto buffer = std::make_unique<char[]>(copyBufferBytes);
        platform::crypto::Sha256 hash;
        std::uint64_t copied = 0;
        for (;;) {
            auto n = fs::readSome(in->get(), buffer.get(), copyBufferBytes);
            if (!n) {
                raiseUnsafe("the source cannot be read");
            }
            if (*n == 0) {
                break;
            }
            copied += *n;
            // Checked before the write, so at most `size` bytes reach the copy. For a source of 10
            // bytes, a read that brings the total to 11 ends the copy, and one that stops at 9 is
            // refused after the loop.
            if (copied > size) {
                raiseUnsafe("the source grew while it was copied");
            }
            // The hash takes the same buffer that is written next, so the digest speaks for the
            // bytes in the copy. Hashing the source in a separate pass would leave room for a
            // change between the two.
            hash.update(buffer.get(), *n);
            require(writeAll(out->get(), std::string_view(buffer.get(), *n)));
        }
        const auto after = fs::statFd(in->get());
        const auto digest = hash.finish();
        // All of this is settled before the rename, so a source that changed or has the wrong
        // digest leaves the destination as it was.
        if (copied != size || !after || !detail::unchangedWhileRead(*st, *after) ||
            platform::crypto::hexLower(std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size())) !=
                expectedSHA256) {
            raiseUnsafe("the source changed while copied or differs from the expected digest");
        }
        // Owner, mode and content are final and synced before the rename. In the other order, a
        // crash could leave the destination's name on a file that is incomplete or has the wrong
        // rights. The mode is set again because the umask may have reduced it at creation.
        if (!fs::changeOwner(out->get(), expectedOwner_, expectedGroup_) || !fs::changeMode(out->get(), mode) ||
            !fs::sync(out->get()) ||
            !fs::renameAt(directory->get(), temporary.name(), directory->get(), nameOf(destination))) {
            raiseUnsafe("the copy cannot be put in place");
        }
        // The rename has used up the temporary name, so there is nothing left to clean up under
        // it. If the sync below fails, the call reports an error although the new file is already
        // in place.
        temporary.release();
        if (!fs::sync(directory->get())) {
            raiseUnsafe("the destination's directory cannot be synced");
        }
    });
}

PolicyLifecycleResult<void> PolicyTransactionFiles::removeKnownFile(const std::filesystem::path& path,
                                                                    mode_t allowedMode) const {
    return lifecycleCatching([&] {
        const fs::UniqueFd lock = lockIfSupportDirectory(*this, path.parent_path());
        auto directory = fs::openDirectory(path.parent_path().string());
        if (!directory) {
            if (directory.error() == ENOENT) {
                return; // no directory: no file either (an install stopped before creating it)
            }
            raiseUnsafe("the file's directory cannot be opened");
        }
        // A file that is already gone counts as success, so a removal can be repeated after an
        // interruption.
        const auto st = fs::statAt(directory->get(), nameOf(path));
        if (!st) {
            if (st.error() == ENOENT) {
                return;
            }
            raiseUnsafe(path.string() + " cannot be examined");
        }
        // The file is known by type, owner, group, mode and link count only. Its content is not
        // hashed, so a caller that cares which version it deletes must check that first.
        if (!S_ISREG(st->st_mode) || st->st_uid != expectedOwner_ || st->st_gid != expectedGroup_ ||
            st->st_nlink != 1 || (st->st_mode & 0777) != allowedMode) {
            raiseUnsafe(path.string() + " is not a fixed file of its mode");
        }
        if (!fs::unlinkAt(directory->get(), nameOf(path)) || !fs::sync(directory->get())) {
            raiseUnsafe(path.string() + " cannot be removed");
        }
    });
}

PolicyLifecycleResult<PolicyDirectoryIdentity> PolicyTransactionFiles::privateDirectoryIdentity(
    const std::filesystem::path& path) const {
    const auto st = detail::directoryStatus(path);
    // The mask includes the set-id and sticky bits, so the mode must be exactly 0700: a folder of
    // mode 01700 is refused.
    if (!st || !isDirectoryOf(*st, expectedOwner_, expectedGroup_) || (st->st_mode & 07777) != 0700) {
        return std::unexpected(PolicyLifecycleError::unsafeState(notPrivate("the folder", path, expectedOwner_, expectedGroup_)));
    }
    return PolicyDirectoryIdentity{static_cast<std::uint64_t>(st->st_dev), static_cast<std::uint64_t>(st->st_ino)};
}

// Must run before the caller creates a temporary of its own, as in replaceFixed; a later call
// could delete the copy in progress. It takes no lock, so the caller has to hold the one the
// folder needs.
PolicyLifecycleResult<void> PolicyTransactionFiles::removeStaleTemporaries(int directoryFd) const {
    return lifecycleCatching([&] {
        for (const auto& name : require(directoryNames(directoryFd))) {
            if (!detail::isTemporaryName(name)) {
                continue;
            }
            // Anything else under such a name stays for the caller's own checks to judge.
            const auto file = fs::statAt(directoryFd, name);
            // No single mode can be required, because copies are made with different ones. The
            // mask refuses special bits and write access for group or others: 0644 gives 0 and may
            // go, while 0664 gives 020 and stays.
            if (!file || !S_ISREG(file->st_mode) || file->st_uid != expectedOwner_ || file->st_gid != expectedGroup_ ||
                (file->st_mode & 07022) != 0 || file->st_nlink != 1) {
                continue;
            }
            if (!fs::unlinkAt(directoryFd, name)) {
                raiseUnsafe("\"" + name + "\" cannot be removed");
            }
        }
        if (!fs::sync(directoryFd)) {
            raiseUnsafe("the directory cannot be synced");
        }
    });
}

PolicyLifecycleResult<void> PolicyTransactionFiles::removeEmptyPrivateDirectory(
    const std::filesystem::path& path, const PolicyDirectoryIdentity& identity) const {
    return lifecycleCatching([&] {
        const fs::UniqueFd lock = lockIfSupportDirectory(*this, path.parent_path());
        auto parent = fs::openDirectory(path.parent_path().string());
        if (!parent) {
            raiseUnsafe("the directory's parent cannot be opened");
        }
        const std::string name = nameOf(path);
        auto directory = fs::openDirectoryAt(parent->get(), name);
        const auto st = directory ? fs::statFd(directory->get()) : std::unexpected(directory.error());
        // The folder must still be the one whose identity the caller recorded: another empty
        // private folder at the same path has a different device or inode and is left alone.
        if (!st || !isDirectoryOf(*st, expectedOwner_, expectedGroup_) || (st->st_mode & 07777) != 0700 ||
            static_cast<std::uint64_t>(st->st_dev) != identity.device ||
            static_cast<std::uint64_t>(st->st_ino) != identity.inode) {
            raiseUnsafe(path.string() + " is not the private directory it was");
        }
        if (!require(directoryNames(directory->get())).empty()) {
            raiseUnsafe(path.string() + " is not empty");
        }
        // The checks so far looked at the opened folder, but the removal goes by name. Comparing
        // the name's entry with the open descriptor shows that the name still leads to the folder
        // that was found empty.
        const auto entry = fs::statAt(parent->get(), name);
        if (!entry || entry->st_mode != st->st_mode || entry->st_uid != st->st_uid || entry->st_gid != st->st_gid ||
            entry->st_dev != st->st_dev || entry->st_ino != st->st_ino) {
            raiseUnsafe(path.string() + " changed while it was examined");
        }
        if (!fs::removeDirectoryAt(parent->get(), name) || !fs::sync(parent->get())) {
            raiseUnsafe(path.string() + " cannot be removed");
        }
    });
}

PolicyLifecycleResult<void> PolicyTransactionFiles::requireUnpublishedPreparation() const {
    const auto journal = fs::statAt(AT_FDCWD, paths_.journalURL.string());
    // Only a clear ENOENT passes: a journal that exists and one that cannot be examined are both
    // refused.
    if (journal || journal.error() != ENOENT) {
        return std::unexpected(PolicyLifecycleError::unsafeState("a journal exists"));
    }
    policyd::PolicyStore store(paths_.supportDirectory, expectedOwner_, expectedGroup_);
    const auto lease = store.loadMaintenanceLease();
    if (!lease) {
        return std::unexpected(PolicyLifecycleError::unsafeState("the maintenance lease cannot be read"));
    }
    // No lease at all is fine. An existing one must be pending or claimed and carry neither a
    // device nor an inode; a claimed lease with only the device set already counts as bound.
    if (*lease) {
        const auto& l = **lease;
        const bool unbound = (l.phase == policy::PolicyMaintenancePhase::pending ||
                              l.phase == policy::PolicyMaintenancePhase::claimed) &&
                             !l.transactionDirectoryDevice && !l.transactionDirectoryInode;
        if (!unbound) {
            return std::unexpected(PolicyLifecycleError::unsafeState("the maintenance lease is bound to a transaction"));
        }
    }
    return {};
}

bool PolicyTransactionFiles::cleanupAuthorizedFor(const PolicyDirectoryIdentity& identity) const {
    policyd::PolicyStore store(paths_.supportDirectory, expectedOwner_, expectedGroup_);
    const auto lease = store.loadMaintenanceLease();
    // An unreadable lease, a missing one, another phase or a different directory all give false,
    // so the caller cannot tell a failed read from a refusal. The lease must name this very
    // directory, so an authorisation recorded for a different one does not carry over.
    return lease && *lease && (*lease)->phase == policy::PolicyMaintenancePhase::cleanupAuthorized &&
           (*lease)->transactionDirectoryDevice == identity.device &&
           (*lease)->transactionDirectoryInode == identity.inode;
}

} // namespace quenlith::lifecycle

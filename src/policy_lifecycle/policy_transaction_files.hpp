#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "platform/fs/unique_fd.hpp"
#include "platform/layout/layout.hpp"
#include "policy_lifecycle/policy_service_paths.hpp"
#include "policy_lifecycle/policy_service_transaction_error.hpp"

namespace quenlith::lifecycle {

// The (device, inode) identity of a directory.
struct PolicyDirectoryIdentity {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    friend bool operator==(const PolicyDirectoryIdentity&, const PolicyDirectoryIdentity&) = default;
};

// The file-safety operations every step of a service transaction uses, on the transaction's paths and
// for the owner and group those paths must have. Directories are opened read-only without following a
// link; files without following a link; every change is made durable with fsync of the file and its
// directory; every refusal is unsafeState unless said otherwise. No owner, mode or link of an existing
// path is ever changed.
class PolicyTransactionFiles {
public:
    static constexpr std::uint64_t maximumFileBytes = 536870912; // 512 MiB
    static constexpr std::size_t copyBufferBytes = 65536;

    PolicyTransactionFiles(platform::layout::Layout layout, PolicyServicePaths paths, uid_t expectedOwner,
                           gid_t expectedGroup);

    const platform::layout::Layout& layout() const { return layout_; }
    const PolicyServicePaths& paths() const { return paths_; }
    uid_t expectedOwner() const { return expectedOwner_; }
    gid_t expectedGroup() const { return expectedGroup_; }

    // --- Set-up checks and fixed-file moves -------------------------------------------------------

    // The effective uid is the owner, and the support directory (not followed) is a directory of the
    // owner and group with permission bits 0700.
    PolicyLifecycleResult<void> requireRootBoundary() const;
    // The transaction directory: a directory of the owner and group with permission bits 0700.
    PolicyLifecycleResult<PolicyDirectoryIdentity> transactionDirectoryIdentity() const;
    // The SHA-256 of a regular file of the owner and group, permission bits exactly `mode`, one link
    // and 1 byte to 512 MiB; none when the file does not exist.
    PolicyLifecycleResult<std::optional<std::string>> hashIfSafe(const std::filesystem::path& path, mode_t mode) const;
    // Removes the transaction directory holding only its known files of their known modes, in byte
    // order of their names; the first refusal stops it and leaves the rest in place. Stale temporaries
    // (removeStaleTemporaries) in it, in the support directory and beside the installed daemon and
    // property list go first.
    PolicyLifecycleResult<void> removeTransactionDirectory() const;
    // Removes from the open directory the temporaries a write killed before its rename left (named as
    // the journal's and replaceFixed's): regular files of the owner and group with one link, writable by
    // no one else and without set-id bits; anything else under such a name is left alone.
    PolicyLifecycleResult<void> removeStaleTemporaries(int directoryFd) const;
    // Renames a fixed file (digested as `mode`) whose digest is `expectedSHA256` to an absent
    // destination and syncs both directories; a source already gone with the destination in place is
    // a move done by an earlier run.
    PolicyLifecycleResult<void> moveFixed(const std::filesystem::path& source, const std::filesystem::path& destination,
                                          mode_t mode, std::string_view expectedSHA256) const;
    // The directory `path` exists as a directory of the owner and group with permission bits `mode`,
    // or is created so (and its parent synced).
    PolicyLifecycleResult<void> ensureParent(const std::filesystem::path& path, mode_t mode) const;
    // The runtime agent's parent: owner, group, whole mode 0755, holding nothing but the runtime
    // bundle's name and the transaction's stage of the runtime, `runtimeStaging` (named by its last
    // component), which, when there, is a private directory on the parent's own file system.
    PolicyLifecycleResult<void> verifyRuntimeParent(const std::filesystem::path& runtimeStaging) const;

    // --- File helpers ---------------------------------------------------------------------------

    // Installs a copy of `source` (owner, group, one link, 1 byte to 512 MiB, digest `expectedSHA256`,
    // unchanged while copied) as `destination` with `mode`, through a temporary in the destination's
    // directory renamed over it; the destination stays untouched on any refusal.
    PolicyLifecycleResult<void> replaceFixed(const std::filesystem::path& source, const std::filesystem::path& destination,
                                             mode_t mode, std::string_view expectedSHA256) const;
    // Removes a regular file of the owner and group with one link and permission bits `allowedMode`;
    // a missing file is nothing to remove.
    PolicyLifecycleResult<void> removeKnownFile(const std::filesystem::path& path, mode_t allowedMode) const;
    // A directory of the owner and group whose mode (set-id and sticky bits included) is exactly 0700.
    PolicyLifecycleResult<PolicyDirectoryIdentity> privateDirectoryIdentity(const std::filesystem::path& path) const;
    // Removes such a directory when it is empty and still has `identity`.
    PolicyLifecycleResult<void> removeEmptyPrivateDirectory(const std::filesystem::path& path,
                                                            const PolicyDirectoryIdentity& identity) const;
    // No journal exists and the daemon's maintenance lease, if any, is not yet bound to a transaction
    // directory (phase pending or claimed, no device and no inode).
    PolicyLifecycleResult<void> requireUnpublishedPreparation() const;
    // Whether the daemon's lease records that it authorised the clean-up of the transaction folder
    // `identity` names (phase "cleanup_authorized", bound to that folder). The daemon writes this before
    // it answers, so it stands for the answer once the daemon can no longer be asked; a lease that
    // cannot be read proves nothing.
    bool cleanupAuthorizedFor(const PolicyDirectoryIdentity& identity) const;
    // The support directory (the daemon state folder) opened and held under the exclusive folder lock
    // that the daemon's store takes for its own writes; holders change entries of the folder itself.
    // Never call a writing operation of a PolicyStore on the same folder while holding it.
    PolicyLifecycleResult<platform::fs::UniqueFd> lockSupportDirectory() const;

    static PolicyLifecycleResult<std::string> sha256(const std::filesystem::path& path);
    static PolicyLifecycleResult<std::string> sha256(int fd, const struct stat& initialMetadata, std::uint64_t maximumBytes);
    static PolicyLifecycleResult<std::string> readExact(int fd, std::size_t count); // invalidJournal
    static PolicyLifecycleResult<void> writeAll(int fd, std::string_view bytes);
    static PolicyLifecycleResult<std::set<std::string>> directoryNames(int fd);
    static PolicyLifecycleResult<void> syncDirectory(const std::filesystem::path& path);
    // The directory that receives the application: owned by `expectedOwner`; with the group
    // `expectedGroup` mode 0755 (0755 or 0775 when that group is the administrators'), with another
    // group only the administrators' with 0755 or 0775.
    static PolicyLifecycleResult<void> verifyApplicationParent(const std::filesystem::path& path, uid_t expectedOwner,
                                                               gid_t expectedGroup);

private:
    platform::layout::Layout layout_;
    PolicyServicePaths paths_;
    uid_t expectedOwner_;
    gid_t expectedGroup_;
};

} // namespace quenlith::lifecycle

#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "platform/codesign/code_signing.hpp"
#include "platform/fs/unique_fd.hpp"
#include "platform/layout/layout.hpp"
#include "platform/log/logger.hpp"
#include "policy_lifecycle/policy_lifecycle_codes.hpp"
#include "policy_lifecycle/policy_lifecycle_journal.hpp"
#include "policy_lifecycle/policy_product_manifest.hpp"
#include "policy_lifecycle/policy_service_paths.hpp"
#include "policy_lifecycle/policy_service_transaction_error.hpp"

namespace quenlith::lifecycle {

// The (device, inode) identity of a directory.
struct PolicyDirectoryIdentity {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    friend bool operator==(const PolicyDirectoryIdentity&, const PolicyDirectoryIdentity&) = default;
};

// Called after every durable journal write with the phase written; its error is the write's result.
using PolicyLifecyclePhaseObserver = std::function<PolicyLifecycleResult<void>(PolicyLifecyclePhase)>;
// A code-signature check of a bundle.
using PolicyBundleVerifier = std::function<PolicyLifecycleResult<void>(const std::filesystem::path&)>;

// The file-system steps of a journal write, for tests that stop a write at each of them: a non-zero
// answer is an errno with which the step then fails as if its system call had.
enum class PolicyJournalWriteStep { openDirectory, createTemporary, write, changeOwner, changeMode, syncFile, rename, syncDirectory };
using PolicyJournalFailureInjector = std::function<int(PolicyJournalWriteStep)>;

// What a transaction is made of; every member has the production default.
struct PolicyServiceTransactionConfiguration {
    std::filesystem::path resources; // the package's lifecycle resources
    platform::layout::Layout layout = platform::layout::Layout::fromEnvironment();
    std::optional<PolicyServicePaths> paths; // PolicyServicePaths::production(layout) when absent
    uid_t expectedOwner = 0;
    gid_t expectedGroup = 0;
    std::optional<PolicyProductManifest> productManifest;
    bool legacyBridge = false;
    std::optional<std::string> removalDeclarationSHA256;
    std::optional<std::string> lifecycleClientCDHash;
    PolicyLifecyclePhaseObserver phaseObserver;   // none: nothing to do
    PolicyBundleVerifier applicationVerifier;     // none: the signature check with "com.quenlith.app"
    PolicyBundleVerifier runtimeVerifier;         // none: the signature check with "com.quenlith.runtime"
    std::shared_ptr<platform::log::Sink> logSink; // none: the system log
    PolicyJournalFailureInjector journalFailureInjector;
};

// The root-side object of one service transaction: every path it may touch, the owner and group
// those paths must have, the package's manifest, and the file-safety operations every transaction
// step uses. Directories are opened read-only without following a link; files without following a
// link; every change is made durable with fsync of the file and its directory; every refusal is
// unsafeState unless said otherwise. No owner, mode or link of an existing path is ever changed.
// Single-threaded; one object per lifecycle run.
class PolicyServiceTransaction {
public:
    static constexpr std::uint64_t maximumFileBytes = 536870912; // 512 MiB
    static constexpr std::size_t copyBufferBytes = 65536;
    static constexpr std::string_view logSubsystem = "com.quenlith.guardian";
    static constexpr std::string_view logCategory = "lifecycle";

    explicit PolicyServiceTransaction(PolicyServiceTransactionConfiguration configuration);
    PolicyServiceTransaction(const PolicyServiceTransaction&) = delete;
    PolicyServiceTransaction& operator=(const PolicyServiceTransaction&) = delete;

    // Set by reconciliation; read later in the same run.
    bool recoveredUnpublishedPreparation = false;
    bool recoveredRollback = false;

    const std::filesystem::path& resources() const { return resources_; }
    const std::optional<PolicyProductManifest>& productManifest() const { return productManifest_; }
    bool legacyBridge() const { return legacyBridge_; }
    const std::optional<std::string>& removalDeclarationSHA256() const { return removalDeclarationSHA256_; }
    const std::optional<std::string>& lifecycleClientCDHash() const { return lifecycleClientCDHash_; }
    const PolicyServicePaths& paths() const { return paths_; }
    uid_t expectedOwner() const { return expectedOwner_; }
    gid_t expectedGroup() const { return expectedGroup_; }
    const platform::layout::Layout& layout() const { return layout_; }
    const platform::codesign::CodeSigning& signing() const { return signing_; }
    const platform::log::Logger& logger() const { return logger_; }
    const PolicyBundleVerifier& applicationVerifier() const { return applicationVerifier_; }
    const PolicyBundleVerifier& runtimeVerifier() const { return runtimeVerifier_; }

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
    // order of their names; the first refusal stops it and leaves the rest in place.
    PolicyLifecycleResult<void> removeTransactionDirectory() const;
    // Renames a fixed file (digested as `mode`) whose digest is `expectedSHA256` to an absent
    // destination and syncs both directories; a source already gone with the destination in place is
    // a move done by an earlier run.
    PolicyLifecycleResult<void> moveFixed(const std::filesystem::path& source, const std::filesystem::path& destination,
                                          mode_t mode, std::string_view expectedSHA256) const;
    // The directory `path` exists as a directory of the owner and group with permission bits `mode`,
    // or is created so (and its parent synced).
    PolicyLifecycleResult<void> ensureParent(const std::filesystem::path& path, mode_t mode) const;
    // The runtime agent's parent: owner, group, whole mode 0755, on the staging directory's device,
    // holding nothing but the runtime bundle's name.
    PolicyLifecycleResult<void> verifyRuntimeParent(const std::filesystem::path& staging) const;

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

    // --- Journal ------------------------------------------------------------------------------

    // Replaces "transaction.json" durably with the journal's canonical form, logs
    // "action=journal operation=<op> phase=<phase> result=durable", then calls the phase observer. A
    // failure before the rename leaves the old journal; no temporary is left behind.
    PolicyLifecycleResult<void> writeJournal(const PolicyLifecycleJournal& journal) const;
    // The journal read back strictly: a regular 0600 file of the owner and group with one link, 1 to
    // 65536 bytes, unchanged while read, valid and canonical; every failure is invalidJournal.
    PolicyLifecycleResult<PolicyLifecycleJournal> loadJournal() const;

private:
    std::filesystem::path resources_;
    platform::layout::Layout layout_;
    PolicyServicePaths paths_;
    uid_t expectedOwner_;
    gid_t expectedGroup_;
    std::optional<PolicyProductManifest> productManifest_;
    bool legacyBridge_;
    std::optional<std::string> removalDeclarationSHA256_;
    std::optional<std::string> lifecycleClientCDHash_;
    PolicyLifecyclePhaseObserver phaseObserver_;
    platform::codesign::CodeSigning signing_;
    PolicyBundleVerifier applicationVerifier_;
    PolicyBundleVerifier runtimeVerifier_;
    platform::log::Logger logger_;
    PolicyJournalFailureInjector journalFailureInjector_;
};

} // namespace quenlith::lifecycle

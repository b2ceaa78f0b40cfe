#pragma once

#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/layout/layout.hpp"
#include "platform/locks/checked_mutex.hpp"
#include "policy_shared/domain/policy_record.hpp"
#include "policy_shared/protocol/policy_maintenance_persistence_interface.hpp"
#include "policyd/session_runtime/policy_persistence_interface.hpp"
#include "policyd/session_runtime/policy_store_error.hpp"

namespace quenlith::policyd {

// The two slot files of the record; the text value is the file name.
enum class PolicyStoreSlot { primary, mirror };
std::string_view fileName(PolicyStoreSlot slot);

// The file-system steps of a write, a removal or a sweep, named for failure injection.
enum class PolicyStoreStep {
    openTemporary,
    write,
    metadata,       // fchmod and fchown of the temporary
    fileSync,
    rename,
    directorySync,
    scanDirectory,
    removeTemporary,
    temporaryDirectorySync,
    removeLease,    // the unlink of ".maintenance-lease.json"
};

// Called before each step with the step and the name it concerns: the destination ("Policy.json",
// "Policy.mirror.json", ".maintenance-lease.json") for the steps of a write, the temporary's name
// for a removal, "" for a scan. A non-zero answer is an errno value: the step then fails as if its
// system call had failed with it. Tests use it to stop a commit at every step.
using PolicyStoreFailureInjector = std::function<int(PolicyStoreStep step, std::string_view name)>;

// The daemon's durable copy of the policy record: two slot files of one root-owned folder (mode 0700),
// each the record's canonical JSON, written mirror first and primary second, each through a fresh
// temporary that is synced and renamed into place. A load selects the valid slot with the higher
// store generation and rewrites the other from it, so a crash at any point of a commit leaves the
// old or the new record, never a torn one.
//
// Every file is opened relative to the folder's descriptor without following links and must have the
// expected owner and group, mode 0600 and one link. One instance serialises its operations with its
// own lock. Across processes (the daemon and the lifecycle tool each have their own instance) every
// operation that writes or sweeps the folder holds an exclusive flock on the folder, so one process's
// sweep never removes another's temporary in the middle of its commit; reads take no file lock, since
// the slot files only ever change by rename.
//
// The same folder holds the maintenance lease (".maintenance-lease.json", the canonical JSON of the one
// lease, at most 16 384 bytes, written through the same kind of temporary) and the lifecycle tool's
// ".service-transaction" folder, whose (device, inode) identity the store reports; these four
// operations make the store the daemon's maintenance persistence. Their errors carry the store
// error's description (or the lease validation's) as the message.
//
// Every operation reads the slots again; the only thing an instance remembers is the last slot
// content it decoded or wrote, so that bytes it has already verified are not parsed again (a commit
// would otherwise decode both slots every time; a load after a commit of the same instance parses
// them once, since a commit keeps no copy of its record). It never creates the folder.
class PolicyStore : public PolicyPersistence, public policy::PolicyMaintenancePersistence {
public:
    // The folder as the product names it; the Layout maps it ("/var/lib/Quenlith").
    static constexpr std::string_view productionDirectory = "/Library/Application Support/Quenlith";
    static constexpr std::string_view temporaryPrefix = ".policy-";
    static constexpr std::string_view temporarySuffix = ".tmp";

    // The daemon's store: the production folder under `layout`, owner 0, group 0, no injection.
    explicit PolicyStore(const platform::layout::Layout& layout);
    PolicyStore(std::filesystem::path directory, uid_t expectedOwnerUID = 0, gid_t expectedGroupGID = 0,
                PolicyStoreFailureInjector failureInjector = {});
    PolicyStore(const PolicyStore&) = delete;
    PolicyStore& operator=(const PolicyStore&) = delete;

    const std::filesystem::path& directory() const { return directory_; }
    uid_t expectedOwnerUID() const { return expectedOwnerUID_; }
    gid_t expectedGroupGID() const { return expectedGroupGID_; }

    // Selects the record, repairs the other slot from it and sweeps leftover temporaries. No record
    // when both slots are absent.
    std::expected<std::optional<policy::PolicyRecord>, PolicyPersistenceError> load() override;
    // Accepts generation 1 on an empty folder, the current generation + 1, or the current record
    // again byte for byte (which rewrites both slots); writes mirror then primary, then sweeps.
    std::expected<void, PolicyPersistenceError> commit(const policy::PolicyRecord& record) override;
    // The same selection as `load`, writing and removing nothing.
    std::expected<std::optional<policy::PolicyRecord>, PolicyPersistenceError> loadReadOnly();

    static constexpr std::string_view maintenanceLeaseName = ".maintenance-lease.json";
    static constexpr std::string_view serviceTransactionName = ".service-transaction";
    static constexpr std::string_view maintenanceLeaseHolderName = ".maintenance-lease-holder.json";

    // The stored lease, or none when there is no lease file. An unsafe file is an error, and so is a
    // safe file that does not hold a valid canonical lease (never taken for a missing lease).
    std::expected<std::optional<policy::PolicyMaintenanceLease>, policy::PolicyMaintenancePersistenceError>
    loadMaintenanceLease() override;
    // Replaces the lease file atomically; a failure before the rename removes its own temporary.
    std::expected<void, policy::PolicyMaintenancePersistenceError> writeMaintenanceLease(
        const policy::PolicyMaintenanceLease& lease) override;
    // Deletes a safe lease file; nothing to do when there is none. An unsafe one stays. The recorded
    // holder goes with it (best effort: a holder names its lease's transaction, so a stale one is
    // never taken for another lease's).
    std::expected<void, policy::PolicyMaintenancePersistenceError> removeMaintenanceLease() override;
    // The holder file (".maintenance-lease-holder.json": the canonical JSON of "pid", "start_identity",
    // "transaction_id" and "uid", nothing else). An unsafe file, or one that is not exactly such a
    // record, is an error.
    std::expected<std::optional<policy::PolicyMaintenanceLeaseHolder>, policy::PolicyMaintenancePersistenceError>
    loadMaintenanceLeaseHolder() override;
    std::expected<void, policy::PolicyMaintenancePersistenceError> writeMaintenanceLeaseHolder(
        const policy::PolicyMaintenanceLeaseHolder& holder) override;
    // (device, inode) of ".service-transaction" (a folder of the expected owner and group, mode 0700),
    // or none when it does not exist.
    std::expected<std::optional<policy::PolicyTransactionDirectoryIdentity>, policy::PolicyMaintenancePersistenceError>
    serviceTransactionDirectoryIdentity() override;

    // True for ".policy-" + a lowercase canonical UUID + ".tmp"; nothing else is ever swept.
    static bool isRecognizedTemporary(std::string_view name);

private:
    class Guard;
    // The content of a slot read successfully: its exact bytes, their store generation and, when
    // they were decoded, the record they hold (a commit remembers its bytes without a copy of its
    // record; a load that finds them decodes them once). Shared, so the same verified content is never
    // copied per slot.
    struct LoadedSlot {
        std::string bytes;
        std::int64_t storeGeneration = 0;
        std::optional<policy::PolicyRecord> record;
    };
    using Loaded = std::shared_ptr<const LoadedSlot>;
    enum class SlotStatus { valid, absent, invalid };
    struct SlotState {
        SlotStatus status = SlotStatus::absent;
        Loaded loaded; // set exactly when valid
    };

    enum class Need { generation, record };
    SlotState loadSlot(PolicyStoreSlot slot, int directoryFD, Need need) const REQUIRES(lock_);
    Loaded select(const SlotState& primary, const SlotState& mirror) const;
    Loaded selectWithoutRepair(int directoryFD, Need need) const REQUIRES(lock_);
    void writeSlot(PolicyStoreSlot slot, std::string_view bytes, int directoryFD) const;
    void removeRecognizedTemporaries(int directoryFD) const;
    std::string readSecureRegularFile(int fd, const std::string& name, std::size_t maximumBytes) const;
    void writeSecureFile(std::string_view bytes, const std::string& destination, int directoryFD) const;
    // Raises the injected failure of `step`, if any, as the error `code`.
    void inject(PolicyStoreStep step, std::string_view name, const char* code) const;
    bool needsOwnerChange() const;

    std::filesystem::path directory_;
    uid_t expectedOwnerUID_;
    gid_t expectedGroupGID_;
    PolicyStoreFailureInjector failureInjector_;
    // Whether a new file needs fchown to the expected owner and group: the process's effective ids,
    // taken once (nothing in this system changes them). Were they to change, a file would be left
    // with the wrong owner and refused as unsafe by the next read, never taken.
    bool ownerChange_;
    mutable platform::locks::CheckedMutex lock_;
    // The last canonical bytes this instance decoded or wrote, with their record.
    mutable Loaded verified_ GUARDED_BY(lock_);
    // Where slots are read before they are compared with `verified_`.
    mutable std::string readBuffer_ GUARDED_BY(lock_);
};

} // namespace quenlith::policyd

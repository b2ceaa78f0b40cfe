// The first half of a service transaction: the checks before a begin, the begin that publishes the
// journal in phase preparing, and the completion that stages and saves everything a rollback needs.
#include "policy_lifecycle/policy_transaction_preparation.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/fs/at.hpp"
#include "policy_shared/domain/policy_validation.hpp"
#include "policyd/session_runtime/policy_store.hpp"

namespace quenlith::lifecycle {

namespace fs = platform::fs;

namespace {

using Operation = PolicyLifecycleOperation;

// The daemon's record as stored, none without one (raises when it cannot be read).
std::optional<policy::PolicyRecord> storedRecord(policyd::PolicyStore& store) {
    // The result has two layers: a failed load raises, while a successful load without a record is
    // passed on as none. Callers treat none differently: checkBeforeBegin skips its version check,
    // but a product removal in beginPreparation refuses.
    auto record = store.loadReadOnly();
    if (!record) {
        raise(PolicyLifecycleError::other("the policy record cannot be read"));
    }
    return *record;
}

} // namespace

// The paths and the expected owner and group are taken from files, so the checks made here and the
// file operations apply to the same folders and the same owner.
PolicyTransactionPreparation::PolicyTransactionPreparation(const PolicyServiceTransactionConfiguration& configuration,
                                                           const PolicyTransactionFiles& files,
                                                           const PolicyTransactionJournal& journal,
                                                           const PolicyServiceControl& control,
                                                           const PolicyPlatformFileSteps& platform,
                                                           const PolicyProductStaging& staging)
    : files_(files),
      journal_(journal),
      control_(control),
      platform_(platform),
      staging_(staging),
      paths_(files.paths()),
      expectedOwner_(files.expectedOwner()),
      expectedGroup_(files.expectedGroup()),
      productManifest_(configuration.productManifest),
      legacyBridge_(configuration.legacyBridge) {}

// Answers true for a lease that is pending or claimed and names no directory yet, and false when
// there is no lease. Everything else is an error rather than false, so a caller cannot mistake a
// bound or unreadable lease for an absent one.
PolicyLifecycleResult<bool> PolicyTransactionPreparation::hasUnboundMaintenanceTicket() const {
    return lifecycleCatching([&] {
        require(files_.requireRootBoundary());
        struct stat st {};
        // Just ENOENT proves that the directory is absent; any other lstat failure leaves the
        // question open and is refused like an existing directory.
        if (::lstat(paths_.transactionDirectory.c_str(), &st) == 0 || errno != ENOENT) {
            raiseUnsafe("a transaction directory exists");
        }
        policyd::PolicyStore store(paths_.supportDirectory, expectedOwner_, expectedGroup_);
        const auto lease = store.loadMaintenanceLease();
        if (!lease) {
            raiseUnsafe("the maintenance lease cannot be read");
        }
        if (!*lease) {
            return false;
        }
        const auto& l = **lease;
        // Both halves of the directory identity must be unset; a lease with a device but no inode
        // already counts as bound.
        if ((l.phase == policy::PolicyMaintenancePhase::pending || l.phase == policy::PolicyMaintenancePhase::claimed) &&
            !l.transactionDirectoryDevice && !l.transactionDirectoryInode) {
            return true;
        }
        raiseUnsafe("the maintenance lease is already bound");
    });
}

// A trace of an earlier installation gives false, while a state that cannot be judged gives an
// error. For example, an installed daemon with mode 0755 gives false, but one with mode 0777 makes
// hashIfSafe refuse, and that refusal is returned.
PolicyLifecycleResult<bool> PolicyTransactionPreparation::initialInstallationEligible() const {
    return lifecycleCatching([&] {
        if (require(files_.hashIfSafe(paths_.installedDaemon, 0755)) ||
            require(files_.hashIfSafe(paths_.installedPlist, 0644))) {
            return false;
        }
        if (require(control_.serviceProcess())) {
            return false;
        }
        struct stat st {};
        // A missing support directory is the plain first-installation case and must be settled
        // before requireRootBoundary, which needs the directory to exist.
        if (::lstat(paths_.supportDirectory.c_str(), &st) != 0) {
            if (errno == ENOENT) {
                return true;
            }
            raiseUnsafe("the support directory cannot be examined");
        }
        require(files_.requireRootBoundary());
        auto directory = fs::openDirectory(paths_.supportDirectory.string());
        if (!directory) {
            raiseUnsafe("the support directory cannot be opened");
        }
        // An existing support directory still qualifies when it is empty; a single entry in it,
        // whatever its name, makes the answer false.
        return require(PolicyTransactionFiles::directoryNames(directory->get())).empty();
    });
}

// Ties a repair to the session that is running: the daemon that armed it must have the candidate's
// build and digest. The proof records the session's identifier, revision, initial duration and
// policy digest for the journal that beginPreparation writes.
PolicyLifecycleResult<PolicyActiveRepairProof> PolicyTransactionPreparation::proveActiveSameByteRepair(
    std::int64_t candidateServiceBuild, const std::string& candidateDaemonSHA256,
    const std::string& candidatePlistSHA256) const {
    return lifecycleCatching([&] {
        // A healthy daemon is refused here, before the store is read at all. Build 0 and negative
        // builds are not valid candidates.
        if (candidateServiceBuild <= 0 || !policy::PolicyValidation::isSHA256(candidateDaemonSHA256) ||
            !policy::PolicyValidation::isSHA256(candidatePlistSHA256) || control_.daemonHealthy()) {
            raiseUnsafe("an active repair needs a valid candidate and an unhealthy daemon");
        }
        require(files_.requireRootBoundary());
        policyd::PolicyStore store(paths_.supportDirectory, expectedOwner_, expectedGroup_);
        const auto lease = store.loadMaintenanceLease();
        // A failed load and an existing lease are refused alike, so the proof is given only when
        // the absence of a lease is certain.
        if (!lease || *lease) {
            raiseUnsafe("a maintenance lease exists");
        }
        const auto loaded = store.loadReadOnly();
        // The order matters, as each test guards the next dereference: load succeeded, record
        // present, phase not idle, active session present.
        if (!loaded || !*loaded || (*loaded)->phase == policy::PolicyPhase::idle || !(*loaded)->active) {
            raiseUnsafe("no session is running");
        }
        const auto& record = **loaded;
        const auto& session = *record.active;
        // The session stores the build as text, so the comparison is between strings: candidate
        // build 42 matches "42" but not "042".
        if (session.authorityServiceBuild != std::to_string(candidateServiceBuild) ||
            session.authorityBinarySHA256 != candidateDaemonSHA256) {
            raiseUnsafe("the running session was armed by another daemon");
        }
        PolicyActiveRepairProof proof{session.sessionID, record.sessionRevision, session.initialDurationMS,
                                      require(immutablePolicySHA256(session))};
        if (!proof.validate()) {
            raise(PolicyLifecycleError::invalidJournal("the session gives no valid repair proof"));
        }
        return proof;
    });
}

// Publishes the journal as the last change of a begin, after the directories and the product half
// exist, and returns the identity of the transaction directory. The steps run inside
// lifecycleCatching, so that a refusal at any point comes back as a result and the clean-up below
// can still run.
PolicyLifecycleResult<PolicyDirectoryIdentity> PolicyTransactionPreparation::beginPreparation(
    PolicyLifecycleOperation operation, const std::string& transactionID, const PolicyServiceCandidate& candidate,
    const std::optional<PolicyActiveRepairProof>& activeRepairProof,
    const std::optional<policy::PolicyProductScope>& removalScope,
    const std::optional<std::uint32_t>& enrollmentControllerUID) const {
    // These records live outside the lambda because the clean-up needs them after a raise has
    // ended it. Each is set only for something this begin made, so an empty one means there is
    // nothing of that kind to take away.
    std::optional<PolicyDirectoryIdentity> created;
    std::optional<PolicyDirectoryIdentity> stagingIdentity;
    std::optional<PolicyDirectoryIdentity> supportMade; // the support directory, when this begin made it
    bool bridgeWritten = false;
    const bool removesProduct = removalScope && policy::removesProduct(*removalScope);
    policyd::PolicyStore store(paths_.supportDirectory, expectedOwner_, expectedGroup_);

    auto begun = lifecycleCatching([&] {
        // The checks come before the transaction directory is made, so a refusal here leaves at
        // most a support directory that this begin created.
        checkBeforeBegin(operation, removesProduct, store, supportMade);
        createTransactionDirectory(created);
        auto journal = preparingJournal(operation, transactionID, candidate);
        // Product preparation reports the staging directory's identity through stagingIdentity,
        // which the clean-up compares before it removes that directory.
        journal.product = require(staging_.prepareProduct(transactionID, removalScope, stagingIdentity));
        if (legacyBridge_) {
            bridgeProductHalf(journal, bridgeWritten);
        }
        // The record is read here even if checkBeforeBegin has read it already, because the phase
        // must be idle and the controller's uid has to go into the journal. A missing record is
        // refused too, since it has no controller to name.
        if (removesProduct) {
            const auto record = storedRecord(store);
            if (!record || record->phase != policy::PolicyPhase::idle) {
                raiseUnsafe("the product is only removed while no session runs");
            }
            journal.removalControllerUID = record->controllerUID;
        }
        journal.activeRepairProof = activeRepairProof;
        journal.enrollmentControllerUID = enrollmentControllerUID;
        journal.removalScope = removalScope;
        // Validation precedes the write, so a journal that breaks its own rules is never published
        // and the clean-up can still remove the directories.
        require(journal.validate());
        require(journal_.write(journal));
        // Compares the directory at the path with the one created earlier, so the caller gets an
        // identity that still matches after the journal was written. A refusal here leaves the
        // journal in place, because the clean-up stops as soon as a journal exists.
        if (require(files_.transactionDirectoryIdentity()) != *created) {
            raiseUnsafe("the transaction directory was replaced");
        }
        return *created;
    });
    if (!begun && created) {
        cleanupFailedBegin(created, stagingIdentity,
                           stagingIdentity ? staging_.stagingDirectory(transactionID) : std::filesystem::path(),
                           bridgeWritten);
    }
    // Comes after the clean-up of the transaction directory because the support directory is
    // removed only when empty. If the transaction directory had to stay, the support directory
    // stays with it.
    if (!begun && supportMade) {
        // A refused first installation leaves no folder it made; what it cannot take away stays.
        (void)files_.removeEmptyPrivateDirectory(paths_.supportDirectory, *supportMade);
    }
    return begun;
}

// Runs the checks that need no transaction directory. Its one change is to create a missing
// support directory for an install, which it reports through supportMade so that a failed begin
// can undo it.
void PolicyTransactionPreparation::checkBeforeBegin(PolicyLifecycleOperation operation, bool removesProduct,
                                                    policyd::PolicyStore& store,
                                                    std::optional<PolicyDirectoryIdentity>& supportMade) const {
    // An install and a corrupt-state repair skip this test; for the repair it could not work, as
    // storedRecord raises on a record that cannot be read. Otherwise a candidate of build 11 is
    // refused when the record needs at least build 12, while build 12 passes.
    if (productManifest_ && operation != Operation::install && operation != Operation::corruptStateRepair) {
        if (const auto record = storedRecord(store);
            record && productManifest_->serviceBuild < policy::PolicyContract::minimumReaderServiceBuild(*record)) {
            raiseUnsafe("the candidate daemon cannot read the stored record");
        }
    }
    // The application's parent matters only when the product is staged or removed, so a
    // transaction on the daemon alone does not depend on its mode.
    if (productManifest_ || removesProduct) {
        require(PolicyTransactionFiles::verifyApplicationParent(paths_.installedApplication.parent_path(),
                                                                expectedOwner_, expectedGroup_));
    }
    if (operation == Operation::install) {
        struct stat st {};
        if (::lstat(paths_.supportDirectory.c_str(), &st) != 0) {
            if (errno != ENOENT) {
                raiseUnsafe("the support directory cannot be examined");
            }
            require(files_.ensureParent(paths_.supportDirectory, 0700));
            // Set only in the branch where the directory was missing; a support directory that
            // existed before is never a candidate for removal.
            supportMade = require(files_.privateDirectoryIdentity(paths_.supportDirectory));
        }
    }
    // Has to follow the creation above, since it refuses when the support directory does not
    // exist.
    require(files_.requireRootBoundary());
    struct stat st {};
    // The journal lies inside the transaction directory, so it is tested first: a directory with a
    // journal is reported as invalidJournal, one without as unsafeState.
    if (::lstat(paths_.journalURL.c_str(), &st) == 0) {
        raise(PolicyLifecycleError::invalidJournal("a journal exists"));
    }
    if (::lstat(paths_.transactionDirectory.c_str(), &st) == 0) {
        raiseUnsafe("a transaction directory exists");
    }
}

// Creates the directory under the folder lock that the daemon's store also takes for its writes.
// The lock ends with this function; it must not be held any longer, because a writing store
// operation on the same folder may not run under it.
void PolicyTransactionPreparation::createTransactionDirectory(std::optional<PolicyDirectoryIdentity>& created) const {
    const auto support = require(files_.lockSupportDirectory());
    const std::string name = paths_.transactionDirectory.filename().string();
    // mkdir fails on an existing name, so a directory that appeared after checkBeforeBegin is
    // refused instead of adopted.
    if (!fs::mkdirAt(support.get(), name, 0700)) {
        raiseUnsafe("the transaction directory cannot be created");
    }
    auto directory = fs::openDirectoryAt(support.get(), name);
    // Owner and mode are set through the open descriptor, not the path. The mode is repeated
    // because mkdir applies the umask: with a umask of 0277, 0700 would become 0500.
    if (!directory || !fs::changeOwner(directory->get(), expectedOwner_, expectedGroup_) ||
        !fs::changeMode(directory->get(), 0700)) {
        raiseUnsafe("the transaction directory cannot be set up");
    }
    // The identity is recorded before the sync, so a failed sync still lets the begin remove the
    // directory.
    created = require(files_.transactionDirectoryIdentity());
    if (!fs::sync(support.get())) {
        raiseUnsafe("the support directory cannot be synced");
    }
}

// Builds the journal in memory from the candidate's digests and those of the installed files. A
// file that does not exist leaves its digest empty, and completePreparation then saves no copy of
// it; a file with an unexpected owner or mode raises.
PolicyLifecycleJournal PolicyTransactionPreparation::preparingJournal(PolicyLifecycleOperation operation,
                                                                      const std::string& transactionID,
                                                                      const PolicyServiceCandidate& candidate) const {
    PolicyLifecycleJournal journal;
    journal.transactionID = transactionID;
    journal.operation = operation;
    journal.phase = PolicyLifecyclePhase::preparing;
    journal.candidateDaemonSHA256 = candidate.daemonSHA256;
    journal.candidatePlistSHA256 = candidate.plistSHA256;
    journal.priorDaemonSHA256 = require(files_.hashIfSafe(paths_.installedDaemon, 0755));
    journal.priorPlistSHA256 = require(files_.hashIfSafe(paths_.installedPlist, 0644));
    // The policy slots are digested for the operations that may later save them. An update without
    // a product manifest leaves both digests empty, and completePreparation does not ask for them.
    if (operation == Operation::corruptStateRepair || operation == Operation::remove ||
        (operation == Operation::update && productManifest_)) {
        const auto slot = [&](policyd::PolicyStoreSlot s) {
            return require(files_.hashIfSafe(paths_.supportDirectory / std::string(policyd::fileName(s)), 0600));
        };
        journal.priorPolicySHA256 = slot(policyd::PolicyStoreSlot::primary);
        journal.priorPolicyMirrorSHA256 = slot(policyd::PolicyStoreSlot::mirror);
    }
    // Unlike the other operations, this repair cannot go on with a missing file, so all four
    // digests must be present. The directory just made is removed before the raise; the begin's
    // clean-up then finds no directory and stops without an error.
    if (operation == Operation::corruptStateRepair &&
        (!journal.priorDaemonSHA256 || !journal.priorPlistSHA256 || !journal.priorPolicySHA256 ||
         !journal.priorPolicyMirrorSHA256)) {
        (void)files_.removeTransactionDirectory();
        raiseUnsafe("a corrupt-state repair needs the installed daemon, property list and both policy slots");
    }
    return journal;
}

// Moves the product half and both slot digests out of the journal into the bridge state file, so
// the published journal holds none of them. completePreparation reads the product back from there.
void PolicyTransactionPreparation::bridgeProductHalf(PolicyLifecycleJournal& journal, bool& bridgeWritten) const {
    if (!journal.product || !journal.priorPolicySHA256 || !journal.priorPolicyMirrorSHA256) {
        raiseUnsafe("the legacy adapter needs a product half and both policy digests");
    }
    bridgeWritten = true; // a partial bridge file is removed by the clean-up as well
    staging_.writeBridgeState(journal.transactionID, *journal.product, *journal.priorPolicySHA256,
                              *journal.priorPolicyMirrorSHA256);
    // Cleared only after the bridge state is written, because until then the journal holds the
    // values being saved. With no product in the journal, an update later skips its own copy of
    // the policy slots.
    journal.product.reset();
    journal.priorPolicySHA256.reset();
    journal.priorPolicyMirrorSHA256.reset();
}

// Takes back what a failed begin made, and only while nothing is published and the identities
// still match. A mismatch ends it quietly and leaves both directories, since what now lies at the
// path is not what the begin created.
void PolicyTransactionPreparation::cleanupFailedBegin(const std::optional<PolicyDirectoryIdentity>& transactionIdentity,
                                                      const std::optional<PolicyDirectoryIdentity>& stagingIdentity,
                                                      const std::filesystem::path& staging, bool bridgeWritten) const {
    // Every failure here keeps what is left; the begin's own error is the one reported.
    (void)lifecycleCatching([&] {
        require(files_.requireRootBoundary());
        // Guards against deleting a live transaction: once a journal exists or the lease is bound
        // to a directory, the directories are needed and must stay.
        require(files_.requireUnpublishedPreparation());
        if (!transactionIdentity || require(files_.transactionDirectoryIdentity()) != *transactionIdentity) {
            return;
        }
        if (stagingIdentity) {
            if (require(files_.privateDirectoryIdentity(staging)) != *stagingIdentity) {
                return;
            }
            // The bridge file goes first because its directory is removed only when empty. It may
            // be missing if the write failed early, which removeKnownFile accepts.
            if (bridgeWritten) {
                require(files_.removeKnownFile(staging / PolicyProductStaging::bridgeStateName, 0600));
            }
            require(files_.removeEmptyPrivateDirectory(staging, *stagingIdentity));
        }
        // Removed last, so if the staging directory cannot be taken away, the transaction
        // directory stays as well.
        require(files_.removeEmptyPrivateDirectory(paths_.transactionDirectory, *transactionIdentity));
    });
}

// Works from the journal on disk, not from values kept by beginPreparation, so it can run in
// another process. Any refusal leaves the phase at preparing; the saved copies made so far stay
// where they are.
PolicyLifecycleResult<void> PolicyTransactionPreparation::completePreparation() const {
    return lifecycleCatching([&] {
        auto journal = require(journal_.load());
        if (journal.phase != PolicyLifecyclePhase::preparing) {
            raise(PolicyLifecycleError::invalidJournal("the journal is not preparing"));
        }
        if (productManifest_) {
            // The legacy adapter keeps the product half in the bridge state, not in the journal.
            auto withProduct = journal;
            // The product is added to a copy so that it does not slip into the journal that
            // writePhase publishes at the end.
            if (!withProduct.product && legacyBridge_) {
                withProduct.product = require(staging_.readLegacyProductState(journal)).product;
            }
            staging_.stageCandidates(withProduct);
        }
        if (legacyBridge_) {
            staging_.saveLegacyFiles(journal);
        }
        if (journal.priorDaemonSHA256) {
            // replaceFixed checks the digest taken at the begin, so a daemon changed since then is
            // refused and not saved as the prior one. The copy gets mode 0700 in place of the
            // installed 0755.
            require(files_.replaceFixed(paths_.installedDaemon, paths_.priorDaemon, 0700, *journal.priorDaemonSHA256));
        }
        if (journal.priorPlistSHA256) {
            require(files_.replaceFixed(paths_.installedPlist, paths_.priorPlist, 0600, *journal.priorPlistSHA256));
        }
        require(platform_.savePriorPlatformFiles(journal));
        const auto primary = paths_.supportDirectory / std::string(policyd::fileName(policyd::PolicyStoreSlot::primary));
        const auto mirror = paths_.supportDirectory / std::string(policyd::fileName(policyd::PolicyStoreSlot::mirror));
        // Only a removal, or an update whose journal itself holds the product, copies the slots.
        // Both slots stay in place for the daemon in that case.
        const bool copySlots = journal.operation == Operation::remove || (journal.operation == Operation::update && journal.product);
        if (copySlots || journal.operation == Operation::corruptStateRepair) {
            // The digests are optional in the journal, so they are tested before being
            // dereferenced below.
            if (!journal.priorPolicySHA256 || !journal.priorPolicyMirrorSHA256) {
                raise(PolicyLifecycleError::invalidJournal("the journal has no prior policy digests"));
            }
            if (copySlots) {
                require(files_.replaceFixed(primary, paths_.priorPolicy, 0600, *journal.priorPolicySHA256));
                require(files_.replaceFixed(mirror, paths_.priorPolicyMirror, 0600, *journal.priorPolicyMirrorSHA256));
            } else {
                // The repaired daemon must start without a record.
                require(files_.moveFixed(primary, paths_.priorPolicy, 0600, *journal.priorPolicySHA256));
                // If a run stops between the two moves, repeating them works: moveFixed accepts a
                // source that is gone when its destination is in place.
                require(files_.moveFixed(mirror, paths_.priorPolicyMirror, 0600, *journal.priorPolicyMirrorSHA256));
            }
        }
        // Must stay the last step: the phase prepared states that the staged candidates and the
        // saved files are complete, which is true only once everything above has succeeded.
        journal_.writePhase(journal, PolicyLifecyclePhase::prepared);
    });
}

} // namespace quenlith::lifecycle

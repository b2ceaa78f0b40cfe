// Settling a transaction an earlier run left behind, before anything new is prepared.
#include "policy_lifecycle/policy_transaction_reconciliation.hpp"

#include <cerrno>

#include <fmt/format.h>

#include "platform/fs/at.hpp"
#include "policy_lifecycle/policy_file_checks.hpp"
#include "policy_shared/domain/policy_validation.hpp"
#include "policyd/session_runtime/policy_store.hpp"

namespace quenlith::lifecycle {

namespace {

using Operation = PolicyLifecycleOperation;
using Phase = PolicyLifecyclePhase;

} // namespace

PolicyTransactionReconciliation::PolicyTransactionReconciliation(
    const PolicyServiceTransactionConfiguration& configuration, const PolicyTransactionFiles& files,
    const PolicyTransactionJournal& journal, const PolicyServiceControl& control, const PolicyProductStaging& staging,
    const PolicyTransactionRollback& rollback, platform::log::Logger logger)
    : files_(files),
      journal_(journal),
      control_(control),
      staging_(staging),
      rollback_(rollback),
      paths_(files.paths()),
      expectedOwner_(files.expectedOwner()),
      expectedGroup_(files.expectedGroup()),
      productManifest_(configuration.productManifest),
      legacyBridge_(configuration.legacyBridge),
      removalDeclarationSHA256_(configuration.removalDeclarationSHA256),
      logger_(std::move(logger)) {}

PolicyLifecycleResult<bool> PolicyTransactionReconciliation::reconcileExisting(
    PolicyLifecycleOperation operation, const PolicyServiceCandidate& candidate) {
    return lifecycleCatching([&]() -> bool {
        const int journalStatus = detail::entryStatus(paths_.journalURL);
        if (journalStatus == ENOENT) {
            return reconcileWithoutJournal();
        }
        if (journalStatus != 0) {
            raiseUnsafe("the journal cannot be examined");
        }
        const auto journal = require(journal_.load());
        require(staging_.validateProductOwner(journal));
        requireThisPackagesJournal(journal, operation, candidate);
        if (enrolledBeforeItEnded(journal)) {
            return true;
        }
        if (journal.operation == Operation::remove && journal.phase == Phase::preparing) {
            // A removal's approval lasts until the removal has finished: its preparation is completed,
            // never rolled back into a removal that would need to be approved again.
            outcome.resumedRemovalPreparation = true;
            return true;
        }
        return settle(journal);
    });
}

bool PolicyTransactionReconciliation::reconcileWithoutJournal() {
    const int directoryStatus = detail::entryStatus(paths_.transactionDirectory);
    if (directoryStatus == ENOENT) {
        finishEndedTransactionLease();
        return false;
    }
    if (directoryStatus != 0) {
        raiseUnsafe("the transaction directory cannot be examined");
    }
    require(files_.requireRootBoundary());
    const auto identity = require(files_.privateDirectoryIdentity(paths_.transactionDirectory));
    if (files_.cleanupAuthorizedFor(identity)) {
        // A run killed while it removed its folder, after the daemon authorised the clean-up:
        // what is left goes, and that run's last step is taken now.
        require(files_.removeTransactionDirectory());
        finishEndedTransactionLease();
        return false;
    }
    require(files_.requireUnpublishedPreparation());
    {
        // A begin killed during its first journal write leaves the journal's temporary.
        auto directory = platform::fs::openDirectory(paths_.transactionDirectory.string());
        if (!directory) {
            raiseUnsafe("the transaction directory cannot be opened");
        }
        require(files_.removeStaleTemporaries(directory->get()));
    }
    require(files_.removeEmptyPrivateDirectory(paths_.transactionDirectory, identity));
    removeUnpublishedStaging();
    outcome.recoveredUnpublishedPreparation = true;
    return false;
}

void PolicyTransactionReconciliation::requireThisPackagesJournal(const PolicyLifecycleJournal& journal,
                                                                 PolicyLifecycleOperation operation,
                                                                 const PolicyServiceCandidate& candidate) const {
    if ((journal.operation == Operation::remove) != (operation == Operation::remove) ||
        journal.candidate() != candidate) {
        raise(PolicyLifecycleError::invalidJournal(
            "An unfinished installation or removal of another package is pending. Run that package's installer "
            "again to finish it first."));
    }
    if (legacyBridge_) {
        return;
    }
    std::optional<std::string> expected;
    if (productManifest_) {
        expected = productManifest_->digest;
    } else if (journal.removalScope && policy::removesProduct(*journal.removalScope)) {
        expected = removalDeclarationSHA256_;
    }
    const bool matches =
        journal.product ? expected == std::optional<std::string>(journal.product->manifestSHA256) : !expected;
    if (!matches) {
        raise(PolicyLifecycleError::invalidJournal(
            "An unfinished installation of another Quenlith package is pending. Run that package's installer "
            "again to finish it first."));
    }
}

bool PolicyTransactionReconciliation::enrolledBeforeItEnded(const PolicyLifecycleJournal& journal) const {
    if ((journal.operation != Operation::install && journal.operation != Operation::corruptStateRepair) ||
        journal.phase != Phase::candidateInstalled || !journal.enrollmentControllerUID) {
        return false;
    }
    policyd::PolicyStore store(paths_.supportDirectory, expectedOwner_, expectedGroup_);
    const auto record = store.loadReadOnly();
    if (!record) {
        raise(PolicyLifecycleError::other("the policy record cannot be read"));
    }
    if (!*record) {
        return false;
    }
    // The daemon enrolled the controller before the crash: the install is finished forward.
    if (**record != policy::PolicyRecord::initial(*journal.enrollmentControllerUID)) {
        raise(PolicyLifecycleError::invalidJournal("the record is not the enrolled controller's first record"));
    }
    return true;
}

bool PolicyTransactionReconciliation::settle(const PolicyLifecycleJournal& journal) {
    switch (require(journal.recoveryAction())) {
        case PolicyLifecycleRecoveryAction::finishForward:
            return true;
        case PolicyLifecycleRecoveryAction::finishRollback:
            require(rollback_.finishReconciledRollback(journal));
            outcome.recoveredRollback = true;
            return false;
        case PolicyLifecycleRecoveryAction::rollback:
            if ((journal.operation == Operation::update || journal.operation == Operation::corruptStateRepair ||
                 journal.operation == Operation::remove) &&
                (journal.phase == Phase::preparing || journal.phase == Phase::prepared)) {
                // The apply stops the prior daemon before it records that it did: a run that ended in
                // between left the prior daemon installed but unloaded, and only a loaded daemon can be
                // asked. Loading it again changes nothing when it still runs.
                if (require(files_.hashIfSafe(paths_.installedPlist, 0644))) {
                    (void)control_.bootstrap();
                }
                const auto identity = require(files_.transactionDirectoryIdentity());
                require(control_.authority()->advance(journal.transactionID, identity.device, identity.inode));
            }
            require(rollback_.rollbackAndFinish(journal));
            outcome.recoveredRollback = true;
            return false;
    }
    return false;
}

void PolicyTransactionReconciliation::finishEndedTransactionLease() const {
    // A run killed between removing its transaction folder and reporting the end to the daemon leaves
    // the daemon's lease in "cleanup_authorized", bound to a folder that is gone: that run's last step
    // is taken now, as it would have taken it. The daemon answers only the lifecycle build that owns
    // the lease; for any other, a daemon that starts retires such a lease itself.
    const auto leasePath = paths_.supportDirectory / std::string(policyd::PolicyStore::maintenanceLeaseName);
    if (detail::entryStatus(leasePath) == ENOENT) {
        return;
    }
    // Any other lease, or one that cannot be read, is left to the checks that follow.
    policyd::PolicyStore store(paths_.supportDirectory, expectedOwner_, expectedGroup_);
    const auto lease = store.loadMaintenanceLease();
    if (!lease || !*lease || (*lease)->phase != policy::PolicyMaintenancePhase::cleanupAuthorized ||
        !(*lease)->transactionDirectoryDevice || !(*lease)->transactionDirectoryInode) {
        return;
    }
    const auto& ended = **lease;
    const auto installed = require(files_.hashIfSafe(paths_.installedDaemon, 0755));
    const std::string phase = ended.candidateDaemonSHA256 && installed == ended.candidateDaemonSHA256 ? "committed"
                                                                                                   : "rolled_back";
    auto finished = lifecycleCatching([&] {
        require(control_.authority()->finish(ended.transactionID, phase, *ended.transactionDirectoryDevice,
                                    *ended.transactionDirectoryInode));
    });
    if (finished) {
        logger_.info(fmt::format("action=finish phase={} result=ok", phase));
    } else if (control_.statusQuery()) {
        (void)control_.statusQuery()();
    }
}

void PolicyTransactionReconciliation::removeUnpublishedStaging() const {
    // A begin killed after it made the product's staging directory and before its journal named it
    // leaves that directory empty; one that holds anything stays.
    const auto parent = paths_.installedApplication.parent_path();
    auto directory = platform::fs::openDirectory(parent.string());
    if (!directory) {
        return;
    }
    for (const auto& name : require(PolicyTransactionFiles::directoryNames(directory->get()))) {
        if (!name.starts_with(PolicyProductStaging::stagingPrefix) ||
            !policy::PolicyValidation::isCanonicalUUID(
                std::string_view(name).substr(PolicyProductStaging::stagingPrefix.size()))) {
            continue;
        }
        const auto staging = parent / name;
        const auto identity = files_.privateDirectoryIdentity(staging);
        auto entries = platform::fs::openDirectory(staging.string());
        if (identity && entries && require(PolicyTransactionFiles::directoryNames(entries->get())).empty()) {
            require(files_.removeEmptyPrivateDirectory(staging, *identity));
        }
    }
}

} // namespace quenlith::lifecycle

// Putting the state recorded before a transaction back. Every step first looks whether the installed
// file already is the prior one, so an interrupted rollback simply runs again.
#include "policy_lifecycle/policy_transaction_rollback.hpp"

#include <unistd.h>

#include <fmt/format.h>

#include "policy_lifecycle/policy_product_group_steps.hpp"
#include "policy_shared/domain/policy_session_projection_files.hpp"
#include "policyd/session_runtime/policy_store.hpp"

namespace quenlith::lifecycle {

namespace {

using Operation = PolicyLifecycleOperation;

// An installation onto a machine without the product: neither Guardian nor the bundles were there.
bool firstInstallation(const PolicyLifecycleJournal& journal) {
    return journal.operation == Operation::install && !journal.priorDaemonSHA256 && !journal.priorPlistSHA256 &&
           (!journal.product || (!journal.product->priorApplicationSHA256 && !journal.product->priorRuntimeSHA256));
}

} // namespace

PolicyTransactionRollback::PolicyTransactionRollback(const PolicyServiceTransactionConfiguration& configuration,
                                                     const PolicyTransactionFiles& files,
                                                     const PolicyTransactionJournal& journal,
                                                     const PolicyServiceControl& control,
                                                     const PolicyPlatformFileSteps& platform,
                                                     const PolicyProductStaging& staging,
                                                     const PolicyProductBundles& bundles, platform::log::Logger logger)
    : files_(files),
      journal_(journal),
      control_(control),
      platform_(platform),
      staging_(staging),
      bundles_(bundles),
      paths_(files.paths()),
      layout_(configuration.layout),
      legacyBridge_(configuration.legacyBridge),
      logger_(std::move(logger)) {}

PolicyLifecycleResult<void> PolicyTransactionRollback::rollback(const PolicyLifecycleJournal& journal) const {
    return lifecycleCatching([&] {
        PolicyLifecycleJournal current = journal;
        journal_.writePhase(current, PolicyLifecyclePhase::rollingBack);
        require(control_.bootoutIfPresent());
        require(bundles_.restoreProductApplication(current));
        require(platform_.restorePlatformFiles(current));
        restoreDaemon(current);
        if (current.operation == Operation::corruptStateRepair || (current.operation == Operation::update && current.product)) {
            if (!current.priorPolicySHA256 || !current.priorPolicyMirrorSHA256) {
                raise(PolicyLifecycleError::invalidJournal("the journal has no prior policy digests"));
            }
            restoreSlot(paths_.priorPolicy, slotPath(policyd::PolicyStoreSlot::primary), *current.priorPolicySHA256);
            restoreSlot(paths_.priorPolicyMirror, slotPath(policyd::PolicyStoreSlot::mirror),
                        *current.priorPolicyMirrorSHA256);
        }
        // Steps after this one read the operation and prior digests from the legacy form.
        const PolicyLifecycleJournal effective = legacyBridge_ ? restoreLegacyState(current) : current;
        restoreDefinitionAndLoad(effective);
        // Last, since the next run checks code against them while anything they vouch for is left.
        require(platform_.removeAddedTrustAnchors(current));
        current.phase = PolicyLifecyclePhase::rolledBack;
        require(journal_.write(current));
    });
}

std::filesystem::path PolicyTransactionRollback::slotPath(policyd::PolicyStoreSlot slot) const {
    return paths_.supportDirectory / std::string(policyd::fileName(slot));
}

void PolicyTransactionRollback::restoreSlot(const std::filesystem::path& saved, const std::filesystem::path& slot,
                                            const std::string& digest) const {
    if (require(files_.hashIfSafe(saved, 0600)) == std::optional<std::string>(digest)) {
        require(files_.replaceFixed(saved, slot, 0600, digest));
    } else if (require(files_.hashIfSafe(slot, 0600)) != std::optional<std::string>(digest)) {
        raiseUnsafe("neither the saved copy nor the slot holds the prior policy");
    }
}

void PolicyTransactionRollback::restoreDaemon(const PolicyLifecycleJournal& current) const {
    if (!current.priorDaemonSHA256) {
        require(files_.removeKnownFile(paths_.installedDaemon, 0755));
    } else if (require(files_.hashIfSafe(paths_.installedDaemon, 0755)) != current.priorDaemonSHA256) {
        if (require(files_.hashIfSafe(paths_.priorDaemon, 0700)) != current.priorDaemonSHA256) {
            raiseUnsafe("the saved daemon is missing or differs from the recorded one");
        }
        require(files_.replaceFixed(paths_.priorDaemon, paths_.installedDaemon, 0755, *current.priorDaemonSHA256));
    }
}

PolicyLifecycleJournal PolicyTransactionRollback::restoreLegacyState(const PolicyLifecycleJournal& current) const {
    const auto legacy = require(staging_.readLegacyProductState(current));
    const auto staging = staging_.stagingDirectory(current.transactionID);
    const auto savedLease = staging / PolicyProductStaging::savedLeaseName;
    if (const auto lease = require(files_.hashIfSafe(savedLease, 0600))) {
        require(files_.replaceFixed(savedLease,
                                    paths_.supportDirectory / std::string(policyd::PolicyStore::maintenanceLeaseName),
                                    0600, *lease));
    }
    restoreSlot(staging / PolicyServicePaths::priorPolicyName, slotPath(policyd::PolicyStoreSlot::primary),
                legacy.priorPolicySHA256);
    restoreSlot(staging / PolicyServicePaths::priorPolicyMirrorName, slotPath(policyd::PolicyStoreSlot::mirror),
                legacy.priorPolicyMirrorSHA256);
    auto effective = current.legacy();
    require(journal_.write(effective));
    return effective;
}

void PolicyTransactionRollback::restoreDefinitionAndLoad(const PolicyLifecycleJournal& effective) const {
    if (!effective.priorPlistSHA256) {
        require(files_.removeKnownFile(paths_.installedPlist, 0644));
        // The definition's folder, when nothing else is in it: before the trust anchors go, so that
        // their folder, which holds it, is empty then too.
        ::rmdir(paths_.installedPlist.parent_path().c_str());
        removeInstallSlots(effective);
        return;
    }
    if (require(files_.hashIfSafe(paths_.installedPlist, 0644)) != effective.priorPlistSHA256) {
        if (require(files_.hashIfSafe(paths_.priorPlist, 0600)) != effective.priorPlistSHA256) {
            raiseUnsafe("the saved property list is missing or differs from the recorded one");
        }
        require(files_.replaceFixed(paths_.priorPlist, paths_.installedPlist, 0644, *effective.priorPlistSHA256));
    }
    switch (effective.operation) {
        case Operation::activeSameByteRepair:
            if (effective.priorDaemonSHA256) {
                (void)control_.bootstrap(); // the unchanged daemon may still be loaded
            }
            break;
        case Operation::corruptStateRepair:
            require(control_.bootstrap());
            require(control_.waitForRecoveringDaemon());
            break;
        case Operation::install:
        case Operation::update:
        case Operation::remove:
            require(control_.bootstrap());
            require(control_.waitForPriorDaemon());
            removeInstallSlots(effective);
            break;
    }
}

void PolicyTransactionRollback::removeInstallSlots(const PolicyLifecycleJournal& effective) const {
    // An install began from an absent or empty state folder: whatever the new daemon wrote there
    // (its enrolment) goes with it, or the folder would never count as empty again.
    if (effective.operation == Operation::install) {
        require(files_.removeKnownFile(slotPath(policyd::PolicyStoreSlot::primary), 0600));
        require(files_.removeKnownFile(slotPath(policyd::PolicyStoreSlot::mirror), 0600));
    }
}

void PolicyTransactionRollback::removeFirstInstallationTraces(const PolicyLifecycleJournal& journal) const {
    if (journal.operation != Operation::install || journal.priorDaemonSHA256 || journal.priorPlistSHA256) {
        return;
    }

    // What the daemon the installation started published for the user it enrolled: no daemon is left
    // to publish, nor to take it away.
    if (journal.enrollmentControllerUID) {
        if (!policy::PolicySessionProjectionFiles(layout_).remove(*journal.enrollmentControllerUID)) {
            logger_.error("action=cleanup result=failed code=status_left cause=the status Guardian published could "
                          "not be removed");
        }
    }
    // The state folder the installation made, when nothing else is in it (the journal's folder went
    // just before).
    ::rmdir(paths_.supportDirectory.c_str());
}

PolicyLifecycleResult<void> PolicyTransactionRollback::finishReconciledRollback(
    const PolicyLifecycleJournal& journal) const {
    auto finished = lifecycleCatching([&] {
        require(bundles_.cleanupProductStaging(journal));
        if (journal.operation == Operation::install || journal.operation == Operation::activeSameByteRepair) {
            // The group a first installation made, now that the staged bundles in it are gone; before
            // the journal, so that a run stopped here is finished by the next one.
            if (firstInstallation(journal)) {
                PolicyProductGroupSteps::remove(layout_);
            }
            require(files_.removeTransactionDirectory());
            removeFirstInstallationTraces(journal);
            return;
        }
        const auto identity = require(files_.transactionDirectoryIdentity());
        const auto daemon = control_.authority();
        require(daemon->finish(journal.transactionID, "cleanup_authorized", identity.device, identity.inode));
        require(files_.removeTransactionDirectory());
        require(daemon->finish(journal.transactionID, "rolled_back", identity.device, identity.inode));
    });
    if (finished) {
        logger_.info("action=cleanup result=ok");
    } else {
        logger_.error("action=cleanup result=failed code=cleanup_incomplete");
    }
    return finished;
}

PolicyLifecycleResult<void> PolicyTransactionRollback::rollbackAndFinish(const PolicyLifecycleJournal& journal) const {
    logger_.info("action=rollback result=started");
    auto done = lifecycleCatching([&] {
        require(rollback(journal));
        require(finishReconciledRollback(require(journal_.load())));
    });
    if (done) {
        logger_.info("action=rollback result=ok");
    } else {
        logger_.error(fmt::format("action=rollback result=failed code={}", done.error().logCode()));
    }
    return done;
}

} // namespace quenlith::lifecycle

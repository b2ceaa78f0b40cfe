// Carrying a prepared transaction forward to committed, one durable phase at a time, and cleaning
// up. Every step looks at the disk first, so a run interrupted anywhere is resumed by the next one.
#include "policy_lifecycle/policy_product_group_steps.hpp"
#include "policy_lifecycle/policy_transaction_apply.hpp"

#include <sys/stat.h>

#include <cerrno>

#include <fmt/format.h>

#include "platform/fs/at.hpp"
#include "policy_identity/policy_removal_helper_stage.hpp"
#include "policy_lifecycle/policy_product_tree.hpp"
#include "policy_shared/domain/policy_session_projection_files.hpp"
#include "policyd/session_runtime/policy_store.hpp"

namespace quenlith::lifecycle {

namespace fs = platform::fs;

namespace {

using Operation = PolicyLifecycleOperation;
using Phase = PolicyLifecyclePhase;

} // namespace

// The layout and paths are taken from `files`, so every step here works on the same tree as the
// file helper. The manifest, the bridge flag and the removal declaration digest come from the
// configuration and later decide which prepared transaction this package may carry on.
PolicyTransactionApply::PolicyTransactionApply(const PolicyServiceTransactionConfiguration& configuration,
                                               const PolicyTransactionFiles& files,
                                               const PolicyTransactionJournal& journal,
                                               const PolicyServiceControl& control,
                                               const PolicyPlatformFileSteps& platform,
                                               const PolicyProductStaging& staging,
                                               const PolicyProductBundles& bundles,
                                               const PolicyRemovalUserSteps& userSteps,
                                               const PolicyTransactionRollback& rollback, platform::log::Logger logger)
    : files_(files),
      journal_(journal),
      control_(control),
      platform_(platform),
      staging_(staging),
      bundles_(bundles),
      userSteps_(userSteps),
      rollback_(rollback),
      layout_(files.layout()),
      paths_(files.paths()),
      productManifest_(configuration.productManifest),
      legacyBridge_(configuration.legacyBridge),
      removalDeclarationSHA256_(configuration.removalDeclarationSHA256),
      logger_(std::move(logger)) {}

// Works in two stages. An error while loading and checking the journal is returned as it is, with
// no rollback, since nothing of the candidate has been applied by this run. An error while
// applying is rolled back, unless the transaction had already reached committed or cleaned.
PolicyLifecycleResult<void> PolicyTransactionApply::applyAndCommit(
    const std::shared_ptr<PolicyLifecycleMaintenanceAuthority>& client, const PolicyServiceCandidate& candidate) const {
    PolicyLifecycleJournal journal;
    auto entry = lifecycleCatching([&] {
        journal = require(journal_.load());
        require(staging_.validateProductOwner(journal));
        require(control_.stopRuntimeForMaintenance(journal));
        if (journal.candidate() != candidate) {
            raise(PolicyLifecycleError::invalidJournal("the transaction was prepared for other candidates"));
        }
        // A product package expects its manifest's digest, a product removal its declaration's
        // digest, and a service-only transaction none at all, so no value on both sides is a
        // match. The legacy bridge skips this because its journal may have no product until
        // adoptLegacyProduct adds one.
        if (!legacyBridge_) {
            std::optional<std::string> expected;
            if (productManifest_) {
                expected = productManifest_->digest;
            } else if (journal.removesProduct()) {
                expected = removalDeclarationSHA256_;
            }
            const std::optional<std::string> recorded =
                journal.product ? std::optional<std::string>(journal.product->manifestSHA256) : std::nullopt;
            if (recorded != expected) {
                raise(PolicyLifecycleError::invalidJournal("the transaction was prepared by another package"));
            }
        }
    });
    if (!entry) {
        return entry;
    }
    auto applied = lifecycleCatching([&] {
        if (journal.operation == Operation::remove) {
            applyRemoval(journal, client);
        } else {
            applyService(journal, client);
        }
    });
    if (applied) {
        return applied;
    }
    logger_.error(fmt::format("action=apply phase={} result=failed code={}", policy::toString(journal.phase),
                              applied.error().logCode()));
    // The journal is passed by reference and its phase moves with each writePhase, so this sees
    // how far the run got. Past committed there is no way back: the error is returned and the next
    // run finishes the cleanup.
    if (journal.phase != Phase::cleaned && journal.phase != Phase::committed) {
        // The rollback logs its own outcome; the first error is the one reported.
        (void)rollback_.rollbackAndFinish(journal);
    }
    return applied;
}

// The phase blocks are ordered so that a run enters at the recorded phase and falls through the
// rest. A journal at priorStopped, for example, skips the stopping, installs the candidate and
// goes on to committed. The client connection is unused here; the daemon is reached through
// control_.authority() once it is bootstrapped.
void PolicyTransactionApply::applyService(PolicyLifecycleJournal& journal,
                                          const std::shared_ptr<PolicyLifecycleMaintenanceAuthority>&) const {
    const auto operation = journal.operation;
    if (journal.phase == Phase::prepared) {
        if (operation == Operation::update || operation == Operation::corruptStateRepair) {
            require(control_.bootoutIfPresent());
        } else if (operation == Operation::activeSameByteRepair) {
            // This repair is for a daemon that does not work, so a healthy one is refused before
            // anything is stopped.
            if (control_.daemonHealthy()) {
                raise(PolicyLifecycleError::transaction(PolicyServiceTransactionError::healthFailed,
                                                        "the daemon to repair reports healthy"));
            }
            require(control_.bootoutIfPresent());
        }
        // An install has no prior daemon to stop and stays at prepared, which is why the next
        // block accepts both phases.
        if (operation != Operation::install) {
            journal_.writePhase(journal, Phase::priorStopped);
        }
    }
    if (journal.phase == Phase::prepared || journal.phase == Phase::priorStopped) {
        if (!journal.candidateDaemonSHA256 || !journal.candidatePlistSHA256) {
            raise(PolicyLifecycleError::invalidJournal("the journal names no candidate"));
        }
        // The platform files first: the daemon checks code against the trust anchors they bring.
        require(platform_.installPlatformFiles(journal));
        require(control_.installCandidate(*journal.candidateDaemonSHA256, *journal.candidatePlistSHA256));
        journal_.writePhase(journal, Phase::candidateInstalled);
    }
    // A finished product transaction needs only its cleanup, and returns before the installed
    // daemon is hashed or the job is touched.
    if (journal.product && (journal.phase == Phase::cleaned || journal.phase == Phase::committed)) {
        require(bundles_.finishProductCleanup(journal));
        return;
    }
    // Runs on resumed transactions as well, so files changed since the last run are noticed before
    // the daemon is started from them. A missing file has no digest and fails the comparison too.
    if (!journal.candidateDaemonSHA256 || !journal.candidatePlistSHA256 ||
        require(files_.hashIfSafe(paths_.installedDaemon, 0755)) != journal.candidateDaemonSHA256 ||
        require(files_.hashIfSafe(paths_.installedPlist, 0644)) != journal.candidatePlistSHA256) {
        raiseUnsafe("the installed daemon is not the candidate");
    }
    require(platform_.verifyPlatformFiles(journal));
    // Each of these phases restarts from the bootstrap. A run killed at appInstalled loads the job
    // again, writes candidateHealthy once more and calls exchangeProductApplication a second time,
    // so that step has to cope with an application already exchanged.
    const bool forward = journal.phase == Phase::candidateInstalled || journal.phase == Phase::candidateHealthy ||
                         journal.phase == Phase::appInstalled || journal.phase == Phase::verified;
    if (forward) {
        // A run killed after its bootstrap left the job loaded, whether or not its daemon runs now (an
        // idle daemon ends itself); bootstrapping a loaded job fails.
        if (require(control_.serviceProcess()) ||
            control_.run(PolicyLifecycleProcesses::launchctlTool,
                         {"print", std::string(PolicyLifecycleProcesses::daemonServiceTarget)}) == 0) {
            require(control_.bootoutIfPresent());
        }
        require(control_.bootstrap());
        // The adoption is asked of the daemon, so it has to follow the bootstrap. It replaces the
        // journal with one that has a product, and the product branches below then apply to this
        // same run.
        if (legacyBridge_ && !journal.product) {
            require(adoptLegacyProduct(journal));
        }
        if (operation == Operation::install || operation == Operation::corruptStateRepair) {
            if (!journal.enrollmentControllerUID) {
                raise(PolicyLifecycleError::invalidJournal("the journal names no controller to enroll"));
            }
            // The device and inode tie the enrollment to this very transaction directory, not just
            // to the transaction's id.
            const auto identity = require(files_.transactionDirectoryIdentity());
            require(control_.authority()->enroll(journal.transactionID, *journal.enrollmentControllerUID,
                                                 identity.device, identity.inode));
        }
        // The flag is false while the transaction directory still exists; the same wait is
        // repeated with true once it has been removed.
        if (journal.activeRepairProof) {
            require(control_.waitForActiveRepair(*journal.activeRepairProof, false));
        } else {
            require(control_.waitForHealthyDaemon());
        }
        journal_.writePhase(journal, Phase::candidateHealthy);
        // The application is exchanged only after the new daemon has proved healthy, and the
        // daemon has to be healthy again with the new application in place before the phase
        // becomes verified.
        if (journal.product) {
            require(bundles_.exchangeProductApplication(journal));
            journal_.writePhase(journal, Phase::appInstalled);
            require(bundles_.verifyProductApplication(journal));
            require(control_.waitForHealthyDaemon());
            journal_.writePhase(journal, Phase::verified);
        }
        journal_.writePhase(journal, Phase::committed);
    }
    // Reached with a phase that belongs to no service step, such as payloadRemoved, or cleaned in
    // a journal without a product.
    if (journal.phase != Phase::committed) {
        raise(PolicyLifecycleError::invalidJournal("the transaction is in no phase to go on from"));
    }
    if (journal.product) {
        require(bundles_.finishProductCleanup(journal));
    } else if (operation == Operation::install || operation == Operation::activeSameByteRepair) {
        require(files_.removeTransactionDirectory());
        if (journal.activeRepairProof) {
            require(control_.waitForActiveRepair(*journal.activeRepairProof, true));
        }
    } else {
        // The identity is read before the directory goes, because the closing "committed" message
        // still has to name it. The daemon authorizes the cleanup first, then the directory is
        // removed, then the daemon is told that the transaction is over.
        const auto identity = require(files_.transactionDirectoryIdentity());
        const auto daemon = control_.authority();
        require(daemon->finish(journal.transactionID, "cleanup_authorized", identity.device, identity.inode));
        require(files_.removeTransactionDirectory());
        require(daemon->finish(journal.transactionID, "committed", identity.device, identity.inode));
    }
}

// Moves from prepared through priorStopped and payloadRemoved to committed. What follows committed
// has no phases of its own, so a rerun goes through all of it again and each step has to accept
// finding its work done.
void PolicyTransactionApply::applyRemoval(PolicyLifecycleJournal& journal,
                                          const std::shared_ptr<PolicyLifecycleMaintenanceAuthority>& client) const {
    const auto identity = require(files_.transactionDirectoryIdentity());
    // While Guardian is still there to tell it, the group an earlier build made for the product's
    // programs without a record is recorded, so that the removal takes it too.
    if (journal.removesProduct()) {
        PolicyProductGroupSteps::recordEarlierBuildsGroup(layout_);
    }
    if (journal.phase == Phase::prepared) {
        // A run killed after the daemon's answer may have unloaded it too: its lease then holds the
        // answer, and no daemon is there to be asked again.
        if (!files_.cleanupAuthorizedFor(identity)) {
            // The connection is needed only while the lease does not yet hold the daemon's answer;
            // pendingRemovalRequiresLiveAuthority lets a caller find that out beforehand. The
            // question has to come before the bootout, which takes the daemon away.
            if (!client) {
                raise(PolicyLifecycleError::transaction(PolicyServiceTransactionError::healthFailed,
                                                        "a removal needs the daemon's connection"));
            }
            require(client->finish(journal.transactionID, "cleanup_authorized", identity.device, identity.inode));
        }
        require(control_.bootoutIfPresent());
        journal_.writePhase(journal, Phase::priorStopped);
    }
    if (journal.phase == Phase::priorStopped) {
        if (journal.removesProduct()) {
            require(bundles_.removeProductRuntime(journal));
            const auto staging = require(staging_.verifiedStaging(journal));
            const auto installed = PolicyProductTree::treeDigest(paths_.installedApplication);
            const auto staged = staging / PolicyProductStaging::stagedApplicationName;
            struct stat st {};
            // Recognizes a run killed after the rename but before its phase was written. The two
            // fallbacks differ on purpose: with no staged tree and no recorded digest, "" is
            // compared with "-", so two missing values never pass for a finished move.
            const bool alreadyMoved = ::lstat(paths_.installedApplication.c_str(), &st) != 0 && errno == ENOENT &&
                                      PolicyProductTree::treeDigest(staged).value_or("") ==
                                          journal.product->priorApplicationSHA256.value_or("-");
            if (!alreadyMoved) {
                // Only the application the journal recorded is moved. A missing record, an
                // unreadable tree or a different digest stops the removal with the application
                // still in place.
                if (!journal.product->priorApplicationSHA256 || !installed ||
                    *installed != *journal.product->priorApplicationSHA256) {
                    raiseUnsafe("the installed application is not the recorded one");
                }
                auto from = fs::openDirectory(paths_.installedApplication.parent_path().string());
                auto to = fs::openDirectory(staging.string());
                // The rename goes through open folder descriptors, and noReplace makes it fail
                // rather than overwrite something that already has the staged name.
                if (!from || !to ||
                    !fs::renameAt(from->get(), paths_.installedApplication.filename().string(), to->get(),
                                  std::string(PolicyProductStaging::stagedApplicationName),
                                  fs::RenameMode::noReplace)) {
                    raiseUnsafe("the application cannot be moved aside");
                }
                // The rename changed both folders, so both are synced before the journal can say
                // payloadRemoved.
                require(PolicyTransactionFiles::syncDirectory(staging));
                require(PolicyTransactionFiles::syncDirectory(paths_.installedApplication.parent_path()));
            }
        }
        require(files_.removeKnownFile(paths_.installedDaemon, 0755));
        require(files_.removeKnownFile(paths_.installedPlist, 0644));
        journal_.writePhase(journal, Phase::payloadRemoved);
    }
    // Does no work of its own; it takes a run that stopped between the two phase writes on to
    // committed.
    if (journal.phase == Phase::payloadRemoved) {
        journal_.writePhase(journal, Phase::committed);
    }
    if (journal.phase != Phase::committed) {
        raise(PolicyLifecycleError::invalidJournal("the removal is in no phase to go on from"));
    }
    require(control_.forgetReceiptIfPresent("com.quenlith.pkg.policy-service"));
    require(control_.forgetReceiptIfPresent("com.quenlith.pkg.policy-removal"));
    if (journal.removesProduct()) {
        // The application and product receipts are forgotten only after the user's and the staging
        // cleanup have succeeded, so a failure in either leaves both receipts for the rerun.
        require(userSteps_.cleanupSelectedUser(journal));
        require(bundles_.cleanupProductStaging(journal));
        require(control_.forgetReceiptIfPresent("com.quenlith.pkg.application"));
        require(control_.forgetReceiptIfPresent("com.quenlith.pkg.product"));
    }
    // A support directory other than the production one skips this, so the projection under the
    // layout is left alone.
    if (paths_.supportDirectory == PolicyServicePaths::production(layout_).supportDirectory) {
        std::optional<std::uint32_t> uid = journal.removalControllerUID;
        // The policy record is the fallback when the journal names no controller, and it has to be
        // read here because the loop below deletes the policy files. A failed read raises, while
        // an absent record leaves no uid and nothing to remove.
        if (!uid) {
            policyd::PolicyStore store(layout_);
            const auto record = store.loadReadOnly();
            if (!record) {
                raise(PolicyLifecycleError::other("the policy record cannot be read"));
            }
            if (*record) {
                uid = (*record)->controllerUID;
            }
        }
        if (uid) {
            if (auto removed = policy::PolicySessionProjectionFiles(layout_).remove(*uid); !removed) {
                raise(PolicyLifecycleError::other("the controller's status projection cannot be removed"));
            }
        }
    }
    for (const auto name : {policyd::fileName(policyd::PolicyStoreSlot::primary),
                            policyd::fileName(policyd::PolicyStoreSlot::mirror), policyd::PolicyStore::maintenanceLeaseName,
                            policyd::PolicyStore::maintenanceLeaseHolderName}) {
        require(files_.removeKnownFile(paths_.supportDirectory / std::string(name), 0600));
    }
    {
        auto support = fs::openDirectory(paths_.supportDirectory.string());
        if (!support) {
            raiseUnsafe("the support directory cannot be opened");
        }
        // Exactly one entry, the transaction directory, may be left. An unknown file stops the
        // removal here, before the transaction directory is deleted. The enclosing block closes
        // the descriptor before the folder itself is removed.
        if (require(PolicyTransactionFiles::directoryNames(support->get())) !=
            std::set<std::string>{paths_.transactionDirectory.filename().string()}) {
            raiseUnsafe("the support directory holds more than the transaction");
        }
    }
    require(files_.removeTransactionDirectory());
    auto parent = fs::openDirectory(paths_.supportDirectory.parent_path().string());
    if (!parent) {
        raiseUnsafe("the support directory's parent cannot be opened");
    }
    // A support directory that is already gone counts as removed; every other failure is raised.
    if (auto removed = fs::removeDirectoryAt(parent->get(), paths_.supportDirectory.filename().string());
        !removed && removed.error() != ENOENT) {
        raiseUnsafe("the support directory cannot be removed");
    }
    // The product's group, now that no installed file is in it any more, with the update helper copies
    // of removals before it; then the platform files, last since a rerun of this removal still checks
    // code against the trust anchors. A removal of Guardian alone takes the copies away last, since a
    // rerun of it runs one.
    if (journal.removesProduct()) {
        PolicyProductGroupSteps::remove(layout_);
        require(platform_.removePlatformFiles(journal));
    } else if (!policyd::PolicyRemovalHelperStage::clear(layout_)) {
        raiseUnsafe("the update helper copies of removals cannot be taken away");
    }
}

// Answers from the disk alone, without reading the journal or changing anything. For a removal it
// asks whether the files are gone, otherwise whether they match the candidate.
PolicyLifecycleResult<bool> PolicyTransactionApply::installedIsCandidate(
    PolicyLifecycleOperation operation, const PolicyServiceCandidate& candidate) const {
    return lifecycleCatching([&] {
        const auto daemon = require(files_.hashIfSafe(paths_.installedDaemon, 0755));
        const auto plist = require(files_.hashIfSafe(paths_.installedPlist, 0644));
        // A bundle that yields no digest becomes an empty value instead of an error, so for an
        // install it simply differs from the manifest and the answer is false.
        const auto tree = [](const std::filesystem::path& bundle) {
            auto digest = PolicyProductTree::treeDigest(bundle);
            return digest ? std::optional<std::string>(std::move(*digest)) : std::nullopt;
        };
        if (operation == Operation::remove) {
            // The application and runtime count only when the package carries a product removal
            // declaration; a removal of the service alone looks at the daemon and its plist.
            bool gone = !daemon && !plist;
            if (removalDeclarationSHA256_) {
                gone = gone && !tree(paths_.installedApplication) && !tree(paths_.installedRuntime);
            }
            return gone;
        }
        // The candidate's daemon digest must be present, or a missing daemon and a missing digest
        // would compare equal.
        if (!candidate.daemonSHA256 || daemon != candidate.daemonSHA256 || plist != candidate.plistSHA256) {
            return false;
        }
        if (!productManifest_) {
            return true;
        }
        if (tree(paths_.installedApplication) != std::optional<std::string>(productManifest_->applicationTreeSHA256)) {
            return false;
        }
        // An empty runtime digest in the manifest means there is no runtime to compare, just as an
        // empty platform file list below skips that check.
        if (!productManifest_->runtimeTreeSHA256.empty() &&
            tree(paths_.installedRuntime) != std::optional<std::string>(productManifest_->runtimeTreeSHA256)) {
            return false;
        }
        return productManifest_->platformFiles.empty() ||
               require(platform_.installedPlatformFiles()) == productManifest_->platformFiles;
    });
}

// No value means there is no pending transaction, true that it belongs to the legacy adapter, and
// false that it does not.
PolicyLifecycleResult<std::optional<bool>> PolicyTransactionApply::pendingProductUsesLegacyAdapter() const {
    return lifecycleCatching([&]() -> std::optional<bool> {
        struct stat st {};
        // Only ENOENT means no journal. Another lstat failure goes on to the load, whose error is
        // then the one reported.
        if (::lstat(paths_.journalURL.c_str(), &st) != 0 && errno == ENOENT) {
            return std::nullopt;
        }
        const auto journal = require(journal_.load());
        if (journal.product && journal.product->legacyLifecycleOwner) {
            return true;
        }
        const auto bridge = staging_.stagingDirectory(journal.transactionID) / PolicyProductStaging::bridgeStateName;
        // A bridge state that exists must also read correctly: its content is discarded here, but
        // a failure to read it is raised instead of answering true.
        if (::lstat(bridge.c_str(), &st) == 0) {
            require(staging_.readLegacyProductState(journal));
            return true;
        }
        if (errno != ENOENT) {
            raiseUnsafe("the bridge state cannot be examined");
        }
        return false;
    });
}

// The daemon adopts the product first, then the prior policy copies are put in place, and the
// journal is rewritten last. If an earlier step fails, the journal on disk still has no product
// and a rerun starts the adoption again.
PolicyLifecycleResult<void> PolicyTransactionApply::adoptLegacyProduct(PolicyLifecycleJournal& journal) const {
    return lifecycleCatching([&] {
        const auto legacy = require(staging_.readLegacyProductState(journal));
        require(control_.authority()->adoptLegacyProduct(journal.transactionID, legacy.product.manifestSHA256,
                                                legacy.directoryDevice, legacy.directoryInode));
        const auto staging = staging_.stagingDirectory(journal.transactionID);
        // Both policy copies are brought from the staging folder to the paths where a transaction
        // keeps its prior policy, each against the digest in the legacy state.
        require(files_.replaceFixed(staging / PolicyServicePaths::priorPolicyName, paths_.priorPolicy, 0600,
                             legacy.priorPolicySHA256));
        require(files_.replaceFixed(staging / PolicyServicePaths::priorPolicyMirrorName, paths_.priorPolicyMirror, 0600,
                             legacy.priorPolicyMirrorSHA256));
        // Built field by field, so what is not listed, such as enrollmentControllerUID and
        // activeRepairProof, keeps its default. A new journal field has to be copied here to
        // survive an adoption.
        PolicyLifecycleJournal adopted;
        adopted.schema = journal.schema;
        adopted.transactionID = journal.transactionID;
        adopted.operation = journal.operation;
        adopted.phase = journal.phase;
        adopted.candidateDaemonSHA256 = journal.candidateDaemonSHA256;
        adopted.candidatePlistSHA256 = journal.candidatePlistSHA256;
        adopted.priorDaemonSHA256 = journal.priorDaemonSHA256;
        adopted.priorPlistSHA256 = journal.priorPlistSHA256;
        adopted.priorPolicySHA256 = legacy.priorPolicySHA256;
        adopted.priorPolicyMirrorSHA256 = legacy.priorPolicyMirrorSHA256;
        adopted.product = legacy.product;
        // The caller's journal changes only after the new one has been written, so a failed write
        // leaves it as it was.
        require(journal_.write(adopted));
        journal = std::move(adopted);
    });
}

// True only for a removal still at prepared whose lease does not hold the daemon's authorization,
// the same condition under which applyRemoval demands a client. Errors are passed on by hand
// because no lifecycleCatching surrounds this code.
PolicyLifecycleResult<bool> PolicyTransactionApply::pendingRemovalRequiresLiveAuthority() const {
    const auto journal = journal_.load();
    if (!journal) {
        return std::unexpected(journal.error());
    }
    if (journal->operation != Operation::remove || journal->phase != Phase::prepared) {
        return false;
    }
    const auto identity = files_.transactionDirectoryIdentity();
    if (!identity) {
        return std::unexpected(identity.error());
    }
    return !files_.cleanupAuthorizedFor(*identity);
}

} // namespace quenlith::lifecycle

// Exchanging the application and runtime agent bundles with their staged copies, putting the prior
// ones back, retiring native hosts and cleaning the staging directories up. Every move is an atomic
// rename within one file system, proven by tree digests before and after.
#include "policy_lifecycle/policy_product_bundles.hpp"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "platform/fs/at.hpp"
#include "policy_lifecycle/policy_file_checks.hpp"
#include "policy_lifecycle/policy_product_tree.hpp"

namespace quenlith::lifecycle {

namespace fs = platform::fs;

namespace {

using Phase = PolicyLifecyclePhase;

// None stands for a missing bundle as well as for one whose digest cannot be taken. Compared with
// a recorded digest, both are a mismatch. Callers therefore make sure that the recorded digest is
// set before comparing, as two empty optionals would be equal, and ask entryStatus for ENOENT
// where a bundle must really be missing.
std::optional<std::string> digestOrNone(const std::filesystem::path& bundle) {
    auto digest = PolicyProductTree::treeDigest(bundle);
    return digest ? std::optional<std::string>(std::move(*digest)) : std::nullopt;
}

// Renames `from` to `to` (exchanging both when `exchange`), then syncs both directories. `bundle` names
// what moves, for the refusal. Both lie on one file system by construction (each stage is beside the
// place its bundle goes); a rename the kernel still refuses as crossing file systems says so.
void move(std::string_view bundle, const std::filesystem::path& from, const std::filesystem::path& to, bool exchange) {
    // Has to leave by an exception: the code after each use goes on to dereference the directory
    // whose opening was just tested.
    const auto refuse = [&](const std::string& why) {
        raiseUnsafe("the " + std::string(bundle) + " cannot be moved from " + from.string() + " to " + to.string() +
                    ": " + why);
    };
    auto fromDirectory = fs::openDirectory(from.parent_path().string());
    if (!fromDirectory) {
        refuse(from.parent_path().string() + " cannot be opened (" + std::strerror(fromDirectory.error()) + ")");
    }
    auto toDirectory = fs::openDirectory(to.parent_path().string());
    if (!toDirectory) {
        refuse(to.parent_path().string() + " cannot be opened (" + std::strerror(toDirectory.error()) + ")");
    }
    // Without `exchange`, an entry already at the target makes the rename fail instead of being
    // overwritten. An exchange needs both entries to exist.
    if (auto renamed = fs::renameAt(fromDirectory->get(), from.filename().string(), toDirectory->get(),
                                    to.filename().string(), exchange ? fs::RenameMode::exchange : fs::RenameMode::noReplace);
        !renamed) {
        refuse(renamed.error() == EXDEV ? "the two lie on different file systems, and a bundle is only moved by a "
                                          "rename within one file system"
                                        : std::string(std::strerror(renamed.error())));
    }
    // The rename has already happened here, so a failed sync reports an error with the bundle at
    // its new place. The digest checks of the callers recognise that state when they run again.
    if (!fs::sync(fromDirectory->get()) || !fs::sync(toDirectory->get())) {
        refuse("its folders cannot be synced");
    }
}

constexpr std::string_view kApplication = "application";
constexpr std::string_view kRuntimeAgent = "runtime agent";

} // namespace

PolicyProductBundles::PolicyProductBundles(PolicyServiceTransactionConfiguration& configuration,
                                           const PolicyTransactionFiles& files, const PolicyTransactionJournal& journal,
                                           const PolicyServiceControl& control, const PolicyProductStaging& staging,
                                           const PolicyApplicationQuit& application, platform::log::Logger logger)
    : files_(files),
      journal_(journal),
      control_(control),
      staging_(staging),
      application_(application),
      paths_(files.paths()),
      legacyBridge_(configuration.legacyBridge),
      signing_(files.layout()),
      nativeHostProcessVerifier_(std::move(configuration.nativeHostProcessVerifier)),
      logger_(std::move(logger)) {
    // The default verifier captures `this` and uses signing_, so it is bound to this very object
    // and must not be used after it.
    if (!nativeHostProcessVerifier_) {
        nativeHostProcessVerifier_ = [this](pid_t pid) {
            return PolicyLifecycleProcesses::validNativeHostSignature(signing_, pid);
        };
    }
}

// Puts the staged candidate in place, the runtime agent before the application. It can be run
// again after a stop at any point, because digests, not a recorded step, tell whether a move has
// already been made.
PolicyLifecycleResult<void> PolicyProductBundles::exchangeProductApplication(
    const PolicyLifecycleJournal& journal) const {
    if (!journal.product) {
        return {};
    }
    return lifecycleCatching([&] {
        const auto& product = *journal.product;
        const auto staging = require(staging_.verifiedStaging(journal));
        // Comes before the early return below, so a rerun that finds the application in place
        // still completes or checks the runtime agent.
        require(exchangeProductRuntime(journal));
        const auto staged = staging / PolicyProductStaging::stagedApplicationName;
        // The move was made by an earlier run. The stage must then hold the prior application, the
        // copy that a rollback would put back.
        if (digestOrNone(paths_.installedApplication) == std::optional<std::string>(product.candidateApplicationSHA256)) {
            if (product.priorApplicationSHA256 && digestOrNone(staged) != product.priorApplicationSHA256) {
                raiseUnsafe("the staged prior application is not the recorded one");
            }
            return;
        }
        // Waited for before the bundle is swapped, and after the check above, so a rerun with the
        // candidate already in place does not wait.
        require(application_.waitForInstalledApplicationExit(control_.waits().applicationExitLimit));
        if (digestOrNone(staged) != std::optional<std::string>(product.candidateApplicationSHA256)) {
            raiseUnsafe("the staged application is not the candidate");
        }
        // With no prior application recorded there is no digest to compare; an application found
        // there nevertheless makes the move below fail, as it does not replace.
        if (product.priorApplicationSHA256 && digestOrNone(paths_.installedApplication) != product.priorApplicationSHA256) {
            raiseUnsafe("the installed application is not the recorded one");
        }
        // With a prior application A installed and the candidate B staged, the exchange leaves B
        // installed and A staged in one step, with no moment when neither is installed. Without a
        // prior one this is a plain move that empties the staged name.
        move(kApplication, staged, paths_.installedApplication, product.priorApplicationSHA256.has_value());
    });
}

// Follows the same pattern as the application, but does not wait for the agent to exit. Without a
// candidate runtime the installed one is left untouched.
PolicyLifecycleResult<void> PolicyProductBundles::exchangeProductRuntime(const PolicyLifecycleJournal& journal) const {
    if (!journal.product || !journal.product->candidateRuntimeSHA256) {
        return {};
    }
    return lifecycleCatching([&] {
        const auto& product = *journal.product;
        require(staging_.verifiedStaging(journal));
        const auto staged =
            require(staging_.verifiedRuntimeStaging(journal, false)) / PolicyProductStaging::stagedRuntimeName;
        // The candidate digest is set here, as checked on entry, so a missing or unreadable
        // installed runtime cannot pass for it.
        if (digestOrNone(paths_.installedRuntime) == product.candidateRuntimeSHA256) {
            if (product.priorRuntimeSHA256 && digestOrNone(staged) != product.priorRuntimeSHA256) {
                raiseUnsafe("the staged prior runtime is not the recorded one");
            }
            return;
        }
        if (digestOrNone(staged) != product.candidateRuntimeSHA256) {
            raiseUnsafe("the staged runtime is not the candidate");
        }
        // Checked right before the exchange, since whatever is installed now moves into the stage
        // and is what a rollback would later put back.
        if (product.priorRuntimeSHA256 && digestOrNone(paths_.installedRuntime) != product.priorRuntimeSHA256) {
            raiseUnsafe("the installed runtime is not the recorded one");
        }
        move(kRuntimeAgent, staged, paths_.installedRuntime, product.priorRuntimeSHA256.has_value());
    });
}

// Checks the result of the exchange at the installed paths, not in the stage: first the digests
// against the journal, then the configured verifiers. A journal without a product half is an error
// here, whereas the exchange and restore methods treat it as nothing to do.
PolicyLifecycleResult<void> PolicyProductBundles::verifyProductApplication(
    const PolicyLifecycleJournal& journal) const {
    return lifecycleCatching([&] {
        if (!journal.product) {
            raiseUnsafe("the journal has no product half");
        }
        const auto& product = *journal.product;
        if (digestOrNone(paths_.installedApplication) != std::optional<std::string>(product.candidateApplicationSHA256)) {
            raiseUnsafe("the installed application is not the candidate");
        }
        require(staging_.applicationVerifier()(paths_.installedApplication));
        if (product.candidateRuntimeSHA256) {
            if (digestOrNone(paths_.installedRuntime) != product.candidateRuntimeSHA256) {
                raiseUnsafe("the installed runtime is not the candidate");
            }
            require(staging_.runtimeVerifier()(paths_.installedRuntime));
        }
        // Registration comes last, so an application that failed a check is not entered in the
        // menu. Its failure is reported as healthFailed, unlike the digest mismatches above, which
        // are unsafe states.
        if (const int status = control_.run(lsregisterTool, {"-f", paths_.installedApplication.string()});
            status != 0) {
            raise(PolicyLifecycleError::transaction(
                PolicyServiceTransactionError::healthFailed,
                "the application " + paths_.installedApplication.string() +
                    " cannot be registered in the menu (the registration tool ended with status " +
                    std::to_string(status) + ")"));
        }
    });
}

// Brings back the runtime from before the transaction, judging by digest what is installed now.
// With prior P and candidate C: P installed means nothing to do, C installed is exchanged with the
// staged P, and an empty place is filled from the stage when the transaction removes the product.
// Other combinations are refused without a move.
PolicyLifecycleResult<void> PolicyProductBundles::restoreProductRuntime(const PolicyLifecycleJournal& journal) const {
    if (!journal.product || (!journal.product->priorRuntimeSHA256 && !journal.product->candidateRuntimeSHA256)) {
        return {};
    }
    return lifecycleCatching([&] {
        const auto& product = *journal.product;
        const auto staged =
            staging_.runtimeStagingDirectory(journal.transactionID) / PolicyProductStaging::stagedRuntimeName;
        const auto installed = digestOrNone(paths_.installedRuntime);
        // There was no runtime before, so the candidate has to go. It is moved back into the
        // stage, not deleted; cleanupRuntimeStaging disposes of it.
        if (!product.priorRuntimeSHA256) {
            if (!installed) {
                return;
            }
            if (!product.candidateRuntimeSHA256 || installed != product.candidateRuntimeSHA256) {
                raiseUnsafe("the installed runtime is not the candidate");
            }
            require(staging_.verifiedRuntimeStaging(journal, true));
            move(kRuntimeAgent, paths_.installedRuntime, staged, false);
            return;
        }
        if (installed == product.priorRuntimeSHA256) {
            return;
        }
        if (digestOrNone(staged) != product.priorRuntimeSHA256) {
            raiseUnsafe("the staged runtime is not the prior one");
        }
        const bool exclusive = journal.removesProduct();
        // An installed runtime must be the candidate. A missing one is accepted just when the
        // journal has no candidate runtime, because an exchange leaves something installed.
        if (installed ? installed != product.candidateRuntimeSHA256 : product.candidateRuntimeSHA256.has_value()) {
            raiseUnsafe("the installed runtime is neither the prior one nor the candidate");
        }
        // A removal needs the place to be empty, other operations need it to be filled. So the
        // removal flag and the presence of a runtime must differ: true with nothing installed, or
        // false with something installed.
        if (exclusive == installed.has_value()) {
            raiseUnsafe("the installed runtime cannot be exchanged with the prior one");
        }
        require(staging_.verifiedRuntimeStaging(journal, false));
        // For a removal this is a plain move into the empty place; otherwise the candidate goes to
        // the stage in exchange for the prior runtime.
        move(kRuntimeAgent, staged, paths_.installedRuntime, !exclusive);
        if (digestOrNone(paths_.installedRuntime) != product.priorRuntimeSHA256) {
            raiseUnsafe("the prior runtime is not in place");
        }
    });
}

// Undoes exchangeProductApplication, or the removal of the application, in one of three ways: a
// removal moves the prior application back, a first installation moves the candidate out, and an
// update exchanges the two. In each case a run that finds the work done returns without a move.
PolicyLifecycleResult<void> PolicyProductBundles::restoreProductApplication(
    const PolicyLifecycleJournal& journal) const {
    if (!journal.product) {
        return {};
    }
    return lifecycleCatching([&] {
        const auto& product = *journal.product;
        // Runs first, so the runtime agent is restored even when the application turns out to be
        // back already.
        require(restoreProductRuntime(journal));
        const auto staging = require(staging_.verifiedStaging(journal));
        const auto staged = staging / PolicyProductStaging::stagedApplicationName;
        const auto& application = paths_.installedApplication;
        const auto installed = digestOrNone(application);
        if (journal.removesProduct()) {
            if (!product.priorApplicationSHA256) {
                raise(PolicyLifecycleError::invalidJournal("a product removal has no prior application"));
            }
            if (installed == product.priorApplicationSHA256) {
                return;
            }
            // The missing digest alone would not show that the place is empty, as an unreadable
            // bundle has none either; hence the question for ENOENT.
            if (detail::entryStatus(application) != ENOENT || digestOrNone(staged) != product.priorApplicationSHA256) {
                raiseUnsafe("the removed application cannot be put back");
            }
            move(kApplication, staged, application, false);
        } else if (!product.priorApplicationSHA256) {
            // Nothing is installed, either because the candidate never got there or because an
            // earlier run took it out. An entry that exists but has no digest goes on to the check
            // below and is refused.
            if (!installed && detail::entryStatus(application) == ENOENT) {
                return;
            }
            if (installed != std::optional<std::string>(product.candidateApplicationSHA256)) {
                raiseUnsafe("the installed application is not the candidate");
            }
            move(kApplication, application, staged, false);
            // Returns before the final check, which expects a prior application to be in place.
            return;
        } else {
            // An update swaps the two bundles in one step, so a missing application cannot be the
            // result of a half-done exchange and is not repaired here.
            if (!installed) {
                raiseUnsafe("the installed application is missing");
            }
            if (installed == product.priorApplicationSHA256) {
                return;
            }
            // Both sides must be as the exchange left them, the candidate installed and the prior
            // one staged; otherwise the swap would install something unknown.
            if (installed != std::optional<std::string>(product.candidateApplicationSHA256) ||
                digestOrNone(staged) != product.priorApplicationSHA256) {
                raiseUnsafe("the applications are neither the prior one nor the candidate");
            }
            move(kApplication, staged, application, true);
        }
        if (digestOrNone(application) != product.priorApplicationSHA256) {
            raiseUnsafe("the prior application is not in place");
        }
    });
}

// Moves the installed runtime into the stage instead of deleting it, so that restoreProductRuntime
// can bring it back while the removal may still be rolled back.
PolicyLifecycleResult<void> PolicyProductBundles::removeProductRuntime(const PolicyLifecycleJournal& journal) const {
    if (!journal.product || !journal.product->priorRuntimeSHA256) {
        return {};
    }
    return lifecycleCatching([&] {
        require(staging_.verifiedStaging(journal));
        const auto staged =
            require(staging_.verifiedRuntimeStaging(journal, true)) / PolicyProductStaging::stagedRuntimeName;
        // An earlier run already made the move. Both halves are required: the prior runtime in the
        // stage and nothing at the installed path.
        if (digestOrNone(staged) == journal.product->priorRuntimeSHA256 &&
            detail::entryStatus(paths_.installedRuntime) == ENOENT) {
            return;
        }
        if (digestOrNone(paths_.installedRuntime) != journal.product->priorRuntimeSHA256) {
            raiseUnsafe("the installed runtime is not the recorded one");
        }
        move(kRuntimeAgent, paths_.installedRuntime, staged, false);
    });
}

// Ends the processes that run the native host of the given application bundle: it records them,
// sends each a SIGTERM and waits for them to go. There is no SIGKILL; a host that stays makes the
// call fail.
PolicyLifecycleResult<void> PolicyProductBundles::retireNativeHosts(const std::filesystem::path& application) const {
    return lifecycleCatching([&] {
        const auto host = (application / nativeHostExecutable).lexically_normal();
        std::vector<PolicyServiceProcessIdentity> recorded;
        for (const pid_t pid : require(PolicyLifecycleProcesses::processIDs(host))) {
            // The start identity is kept with the number, because a process number can be reused
            // by another process before the signal or during the wait.
            if (const auto start = PolicyLifecycleProcesses::processStartIdentity(pid)) {
                // A process that ended since the listing (ESRCH) is skipped. One that still exists
                // but cannot be identified stops the clean-up, as its end could not be told.
                recorded.push_back({pid, *start});
            } else if (::kill(pid, 0) == 0 || errno != ESRCH) {
                raise(PolicyLifecycleError::transaction(PolicyServiceTransactionError::healthFailed,
                                                        "a native host cannot be examined"));
            }
        }
        for (const auto& process : recorded) {
            require(PolicyLifecycleProcesses::signalVerified(process, host, nativeHostProcessVerifier_, SIGTERM));
        }
        // The shorter limit wins: with a health timeout of 30 seconds and an exit limit of 10, the
        // wait is 10.
        const auto limit = std::min(control_.healthTimeout(), control_.waits().terminatedExitLimit);
        require(control_.pollUntil(
            [&] {
                for (const auto& process : recorded) {
                    if (!PolicyLifecycleProcesses::serviceProcessGone(process)) {
                        return false;
                    }
                }
                return true;
            },
            limit, control_.healthPoll(), "the native hosts' exit"));
        // The wait covered the recorded processes; this second listing finds a host started after
        // the first one.
        if (!require(PolicyLifecycleProcesses::processIDs(host)).empty()) {
            raise(PolicyLifecycleError::transaction(PolicyServiceTransactionError::healthFailed,
                                                    "a native host still runs"));
        }
    });
}

namespace {

// A bundle is renamed to its removal name once checked, so that a removal killed half-way is finished by
// the next run instead of being taken for a foreign bundle.
std::string removalName(std::string_view name) { return std::string(name) + ".removing"; }

} // namespace

// Takes a bundle out of a stage in two steps, rename and delete. `names` is the stage's listing
// taken by the caller: the original name means both steps are due, the removal name alone means an
// earlier run stopped while deleting, and neither means nothing is left to do.
void PolicyProductBundles::removeStagedBundle(const std::filesystem::path& stage, const std::set<std::string>& names,
                                              std::string_view bundleName, const std::optional<std::string>& candidate,
                                              const std::optional<std::string>& prior, bool anyContent,
                                              bool retire) const {
    const std::string name(bundleName);
    const auto bundle = stage / name;
    const auto doomed = stage / removalName(name);
    if (names.contains(name)) {
        // With anyContent the digest is not looked at. Otherwise it must equal a recorded one;
        // since `digest` is known to be set, a candidate or prior that was never recorded cannot
        // match.
        if (!anyContent) {
            const auto digest = digestOrNone(bundle);
            if (!digest || (digest != candidate && digest != prior)) {
                raiseUnsafe("the staged " + name + " is neither the candidate nor the prior bundle");
            }
        }
        if (retire) {
            require(retireNativeHosts(bundle));
        }
        move("staged " + name, bundle, doomed, false);
    } else if (!names.contains(removalName(name))) {
        return;
    }
    // Asked again under the new name, because a running program's path follows the rename. This
    // finds hosts started since the first call, and those left by a run that stopped after
    // renaming.
    if (retire) {
        require(retireNativeHosts(doomed));
    }
    // A partly deleted bundle keeps its removal name, so the next run takes up here without asking
    // for a digest that could no longer match.
    std::error_code error;
    std::filesystem::remove_all(doomed, error);
    if (error) {
        raiseUnsafe("the staged " + name + " cannot be removed");
    }
}

// Needs withProduct.product to be set, as it is dereferenced without a check;
// cleanupProductStaging sees to that. A stage that is already gone is a success, which lets the
// clean-up be repeated.
void PolicyProductBundles::cleanupRuntimeStaging(const PolicyLifecycleJournal& withProduct, bool anyContent) const {
    const auto stage = staging_.runtimeStagingDirectory(withProduct.transactionID);
    if (detail::entryStatus(stage) == ENOENT) {
        return;
    }
    require(staging_.verifiedRuntimeStaging(withProduct, false));
    std::set<std::string> names;
    {
        // The inner scope closes the directory once its names are read, before the stage itself is
        // removed.
        auto directory = fs::openDirectory(stage.string());
        if (!directory) {
            raiseUnsafe("the runtime's stage " + stage.string() + " cannot be opened");
        }
        names = require(PolicyTransactionFiles::directoryNames(directory->get()));
    }
    // The whole listing is checked before anything is deleted, so a stage with an unknown entry is
    // left as it was.
    for (const auto& name : names) {
        if (name != PolicyProductStaging::stagedRuntimeName && name != removalName(PolicyProductStaging::stagedRuntimeName)) {
            raiseUnsafe("the runtime's stage " + stage.string() + " holds an unknown entry \"" + name + "\"");
        }
    }
    const auto& product = *withProduct.product;
    // The last argument is false because native hosts are looked up inside application bundles,
    // not in the runtime agent.
    removeStagedBundle(stage, names, PolicyProductStaging::stagedRuntimeName, product.candidateRuntimeSHA256,
                       product.priorRuntimeSHA256, anyContent, false);
    auto parent = fs::openDirectory(stage.parent_path().string());
    if (!parent || !fs::removeDirectoryAt(parent->get(), stage.filename().string()) || !fs::sync(parent->get())) {
        raiseUnsafe("the runtime's stage " + stage.string() + " cannot be removed");
    }
}

PolicyLifecycleResult<void> PolicyProductBundles::cleanupProductStaging(const PolicyLifecycleJournal& journal) const {
    return lifecycleCatching([&] {
        std::optional<PolicyProductTransactionState> product = journal.product;
        // A journal without a product half may still belong to a product transaction when the
        // legacy bridge is on; its state is then read through the staging object. If neither has
        // one, there is nothing to clean.
        if (!product && legacyBridge_) {
            product = require(staging_.readLegacyProductState(journal)).product;
        }
        if (!product) {
            return;
        }
        // The product state goes into a copy, so the caller's journal stays as it is while the
        // stage checks get a complete one.
        PolicyLifecycleJournal withProduct = journal;
        withProduct.product = product;
        const bool ended = journal.phase == Phase::cleaned || journal.phase == Phase::committed ||
                           journal.phase == Phase::rolledBack;
        // In these phases a staged copy may have been left unfinished, so it need not match a
        // recorded digest. In the others, such as committed, the staged bundle must be the
        // candidate or the prior one.
        const bool anyContent = journal.phase == Phase::preparing || journal.phase == Phase::prepared ||
                                journal.phase == Phase::rolledBack;
        // The runtime agent's stage first: a clean-up ended after the application's stage went finds
        // it still there by this journal.
        cleanupRuntimeStaging(withProduct, anyContent);
        const auto staging = staging_.stagingDirectory(journal.transactionID);
        // A rolled-back removal put the runtime agent back into its folder: the folder stays.
        const bool removedRuntime = journal.removesProduct() && journal.phase != Phase::rolledBack;
        // A missing stage is accepted just in an ended transaction, where an earlier clean-up
        // removed it. That run may have stopped before removing the runtime folder, so this is
        // made up for here.
        if (detail::entryStatus(staging) == ENOENT && ended) {
            if (removedRuntime) {
                require(removeEmptyRuntimeParent());
            }
            return;
        }
        require(staging_.verifiedStaging(withProduct));
        auto directory = fs::openDirectory(staging.string());
        if (!directory) {
            raiseUnsafe("the staging directory cannot be opened");
        }
        // Done before the listing, so that leftover temporaries are not taken for unknown entries
        // below.
        require(files_.removeStaleTemporaries(directory->get()));
        const auto names = require(PolicyTransactionFiles::directoryNames(directory->get()));
        std::set<std::string> allowed{std::string(PolicyProductStaging::stagedApplicationName),
                                      removalName(PolicyProductStaging::stagedApplicationName)};
        // These further files are accepted in the stage just with the legacy bridge on; without
        // it, one of them stops the clean-up.
        if (legacyBridge_) {
            allowed.insert({std::string(PolicyProductStaging::bridgeStateName),
                            std::string(PolicyServicePaths::priorPolicyName),
                            std::string(PolicyServicePaths::priorPolicyMirrorName),
                            std::string(PolicyProductStaging::savedLeaseName)});
        }
        for (const auto& name : names) {
            if (!allowed.contains(name)) {
                raiseUnsafe("the staging directory holds an unknown entry \"" + name + "\"");
            }
        }
        // The application may still have native hosts running from it, so they are ended as part
        // of the removal.
        removeStagedBundle(staging, names, PolicyProductStaging::stagedApplicationName,
                           product->candidateApplicationSHA256, product->priorApplicationSHA256, anyContent, true);
        // What remains in the listing are the bridge's files, as the other names were refused
        // above. They go before the directory, which has to be empty to be removed.
        for (const auto& name : names) {
            if (name != PolicyProductStaging::stagedApplicationName &&
                name != removalName(PolicyProductStaging::stagedApplicationName)) {
                require(files_.removeKnownFile(staging / name, 0600));
            }
        }
        directory.value().reset();
        auto parent = fs::openDirectory(staging.parent_path().string());
        if (!parent || !fs::removeDirectoryAt(parent->get(), staging.filename().string()) || !fs::sync(parent->get())) {
            raiseUnsafe("the staging directory cannot be removed");
        }
        // The runtime folder goes in two cases: a rollback of a transaction that had created it,
        // and a removal that was not rolled back. An unset createdRuntimeParent counts as false,
        // so the folder then stays.
        if ((journal.phase == Phase::rolledBack && product->createdRuntimeParent.value_or(false)) || removedRuntime) {
            require(removeEmptyRuntimeParent());
        }
    });
}

PolicyLifecycleResult<void> PolicyProductBundles::removeEmptyRuntimeParent() const {
    const auto folder = paths_.installedRuntime.parent_path();
    auto parent = fs::openDirectory(folder.parent_path().string());
    if (!parent) {
        return std::unexpected(PolicyLifecycleError::unsafeState("the runtime folder's parent cannot be opened"));
    }
    // A folder that is already gone is fine, which makes a rerun possible. One that still holds
    // something cannot be removed and is reported as an error.
    if (auto removed = fs::removeDirectoryAt(parent->get(), folder.filename().string()); !removed && removed.error() != ENOENT) {
        return std::unexpected(PolicyLifecycleError::unsafeState("the runtime folder cannot be removed"));
    }
    if (!fs::sync(parent->get())) {
        return std::unexpected(PolicyLifecycleError::unsafeState("the runtime folder's parent cannot be synced"));
    }
    return {};
}

// Ends a committed transaction in a fixed order: authorisation by the daemon, the stages, the
// phase `cleaned`, the transaction directory, and the final word to the daemon. The first failure
// stops it; the error is logged and returned unchanged.
PolicyLifecycleResult<void> PolicyProductBundles::finishProductCleanup(PolicyLifecycleJournal& journal) const {
    auto finished = lifecycleCatching([&] {
        if (!journal.product || (journal.phase != Phase::committed && journal.phase != Phase::cleaned)) {
            raise(PolicyLifecycleError::invalidJournal("the product transaction is not committed"));
        }
        // Read up front, because the last message to the daemon names the directory by device and
        // inode after it has been removed.
        const auto identity = require(files_.transactionDirectoryIdentity());
        const auto daemon = control_.authority();
        // An install does the clean-up without either message to the daemon.
        const bool tellDaemon = journal.operation != PolicyLifecycleOperation::install;
        if (tellDaemon) {
            require(daemon->finish(journal.transactionID, "cleanup_authorized", identity.device, identity.inode));
        }
        // The phase is written after the stages are gone. A run stopped before that cleans them
        // again, which tolerates missing ones; a run stopped after it goes straight to the
        // transaction directory.
        if (journal.phase != Phase::cleaned) {
            require(cleanupProductStaging(journal));
            journal_.writePhase(journal, Phase::cleaned);
        }
        require(files_.removeTransactionDirectory());
        if (tellDaemon) {
            require(daemon->finish(journal.transactionID, "committed", identity.device, identity.inode));
        }
    });
    if (finished) {
        logger_.info("action=cleanup result=ok");
    } else {
        logger_.error("action=cleanup result=failed code=cleanup_incomplete");
    }
    return finished;
}

} // namespace quenlith::lifecycle

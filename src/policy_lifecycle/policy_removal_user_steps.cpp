// The steps of a product removal that run in the controller's own process: the check of their home
// before anything is removed, and the clean-up of it once the product is gone. Root starts each as
// that user through "launchctl asuser" running the package's own tool, which drops to the user before
// it looks at anything in the home.
#include "policy_lifecycle/policy_removal_user_steps.hpp"

#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "platform/proc/non_dumpable.hpp"
#include "policy_lifecycle/policy_file_checks.hpp"
#include "policy_lifecycle/policy_lifecycle_client.hpp"
#include "policy_lifecycle/policy_product_tree.hpp"
#include "policyd/session_runtime/policy_store.hpp"

namespace quenlith::lifecycle {

namespace {

using Phase = PolicyLifecyclePhase;

// The identifier the lifecycle tool's signature is checked against before root starts it.
constexpr std::string_view kLifecycleIdentifier = "com.quenlith.product-lifecycle";

// The text of the last `cause="..."` in a tool's output: the words its failure gave the person.
std::optional<std::string> lastCause(const std::string& output) {
    constexpr std::string_view marker = "cause=\"";
    // Searching from the end picks the last cause: output with cause="busy" and later cause="home
    // is locked" yields "home is locked". The text ends at the next quote.
    const auto start = output.rfind(marker);
    if (start == std::string::npos) {
        return std::nullopt;
    }
    const auto from = start + marker.size();
    const auto end = output.find('"', from);
    // An unclosed or empty cause counts as none, so runUserStep falls back to its message with the
    // exit status.
    if (end == std::string::npos || end == from) {
        return std::nullopt;
    }
    return output.substr(from, end - from);
}

// Makes this root process the user `uid` (that user's primary group and no other) and answers the
// user's home folder (raises).
std::filesystem::path becomeController(const platform::layout::Layout& layout, uid_t uid) {
    const struct passwd* entry = ::getpwuid(uid);
    if (entry == nullptr) {
        raise(PolicyLifecycleError::invalidJournal("the controller has no account"));
    }
    // getpwuid answers a pointer to static storage that a later account lookup may overwrite, so
    // the group is copied out before homeOf runs.
    const gid_t gid = entry->pw_gid;
    const auto home = layout.homeOf(uid);
    if (!home) {
        raise(PolicyLifecycleError::invalidJournal("the controller has no home folder"));
    }
    // The change of user may make the process dumpable again (fs.suid_dumpable): it still holds what
    // root opened, which the user must not reach through it.
    if (::setgroups(0, nullptr) != 0 || ::setgid(gid) != 0 || ::setuid(uid) != 0 || ::getuid() != uid ||
        ::geteuid() != uid || ::getgid() != gid || ::getegid() != gid || !platform::proc::makeNonDumpable()) {
        // setgroups and setgid need root, so they come before setuid gives it up, and the ids are
        // read back to prove the change took. On reaching this line the process may be half
        // changed, so the error must end the step.
        raiseUnsafe("the process cannot become the controller");
    }
    return *home;
}

} // namespace

// The runner, the check and the storage cleanup are moved out of the configuration, which no
// longer holds them afterwards. The other collaborators are kept by reference and must outlive
// this object. signing_ is built from layout_, so layout_ has to stay declared before it.
PolicyRemovalUserSteps::PolicyRemovalUserSteps(PolicyServiceTransactionConfiguration& configuration,
                                               const PolicyTransactionFiles& files,
                                               const PolicyTransactionJournal& journal,
                                               const PolicyServiceControl& control, const PolicyProductStaging& staging,
                                               const PolicyProductBundles& bundles)
    : files_(files),
      journal_(journal),
      control_(control),
      staging_(staging),
      bundles_(bundles),
      layout_(files.layout()),
      paths_(files.paths()),
      expectedOwner_(files.expectedOwner()),
      expectedGroup_(files.expectedGroup()),
      resources_(configuration.resources.lexically_normal()),
      removalDeclarationSHA256_(configuration.removalDeclarationSHA256),
      signing_(layout_),
      userCleanupRunner_(std::move(configuration.userCleanupRunner)),
      userCleanupCheck_(std::move(configuration.userCleanupCheck)),
      userStorageCleanup_(std::move(configuration.userStorageCleanup)) {}

PolicyLifecycleResult<std::optional<std::uint32_t>> PolicyRemovalUserSteps::recordedController() const {
    return lifecycleCatching([&]() -> std::optional<std::uint32_t> {
        if (detail::entryStatus(paths_.supportDirectory) == ENOENT) {
            return std::nullopt; // a removal that already took the state away
        }
        policyd::PolicyStore store(paths_.supportDirectory, expectedOwner_, expectedGroup_);
        const auto record = store.loadReadOnly();
        // Two levels of absence: a failed read is an error, while a successful read with no record
        // inside answers none. Callers can therefore take none to mean that there is no
        // controller.
        if (!record) {
            raise(PolicyLifecycleError::other("the policy record cannot be read"));
        }
        return *record ? std::optional<std::uint32_t>((*record)->controllerUID) : std::nullopt;
    });
}

void PolicyRemovalUserSteps::runUserStep(std::uint32_t uid, std::string_view action) const {
    const auto tool = resources_ / lifecycleToolResource;
    // The signature is verified before launchctl gets the path, because this process still runs as
    // root and would otherwise start whatever lies there.
    require(PolicyProductTree::verifySignature(signing_, tool, kLifecycleIdentifier));
    // Its output is kept for its cause line: the person reads why their home stopped the removal.
    const auto ran = PolicyLifecycleProcesses::runCommandCapturing(
        layout_.tool(std::string(PolicyLifecycleProcesses::launchctlTool)),
        {"asuser", std::to_string(uid), tool.string(), std::string(action)}, control_.commandLimits().timeLimit,
        layout_, control_.captureLimits());
    if (ran.status == 0) {
        return;
    }
    // The tool's own cause goes to the person unchanged; without one the message can name just the
    // action and its status.
    if (const auto cause = lastCause(ran.output)) {
        raiseUnsafe(*cause);
    }
    raise(PolicyLifecycleError::transaction(PolicyServiceTransactionError::commandFailed,
                                            fmt::format("the per-user step {} ended with status {}", action, ran.status)));
}

PolicyLifecycleResult<void> PolicyRemovalUserSteps::checkSelectedUser() const {
    return lifecycleCatching([&] {
        // The declaration's digest is what marks this package as a product removal. Other packages
        // leave here with success.
        if (!removalDeclarationSHA256_) {
            return;
        }
        const auto uid = require(recordedController());
        if (!uid) {
            return; // no controller, no home to clean up
        }
        // A supplied check replaces the tool run, and it comes before the path test so that it
        // also works on other roots.
        if (userCleanupCheck_) {
            require(userCleanupCheck_(*uid));
            return;
        }
        if (!control_.productionPaths()) {
            return; // the stand-in removals of other roots bring their own clean-up, and no check
        }
        // The started process is a separate one: it enters checkSelectedUserCurrent as root and
        // drops to the user there, so this process keeps its identity.
        runUserStep(*uid, PolicyLifecycleClient::checkUserCurrent);
    });
}

PolicyLifecycleResult<void> PolicyRemovalUserSteps::cleanupSelectedUser(const PolicyLifecycleJournal& journal) const {
    return lifecycleCatching([&] {
        // Both optionals are dereferenced further down, so a journal lacking either must stop
        // here.
        if (!journal.removalScope || !policy::removesProduct(*journal.removalScope) || !journal.removalControllerUID) {
            raise(PolicyLifecycleError::invalidJournal("the journal names no product removal and controller"));
        }
        if (journal.product) {
            const auto staged =
                staging_.stagingDirectory(journal.transactionID) / PolicyProductStaging::stagedApplicationName;
            struct stat st {};
            // Without a staged application there are no native hosts to retire from it, and the
            // method goes straight to the user's home.
            if (::lstat(staged.c_str(), &st) == 0) {
                const auto staging = require(staging_.verifiedStaging(journal));
                const auto digest =
                    require(PolicyProductTree::treeDigest(staging / PolicyProductStaging::stagedApplicationName));
                // Wrapping the digest in an optional makes a journal without a recorded digest a
                // mismatch too, so an application nobody recorded is never handed to
                // retireNativeHosts.
                if (std::optional<std::string>(digest) != journal.product->priorApplicationSHA256) {
                    raiseUnsafe("the removed application is not the one recorded");
                }
                require(bundles_.retireNativeHosts(staging / PolicyProductStaging::stagedApplicationName));
            }
        }
        if (userCleanupRunner_) {
            require(userCleanupRunner_(*journal.removalScope, *journal.removalControllerUID));
            return;
        }
        if (!control_.productionPaths()) {
            // Stricter than checkSelectedUser, which returns success here: a skipped check removes
            // nothing, but a skipped cleanup must not be reported as done.
            raiseUnsafe("the per-user cleanup runs only on the production paths");
        }
        runUserStep(*journal.removalControllerUID, PolicyLifecycleClient::cleanupUserCurrent);
    });
}

PolicyLifecycleResult<void> PolicyRemovalUserSteps::checkSelectedUserCurrent() const {
    return lifecycleCatching([&] {
        require(files_.requireRootBoundary());
        if (!control_.productionPaths()) {
            raiseUnsafe("the per-user check runs only on the production paths");
        }
        if (!removalDeclarationSHA256_) {
            raise(PolicyLifecycleError::invalidJournal("only a product removal checks the controller's home"));
        }
        // The record is read while the process is still root, before becomeController gives up
        // those rights.
        const auto uid = require(recordedController());
        if (!uid) {
            return;
        }
        if (!userStorageCleanup_) {
            raise(PolicyLifecycleError::other("no per-user storage cleanup is available"));
        }
        // From here on the process is the user and cannot go back, so whatever needs root has to
        // stand above this line.
        const auto home = becomeController(layout_, *uid);
        require(userStorageCleanup_->check(home));
    });
}

PolicyLifecycleResult<void> PolicyRemovalUserSteps::cleanupSelectedUserCurrent() const {
    return lifecycleCatching([&] {
        require(files_.requireRootBoundary());
        if (!control_.productionPaths()) {
            raiseUnsafe("the per-user cleanup runs only on the production paths");
        }
        // This runs in a process of its own, so the journal on disk is its source for the scope
        // and the controller; nothing is passed in by cleanupSelectedUser.
        const auto journal = require(journal_.load());
        require(staging_.validateProductOwner(journal));
        // The home is touched only in the phases payloadRemoved and committed. In any other phase
        // the cleanup is refused.
        if (journal.operation != PolicyLifecycleOperation::remove ||
            (journal.phase != Phase::payloadRemoved && journal.phase != Phase::committed) || !journal.removesProduct() ||
            !journal.removalControllerUID) {
            raise(PolicyLifecycleError::invalidJournal("the journal is not a committed product removal"));
        }
        const std::optional<std::string> manifest =
            journal.product ? std::optional<std::string>(journal.product->manifestSHA256) : std::nullopt;
        // Compared as optionals: a journal without a product matches only a configuration without
        // a declaration, and a digest on one side alone is a mismatch.
        if (manifest != removalDeclarationSHA256_) {
            raise(PolicyLifecycleError::invalidJournal("the removal belongs to another declaration"));
        }
        for (const auto* path : {&paths_.installedApplication, &paths_.installedRuntime, &paths_.installedDaemon,
                                 &paths_.installedPlist}) {
            // Absence has to be proven: an entry that cannot be examined gives another status than
            // ENOENT and counts as still installed.
            if (detail::entryStatus(*path) != ENOENT) {
                raiseUnsafe("a part of the product is still installed");
            }
        }
        if (!userStorageCleanup_) {
            raise(PolicyLifecycleError::other("no per-user storage cleanup is available"));
        }
        const auto home = becomeController(layout_, *journal.removalControllerUID);
        // productErase clears everything the cleanup knows; the other product removals clear the
        // installation scope.
        const auto scope = *journal.removalScope == policy::PolicyProductScope::productErase
                               ? PolicyUserStorageCleanup::Scope::all
                               : PolicyUserStorageCleanup::Scope::installation;
        require(userStorageCleanup_->run(scope, home));
        // The Dock step is reached only if the storage cleanup succeeded, since require raises on
        // its error.
        require(userStorageCleanup_->runDockCleanup());
    });
}

} // namespace quenlith::lifecycle

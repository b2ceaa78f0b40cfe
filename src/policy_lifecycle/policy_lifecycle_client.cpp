#include "policy_lifecycle/policy_lifecycle_client.hpp"

#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <thread>

#include <fmt/format.h>

#include "platform/bundle/running_bundle.hpp"
#include "platform/codesign/code_signing.hpp"
#include "platform/crypto/random.hpp"
#include "platform/json/parse.hpp"
#include "platform/layout/layout_environment.hpp"
#include "platform/proc/child_process.hpp"
#include "platform/proc/non_dumpable.hpp"
#include "platform/proc/start_identity.hpp"
#include "policy_lifecycle/policy_lifecycle_descriptor.hpp"
#include "policy_lifecycle/policy_platform_files.hpp"
#include "policy_lifecycle/policy_product_group_steps.hpp"
#include "policy_lifecycle/policy_product_links.hpp"
#include "policy_lifecycle/policy_product_tree.hpp"
#include "policy_lifecycle/policy_program_mounts.hpp"
#include "policy_lifecycle/policy_service_transaction.hpp"
#include "policy_lifecycle/quenlith_user_storage_cleanup.hpp"
#include "policy_clients/policy_maintenance_holder_words.hpp"
#include "policy_identity/policy_product_group.hpp"
#include "policyd/session_runtime/policy_store.hpp"
#include "storage/quenlith_safe_storage.hpp"

namespace quenlith::lifecycle::PolicyLifecycleClient {

namespace {

using Clock = std::chrono::steady_clock;
using MaintenanceKind = policy::PolicyMaintenanceKind;
using Operation = PolicyLifecycleOperation;

platform::log::Logger makeLogger(const PolicyLifecycleClientContext& context) {
    return platform::log::Logger(std::string(PolicyServiceTransaction::logSubsystem),
                                 std::string(PolicyServiceTransaction::logCategory),
                                 context.logSink ? context.logSink : platform::log::systemSink());
}

PolicyLifecycleResult<std::filesystem::path> executableOf(const PolicyLifecycleClientContext& context) {
    if (context.executable) {
        return *context.executable;
    }
    auto own = platform::bundle::ownExecutable();
    if (!own) {
        return std::unexpected(PolicyLifecycleError::unsafeState("the running program cannot be found"));
    }
    return std::filesystem::path(*own).lexically_normal();
}

PolicyLifecycleXPCClient::ConnectionFactory connectionOf(const PolicyLifecycleClientContext& context) {
    // A connection made while the next start is held back is greeted only after it (openWindow).
    return context.connection ? context.connection
                              : PolicyLifecycleXPCClient::daemonConnection(context.layout, openWindow);
}

PolicyLifecycleResult<std::shared_ptr<PolicyLifecycleXPCClient>> openClient(const PolicyLifecycleClientContext& context) {
    return openDaemonClient(context);
}

std::chrono::milliseconds remaining(Clock::time_point deadline) {
    return std::max(std::chrono::milliseconds(0),
                    std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()));
}

bool betweenInstances(const PolicyLifecycleClientContext& context, std::int64_t began) {
    if (context.daemonBetweenInstances) {
        return context.daemonBetweenInstances(began);
    }
    return daemonBetweenInstances(PolicyServicePaths::production(context.layout).installedDaemon, began);
}

bool pathExists(const std::filesystem::path& path) {
    std::error_code error;
    return std::filesystem::symlink_status(path, error).type() != std::filesystem::file_type::not_found && !error;
}

// The failure line of a run: the transaction error's code, "unexpected" for any other.
std::string codeOf(const PolicyLifecycleError& error) {
    return error.code ? std::string(toString(*error.code)) : std::string("unexpected");
}

// What failed in words, for the person who reads the installer's output.
void logCause(const platform::log::Logger& logger, const std::string& action, const PolicyLifecycleError& error) {
    logger.error("action=" + action + " cause=" +
                 platform::log::quotedValue(error.message.empty() ? "the action failed without a stated cause"
                                                                  : error.message));
}

// The failure lines of a run: the code, then the cause.
void logFailure(const platform::log::Logger& logger, const std::string& action, const PolicyLifecycleError& error) {
    logger.error("action=" + action + " result=failed code=" + codeOf(error));
    logCause(logger, action, error);
}

// A machine that trusts no anchors yet (nothing of the product is installed) has nothing to check a
// product package's code against. Its first installation trusts the anchors the package's candidate
// application carries, once the manifest sealed into this build has vouched for their bytes; the
// transaction then installs them as the machine's. Anything else keeps the machine's trust.
platform::layout::Layout trustingFirstInstallation(const platform::layout::Layout& layout,
                                                   const std::filesystem::path& resources) {
    struct stat st {};
    if (::lstat(layout.trustAnchors().c_str(), &st) == 0 || errno != ENOENT) {
        return layout;
    }
    auto vouched = lifecycleCatching([&]() -> std::optional<std::filesystem::path> {
        const auto bytes = require(readBoundedRootResource(resources / productManifestFile,
                                                           PolicyProductManifest::maximumBytes, resourceMode));
        const auto sealed = PolicyProductManifest::sealedDigest();
        if (!sealed || *sealed != PolicyProductTree::digest(bytes)) {
            return std::nullopt;
        }
        const auto manifest = platform::json::parse(bytes);
        if (!manifest || !manifest->is_object() || !manifest->contains("application_tree") ||
            !(*manifest)["application_tree"].is_array()) {
            return std::nullopt;
        }
        const std::string path = std::string(PolicyPlatformFiles::inApplication) + "/" +
                                 std::string(PolicyPlatformFiles::trustAnchorsName);
        const auto candidate = resources / PolicyProductStaging::candidateApplicationResource / path;
        for (const auto& entry : (*manifest)["application_tree"]) {
            if (entry.is_object() && entry.value("path", "") == path && entry.value("type", "") == "file" &&
                entry.value("sha256", "") == require(PolicyTransactionFiles::sha256(candidate))) {
                return candidate;
            }
        }
        return std::nullopt;
    });
    return vouched && *vouched ? layout.withTrustAnchors(**vouched) : layout;
}

// A refusal before the run begins: one plain line on standard error (no log line), for whoever
// started the tool by hand.
void sayRefused(std::string_view why) { std::fprintf(stderr, "lifecycle: %.*s\n", static_cast<int>(why.size()), why.data()); }

struct Run {
    const PolicyLifecycleClientContext& context;
    bool legacy;
    std::filesystem::path resources;
    PolicyLifecycleDescriptor descriptor;
    PolicyServiceTransaction* transaction;
    platform::log::Logger logger;

    PolicyLifecycleResult<int> adapter(std::string_view name, const std::vector<std::string>& arguments,
                                       std::string_view identifier, std::chrono::milliseconds timeout,
                                       std::string_view waitingFor) const {
        return runAdapter(context.layout, resources / name, arguments, identifier, timeout, [&] {
            logger.info(fmt::format("action=wait result=waiting for=\"{}\" limit={}s", waitingFor,
                                    std::chrono::duration_cast<std::chrono::seconds>(timeout).count()));
        });
    }

    // The daemon's status until it is "ok" and "ready", bounded by 15 s of the monotonic clock. The
    // daemon may end itself and be started again meanwhile: a connection that ended is opened anew.
    PolicyLifecycleResult<void> waitForRecoveredService() const {
        const auto deadline = Clock::now() + std::chrono::seconds(15);
        std::shared_ptr<PolicyLifecycleXPCClient> client;
        while (true) {
            if (!client || client->hasFailed()) {
                client = require(openDaemonClient(context, std::max(remaining(deadline), std::chrono::milliseconds(1))));
            }
            const auto status = client->status();
            if (status && status->result() == "ok" && status->health() == "ready") {
                return {};
            }
            if (Clock::now() >= deadline) {
                return std::unexpected(PolicyLifecycleError::healthFailed("the recovered daemon is not ready"));
            }
            std::this_thread::sleep_for(std::chrono::microseconds(200000));
        }
    }

    // Asks the user's application to quit as the operation requires.
    PolicyLifecycleResult<void> quitApplication(bool initial, const std::shared_ptr<PolicyLifecycleXPCClient>& client,
                                                const std::string& transactionID,
                                                const PolicyDirectoryIdentity& identity) const {
        if (initial || legacy) {
            require(transaction->application().requestApplicationQuitWithoutCallback());
            return transaction->application().waitForInstalledApplicationExit();
        }
        if (!client) {
            return {};
        }
        require(client->requestControllerShutdown(transactionID));
        return transaction->application().waitForRequestedApplicationExit(
            transactionID, {}, [&] { return client->advance(transactionID, identity.device, identity.inode); });
    }

    // The first half of reconcile-and-prepare: what earlier runs left is settled. True: settled, and
    // nothing is to be prepared (a pending transaction is to be finished forward, or was).
    bool reconcile() const {
        const auto operation = descriptor.operation;
        const auto& paths = transaction->paths();
        // Everything but a removal of a product whose daemon is gone loads or unloads the daemon.
        if (operation != Operation::remove || paths.guardianInstalled() || pathExists(paths.journalURL)) {
            require(transaction->control().requireServiceManager());
        }
        if (require(transaction->reconciliation().reconcileExisting(operation, descriptor.candidate()))) {
            if (transaction->reconciliation().outcome.resumedRemovalPreparation) {
                resumeRemovalPreparation();
            }
            return true;
        }
        return false;
    }

    // A removal whose preparation an earlier run began: its approval stands until the removal has
    // finished, so the preparation is completed under the lease that run claimed (the daemon binds
    // it to this transaction's folder; the application is asked to quit again).
    void resumeRemovalPreparation() const {
        const auto journal = require(transaction->journal().load());
        const auto identity = require(transaction->files().transactionDirectoryIdentity());
        const auto client = require(openClient(context));
        require(client->advance(journal.transactionID, identity.device, identity.inode));
        if (journal.removesProduct()) {
            require(quitApplication(false, client, journal.transactionID, identity));
        }
        require(transaction->preparation().completePreparation());
        logger.info("action=removal phase=prepared result=resumed");
    }

    // The second half: this package's transaction is prepared. True: settled without one, nothing
    // more to log.
    bool prepare() const {
        auto operation = descriptor.operation;
        const auto candidate = descriptor.candidate();
        const auto& paths = transaction->paths();
        const bool installed = paths.guardianInstalled();
        std::shared_ptr<PolicyLifecycleXPCClient> client;
        std::string transactionID;
        bool initial = false;
        if (operation == Operation::remove && descriptor.productRemoval &&
            require(transaction->platform().finishEndedProductRemoval())) {
            // An earlier run of this removal stopped after Guardian and its journal had gone; what it
            // left needs neither.
            return true;
        }
        if (operation == Operation::remove) {
            // A product removal that the controller's home would stop half-way is refused before
            // anything is claimed or changed.
            require(transaction->userSteps().checkSelectedUser());
            client = require(openClient(context));
            transactionID = require(client->claim(descriptor, std::nullopt, false));
        } else if (!installed && require(transaction->preparation().initialInstallationEligible())) {
            initial = true;
            transactionID = platform::crypto::randomUUID();
            operation = Operation::install;
        } else {
            bool claimed = false;
            if (!legacy && descriptor.productManifest &&
                require(transaction->preparation().hasUnboundMaintenanceTicket())) {
                client = require(openClient(context));
                auto id = client->claim(descriptor, MaintenanceKind::productUpdate, false);
                if (id) {
                    transactionID = *id;
                    claimed = true;
                } else if (id.error().code != PolicyServiceTransactionError::ticketUnavailable) {
                    raise(id.error());
                } else {
                    client.reset();
                }
            }
            if (!claimed) {
                const auto& recovered = transaction->reconciliation().outcome;
                if (descriptor.productManifest &&
                    (recovered.recoveredUnpublishedPreparation || recovered.recoveredRollback)) {
                    require(waitForRecoveredService());
                }
                if (descriptor.productManifest) {
                    auto approved = require(approvedClaim(
                        context, descriptor, legacy ? MaintenanceKind::serviceUpdate : MaintenanceKind::productUpdate,
                        legacy, [&] {
                            return adapter(legacy ? legacyControllerAdapter : productControllerAdapter, {},
                                           applicationIdentifier, std::chrono::seconds(30),
                                           "Guardian's approval of this package for the user at the desktop (ticket)");
                        }));
                    client = std::move(approved.client);
                    transactionID = std::move(approved.transactionID);
                } else {
                    client = require(answeringDaemonClient(context));
                    std::optional<PolicyLifecycleError> last;
                    for (const auto kind : {MaintenanceKind::productUpdate, MaintenanceKind::corruptStateRepair,
                                            MaintenanceKind::serviceUpdate}) {
                        auto id = client->claim(descriptor, kind, false);
                        if (id) {
                            transactionID = *id;
                            if (kind == MaintenanceKind::corruptStateRepair) {
                                operation = Operation::corruptStateRepair;
                            }
                            last.reset();
                            break;
                        }
                        last = id.error();
                    }
                    if (last) {
                        raise(*last);
                    }
                }
            }
        }
        if (!legacy && (descriptor.productManifest || descriptor.productRemoval)) {
            // What the user's update helper could not remove after an update it finished (never a
            // refusal: what cannot go stays, named in the log). Only once this run is approved: a
            // refused run changes nothing.
            require(transaction->keptCopies().removeKeptPriorCopies());
        }
        const auto approved = client ? client->approvedScope() : std::nullopt;
        const auto removalScope = preparationRemovalScope(operation, approved);
        std::optional<std::uint32_t> enrollment;
        if (operation == Operation::install || operation == Operation::corruptStateRepair) {
            enrollment = require(interactiveConsoleUID(context.layout));
        }
        const auto identity = require(transaction->preparation().beginPreparation(
            operation, transactionID, candidate, std::nullopt, removalScope, enrollment));
        auto rest = lifecycleCatching([&] {
            if (client) {
                require(client->advance(transactionID, identity.device, identity.inode));
            }
            if (descriptor.productManifest ||
                (client && approved && policy::removesProduct(*approved))) {
                require(quitApplication(initial, client, transactionID, identity));
            }
            require(transaction->preparation().completePreparation());
        });
        if (!rest) {
            // The journal is rolled back (or finished) before the failure is reported, and the failure
            // reported is this first one: what the rollback meets is told beside it.
            if (auto settled = transaction->reconciliation().reconcileExisting(operation, candidate); !settled) {
                logCause(logger, "rollback", settled.error());
            }
            raise(rest.error());
        }
        return false;
    }
};

} // namespace

PolicyLifecycleResult<std::shared_ptr<PolicyLifecycleXPCClient>> openDaemonClient(
    const PolicyLifecycleClientContext& context, std::chrono::milliseconds window) {
    PolicyLifecycleXPCClient::Options options;
    options.logSink = context.logSink;
    options.consoleUser = [layout = context.layout] { return interactiveConsoleUID(layout); };
    const auto deadline = Clock::now() + window;
    while (true) {
        const auto began = platform::proc::bootClockMicroseconds();
        auto opened = PolicyLifecycleXPCClient::attempt(connectionOf(context), options);
        if (opened) {
            return std::move(*opened);
        }
        if (opened.error().unanswered && Clock::now() >= deadline) {
            return std::unexpected(PolicyLifecycleError::healthFailed(fmt::format(
                "Guardian did not answer within {} s ({}). {}", std::chrono::ceil<std::chrono::seconds>(window).count(),
                opened.error().cause, PolicyLifecycleXPCClient::serviceRemedy)));
        }
        if (!opened.error().unanswered || !betweenInstances(context, began)) {
            return std::unexpected(std::move(opened.error().error));
        }
        std::this_thread::sleep_for(std::min(remaining(deadline), std::chrono::milliseconds(200)));
    }
}

PolicyLifecycleResult<std::shared_ptr<PolicyLifecycleXPCClient>> answeringDaemonClient(
    const PolicyLifecycleClientContext& context) {
    const auto deadline = Clock::now() + openWindow;
    while (true) {
        const auto began = platform::proc::bootClockMicroseconds();
        auto client = openDaemonClient(context, std::max(remaining(deadline), std::chrono::milliseconds(1)));
        if (!client) {
            return client;
        }
        auto status = (*client)->status();
        if (status) {
            return client;
        }
        if (!(*client)->hasFailed() || Clock::now() >= deadline || !betweenInstances(context, began)) {
            return std::unexpected(status.error());
        }
    }
}

namespace {

// Why Guardian approved no package for the user at the desktop, as far as root knows it: the user
// Guardian's record names as the one Quenlith is set up for, when that is another user (Guardian
// approves packages only for that user's Quenlith), and the approval's own lines for the rest.
std::string refusedApprovalInWords(const platform::layout::Layout& layout) {
    const auto desktop = interactiveConsoleUID(layout);
    const std::string who =
        (desktop ? clients::userInWords(*desktop) : std::string("the user at the desktop")) + ", the user at the desktop";
    policyd::PolicyStore store(layout);
    const auto record = store.loadReadOnly();
    if (desktop && record && *record && (*record)->controllerUID != *desktop) {
        const auto controller = clients::userInWords((*record)->controllerUID);
        return "Guardian did not approve this package for " + who + ": Quenlith on this machine is set up for " +
               controller + ", and Guardian approves its packages only for that user's Quenlith. Log in at the "
               "desktop as " + controller + ", then run the installer again (the ticket lines above say more).";
    }
    return "Guardian did not approve this package for " + who + " (the ticket lines above say why).";
}

} // namespace

PolicyLifecycleResult<ApprovedClaim> approvedClaim(const PolicyLifecycleClientContext& context,
                                                   const PolicyLifecycleDescriptor& descriptor,
                                                   policy::PolicyMaintenanceKind kind, bool legacy,
                                                   const std::function<PolicyLifecycleResult<int>()>& approve) {
    auto client = answeringDaemonClient(context);
    if (!client) {
        return std::unexpected(std::move(client.error()));
    }
    const auto status = approve();
    if (!status) {
        return std::unexpected(status.error());
    }
    if (*status != 0) {
        return std::unexpected(PolicyLifecycleError::healthFailed(refusedApprovalInWords(context.layout)));
    }
    // The approval may have outlasted the daemon's idle hold of this connection.
    ApprovedClaim claimed{std::move(*client), {}};
    auto id = onLiveClient<std::string>(context, claimed.client, [&](PolicyLifecycleXPCClient& c) {
        return c.claim(descriptor, kind, legacy);
    });
    if (!id) {
        return std::unexpected(std::move(id.error()));
    }
    claimed.transactionID = std::move(*id);
    return claimed;
}

bool daemonBetweenInstances(const std::filesystem::path& installedDaemon, std::int64_t began) {
    // An instance ending itself closes its connections as it exits; it is given a moment to be gone.
    const auto until = Clock::now() + std::chrono::seconds(2);
    while (true) {
        const auto running = PolicyLifecycleProcesses::processIDs(installedDaemon);
        if (!running) {
            return false;
        }
        const bool olderStillRuns = std::any_of(running->begin(), running->end(), [&](pid_t pid) {
            const auto start = PolicyLifecycleProcesses::processStartIdentity(pid);
            return start && static_cast<std::int64_t>(*start) < began;
        });
        if (!olderStillRuns) {
            return true;
        }
        if (Clock::now() >= until) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

bool acceptsAction(std::string_view action, bool legacy) {
    if (action == reconcileAndPrepare || action == applyAndCommitCurrent) {
        return true;
    }
    return legacy ? action == probeProductMaintenance : action == cleanupUserCurrent || action == checkUserCurrent;
}

std::filesystem::path resourcesDirectory(const std::filesystem::path& executable, bool legacy) {
    const auto folder = executable.parent_path();
    return legacy ? folder.parent_path() : folder;
}

std::optional<policy::PolicyProductScope> preparationRemovalScope(Operation operation,
                                                                  std::optional<policy::PolicyProductScope> approvedScope) {
    return operation == Operation::remove ? approvedScope : std::nullopt;
}

PolicyLifecycleResult<bool> requiresLegacyProductAdapter(std::optional<bool> pending, bool installedService,
                                                         const std::function<PolicyLifecycleResult<int>()>& probe) {
    if (pending) {
        return *pending;
    }
    if (!installedService) {
        return false;
    }
    const auto status = probe();
    if (!status) {
        return std::unexpected(status.error());
    }
    if (*status == exitOK) {
        return false;
    }
    if (*status == exitLegacyDaemon) {
        return true;
    }
    return std::unexpected(PolicyLifecycleError::healthFailed("the legacy probe answered " + std::to_string(*status)));
}

PolicyLifecycleResult<int> runAdapter(const platform::layout::Layout& layout, const std::filesystem::path& file,
                                      const std::vector<std::string>& arguments, std::string_view identifier,
                                      std::chrono::milliseconds timeout, const std::function<void()>& stillWaiting) {
    const platform::codesign::CodeSigning signing(layout);
    if (auto verified = PolicyProductTree::verifySignature(signing, file, identifier); !verified) {
        return std::unexpected(PolicyLifecycleError::unsafeState("the adapter's signature is not valid"));
    }
    platform::proc::ChildOptions options;
    std::vector<std::string> environment{"PATH=/usr/bin:/bin:/usr/sbin:/sbin", "LANG=C"};
    for (auto& entry : platform::layout::layoutEnvironment(layout)) {
        environment.push_back(std::move(entry));
    }
    options.environment = std::move(environment);
    // Its lines (its failure and cause among them) go where this tool's go: to the installer's output.
    options.output = platform::proc::ChildOutput::inherit;
    auto child = platform::proc::spawnChild(file, arguments, options);
    if (!child) {
        return std::unexpected(PolicyLifecycleError::other("the adapter could not start: errno " +
                                                           std::to_string(child.error())));
    }
    const auto deadline = Clock::now() + timeout;
    const std::chrono::milliseconds quietWait = PolicyServiceControl::quietWait;
    if (stillWaiting && timeout > quietWait) {
        if (const auto exit = child->wait(quietWait)) {
            return exit->terminationStatus();
        }
        stillWaiting();
    }
    if (const auto exit = child->wait(remaining(deadline))) {
        return exit->terminationStatus();
    }
    child->signal(SIGTERM);
    if (!child->wait(std::chrono::seconds(5))) {
        child->signal(SIGKILL);
        child->wait();
    }
    return std::unexpected(PolicyLifecycleError::healthFailed("the adapter overran its time limit"));
}

namespace {

// The transaction of this package's resources under `context`, whose layout it reads again at each
// connection it opens.
std::unique_ptr<PolicyServiceTransaction> makeServiceTransaction(const PolicyLifecycleClientContext& context,
                                                                 const std::filesystem::path& resources,
                                                                 const PolicyLifecycleDescriptor& descriptor,
                                                                 bool legacy) {
    PolicyServiceTransactionConfiguration configuration;
    configuration.resources = resources;
    configuration.layout = context.layout;
    configuration.productManifest = descriptor.productManifest;
    configuration.legacyBridge = legacy;
    if (descriptor.productRemoval) {
        configuration.removalDeclarationSHA256 = descriptor.declarationSHA256;
    }
    configuration.lifecycleClientCDHash = descriptor.clientCDHash;
    configuration.logSink = context.logSink;
    configuration.userStorageCleanup = std::make_shared<QuenlithUserStorageCleanupService>(context.layout);
    configuration.authorityFactory =
        [&context]() -> PolicyLifecycleResult<std::shared_ptr<PolicyLifecycleMaintenanceAuthority>> {
        auto client = openClient(context);
        if (!client) {
            return std::unexpected(client.error());
        }
        return std::shared_ptr<PolicyLifecycleMaintenanceAuthority>(*client);
    };
    configuration.statusQuery = [&context]() -> PolicyLifecycleResult<policy::PolicyStatusResponseV1> {
        auto client = openClient(context);
        if (!client) {
            return std::unexpected(client.error());
        }
        return (*client)->status();
    };
    return std::make_unique<PolicyServiceTransaction>(std::move(configuration));
}

// A product package over a machine whose pending work or daemon only the legacy adapter speaks to:
// the adapter runs the action `name`, and its exit status is the run's. None: this tool does it.
std::optional<int> delegatedToLegacyAdapter(PolicyServiceTransaction& transaction,
                                            const PolicyLifecycleClientContext& context,
                                            const std::filesystem::path& resources, const std::string& name) {
    const auto pending = require(transaction.apply().pendingProductUsesLegacyAdapter());
    const bool installedService = pathExists(transaction.paths().installedDaemon);
    if (installedService) {
        // The probe asks the installed daemon, which only the service manager starts: without one
        // the refusal names the command that starts it, not the probe's status.
        require(transaction.control().requireServiceManager());
    }
    const bool delegate = require(requiresLegacyProductAdapter(pending, installedService, [&] {
        return runAdapter(context.layout, resources / legacyRootAdapter, {std::string(probeProductMaintenance)},
                          daemonIdentifier, std::chrono::seconds(30));
    }));
    if (!delegate) {
        return std::nullopt;
    }
    return require(
        runAdapter(context.layout, resources / legacyRootAdapter, {name}, daemonIdentifier, std::chrono::seconds(1200)));
}

// The apply-and-commit-current action.
void applyAndCommitPrepared(PolicyServiceTransaction& transaction, const PolicyLifecycleClientContext& context,
                            const PolicyLifecycleDescriptor& descriptor) {
    // Nothing prepared, because the preparation found this package's work already done (an earlier run
    // of it finished, or was finished forward): done, when what is installed is what this package
    // installs. Anything else goes on to the journal's refusal.
    if (!pathExists(transaction.paths().journalURL) && !pathExists(transaction.paths().transactionDirectory) &&
        require(transaction.apply().installedIsCandidate(descriptor.operation, descriptor.candidate()))) {
        return;
    }
    std::shared_ptr<PolicyLifecycleXPCClient> client;
    if (require(transaction.apply().pendingRemovalRequiresLiveAuthority())) {
        client = require(openClient(context));
    }
    require(transaction.apply().applyAndCommit(client, descriptor.candidate()));
}

} // namespace

int run(std::string_view action, bool legacy, const PolicyLifecycleClientContext& original) {
    if (::geteuid() != 0) {
        sayRefused("this tool runs as root, started by the package installer");
        return exitUsage;
    }
    if (!acceptsAction(action, legacy)) {
        sayRefused(legacy ? "this build takes one action: reconcile-and-prepare, apply-and-commit-current or "
                            "probe-product-maintenance"
                          : "this build takes one action: reconcile-and-prepare, apply-and-commit-current, "
                            "check-user-current or cleanup-user-current");
        return exitUsage;
    }
    const auto logger = makeLogger(original);
    const std::string name(action);
    logger.info("action=" + name + " result=started");
    std::optional<int> early; // an exit status that ends the run without the "result=ok" line
    PolicyLifecycleClientContext context = original;
    auto outcome = lifecycleCatching([&] {
        const auto executable = require(executableOf(context));
        const auto resources = resourcesDirectory(executable, legacy);
        context.layout = trustingFirstInstallation(context.layout, resources);
        const platform::codesign::CodeSigning signing(context.layout);
        const auto descriptor = require(loadDescriptor(resources, legacy, signing));

        if (action == probeProductMaintenance) {
            if (!descriptor.productManifest) {
                early = exitUsage;
                return;
            }
            const auto client = require(openClient(context));
            early = client->supportsProductMaintenance() ? exitOK : exitLegacyDaemon;
            return;
        }

        if (action == reconcileAndPrepare || action == applyAndCommitCurrent) {
            require(refuseLinkedProductPaths(context.layout));
        }
        // A package that installs the product's programs puts them in the group the product made, and
        // takes no group it finds for that.
        if (action == reconcileAndPrepare && descriptor.productManifest) {
            require(PolicyProductGroupSteps::refuseForeignGroup(context.layout));
            require(refuseNosuidProgramFolders(context.layout));
        }
        const auto makeTransaction = [&] { return makeServiceTransaction(context, resources, descriptor, legacy); };
        auto owned = makeTransaction();
        PolicyServiceTransaction& transaction = *owned;

        if (action == cleanupUserCurrent || action == checkUserCurrent) {
            if (!descriptor.productRemoval) {
                early = exitUsage;
                return;
            }
            require(action == cleanupUserCurrent ? transaction.userSteps().cleanupSelectedUserCurrent()
                                                 : transaction.userSteps().checkSelectedUserCurrent());
            return;
        }

        if (!legacy && descriptor.productManifest) {
            if (auto delegated = delegatedToLegacyAdapter(transaction, context, resources, name)) {
                early = *delegated;
                return;
            }
        }

        if (action == applyAndCommitCurrent) {
            applyAndCommitPrepared(transaction, context, descriptor);
            return;
        }

        Run run{context, legacy, resources, descriptor, owned.get(), logger};
        if (run.reconcile()) {
            early = exitOK;
            return;
        }
        // A rollback of a first installation took the machine's trust anchors away last, once nothing
        // they vouched for was left: this package is then checked as a first installation again.
        if (const auto trusted = trustingFirstInstallation(original.layout, resources);
            trusted.trustAnchors() != context.layout.trustAnchors()) {
            context.layout = trusted;
            auto rebuilt = makeTransaction();
            rebuilt->reconciliation().outcome = owned->reconciliation().outcome;
            owned = std::move(rebuilt);
            run.transaction = owned.get();
        }
        if (run.prepare()) {
            early = exitOK;
        }
    });
    if (!outcome) {
        logFailure(logger, name, outcome.error());
        return exitFailed;
    }
    if (early) {
        return *early;
    }
    logger.info("action=" + name + " result=ok");
    return exitOK;
}

int requestProductTicket(bool legacy, const PolicyLifecycleClientContext& context) {
    if (::geteuid() != 0) {
        sayRefused("this tool runs as root, started by the product's lifecycle tool");
        return exitUsage;
    }
    const auto logger = makeLogger(context);
    std::optional<int> early;
    auto outcome = lifecycleCatching([&] {
        const auto uid = require(interactiveConsoleUID(context.layout));
        const auto executable = require(executableOf(context));
        const auto resources = resourcesDirectory(executable, legacy);
        const platform::codesign::CodeSigning signing(context.layout);
        const auto manifest = require(PolicyProductManifest::load(resources, signing));
        const auto rootCDHash = legacy ? require(codeCDHash(signing, resources / legacyRootAdapter, {daemonIdentifier}))
                                       : require(codeCDHash(signing, resources / productLifecycleTool,
                                                            {lifecycleIdentifier}));
        std::optional<std::string> legacyDigest;
        if (legacy) {
            legacyDigest = require(PolicyTransactionFiles::sha256(resources / legacyServiceDeclarationFile));
        }
        const auto controllerCDHash = require(codeCDHash(signing, executable, {applicationIdentifier}));

        // Become the console user; a missing account or a refused step ends without a log line.
        const auto home = context.layout.homeOf(uid);
        const struct passwd* account = ::getpwuid(uid);
        if (!account || !home) {
            early = exitFailed;
            return;
        }
        const gid_t gid = account->pw_gid;
        // Guardian takes a process of a user for one of ours only when it holds the product's group as
        // its saved group id, which only an exec of an installed program or root can give: this process,
        // started by root, keeps it as the user (none when the product has no group: then it is refused).
        const gid_t saved = policyd::PolicyProductGroup::lookup(context.layout).value_or(gid);
        // The change of user may make the process dumpable again (fs.suid_dumpable): as the user, it
        // must still not be the user's to write into.
        if (::setgroups(0, nullptr) != 0 || ::setresgid(gid, gid, saved) != 0 || ::setuid(uid) != 0 ||
            ::getuid() != uid || ::geteuid() != uid || ::getgid() != gid || ::getegid() != gid ||
            !platform::proc::makeNonDumpable()) {
            early = exitFailed;
            return;
        }
        const storage::QuenlithSafeStorage storage(context.layout);
        auto client = require(openClient(context));
        require(onLiveClient<void>(context, client, [&](PolicyLifecycleXPCClient& c) {
            return c.preparePendingCompletion(storage, storage.dataDirectory());
        }));
        require(onLiveClient<void>(context, client, [&](PolicyLifecycleXPCClient& c) {
            return c.requestProductTicket(manifest, rootCDHash, controllerCDHash, legacyDigest);
        }));
    });
    if (!outcome) {
        logFailure(logger, "ticket", outcome.error());
        return exitFailed;
    }
    if (early) {
        return *early;
    }
    logger.info("action=ticket result=ok");
    return exitOK;
}

} // namespace quenlith::lifecycle::PolicyLifecycleClient

// The crash sweep's driver: one lifecycle run in a process of its own, as the lifecycle tool would make
// it, against the real daemon under the supervisor of the Layout (QUENLITH_ROOT). A phase observer
// kills the process with SIGKILL right after its N-th durable journal write, so nothing of the run's
// own handling follows; the parent kills it at other moments.
//
//   sweep-driver run|recover <kill-at> <operation> <product 0|1> <scope|-> <resources> <logs>
//
// "run" is the client's whole run (reconcile, begin, complete, apply), "recover" the next run after a
// crash (reconcile, and when told to finish forward: complete a removal's resumed preparation, apply). <kill-at> 0 never kills. <logs> receives
// "journal.log" (one line per journal write) and "authority.log" (every call the maintenance
// authority received; the daemon's side of a ticket is a fake that only records them).
// Exit status 0 when the run ended "ok", 1 with its error on standard error.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/fs/lock.hpp"
#include "platform/fs/unique_fd.hpp"
#include "platform/layout/layout.hpp"
#include "policy_lifecycle/policy_active_repair.hpp"
#include "policy_lifecycle/policy_lifecycle_processes.hpp"
#include "policy_lifecycle/policy_product_tree.hpp"
#include "policy_lifecycle/policy_service_transaction.hpp"
#include "policy_shared/domain/policy_record.hpp"
#include "policy_shared/protocol/policy_xpc_service.hpp"
#include "policyd/session_runtime/policy_store.hpp"
#include "support/maintenance_lease.hpp"

namespace {

namespace stdfs = std::filesystem;
using namespace quenlith::lifecycle;
using quenlith::platform::layout::Layout;

constexpr const char* kTransactionID = "6f1d2c3b-4a59-4e8f-9a0b-1c2d3e4f5a6b";
// The system's test user: the controller the install enrols and whose record every prior state holds
// (SWEEP_CONTROLLER, set by the trial; 0, which no enrolment takes, without it).
std::uint32_t controller() {
    const char* text = std::getenv("SWEEP_CONTROLLER");
    return text ? static_cast<std::uint32_t>(std::strtoul(text, nullptr, 10)) : 0;
}

void appendLine(const stdfs::path& file, const std::string& line) {
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0) {
        return;
    }
    const std::string text = line + "\n";
    (void)!::write(fd, text.data(), text.size());
    ::close(fd);
}

// The daemon's side of the ticket. Its enrolment writes the controller's first record, as the real
// daemon does when it enrols them.
//
// The daemon is a process of its own: what it was told it records and keeps, even when the run that told
// it is killed the next moment. So the end of a transaction, which it both records and keeps in its lease,
// is taken in a child outside the run's process group (which the sweep kills whole), holding the lock
// beside the log; the next run's authority waits for that lock before it starts, as a client's next
// request waits for the daemon to have handled the last.
class RecordingAuthority : public PolicyLifecycleMaintenanceAuthority {
public:
    RecordingAuthority(stdfs::path log, stdfs::path support)
        : log_(std::move(log)), lock_(log_.parent_path() / "authority.lock"), support_(std::move(support)) {
        (void)heldLock(); // the last run's end, if its child still records it
    }
    PolicyLifecycleResult<void> adoptLegacyProduct(const std::string&, const std::string&, std::uint64_t,
                                                   std::uint64_t) override {
        appendLine(log_, "adopt");
        return {};
    }
    PolicyLifecycleResult<void> enroll(const std::string&, std::uint32_t uid, std::uint64_t, std::uint64_t) override {
        appendLine(log_, "enroll");
        std::error_code ec;
        if (!stdfs::exists(support_ / "Policy.json", ec)) {
            quenlith::policyd::PolicyStore store(support_);
            if (!store.commit(quenlith::policy::PolicyRecord::initial(uid))) {
                return std::unexpected(PolicyLifecycleError::transaction(PolicyServiceTransactionError::healthFailed,
                                                                         "the enrolment cannot be stored"));
            }
        }
        return {};
    }
    PolicyLifecycleResult<void> advance(const std::string&, std::uint64_t, std::uint64_t) override {
        appendLine(log_, "advance");
        return {};
    }
    PolicyLifecycleResult<void> finish(const std::string& transactionID, std::string_view phase, std::uint64_t device,
                                       std::uint64_t inode) override {
        // A run the sweep kills right before it tells this phase (SWEEP_KILL_BEFORE_TELLING).
        if (const char* killBefore = std::getenv("SWEEP_KILL_BEFORE_TELLING"); killBefore && phase == killBefore) {
            ::raise(SIGKILL);
        }
        asTheDaemon([&] {
            appendLine(log_, std::string(phase));
            quenlith::policyd::PolicyStore store(support_);
            if (phase == "cleanup_authorized" && candidateDaemon_) {
                // As the daemon does, the lease holds the cleanup's authorisation until the end is told, so
                // that a run killed in between is finished by the next.
                (void)store.writeMaintenanceLease(cleanupLease(transactionID, device, inode));
            } else if (phase == "committed" || phase == "rolled_back") {
                (void)store.removeMaintenanceLease();
            }
        });
        return {};
    }
    // The candidate daemon an update or repair installs; a removal's lease ends with its daemon.
    void setCandidateDaemon(std::optional<std::string> sha256) { candidateDaemon_ = std::move(sha256); }

private:
    // `work` in a child that leaves the run's process group, under the lock taken before it starts (the
    // child shares the lock, which stays held while either holds it), waited for.
    template <class Work>
    void asTheDaemon(Work&& work) const {
        const auto lock = heldLock();
        const pid_t child = ::fork();
        if (child == 0) {
            (void)::setpgid(0, 0);
            work();
            ::_exit(0);
        }
        if (child < 0) {
            work();
        } else {
            int status = 0;
            while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
            }
        }
    }

    // The authority's lock, taken (none when its file cannot be opened: the runs then go unordered).
    quenlith::platform::fs::UniqueFd heldLock() const {
        quenlith::platform::fs::UniqueFd lock(::open(lock_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
        if (lock) {
            (void)quenlith::platform::fs::lock(lock.get(), quenlith::platform::fs::LockKind::exclusive);
        }
        return lock;
    }

    quenlith::policy::PolicyMaintenanceLease cleanupLease(const std::string& transactionID, std::uint64_t device,
                                                          std::uint64_t inode) const {
        auto lease = quenlith::testing::productUpdateLease(
            transactionID, quenlith::policy::PolicyMaintenancePhase::cleanupAuthorized, controller());
        lease.candidateDaemonSHA256 = candidateDaemon_;
        lease.transactionDirectoryDevice = device;
        lease.transactionDirectoryInode = inode;
        return lease;
    }

    stdfs::path log_;
    stdfs::path lock_;
    stdfs::path support_;
    std::optional<std::string> candidateDaemon_;
};

// Health as this sweep defines it: the loaded job runs the installed daemon's bytes. The daemon is
// started on demand, so the job is kicked first; a daemon that ends between the print and the read
// is asked again at the next poll.
bool runsInstalledBytes(const Layout& layout, const PolicyServicePaths& paths) {
    const auto launchctl = layout.tool(PolicyLifecycleProcesses::launchctlTool);
    const std::string target(PolicyLifecycleProcesses::daemonServiceTarget);
    if (PolicyLifecycleProcesses::runCommand(launchctl, {"kickstart", target}, layout) != 0) {
        return false;
    }
    const auto print = PolicyLifecycleProcesses::runCommandCapturing(launchctl, {"print", target},
                                                                     std::chrono::seconds(5), layout);
    const auto pid = PolicyLifecycleProcesses::daemonPidFromPrint(print.status, print.output);
    if (!pid || !*pid) {
        return false;
    }
    // The running image, also when its file was replaced since it started.
    const int image = ::open(("/proc/" + std::to_string(**pid) + "/exe").c_str(), O_RDONLY | O_CLOEXEC);
    if (image < 0) {
        return false;
    }
    struct stat st {};
    const auto running = ::fstat(image, &st) == 0
                             ? PolicyTransactionFiles::sha256(image, st, PolicyTransactionFiles::maximumFileBytes)
                             : std::unexpected(PolicyLifecycleError::unsafeState("the image cannot be examined"));
    ::close(image);
    const auto installed = PolicyTransactionFiles::sha256(paths.installedDaemon);
    return running && installed && *running == *installed;
}

std::uint64_t treeBytes(const stdfs::path& root) {
    std::uint64_t bytes = 0;
    for (const auto& entry : stdfs::recursive_directory_iterator(root)) {
        if (entry.is_regular_file()) {
            bytes += entry.file_size();
        }
    }
    return bytes;
}

// The package's manifest as the sealed one would read: the candidates' digests and builds.
PolicyProductManifest manifestOf(const stdfs::path& candidates) {
    const auto application = candidates / "Quenlith.app";
    const auto runtime = application / "Contents/Helpers/QuenlithRuntime.app";
    PolicyProductManifest m;
    m.digest = std::string(64, 'a');
    m.daemonSHA256 = *PolicyTransactionFiles::sha256(candidates / "com.quenlith.policyd");
    m.plistSHA256 = *PolicyTransactionFiles::sha256(candidates / "com.quenlith.policyd.plist");
    m.applicationTreeSHA256 = *PolicyProductTree::treeDigest(application);
    m.runtimeTreeSHA256 = *PolicyProductTree::treeDigest(runtime);
    m.serviceBuild = quenlith::policy::PolicyXPCService::serviceBuild;
    m.applicationBuild = *PolicyProductTree::applicationBuild(application);
    m.applicationBytes = treeBytes(application);
    m.runtimeBytes = treeBytes(runtime);
    return m;
}

int fail(const std::string& what, const PolicyLifecycleError& error) {
    std::fprintf(stderr, "sweep-driver: %s: %s %s\n", what.c_str(), std::string(error.logCode()).c_str(),
                 error.message.c_str());
    return 1;
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 8) {
        std::fprintf(stderr, "usage: sweep-driver run|recover <kill-at> <operation> <product 0|1> <scope|-> "
                             "<resources> <logs>\n");
        return 2;
    }
    const std::string mode = argv[1];
    const int killAt = std::stoi(argv[2]);
    const auto operation = quenlith::policy::fromString<PolicyLifecycleOperation>(argv[3]);
    const bool product = std::string(argv[4]) == "1";
    const auto scope = std::string(argv[5]) == "-" ? std::nullopt
                                                   : quenlith::policy::fromString<quenlith::policy::PolicyProductScope>(argv[5]);
    const stdfs::path resources = argv[6];
    const stdfs::path logs = argv[7];
    if (!operation || (mode != "run" && mode != "recover")) {
        std::fprintf(stderr, "sweep-driver: unknown mode or operation\n");
        return 2;
    }
    ::umask(022);

    const auto layout = Layout::fromEnvironment();
    const auto paths = PolicyServicePaths::production(layout);
    const auto authorityLog = logs / "authority.log";
    auto authority = std::make_shared<RecordingAuthority>(authorityLog, paths.supportDirectory);

    PolicyServiceTransactionConfiguration c;
    c.resources = resources;
    c.layout = layout;
    if (product) {
        c.productManifest = manifestOf(resources / "Candidate");
    }
    if (scope && quenlith::policy::removesProduct(*scope)) {
        c.removalDeclarationSHA256 = std::string(64, 'd');
    }
    int writes = 0;
    c.phaseObserver = [&](PolicyLifecyclePhase phase) -> PolicyLifecycleResult<void> {
        appendLine(logs / "journal.log", mode + " " + std::string(quenlith::policy::toString(phase)));
        if (++writes == killAt) {
            ::raise(SIGKILL);
        }
        return {};
    };
    c.authorityFactory = [authority]() -> PolicyLifecycleResult<std::shared_ptr<PolicyLifecycleMaintenanceAuthority>> {
        return authority;
    };
    // The runtime agents are not part of this sweep; the user's storage clean-up is only recorded.
    c.runtimeStopper = [](std::optional<std::uint32_t>) -> PolicyLifecycleResult<void> { return {}; };
    c.userCleanupRunner = [authorityLog](quenlith::policy::PolicyProductScope, std::uint32_t uid) -> PolicyLifecycleResult<void> {
        appendLine(authorityLog, "user_cleanup " + std::to_string(uid));
        return {};
    };
    const auto healthy = [layout, paths] { return runsInstalledBytes(layout, paths); };
    c.healthProbe = healthy;
    c.priorHealthProbe = healthy;
    c.recoveryHealthProbe = healthy;
    if (operation == PolicyLifecycleOperation::activeSameByteRepair) {
        // The daemon to repair answers unhealthy; the repaired one confirms the session once it runs.
        c.healthProbe = [] { return false; };
        c.activeRepairProbe = [healthy](const PolicyActiveRepairProof&, bool) { return healthy(); };
    }
    c.healthTimeoutSeconds = 10.0;
    c.healthPollMicroseconds = 20000;
    c.waits.bootoutPoll = std::chrono::milliseconds(10);

    const bool remove = operation == PolicyLifecycleOperation::remove;
    std::optional<std::string> daemon, plist;
    if (!remove) {
        const auto candidates = product ? resources / "Candidate" : resources;
        daemon = *PolicyTransactionFiles::sha256(candidates / "com.quenlith.policyd");
        plist = *PolicyTransactionFiles::sha256(candidates / "com.quenlith.policyd.plist");
        authority->setCandidateDaemon(daemon);
    }

    PolicyServiceTransaction transaction(c);
    auto pending = transaction.reconciliation().reconcileExisting(*operation, {daemon, plist});
    if (!pending) {
        return fail("reconcile", pending.error());
    }
    if (mode == "recover") {
        if (*pending) {
            // A removal's preparation that the run began is completed first, as the lifecycle tool's next
            // run completes it under the approval that run claimed.
            if (transaction.reconciliation().outcome.resumedRemovalPreparation) {
                if (auto completed = transaction.preparation().completePreparation(); !completed) {
                    return fail("complete", completed.error());
                }
            }
            if (auto applied = transaction.apply().applyAndCommit(authority, {daemon, plist}); !applied) {
                return fail("apply", applied.error());
            }
        }
        return 0;
    }
    if (*pending) {
        std::fprintf(stderr, "sweep-driver: a transaction is pending\n");
        return 1;
    }
    std::optional<std::uint32_t> enroll;
    if (operation == PolicyLifecycleOperation::install || operation == PolicyLifecycleOperation::corruptStateRepair) {
        enroll = controller();
    }
    std::optional<PolicyActiveRepairProof> proof;
    if (operation == PolicyLifecycleOperation::activeSameByteRepair) {
        proof = PolicyActiveRepairProof{"5f0c7a7e-9a8b-4c3d-8e1f-2a3b4c5d6e7f", 3, 60000, std::string(64, 'c')};
    }
    if (auto begun = transaction.preparation().beginPreparation(*operation, kTransactionID, {daemon, plist}, proof,
                                                                scope, enroll);
        !begun) {
        return fail("begin", begun.error());
    }
    if (auto completed = transaction.preparation().completePreparation(); !completed) {
        // The next run's reconciliation rolls the preparation back.
        PolicyServiceTransaction again(c);
        (void)again.reconciliation().reconcileExisting(*operation, {daemon, plist});
        return fail("complete", completed.error());
    }
    if (auto applied = transaction.apply().applyAndCommit(authority, {daemon, plist}); !applied) {
        return fail("apply", applied.error());
    }
    return 0;
}

/*
 * Builds an installation in a temporary root and drives lifecycle transactions over it, with the
 * machine around them faked. Files, records and their digests are real, while launchctl, pkgutil,
 * the daemon's health and its maintenance authority are played by callbacks that share one
 * FakeSystem, whose loaded flag says whether a daemon runs. A run goes through reconciliation,
 * preparation and apply, and can be cut short by a thrown Crash. Recovery then starts a new
 * transaction on the same folders, and the state and leftover checks tell what remains on disk.
 */
#include "flow_fixture.hpp"

#include <sys/stat.h>

#include "policy_lifecycle/policy_platform_files.hpp"
#include "policy_lifecycle/policy_product_group_steps.hpp"
#include "policy_lifecycle/policy_product_tree.hpp"
#include "policy_shared/domain/policy_record.hpp"
#include "policyd/session_runtime/policy_store.hpp"
#include "support/product_group.hpp"

namespace quenlith::testing::lifecycle {

using namespace quenlith::lifecycle;

namespace {

// The version becomes CFBundleVersion, so "12" for the candidate agrees with the manifest's
// applicationBuild of 12, and "11" marks the prior bundles.
std::string infoPlist(const std::string& version) {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<dict>\n"
           "\t<key>CFBundleExecutable</key>\n\t<string>Quenlith</string>\n"
           "\t<key>CFBundleVersion</key>\n\t<string>" + version + "</string>\n</dict>\n</plist>\n";
}

// Absent gives no value, while a path that exists but cannot be hashed gives "unreadable", so two
// states never compare equal by mistaking one for the other. symlink_status does not follow links,
// so a dangling link counts as present.
std::optional<std::string> fileDigest(const fs::path& path) {
    if (!fs::exists(fs::symlink_status(path))) {
        return std::nullopt;
    }
    auto d = PolicyTransactionFiles::sha256(path);
    return d ? std::optional<std::string>(*d) : std::optional<std::string>("unreadable");
}

std::optional<std::string> treeDigest(const fs::path& path) {
    if (!fs::exists(fs::symlink_status(path))) {
        return std::nullopt;
    }
    auto d = PolicyProductTree::treeDigest(path);
    return d ? std::optional<std::string>(*d) : std::optional<std::string>("unreadable");
}

// An authority that agrees to everything and notes each call in the shared FakeSystem, so tests
// can check which calls came and in what order. The finish call is noted under its phase rather
// than as "finish". The hooks run after the note is made, and let a test act as the daemon would
// at that moment.
class RecordingAuthority : public PolicyLifecycleMaintenanceAuthority {
public:
    explicit RecordingAuthority(std::shared_ptr<FakeSystem> system) : system_(std::move(system)) {}
    PolicyLifecycleResult<void> adoptLegacyProduct(const std::string&, const std::string&, std::uint64_t,
                                                   std::uint64_t) override {
        system_->authorityCalls.push_back("adopt");
        return {};
    }
    PolicyLifecycleResult<void> enroll(const std::string&, std::uint32_t uid, std::uint64_t, std::uint64_t) override {
        system_->authorityCalls.push_back("enroll");
        if (system_->onEnroll) {
            system_->onEnroll(uid);
        }
        return {};
    }
    PolicyLifecycleResult<void> advance(const std::string&, std::uint64_t, std::uint64_t) override {
        system_->authorityCalls.push_back("advance");
        return {};
    }
    PolicyLifecycleResult<void> finish(const std::string&, std::string_view phase, std::uint64_t device,
                                       std::uint64_t inode) override {
        system_->authorityCalls.push_back(std::string(phase));
        if (system_->onFinish) {
            system_->onFinish(phase, device, inode);
        }
        return {};
    }

private:
    std::shared_ptr<FakeSystem> system_;
};

} // namespace

// Every authority made from the same system appends to the same call list, so the order holds
// across a run and its recovery.
std::shared_ptr<PolicyLifecycleMaintenanceAuthority> recordingAuthority(std::shared_ptr<FakeSystem> system) {
    return std::make_shared<RecordingAuthority>(std::move(system));
}

// The marker goes into the program's text, so prior and candidate bundles have different tree
// digests and a test can tell which one is installed.
void FlowFixture::makeBundle(const fs::path& bundle, const std::string& version, const std::string& marker,
                             const std::string& program) const {
    makeDirectory(bundle, 0755);
    makeDirectory(bundle / "Contents", 0755);
    makeDirectory(bundle / "Contents/MacOS", 0755);
    writeFile(bundle / "Contents/Info.plist", infoPlist(version));
    // The programs a user runs are set-group-ID and execute-only, as the product ships them.
    writeFile(bundle / "Contents/MacOS" / program, "#!/bin/sh\n# " + marker + "\n", 0711);
    quenlith::testing::shipAsProductProgram(bundle / "Contents/MacOS" / program);
}

// Throws rather than recording a test failure, because it also runs inside the constructor, where
// going on without a record would make later results meaningless.
void FlowFixture::writeRecord(std::uint32_t uid) const {
    policyd::PolicyStore store(paths.supportDirectory);
    if (!store.commit(policy::PolicyRecord::initial(uid))) {
        throw std::runtime_error("the record cannot be written");
    }
}

// The order matters: candidates are written before their digests are taken, and the prior
// installation comes last. Without a product the daemon and plist lie directly in resources; with
// one they lie in its Candidate folder beside the application.
FlowFixture::FlowFixture(FlowScenario s) : scenario(s) {
    const auto resources = root.path() / "resources";
    const auto candidates = scenario.product ? resources / "Candidate" : resources;
    writeFile(candidates / "com.quenlith.policyd", "candidate daemon\n", 0755);
    writeFile(candidates / "com.quenlith.policyd.plist", "candidate plist\n", 0644);
    candidateDaemonSHA256 = *PolicyTransactionFiles::sha256(candidates / "com.quenlith.policyd");
    candidatePlistSHA256 = *PolicyTransactionFiles::sha256(candidates / "com.quenlith.policyd.plist");
    makeDirectory(applicationParent(), 0755);
    // The system's own folders; the daemon's and the plist's folders are created by the install.
    makeDirectory(paths.installedDaemon.parent_path().parent_path(), 0755);
    makeDirectory(paths.installedPlist.parent_path().parent_path(), 0755);
    makeDirectory(root.path() / "usr/lib", 0755);
    if (scenario.product) {
        const auto app = candidates / "Quenlith.app";
        makeBundle(app, "12", "candidate application");
        makeDirectory(app / "Contents/Helpers", 0755);
        makeBundle(app / "Contents/Helpers/QuenlithRuntime.app", "12", "candidate runtime", "QuenlithRuntime");
        PolicyProductManifest m;
        m.digest = std::string(64, 'a');
        m.daemonSHA256 = candidateDaemonSHA256;
        m.plistSHA256 = candidatePlistSHA256;
        m.applicationTreeSHA256 = *PolicyProductTree::treeDigest(app);
        m.runtimeTreeSHA256 = *PolicyProductTree::treeDigest(app / "Contents/Helpers/QuenlithRuntime.app");
        m.serviceBuild = 47;
        m.applicationBuild = 12;
        m.applicationBytes = 4096;
        m.runtimeBytes = 4096;
        if (scenario.platform) {
            const auto platform = app / "Contents/SharedSupport/Platform";
            makeDirectory(app / "Contents/SharedSupport", 0755);
            makeDirectory(platform, 0755);
            makeDirectory(platform / "tools", 0755);
            writeFile(platform / "trust-anchors.json", "candidate anchors\n", 0644);
            writeFile(platform / "tools/launchctl", "candidate launchctl\n", 0755);
            writeFile(platform / "tools/pkgutil", "candidate pkgutil\n", 0755);
            // The platform files lie inside the application, so the tree digest taken above no
            // longer matches and is taken again. The runtime's digest stays valid because nothing
            // was added below its own bundle.
            m.applicationTreeSHA256 = *PolicyProductTree::treeDigest(app);
            m.platformFiles = *PolicyPlatformFiles::fromInventory(*PolicyProductTree::inventory(app));
        }
        manifest = m;
    }
    if (scenario.legacyBridge) {
        // The daemon granted the older installation's ticket.
        writeFile(paths.supportDirectory / ".maintenance-lease.json", "{\"granted\":true}", 0600);
    }
    if (scenario.priorInstalled) {
        writeFile(paths.installedDaemon, "prior daemon\n", 0755);
        writeFile(paths.installedPlist, "prior plist\n", 0644);
        writeRecord(scenario.controllerUID);
        system->loaded = true;
        // A removal scope also gets the prior application and runtime, even when the scenario
        // carries no product candidate, so that there is something to remove.
        if (scenario.product || scenario.removalScope) {
            // The group the prior installation made for its programs.
            if (scenario.groupRecorded) {
                quenlith::lifecycle::PolicyProductGroupSteps::ensure(root.layout());
            } else {
                productGroup(root.layout());
            }
            makeBundle(paths.installedApplication, "11", "prior application");
            makeDirectory(paths.installedRuntime.parent_path(), 0755);
            makeBundle(paths.installedRuntime, "11", "prior runtime", "QuenlithRuntime");
        }
        // The installed set and the candidate's differ on purpose of coverage: trust-anchors.json
        // and launchctl are in both with other contents, xar is only installed, and pkgutil is
        // only in the candidate.
        if (scenario.platform) {
            const auto layout = root.layout();
            writeFile(PolicyPlatformFiles::installedPath(layout, "trust-anchors.json"), "prior anchors\n", 0644);
            makeDirectory(root.path() / "usr/lib/quenlith", 0755);
            makeDirectory(root.path() / "usr/lib/quenlith/tools", 0755);
            writeFile(PolicyPlatformFiles::installedPath(layout, "tools/launchctl"), "prior launchctl\n", 0755);
            writeFile(PolicyPlatformFiles::installedPath(layout, "tools/xar"), "prior xar\n", 0755);
        }
    }
    // The real daemon writes the controller's first record when it enrols them.
    system->onEnroll = [this](std::uint32_t uid) {
        // An existing record is left alone, so enrolling over a prior installation does not reset
        // it. The hook holds this fixture's address, so the fixture must outlive any use of the
        // system.
        if (!fs::exists(paths.supportDirectory / "Policy.json")) {
            writeRecord(uid);
        }
    };
    for (const auto* id : {"com.quenlith.pkg.policy-service", "com.quenlith.pkg.application"}) {
        system->receipts.insert(id);
    }
}

// Each call gives a new configuration over the same FakeSystem, so a later transaction sees what
// an earlier one did to the daemon and the receipts.
PolicyServiceTransactionConfiguration FlowFixture::flowConfiguration() {
    auto c = configuration();
    c.productManifest = manifest;
    if (scenario.removalScope && policy::removesProduct(*scenario.removalScope)) {
        c.removalDeclarationSHA256 = removalDeclarationSHA256;
    }
    c.legacyBridge = scenario.legacyBridge;
    auto sys = system;
    // Commands are noted as the tool's file name and its arguments joined by spaces: a launchctl
    // at any path run with "print" and "x" becomes "launchctl print x". A crashAfterCommand must
    // equal that whole line.
    c.commandRunner = [sys](const fs::path& tool, const std::vector<std::string>& arguments) {
        std::string line = tool.filename().string();
        for (const auto& a : arguments) {
            line += " " + a;
        }
        sys->commands.push_back(line);
        const int status = [&] {
            const std::string verb = arguments.empty() ? "" : arguments[0];
            if (tool.filename() == "launchctl") {
                if (verb == "bootout") {
                    // The old value decides the status: the first bootout succeeds, and a second
                    // one without a bootstrap between them reports failure.
                    const bool was = sys->loaded;
                    sys->loaded = false;
                    return was ? 0 : 3;
                }
                if (verb == "print") {
                    return sys->loaded ? 0 : 113;
                }
                if (verb == "bootstrap") {
                    // A test that sets a nonzero bootstrapStatus gets a daemon that does not
                    // start: loaded keeps its value and the probes go on reading it.
                    if (sys->bootstrapStatus == 0) {
                        sys->loaded = true;
                    }
                    return sys->bootstrapStatus;
                }
                return 0;
            }
            if (tool.filename() == "pkgutil") {
                if (verb == "--pkg-info") {
                    return sys->receipts.contains(arguments.at(1)) ? 0 : 1;
                }
                // Any pkgutil verb other than --pkg-info is taken as dropping the receipt named by
                // the second argument; at() throws if there is none.
                sys->receipts.erase(arguments.at(1));
                return 0;
            }
            if (tool.filename() == "lsregister") {
                return sys->lsregisterStatus;
            }
            // An unknown tool fails, so a command the fixture does not expect cannot pass as a
            // success.
            return 127;
        }();
        // The crash comes after the command took effect but before its status is returned. After
        // "bootstrap", for instance, the daemon is loaded although the transaction never learned
        // of it.
        if (!sys->crashAfterCommand.empty() && line == sys->crashAfterCommand) {
            throw Crash{};
        }
        return status;
    };
    c.runtimeStopper = [](std::optional<std::uint32_t>) -> PolicyLifecycleResult<void> { return {}; };
    c.healthProbe = [sys] { return sys->loaded; };
    c.priorHealthProbe = [sys] { return sys->loaded; };
    c.recoveryHealthProbe = [sys] { return sys->loaded; };
    if (scenario.operation == PolicyLifecycleOperation::activeSameByteRepair) {
        // The daemon to repair is unhealthy; the repaired one confirms the session as soon as it runs.
        c.healthProbe = [] { return false; };
        c.activeRepairProbe = [sys](const PolicyActiveRepairProof&, bool) { return sys->loaded; };
    }
    c.applicationVerifier = [](const fs::path&) -> PolicyLifecycleResult<void> { return {}; };
    c.runtimeVerifier = [](const fs::path&) -> PolicyLifecycleResult<void> { return {}; };
    c.authorityFactory = [sys]() -> PolicyLifecycleResult<std::shared_ptr<PolicyLifecycleMaintenanceAuthority>> {
        // Looked up when the authority is asked for, not when the configuration is made, so a
        // bootout earlier in the same run already counts.
        if (!sys->loaded) {
            return std::unexpected(PolicyLifecycleError::healthFailed("Guardian did not answer (no daemon is loaded)"));
        }
        return recordingAuthority(sys);
    };
    c.userCleanupRunner = [sys](policy::PolicyProductScope, std::uint32_t uid) -> PolicyLifecycleResult<void> {
        sys->userCleanups.push_back(std::to_string(uid));
        return {};
    };
    c.phaseObserver = [this](PolicyLifecyclePhase) -> PolicyLifecycleResult<void> {
        // The counter belongs to the fixture, not to the transaction. With writes at 0 and
        // crashAtWrite at 3, two phases pass and the third throws; a recovery then counts on from
        // 4 and is not stopped again.
        if (++writes == crashAtWrite) {
            throw Crash{};
        }
        return {};
    };
    // Short limits keep failing runs quick: a health wait of 50 ms polled each millisecond allows
    // about 50 tries.
    c.healthTimeoutSeconds = 0.05;
    c.healthPollMicroseconds = 1000;
    c.waits.bootoutLimit = std::chrono::milliseconds(50);
    c.waits.bootoutPoll = std::chrono::milliseconds(1);
    c.waits.applicationExitLimit = std::chrono::milliseconds(200);
    c.waits.applicationExitPoll = std::chrono::milliseconds(5);
    // Runs last so that a test can replace or wrap what was set above, as the default health probe
    // test does with the command runner.
    if (adjust) {
        adjust(c);
    }
    return c;
}

// Gives "ok", the error's log code, or "pending" when reconciliation reports a transaction still
// to be finished, which recover handles instead. A Crash is not caught here and reaches the test.
std::string FlowFixture::runOperation() {
    auto t = flowTransaction();
    const bool remove = scenario.operation == PolicyLifecycleOperation::remove;
    const std::optional<std::string> daemon = remove ? std::nullopt : std::optional<std::string>(candidateDaemonSHA256);
    const std::optional<std::string> plist = remove ? std::nullopt : std::optional<std::string>(candidatePlistSHA256);
    if (auto pending = t->reconciliation().reconcileExisting(scenario.operation, {daemon, plist});
        !pending || *pending) {
        return pending ? "pending" : std::string(pending.error().logCode());
    }
    // Only an install and a corrupt-state repair name a user to enrol; the other operations pass
    // none.
    const std::optional<std::uint32_t> enroll =
        scenario.operation == PolicyLifecycleOperation::install || scenario.operation == PolicyLifecycleOperation::corruptStateRepair
            ? std::optional<std::uint32_t>(501)
            : std::nullopt;
    std::optional<PolicyActiveRepairProof> proof;
    if (scenario.operation == PolicyLifecycleOperation::activeSameByteRepair) {
        // This proof is written out rather than derived from the stored record. The
        // activeRepairProbe set in flowConfiguration ignores it and looks only at whether the
        // daemon is loaded.
        proof = PolicyActiveRepairProof{"5f0c7a7e-9a8b-4c3d-8e1f-2a3b4c5d6e7f", 3, 60000, std::string(64, 'c')};
    }
    if (auto begun = t->preparation().beginPreparation(scenario.operation, transactionID, {daemon, plist}, proof,
                                                       scenario.removalScope, enroll);
        !begun) {
        return std::string(begun.error().logCode());
    }
    // A failed preparation is undone through a new transaction, which relies on nothing the failed
    // one held in memory. The caller gets the error that caused it; the outcome of the undoing is
    // dropped and has to be checked through state and leftovers.
    const auto rollBackFresh = [&](const PolicyLifecycleError& error) {
        (void)flowTransaction()->reconciliation().reconcileExisting(scenario.operation, {daemon, plist});
        return std::string(error.logCode());
    };
    if (auto completed = t->preparation().completePreparation(); !completed) {
        return rollBackFresh(completed.error());
    }
    std::shared_ptr<PolicyLifecycleMaintenanceAuthority> client;
    if (remove) {
        auto opened = removalClient(*t);
        if (!opened) {
            return std::string(opened.error().logCode());
        }
        client = *opened;
    }
    auto applied = t->apply().applyAndCommit(client, {daemon, plist});
    return applied ? "ok" : std::string(applied.error().logCode());
}

// A null client is a success: the removal has reached a point where it needs no daemon. An error
// means either that this could not be determined or that a daemon is needed and none is loaded.
PolicyLifecycleResult<std::shared_ptr<PolicyLifecycleMaintenanceAuthority>> FlowFixture::removalClient(
    const PolicyServiceTransaction& t) const {
    const auto needed = t.apply().pendingRemovalRequiresLiveAuthority();
    if (!needed) {
        return std::unexpected(needed.error());
    }
    if (!*needed) {
        return nullptr;
    }
    if (!system->loaded) {
        return std::unexpected(PolicyLifecycleError::healthFailed("Guardian did not answer (no daemon is loaded)"));
    }
    return recordingAuthority(system);
}

// Stands for the next start of the tool after a crash. Reconciliation returning false means
// nothing is left to finish, so that is already "ok"; true means the pending transaction goes on
// to apply, with the same digests as the first run.
std::string FlowFixture::recover() {
    auto t = flowTransaction();
    const bool remove = scenario.operation == PolicyLifecycleOperation::remove;
    const std::optional<std::string> daemon = remove ? std::nullopt : std::optional<std::string>(candidateDaemonSHA256);
    const std::optional<std::string> plist = remove ? std::nullopt : std::optional<std::string>(candidatePlistSHA256);
    auto pending = t->reconciliation().reconcileExisting(scenario.operation, {daemon, plist});
    if (!pending) {
        return std::string(pending.error().logCode());
    }
    if (!*pending) {
        return "ok";
    }
    // The outcome is filled in by the reconcileExisting call above, so it can only be read after
    // it.
    if (t->reconciliation().outcome.resumedRemovalPreparation) {
        // As the lifecycle tool does: the removal's preparation is completed under the approval it has.
        const auto journal = t->journal().load();
        const auto identity = t->files().transactionDirectoryIdentity();
        if (!journal || !identity) {
            return "unexpected";
        }
        // The authority is advanced with the journal's transaction ID and the folder's device and
        // inode before the preparation is completed. It is made directly here, without the loaded
        // check that removalClient makes.
        if (auto advanced = recordingAuthority(system)->advance(journal->transactionID, identity->device, identity->inode);
            !advanced) {
            return std::string(advanced.error().logCode());
        }
        if (auto completed = t->preparation().completePreparation(); !completed) {
            return std::string(completed.error().logCode());
        }
    }
    std::shared_ptr<PolicyLifecycleMaintenanceAuthority> client;
    if (remove) {
        auto opened = removalClient(*t);
        if (!opened) {
            return std::string(opened.error().logCode());
        }
        client = *opened;
    }
    auto applied = t->apply().applyAndCommit(client, {daemon, plist});
    return applied ? "ok" : std::string(applied.error().logCode());
}

// Meant to be taken before and after a run and compared. Besides the files it holds the loaded
// flag, so a rollback that restores every byte but leaves the daemon stopped still differs.
FlowState FlowFixture::state() const {
    FlowState s;
    s.daemon = fileDigest(paths.installedDaemon);
    s.plist = fileDigest(paths.installedPlist);
    s.primary = fileDigest(paths.supportDirectory / "Policy.json");
    s.mirror = fileDigest(paths.supportDirectory / "Policy.mirror.json");
    s.application = treeDigest(paths.installedApplication);
    s.runtime = treeDigest(paths.installedRuntime);
    for (const auto& name : PolicyPlatformFiles::names()) {
        // A missing platform file gets no entry, so one added or removed by a run changes the map.
        if (const auto digest = fileDigest(PolicyPlatformFiles::installedPath(root.layout(), name))) {
            s.platform.emplace(name, *digest);
        }
    }
    // value() throws when the lookup itself failed, so an error is not read as a missing group.
    s.group = quenlith::lifecycle::PolicyProductGroupSteps::leftover(root.layout()).value().has_value();
    s.loaded = system->loaded;
    return s;
}

bool FlowFixture::leftovers() const {
    if (fs::exists(fs::symlink_status(paths.transactionDirectory))) {
        return true;
    }
    // This iterator throws if the folder is missing, which is why the constructor creates
    // applicationParent in every scenario.
    for (const auto& entry : fs::directory_iterator(applicationParent())) {
        if (entry.path().filename().string().starts_with(".Quenlith-install-")) {
            return true;
        }
    }
    // A copy a killed run left beside the platform files.
    for (const auto& name : {"trust-anchors.json", "tools/launchctl"}) {
        const auto folder = PolicyPlatformFiles::installedPath(root.layout(), name).parent_path();
        std::error_code error;
        // With the error code a missing folder gives an empty loop instead of an exception, as
        // scenarios without platform files may have no such folder.
        for (const auto& entry : fs::directory_iterator(folder, error)) {
            if (entry.path().filename().string().ends_with(".tmp")) {
                return true;
            }
        }
    }
    return false;
}

} // namespace quenlith::testing::lifecycle

#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "policy_lifecycle/policy_lifecycle_maintenance_authority_interface.hpp"
#include "policy_lifecycle/policy_product_manifest.hpp"
#include "transaction_fixture.hpp"

namespace quenlith::testing::lifecycle {

using quenlith::lifecycle::PolicyLifecycleJournal;
using quenlith::lifecycle::PolicyLifecycleOperation;
using quenlith::lifecycle::PolicyLifecyclePhase;

// Raised by the phase observer to stop a run right after a durable journal write, as a kill would:
// nothing of the transaction's own handling runs afterwards.
struct Crash {};

// The system around a transaction: the job's loaded flag behind "launchctl", the receipts behind
// "pkgutil", the registrations, and every call the daemon (the maintenance authority) received. As with
// the real daemon, no connection to it opens while its job is unloaded.
struct FakeSystem {
    bool loaded = false;
    int bootstrapStatus = 0;
    int lsregisterStatus = 0;
    std::vector<std::string> commands;
    std::vector<std::string> authorityCalls;
    std::vector<std::string> userCleanups;
    std::set<std::string> receipts;
    // Called when the daemon enrols a controller (the real one writes its first record then).
    std::function<void(std::uint32_t)> onEnroll;
    // Called when the daemon is told a transaction's phase, with the folder it names (the real one
    // records "cleanup_authorized" in its lease before it answers).
    std::function<void(std::string_view, std::uint64_t, std::uint64_t)> onFinish;
    // A run is stopped (Crash) right after this command line has taken effect, as a kill would.
    std::string crashAfterCommand;
};

// Which product parts a scenario has.
struct FlowScenario {
    PolicyLifecycleOperation operation = PolicyLifecycleOperation::update;
    bool product = false;
    bool priorInstalled = true; // daemon, plist, record, application and runtime of the prior build (and
                                // the product's group, with a product)
    std::optional<policy::PolicyProductScope> removalScope;
    bool legacyBridge = false;
    std::uint32_t controllerUID = 501; // of the prior record
    // The candidate application carries platform files (trust anchors, launchctl, pkgutil) and, when
    // the prior build is installed, its own are in place (trust anchors, launchctl, xar).
    bool platform = false;
    // The prior installation's group is recorded, as this build makes it; false: made as an earlier
    // build made it (a system group of the root's product group name), with no record of it.
    bool groupRecorded = true;
};

// Everything a run may change, by digest.
struct FlowState {
    std::optional<std::string> daemon, plist, primary, mirror, application, runtime;
    std::map<std::string, std::string> platform; // name -> digest of the installed platform files
    bool group = false; // the group the product made is there (its name is the root's own)
    bool loaded = false;
    friend bool operator==(const FlowState&, const FlowState&) = default;
};

class FlowFixture : public TransactionFixture {
public:
    explicit FlowFixture(FlowScenario scenario);

    std::shared_ptr<FakeSystem> system = std::make_shared<FakeSystem>();
    FlowScenario scenario;
    std::optional<quenlith::lifecycle::PolicyProductManifest> manifest;
    std::string candidateDaemonSHA256, candidatePlistSHA256;
    std::string removalDeclarationSHA256 = std::string(64, 'd');
    std::string transactionID = "0b7c8f9e-3d1a-4c2b-9e8f-1a2b3c4d5e6f";

    // Throws Crash at the n-th journal write of the transactions made afterwards (0: never).
    int crashAtWrite = 0;
    int writes = 0;
    // Applied last to every configuration made.
    std::function<void(PolicyServiceTransactionConfiguration&)> adjust;

    PolicyServiceTransactionConfiguration flowConfiguration();
    std::unique_ptr<PolicyServiceTransaction> flowTransaction() { return transaction(flowConfiguration()); }

    // The client's whole run: reconcile, begin, complete, apply. The first error, or "ok".
    std::string runOperation();
    // What the next lifecycle run does after a crash: reconcile, and finish forward when told so.
    std::string recover();
    // The connection a removal's apply is given, opened as the lifecycle tool opens it: only while the
    // pending removal still needs the daemon's word, and only while the daemon's job is loaded (an
    // unloaded daemon has no socket to connect to).
    quenlith::lifecycle::PolicyLifecycleResult<std::shared_ptr<quenlith::lifecycle::PolicyLifecycleMaintenanceAuthority>>
    removalClient(const PolicyServiceTransaction& t) const;

    FlowState state() const;
    bool leftovers() const; // a transaction or staging directory is left
    std::optional<std::string> candidateDigest(bool daemon) const;
    fs::path applicationParent() const { return paths.installedApplication.parent_path(); }
    void writeRecord(std::uint32_t uid) const;

private:
    void makeBundle(const fs::path& bundle, const std::string& version, const std::string& marker,
                    const std::string& program = "Quenlith") const;
};

std::shared_ptr<quenlith::lifecycle::PolicyLifecycleMaintenanceAuthority> recordingAuthority(std::shared_ptr<FakeSystem> system);

} // namespace quenlith::testing::lifecycle

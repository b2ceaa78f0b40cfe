#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/codesign/code_signing.hpp"
#include "platform/layout/layout.hpp"
#include "platform/log/logger.hpp"
#include "policy_lifecycle/policy_lifecycle_journal.hpp"
#include "policy_lifecycle/policy_service_transaction_configuration.hpp"
#include "policy_lifecycle/policy_transaction_files.hpp"
#include "policy_lifecycle/policy_transaction_journal.hpp"

namespace quenlith::lifecycle {

// The daemon as a transaction meets it: the tools it runs (the service manager's among them), the
// daemon's process and health, the per-user runtime agents stopped before the daemon is touched, the
// candidate daemon put in place, and the daemon's connection for the transaction's steps. Every wait
// is bounded on the monotonic clock and said once it lasts (quietWait).
class PolicyServiceControl {
public:
    static constexpr std::string_view pkgutilTool = "/usr/sbin/pkgutil";
    // How long a step may wait before the tool says that it still waits (a person reading the
    // installer's output would otherwise take a long wait for a hang).
    static constexpr std::chrono::seconds quietWait{2};

    // Takes the configuration's tool runner, probes, daemon connection, waits and limits, with the
    // production defaults for those it leaves out.
    PolicyServiceControl(PolicyServiceTransactionConfiguration& configuration, const PolicyTransactionFiles& files,
                         const PolicyTransactionJournal& journal, platform::log::Logger logger);
    PolicyServiceControl(const PolicyServiceControl&) = delete;
    PolicyServiceControl& operator=(const PolicyServiceControl&) = delete;

    // The transaction works on the production paths of its Layout (not a test's own).
    bool productionPaths() const;
    // Runs a tool named by its canonical path; its status.
    int run(std::string_view tool, const std::vector<std::string>& arguments) const;
    // The daemon's connection for a step of the transaction (raises healthFailed without one).
    std::shared_ptr<PolicyLifecycleMaintenanceAuthority> authority() const;
    std::chrono::milliseconds healthTimeout() const;
    std::chrono::microseconds healthPoll() const;
    const PolicyLifecycleWaits& waits() const { return waits_; }
    const PolicyCommandLimits& commandLimits() const { return commandLimits_; }
    const PolicyCaptureLimits& captureLimits() const { return captureLimits_; }
    const PolicyStatusQuery& statusQuery() const { return statusQuery_; }
    // Polls `condition` until it holds; `code` once `limit` has passed on the monotonic clock.
    PolicyLifecycleResult<void> pollUntil(const std::function<bool()>& condition, std::chrono::milliseconds limit,
                                          std::chrono::microseconds interval, std::string_view what,
                                          PolicyServiceTransactionError code = PolicyServiceTransactionError::healthFailed) const;

    // The running daemon's process, or none.
    PolicyLifecycleResult<std::optional<PolicyServiceProcessIdentity>> serviceProcess() const;
    // Whether the candidate's health probe finds the daemon healthy now.
    bool daemonHealthy() const;

    PolicyLifecycleResult<void> stopRuntimeForMaintenance(const PolicyLifecycleJournal& journal) const;
    PolicyLifecycleResult<void> bootoutIfPresent() const;
    PolicyLifecycleResult<void> bootstrap() const;
    // The service manager answers, so the daemon can be loaded: checked before anything is placed,
    // since a transaction that cannot load its daemon can only be rolled back. Its refusal
    // (commandFailed) names the remedy.
    PolicyLifecycleResult<void> requireServiceManager() const;
    PolicyLifecycleResult<void> installCandidate(const std::string& daemonHash, const std::string& plistHash) const;
    PolicyLifecycleResult<void> waitForHealthyDaemon() const;
    // The prior daemon loaded again by a rollback: healthy, or for a corrupt-state repair recovering.
    PolicyLifecycleResult<void> waitForPriorDaemon() const;
    PolicyLifecycleResult<void> waitForRecoveringDaemon() const;
    PolicyLifecycleResult<void> waitForActiveRepair(const PolicyActiveRepairProof& proof, bool requireReady) const;
    bool defaultActiveRepairProbe(const PolicyActiveRepairProof& proof, bool requireReady) const;
    PolicyLifecycleResult<void> forgetReceiptIfPresent(std::string_view packageIdentifier) const;

private:
    // The production defaults of the probes the configuration left out.
    void defaultProcessSteps();
    void defaultHealthProbes();

    const PolicyTransactionFiles& files_;
    const PolicyTransactionJournal& journal_;
    platform::layout::Layout layout_;
    PolicyServicePaths paths_;
    uid_t expectedOwner_;
    gid_t expectedGroup_;
    std::filesystem::path resources_;
    std::optional<PolicyProductManifest> productManifest_;
    platform::codesign::CodeSigning signing_;
    platform::log::Logger logger_;
    PolicyLifecycleAuthorityFactory authorityFactory_;
    PolicyCommandRunner commandRunner_;
    PolicyServiceProcessProbe serviceProcessProbe_;
    PolicyServiceProcessGoneProbe serviceProcessGoneProbe_;
    PolicyHealthProbe healthProbe_;
    PolicyHealthProbe recoveryHealthProbe_;
    PolicyHealthProbe priorHealthProbe_;
    PolicyActiveRepairProbe activeRepairProbe_;
    PolicyStatusQuery statusQuery_;
    PolicyRuntimeStopper runtimeStopper_;
    double healthTimeoutSeconds_;
    std::uint32_t healthPollMicroseconds_;
    PolicyLifecycleWaits waits_;
    PolicyCommandLimits commandLimits_;
    PolicyCaptureLimits captureLimits_;
};

} // namespace quenlith::lifecycle

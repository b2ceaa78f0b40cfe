// The daemon steps of a transaction: the tools it runs, stopping the runtime agents, unloading,
// installing and loading the daemon, the health waits and receipts.
#include "policy_lifecycle/policy_service_control.hpp"

#include <sys/stat.h>

#include <thread>

#include <fmt/format.h>

#include "policy_lifecycle/policy_product_tree.hpp"
#include "policy_shared/protocol/policy_xpc_service.hpp"
#include "policyd/service/system_policy_engine_service.hpp"
#include "policyd/session_runtime/policy_store.hpp"

namespace quenlith::lifecycle {

namespace {

PolicyLifecycleError commandFailed(std::string message) {
    return PolicyLifecycleError::transaction(PolicyServiceTransactionError::commandFailed, std::move(message));
}

// A failed query counts as not healthy instead of as an error, so a daemon that does not answer
// yet just makes the caller's poll go round again. The reply carries its health as text, hence the
// comparison through toString.
bool healthIs(const PolicyLifecycleResult<policy::PolicyStatusResponseV1>& status,
              std::initializer_list<policy::PolicyServiceHealth> accepted) {
    if (!status) {
        return false;
    }
    for (const auto health : accepted) {
        if (status->health() == policy::toString(health)) {
            return true;
        }
    }
    return false;
}

} // namespace

// The callables are moved out of the configuration, so a second control built from the same one
// would get none of them. The defaults filled in at the end capture this and read members such as
// layout_, paths_ and waits_, so they hold only while the object stays at its address.
PolicyServiceControl::PolicyServiceControl(PolicyServiceTransactionConfiguration& configuration,
                                           const PolicyTransactionFiles& files, const PolicyTransactionJournal& journal,
                                           platform::log::Logger logger)
    : files_(files),
      journal_(journal),
      layout_(files.layout()),
      paths_(files.paths()),
      expectedOwner_(files.expectedOwner()),
      expectedGroup_(files.expectedGroup()),
      resources_(configuration.resources.lexically_normal()),
      productManifest_(configuration.productManifest),
      signing_(layout_),
      logger_(std::move(logger)),
      authorityFactory_(std::move(configuration.authorityFactory)),
      commandRunner_(std::move(configuration.commandRunner)),
      serviceProcessProbe_(std::move(configuration.serviceProcessProbe)),
      serviceProcessGoneProbe_(std::move(configuration.serviceProcessGoneProbe)),
      healthProbe_(std::move(configuration.healthProbe)),
      recoveryHealthProbe_(std::move(configuration.recoveryHealthProbe)),
      priorHealthProbe_(std::move(configuration.priorHealthProbe)),
      activeRepairProbe_(std::move(configuration.activeRepairProbe)),
      statusQuery_(std::move(configuration.statusQuery)),
      runtimeStopper_(std::move(configuration.runtimeStopper)),
      healthTimeoutSeconds_(configuration.healthTimeoutSeconds),
      healthPollMicroseconds_(configuration.healthPollMicroseconds),
      waits_(configuration.waits),
      commandLimits_(configuration.commandLimits),
      captureLimits_(configuration.captureLimits) {
    defaultProcessSteps();
    defaultHealthProbes();
}

// Fills only the steps the configuration left empty, so a supplied function wins over the default.
void PolicyServiceControl::defaultProcessSteps() {
    if (!commandRunner_) {
        commandRunner_ = [this](const std::filesystem::path& tool, const std::vector<std::string>& arguments) {
            return PolicyLifecycleProcesses::runCommand(layout_.tool(tool.string()), arguments, layout_, commandLimits_);
        };
    }
    if (!serviceProcessProbe_) {
        if (productionPaths()) {
            serviceProcessProbe_ = [this] {
                return PolicyLifecycleProcesses::currentServiceProcessIdentity(layout_, signing_, paths_.installedDaemon,
                                                                              waits_.printLimit, captureLimits_);
            };
        } else {
            // On another root no process is ever found. bootoutIfPresent then accepts status 3
            // from launchctl and waits for the job alone, not for a process.
            serviceProcessProbe_ = [] {
                return PolicyLifecycleResult<std::optional<PolicyServiceProcessIdentity>>(std::nullopt);
            };
        }
    }
    if (!serviceProcessGoneProbe_) {
        serviceProcessGoneProbe_ = PolicyLifecycleProcesses::serviceProcessGone;
    }
    if (!runtimeStopper_) {
        // An empty uid is passed on as it is; what the service answers as an error is rewrapped
        // with its message kept.
        runtimeStopper_ = [this](std::optional<std::uint32_t> uid) -> PolicyLifecycleResult<void> {
            const policyd::SystemPolicyEngineService service(layout_);
            if (auto stopped = service.stopForMaintenance(uid); !stopped) {
                return std::unexpected(PolicyLifecycleError::other(stopped.error().message));
            }
            return {};
        };
    }
}

void PolicyServiceControl::defaultHealthProbes() {
    using H = policy::PolicyServiceHealth;
    // This must come before healthProbe_ gets its default. In the reverse order the prior probe
    // would copy that default, which with a manifest demands the new build, and a daemon of an
    // earlier build could never pass after a rollback.
    if (!priorHealthProbe_) {
        if (healthProbe_) {
            priorHealthProbe_ = healthProbe_;
        } else {
            priorHealthProbe_ = [this] { return statusQuery_ && healthIs(statusQuery_(), {H::maintenance, H::ready}); };
        }
    }
    if (!healthProbe_) {
        healthProbe_ = [this] {
            if (!statusQuery_) {
                return false;
            }
            const auto status = statusQuery_();
            // With a manifest the answer must come from exactly the build being installed, and it
            // must be in maintenance: ready is not accepted. This keeps a daemon of another build
            // that still answers from passing for the new one.
            if (productManifest_) {
                return status && status->serviceBuild() == productManifest_->serviceBuild && healthIs(status, {H::maintenance});
            }
            return healthIs(status, {H::maintenance, H::ready});
        };
    }
    if (!recoveryHealthProbe_) {
        // Ready and maintenance both fail here: this probe waits for a daemon that reports that it
        // needs recovery.
        recoveryHealthProbe_ = [this] { return statusQuery_ && healthIs(statusQuery_(), {H::recoveryRequired}); };
    }
    if (!activeRepairProbe_) {
        activeRepairProbe_ = [this](const PolicyActiveRepairProof& proof, bool requireReady) {
            return defaultActiveRepairProbe(proof, requireReady);
        };
    }
}

// Decided by the daemon's path alone, compared with the production path of the same layout. The
// result switches the default process probe, the stopping of the runtime and the per-user removal
// steps.
bool PolicyServiceControl::productionPaths() const {
    return paths_.installedDaemon == PolicyServicePaths::production(layout_).installedDaemon;
}

// Asks the factory anew on each call, so callers hold their own result. A factory that succeeds
// with a null pointer is refused as well, so the returned pointer is never null.
std::shared_ptr<PolicyLifecycleMaintenanceAuthority> PolicyServiceControl::authority() const {
    if (!authorityFactory_) {
        raise(PolicyLifecycleError::transaction(PolicyServiceTransactionError::healthFailed,
                                                "no connection to the daemon is available"));
    }
    auto made = require(authorityFactory_());
    if (!made) {
        raise(PolicyLifecycleError::transaction(PolicyServiceTransactionError::healthFailed, "no daemon connection"));
    }
    return made;
}

int PolicyServiceControl::run(std::string_view tool, const std::vector<std::string>& arguments) const {
    return commandRunner_(std::filesystem::path(tool), arguments);
}

std::chrono::milliseconds PolicyServiceControl::healthTimeout() const {
    // A negative timeout, or one that is not a number, fails the comparison and becomes zero. 2.5
    // seconds gives 2500 ms, and fractions of a millisecond are cut off.
    const double seconds = healthTimeoutSeconds_ > 0 ? healthTimeoutSeconds_ : 0;
    return std::chrono::milliseconds(static_cast<std::int64_t>(seconds * 1000.0));
}

std::chrono::microseconds PolicyServiceControl::healthPoll() const {
    return std::chrono::microseconds(healthPollMicroseconds_);
}

// Tests the condition before the deadline, so even a limit of zero gets one try and a success
// found late still counts. The total can exceed the limit by one interval and the time the
// condition itself takes. With a limit of 10 s and an interval of 1 s the last try falls at about
// 10 s.
PolicyLifecycleResult<void> PolicyServiceControl::pollUntil(const std::function<bool()>& condition,
                                                            std::chrono::milliseconds limit,
                                                            std::chrono::microseconds interval, std::string_view what,
                                                            PolicyServiceTransactionError code) const {
    // The steady clock keeps a change of the system time from cutting the wait short or stretching
    // it.
    const auto started = std::chrono::steady_clock::now();
    const auto deadline = started + limit;
    bool told = false;
    for (;;) {
        if (condition()) {
            return {};
        }
        // A wait a person would take for a hang is said, once.
        if (!told && std::chrono::steady_clock::now() - started >= quietWait) {
            told = true;
            logger_.info(fmt::format("action=wait result=waiting for=\"{}\" limit={}s", what,
                                     std::chrono::duration_cast<std::chrono::seconds>(limit).count()));
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            return std::unexpected(PolicyLifecycleError::transaction(code, fmt::format("{} did not happen in time", what)));
        }
        std::this_thread::sleep_for(interval);
    }
}

PolicyLifecycleResult<void> PolicyServiceControl::stopRuntimeForMaintenance(
    const PolicyLifecycleJournal& journal) const {
    // A same-byte repair keeps the active session, so its runtime is left running. On other roots
    // there are no agents of this product to stop.
    if (!productionPaths() || journal.operation == PolicyLifecycleOperation::activeSameByteRepair) {
        return {};
    }
    // The removal's controller goes before the enrolment's. If the journal names neither, the
    // stored record is asked, and if that cannot be read either the stopper still runs, without a
    // uid.
    std::optional<std::uint32_t> uid = journal.removalControllerUID ? journal.removalControllerUID
                                                                     : journal.enrollmentControllerUID;
    if (!uid) {
        policyd::PolicyStore store(layout_);
        if (const auto record = store.load(); record && *record) {
            uid = (*record)->controllerUID;
        }
    }
    return runtimeStopper_(uid);
}

// The order matters: the runtime agents are stopped first, then the daemon's process is
// identified, and only then is the job unloaded. An error in one step keeps the later ones from
// running.
PolicyLifecycleResult<void> PolicyServiceControl::bootoutIfPresent() const {
    return lifecycleCatching([&] {
        const auto journal = require(journal_.load());
        require(stopRuntimeForMaintenance(journal));
        // Taken before the bootout, because once the job is unloaded launchctl can no longer tell
        // which process belonged to it. The wait below needs this identity.
        const auto process = require(serviceProcessProbe_());
        const std::string target(PolicyLifecycleProcesses::daemonServiceTarget);
        const int status = run(PolicyLifecycleProcesses::launchctlTool, {"bootout", target});
        // Status 3 is "no such job"; it is only believable when no daemon was found running.
        if (status != 0 && !(status == 3 && !process)) {
            raise(commandFailed(fmt::format("bootout ended with status {}", status)));
        }
        require(pollUntil(
            [&] {
                // Two things must hold: launchctl no longer knows the job, and the process found
                // earlier has ended. The job can vanish while its process is still shutting down,
                // and replacing files or starting a new daemon then would overlap with the old
                // one.
                if (run(PolicyLifecycleProcesses::launchctlTool, {"print", target}) == 0) {
                    return false;
                }
                return !process || serviceProcessGoneProbe_(*process);
            },
            waits_.bootoutLimit, std::chrono::duration_cast<std::chrono::microseconds>(waits_.bootoutPoll),
            "the daemon's unload", PolicyServiceTransactionError::commandFailed));
    });
}

// Loads the property list from its installed place, so installCandidate or a restore must have put
// it there first. Success means that launchctl took the job, not that the daemon answers;
// waitForHealthyDaemon finds that out.
PolicyLifecycleResult<void> PolicyServiceControl::bootstrap() const {
    const int status = run(PolicyLifecycleProcesses::launchctlTool, {"bootstrap", "system", paths_.installedPlist.string()});
    if (status != 0) {
        return std::unexpected(commandFailed(fmt::format("bootstrap ended with status {}", status)));
    }
    return {};
}

// A query that changes nothing, so it can run ahead of the first change and let the refusal
// truthfully say that nothing was installed.
PolicyLifecycleResult<void> PolicyServiceControl::requireServiceManager() const {
    const int status = run(PolicyLifecycleProcesses::launchctlTool, {"print", "system"});
    if (status == 0) {
        return {};
    }
    const auto supervisor = layout_.toolDirectory() / "quenlith-supervisor";
    // -1 is the runner's mark for a tool that did not run at all, as opposed to an exit status of
    // launchctl itself.
    const auto why = status == -1 ? std::string("launchctl could not be run")
                                  : fmt::format("launchctl ended with status {}", status);
    return std::unexpected(commandFailed(fmt::format(
        "The service manager does not answer ({}), so Guardian could not be started. On a machine without "
        "systemd, start the service supervisor detached from the terminal, with its pid where its stop command "
        "reads it (`setsid sh -c 'echo $$ > /run/quenlith-supervisor.pid; exec {}' "
        ">> /var/log/quenlith-supervisor.log 2>&1 < /dev/null &`), then run the installer again. Nothing was "
        "installed or changed.",
        why, supervisor.string())));
}

PolicyLifecycleResult<void> PolicyServiceControl::installCandidate(const std::string& daemonHash,
                                                                   const std::string& plistHash) const {
    return lifecycleCatching([&] {
        // A package with a product manifest keeps its daemon and property list in a subfolder; one
        // without has them directly in the resources.
        const auto directory = productManifest_ ? resources_ / "Candidate" : resources_;
        const auto daemon = directory / "com.quenlith.policyd";
        const auto plist = directory / "com.quenlith.policyd.plist";
        // Both digests are checked before either file is replaced, so a bad property list cannot
        // leave a new daemon beside an old list.
        if (require(PolicyTransactionFiles::sha256(daemon)) != daemonHash ||
            require(PolicyTransactionFiles::sha256(plist)) != plistHash) {
            raiseUnsafe("a candidate file differs from its expected digest");
        }
        require(files_.ensureParent(paths_.installedDaemon.parent_path(), 0755));
        require(files_.ensureParent(paths_.installedPlist.parent_path(), 0755));
        // The daemon is executable and goes first, the property list is plain data and follows.
        // They are two separate replacements: if the second fails, the first stays in place and
        // undoing it is up to the caller.
        require(files_.replaceFixed(daemon, paths_.installedDaemon, 0755, daemonHash));
        require(files_.replaceFixed(plist, paths_.installedPlist, 0644, plistHash));
    });
}

PolicyLifecycleResult<void> PolicyServiceControl::waitForHealthyDaemon() const {
    return pollUntil(healthProbe_, healthTimeout(), healthPoll(), "the daemon's health");
}

// Uses the more lenient probe, which by default takes any build in maintenance or ready, as the
// daemon brought back need not be the package's own.
PolicyLifecycleResult<void> PolicyServiceControl::waitForPriorDaemon() const {
    return pollUntil(priorHealthProbe_, healthTimeout(), healthPoll(), "the prior daemon's health");
}

PolicyLifecycleResult<void> PolicyServiceControl::waitForRecoveringDaemon() const {
    return pollUntil(recoveryHealthProbe_, healthTimeout(), healthPoll(), "the prior daemon's recovery");
}

PolicyLifecycleResult<std::optional<PolicyServiceProcessIdentity>> PolicyServiceControl::serviceProcess() const {
    return serviceProcessProbe_();
}

// A single try without waiting, by the same probe as waitForHealthyDaemon.
bool PolicyServiceControl::daemonHealthy() const { return healthProbe_(); }

PolicyLifecycleResult<void> PolicyServiceControl::waitForActiveRepair(const PolicyActiveRepairProof& proof,
                                                                      bool requireReady) const {
    return pollUntil([&] { return activeRepairProbe_(proof, requireReady); }, healthTimeout(), healthPoll(),
                     "the repaired daemon's confirmation of the session");
}

// Compares the proof with two sources, the daemon's reply and the record on disk, and passes only
// if both agree with it. Each doubt answers false and not an error, because waitForActiveRepair
// calls this repeatedly and a later try may succeed.
bool PolicyServiceControl::defaultActiveRepairProbe(const PolicyActiveRepairProof& proof, bool requireReady) const {
    using H = policy::PolicyServiceHealth;
    if (!statusQuery_) {
        return false;
    }
    const auto status = statusQuery_();
    // The build is compared with the constant compiled into this program, not with a manifest as
    // in the default health probe.
    if (!status || status->result() != policy::toString(policy::PolicyResultCode::ok) ||
        status->serviceBuild() != policy::PolicyXPCService::serviceBuild) {
        return false;
    }
    // Ready passes in either case; maintenance passes only while requireReady is false. A caller
    // can thus accept maintenance first and insist on ready later.
    if (status->health() != policy::toString(H::ready) &&
        (requireReady || status->health() != policy::toString(H::maintenance))) {
        return false;
    }
    policyd::PolicyStore store(paths_.supportDirectory, expectedOwner_, expectedGroup_);
    // Read without writing, since the running daemon owns this record and the probe may look at it
    // many times.
    const auto loaded = store.loadReadOnly();
    if (!loaded || !*loaded) {
        return false;
    }
    const policy::PolicyRecord& record = **loaded;
    if (!record.active) {
        // The repaired session ended meanwhile: its receipt must be the one left.
        return record.phase == policy::PolicyPhase::idle && status->phase() == policy::toString(policy::PolicyPhase::idle) &&
               status->remainingMS() == 0 && record.completionReceipt &&
               record.completionReceipt->sessionID == proof.sessionID &&
               record.completionReceipt->finalSessionRevision == proof.sessionRevision;
    }
    const auto& session = *record.active;
    // A record with an active session but an idle phase contradicts itself, so it proves nothing.
    if (record.phase == policy::PolicyPhase::idle) {
        return false;
    }
    // Identifier and revision must match in the reply and in the record. The remaining time may
    // have run down but not grown: with a maximum of 60000 ms, 59000 passes and 60001 fails, so a
    // repair cannot lengthen a session.
    if (status->sessionID() != std::optional<std::string>(proof.sessionID) || session.sessionID != proof.sessionID ||
        status->sessionRevision() != proof.sessionRevision || record.sessionRevision != proof.sessionRevision ||
        proof.maximumRemainingMS < status->remainingMS() || proof.maximumRemainingMS < session.remainingMS) {
        return false;
    }
    // The counters above may change while a session runs; this digest covers the part that must
    // not. If it cannot be computed the proof fails.
    const auto digest = immutablePolicySHA256(session);
    return digest && *digest == proof.immutablePolicySHA256;
}

PolicyLifecycleResult<void> PolicyServiceControl::forgetReceiptIfPresent(std::string_view packageIdentifier) const {
    const std::string identifier(packageIdentifier);
    const int status = run(pkgutilTool, {"--pkg-info", identifier});
    // Status 1 is taken as no such receipt, which is the wanted end state, so calling this again
    // after a success does no harm. Other failures are reported, because they do not tell whether
    // a receipt is left.
    if (status == 1) {
        return {};
    }
    if (status != 0) {
        return std::unexpected(commandFailed(fmt::format("the receipt query ended with status {}", status)));
    }
    if (const int forgot = run(pkgutilTool, {"--forget", identifier}); forgot != 0) {
        return std::unexpected(commandFailed(fmt::format("forgetting the receipt ended with status {}", forgot)));
    }
    return {};
}

} // namespace quenlith::lifecycle

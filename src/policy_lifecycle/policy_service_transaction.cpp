#include "policy_lifecycle/policy_service_transaction.hpp"


#include <fmt/format.h>

#include "policy_identity/policy_product_locations.hpp"
#include "policy_lifecycle/policy_product_tree.hpp"
#include "policyd/service/system_policy_engine_service.hpp"

namespace quenlith::lifecycle {

namespace {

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

PolicyServiceTransaction::PolicyServiceTransaction(PolicyServiceTransactionConfiguration configuration)
    : resources_(configuration.resources.lexically_normal()),
      layout_(std::move(configuration.layout)),
      paths_(configuration.paths ? std::move(*configuration.paths) : PolicyServicePaths::production(layout_)),
      expectedOwner_(configuration.expectedOwner),
      expectedGroup_(configuration.expectedGroup),
      productManifest_(std::move(configuration.productManifest)),
      legacyBridge_(configuration.legacyBridge),
      removalDeclarationSHA256_(std::move(configuration.removalDeclarationSHA256)),
      lifecycleClientCDHash_(std::move(configuration.lifecycleClientCDHash)),
      signing_(layout_),
      applicationVerifier_(std::move(configuration.applicationVerifier)),
      runtimeVerifier_(std::move(configuration.runtimeVerifier)),
      logger_(std::string(logSubsystem), std::string(logCategory),
              configuration.logSink ? std::move(configuration.logSink) : platform::log::systemSink()),
      applicationProcessVerifier_(std::move(configuration.applicationProcessVerifier)),
      nativeHostProcessVerifier_(std::move(configuration.nativeHostProcessVerifier)),
      authorityFactory_(std::move(configuration.authorityFactory)),
      commandRunner_(std::move(configuration.commandRunner)),
      userCleanupRunner_(std::move(configuration.userCleanupRunner)),
      userCleanupCheck_(std::move(configuration.userCleanupCheck)),
      serviceProcessProbe_(std::move(configuration.serviceProcessProbe)),
      serviceProcessGoneProbe_(std::move(configuration.serviceProcessGoneProbe)),
      healthProbe_(std::move(configuration.healthProbe)),
      recoveryHealthProbe_(std::move(configuration.recoveryHealthProbe)),
      priorHealthProbe_(std::move(configuration.priorHealthProbe)),
      activeRepairProbe_(std::move(configuration.activeRepairProbe)),
      statusQuery_(std::move(configuration.statusQuery)),
      runtimeStopper_(std::move(configuration.runtimeStopper)),
      userStorageCleanup_(std::move(configuration.userStorageCleanup)),
      healthTimeoutSeconds_(configuration.healthTimeoutSeconds),
      healthPollMicroseconds_(configuration.healthPollMicroseconds),
      waits_(configuration.waits),
      commandLimits_(configuration.commandLimits),
      captureLimits_(configuration.captureLimits),
      files_(layout_, paths_, expectedOwner_, expectedGroup_),
      journal_(paths_, expectedOwner_, expectedGroup_, logger_, std::move(configuration.phaseObserver),
               std::move(configuration.journalFailureInjector)) {
    if (!applicationVerifier_) {
        applicationVerifier_ = [this](const std::filesystem::path& bundle) {
            return PolicyProductTree::verifySignature(signing_, bundle, policyd::PolicyProductLocations::applicationIdentifier);
        };
    }
    if (!runtimeVerifier_) {
        runtimeVerifier_ = [this](const std::filesystem::path& bundle) {
            return PolicyProductTree::verifySignature(signing_, bundle, policyd::PolicyProductLocations::runtimeIdentifier);
        };
    }
    if (!applicationProcessVerifier_) {
        applicationProcessVerifier_ = [this](pid_t pid) {
            return PolicyLifecycleProcesses::validApplicationSignature(signing_, pid);
        };
    }
    if (!nativeHostProcessVerifier_) {
        nativeHostProcessVerifier_ = [this](pid_t pid) {
            return PolicyLifecycleProcesses::validNativeHostSignature(signing_, pid);
        };
    }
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
            serviceProcessProbe_ = [] {
                return PolicyLifecycleResult<std::optional<PolicyServiceProcessIdentity>>(std::nullopt);
            };
        }
    }
    if (!serviceProcessGoneProbe_) {
        serviceProcessGoneProbe_ = PolicyLifecycleProcesses::serviceProcessGone;
    }
    if (!priorHealthProbe_) {
        if (healthProbe_) {
            priorHealthProbe_ = healthProbe_;
        } else {
            priorHealthProbe_ = [this] {
                using H = policy::PolicyServiceHealth;
                return statusQuery_ && healthIs(statusQuery_(), {H::maintenance, H::ready});
            };
        }
    }
    if (!healthProbe_) {
        healthProbe_ = [this] {
            using H = policy::PolicyServiceHealth;
            if (!statusQuery_) {
                return false;
            }
            const auto status = statusQuery_();
            if (productManifest_) {
                return status && status->serviceBuild() == productManifest_->serviceBuild && healthIs(status, {H::maintenance});
            }
            return healthIs(status, {H::maintenance, H::ready});
        };
    }
    if (!recoveryHealthProbe_) {
        recoveryHealthProbe_ = [this] {
            return statusQuery_ && healthIs(statusQuery_(), {policy::PolicyServiceHealth::recoveryRequired});
        };
    }
    if (!activeRepairProbe_) {
        activeRepairProbe_ = [this](const PolicyActiveRepairProof& proof, bool requireReady) {
            return defaultActiveRepairProbe(proof, requireReady);
        };
    }
    if (!runtimeStopper_) {
        runtimeStopper_ = [this](std::optional<std::uint32_t> uid) -> PolicyLifecycleResult<void> {
            const policyd::SystemPolicyEngineService service(layout_);
            if (auto stopped = service.stopForMaintenance(uid); !stopped) {
                return std::unexpected(PolicyLifecycleError::other(stopped.error().message));
            }
            return {};
        };
    }
}

} // namespace quenlith::lifecycle

#include "policy_lifecycle/policy_service_transaction.hpp"


#include <fmt/format.h>

#include "policy_identity/policy_product_locations.hpp"
#include "policy_lifecycle/policy_product_tree.hpp"
#include "policyd/service/system_policy_engine_service.hpp"

namespace quenlith::lifecycle {

PolicyServiceTransaction::PolicyServiceTransaction(PolicyServiceTransactionConfiguration configuration)
    : resources_(configuration.resources.lexically_normal()),
      layout_(std::move(configuration.layout)),
      paths_(configuration.paths ? std::move(*configuration.paths) : PolicyServicePaths::production(layout_)),
      expectedOwner_(configuration.expectedOwner),
      expectedGroup_(configuration.expectedGroup),
      productManifest_(configuration.productManifest),
      legacyBridge_(configuration.legacyBridge),
      removalDeclarationSHA256_(configuration.removalDeclarationSHA256),
      lifecycleClientCDHash_(configuration.lifecycleClientCDHash),
      signing_(layout_),
      logger_(std::string(logSubsystem), std::string(logCategory),
              configuration.logSink ? std::move(configuration.logSink) : platform::log::systemSink()),
      applicationProcessVerifier_(std::move(configuration.applicationProcessVerifier)),
      nativeHostProcessVerifier_(std::move(configuration.nativeHostProcessVerifier)),
      userCleanupRunner_(std::move(configuration.userCleanupRunner)),
      userCleanupCheck_(std::move(configuration.userCleanupCheck)),
      userStorageCleanup_(std::move(configuration.userStorageCleanup)),
      files_(layout_, paths_, expectedOwner_, expectedGroup_),
      journal_(paths_, expectedOwner_, expectedGroup_, logger_, std::move(configuration.phaseObserver),
               std::move(configuration.journalFailureInjector)),
      control_(configuration, files_, journal_, logger_),
      platform_(configuration, files_, logger_),
      staging_(configuration, files_, platform_) {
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
}

} // namespace quenlith::lifecycle

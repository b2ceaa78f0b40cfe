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
      files_(layout_, paths_, expectedOwner_, expectedGroup_),
      journal_(paths_, expectedOwner_, expectedGroup_, logger_, std::move(configuration.phaseObserver),
               std::move(configuration.journalFailureInjector)),
      control_(configuration, files_, journal_, logger_),
      platform_(configuration, files_, logger_),
      staging_(configuration, files_, platform_),
      application_(configuration, files_, journal_, control_, staging_),
      bundles_(configuration, files_, journal_, control_, staging_, application_, logger_),
      userSteps_(configuration, files_, journal_, control_, staging_, bundles_) {}

} // namespace quenlith::lifecycle

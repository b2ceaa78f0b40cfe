#include "policy_lifecycle/policy_service_transaction.hpp"

#include "policy_identity/policy_product_locations.hpp"
#include "policy_lifecycle/policy_product_tree.hpp"

namespace quenlith::lifecycle {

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
      phaseObserver_(std::move(configuration.phaseObserver)),
      signing_(layout_),
      applicationVerifier_(std::move(configuration.applicationVerifier)),
      runtimeVerifier_(std::move(configuration.runtimeVerifier)),
      logger_(std::string(logSubsystem), std::string(logCategory),
              configuration.logSink ? std::move(configuration.logSink) : platform::log::systemSink()),
      journalFailureInjector_(std::move(configuration.journalFailureInjector)) {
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
}

} // namespace quenlith::lifecycle

/*
 * Builds one service transaction by wiring its collaborators together from a single configuration.
 * The file layer comes first and settles the paths and expected ownership; the journal takes these
 * from it, and the later collaborators are given the ones they work with.
 */
#include "policy_lifecycle/policy_service_transaction.hpp"

namespace quenlith::lifecycle {

namespace {

// The log every collaborator of one transaction writes to.
platform::log::Logger transactionLogger(const PolicyServiceTransactionConfiguration& configuration) {
    // Copies the sink pointer and leaves the configuration's own in place, so the repeated calls
    // during construction give loggers that share one configured sink.
    return platform::log::Logger(std::string(PolicyServiceTransaction::logSubsystem),
                                 std::string(PolicyServiceTransaction::logCategory),
                                 configuration.logSink ? configuration.logSink : platform::log::systemSink());
}

PolicyServicePaths transactionPaths(const PolicyServiceTransactionConfiguration& configuration) {
    // Explicit paths are taken whole, neither merged with the production ones nor mapped through
    // the layout here.
    return configuration.paths ? *configuration.paths : PolicyServicePaths::production(configuration.layout);
}

} // namespace

// Members initialise in the order the class declares them, whatever order is written here, so
// moving one there could hand out a collaborator not yet constructed. The two journal callbacks
// are moved out of the configuration, so nothing after journal_ can rely on finding them in it.
PolicyServiceTransaction::PolicyServiceTransaction(PolicyServiceTransactionConfiguration configuration)
    : files_(configuration.layout, transactionPaths(configuration), configuration.expectedOwner,
             configuration.expectedGroup),
      journal_(files_.paths(), files_.expectedOwner(), files_.expectedGroup(), transactionLogger(configuration),
               std::move(configuration.phaseObserver), std::move(configuration.journalFailureInjector)),
      control_(configuration, files_, journal_, transactionLogger(configuration)),
      platform_(configuration, files_, transactionLogger(configuration)),
      staging_(configuration, files_, platform_),
      application_(configuration, files_, journal_, control_, staging_),
      bundles_(configuration, files_, journal_, control_, staging_, application_, transactionLogger(configuration)),
      userSteps_(configuration, files_, journal_, control_, staging_, bundles_),
      preparation_(configuration, files_, journal_, control_, platform_, staging_),
      rollback_(configuration, files_, journal_, control_, platform_, staging_, bundles_,
                transactionLogger(configuration)),
      reconciliation_(configuration, files_, journal_, control_, staging_, rollback_, transactionLogger(configuration)),
      apply_(configuration, files_, journal_, control_, platform_, staging_, bundles_, userSteps_, rollback_,
             transactionLogger(configuration)),
      keptCopies_(files_, transactionLogger(configuration)) {}

} // namespace quenlith::lifecycle

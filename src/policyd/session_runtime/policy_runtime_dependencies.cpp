/*
 * Gathers the collaborators a runtime is built from, with a standard set for normal running and a
 * rule for finding the lease store.
 */
#include "policyd/session_runtime/policy_runtime_dependencies.hpp"

#include "platform/dispatch/system_dispatcher.hpp"
#include "policyd/session_runtime/policy_store.hpp"

namespace quenlith::policyd {

// An explicitly set lease store wins. Otherwise the main persistence serves, with shared
// ownership, if it also implements the lease interface. If it does not, or is null, the result is
// null, so the caller must check it.
std::shared_ptr<policy::PolicyMaintenancePersistence> PolicyRuntimeDependencies::leaseStore() const {
    if (maintenancePersistence) {
        return maintenancePersistence;
    }
    return std::dynamic_pointer_cast<policy::PolicyMaintenancePersistence>(persistence);
}

// maintenancePersistence is not set here, so leaseStore falls back to asking the PolicyStore. The
// process inventory and the enforcement sink have no default and must come from the caller.
PolicyRuntimeDependencies PolicyRuntimeDependencies::defaults(const platform::layout::Layout& layout,
                                                              std::shared_ptr<PolicyProcessInventory> processes,
                                                              std::shared_ptr<PolicyEnforcementSink> enforcement) {
    PolicyRuntimeDependencies dependencies;
    dependencies.dispatcher = platform::dispatch::systemDispatcher();
    dependencies.persistence = std::make_shared<PolicyStore>(layout);
    dependencies.clock = std::make_shared<SystemPolicyClockSource>();
    dependencies.trustedTime = std::make_shared<LocalPolicyTimeSource>();
    dependencies.processes = std::move(processes);
    dependencies.enforcement = std::move(enforcement);
    dependencies.browserGuard = std::make_shared<PolicyBrowserGuard>();
    dependencies.eligibility = std::make_shared<const policy::PolicyProcessEligibility>(layout);
    dependencies.systemClock = platform::clock::systemClock();
    dependencies.logSink = platform::log::systemSink();
    return dependencies;
}

} // namespace quenlith::policyd

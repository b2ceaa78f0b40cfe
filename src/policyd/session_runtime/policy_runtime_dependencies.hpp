#pragma once

#include <memory>

#include "policy_shared/domain/policy_process_eligibility.hpp"

#include "platform/clock/clock.hpp"
#include "platform/dispatch/dispatch.hpp"
#include "platform/layout/layout.hpp"
#include "platform/log/logger.hpp"
#include "policy_shared/protocol/policy_maintenance_persistence_interface.hpp"
#include "policyd/session_runtime/policy_browser_guard.hpp"
#include "policyd/session_runtime/policy_clock_source.hpp"
#include "policyd/session_runtime/policy_enforcement_sink_interface.hpp"
#include "policyd/session_runtime/policy_persistence_interface.hpp"
#include "policyd/session_runtime/policy_process_inventory_interface.hpp"

namespace quenlith::policyd {

// Everything PolicyRuntime works through. Tests pass fakes and a virtual-time dispatcher; the daemon
// takes `PolicyRuntimeDependencies::defaults`.
struct PolicyRuntimeDependencies {
    // Makes the runtime's four serial queues and timers, and serves the global queue.
    std::shared_ptr<platform::dispatch::Dispatcher> dispatcher;
    // Durable record storage.
    std::shared_ptr<PolicyPersistence> persistence;
    // Clock readings for session time.
    std::shared_ptr<PolicyClockSource> clock;
    // Wall-clock samples.
    std::shared_ptr<PolicyTrustedTimeSource> trustedTime;
    std::shared_ptr<PolicyProcessInventory> processes;
    std::shared_ptr<PolicyEnforcementSink> enforcement;
    std::shared_ptr<PolicyBrowserGuard> browserGuard;
    // The blocking rules with the product's own paths as this machine lays them out (the layout the
    // process inventory resolves them with). When none is given, the rules of the root "/".
    std::shared_ptr<const policy::PolicyProcessEligibility> eligibility;
    // Lease storage. When none is given, the persistence itself serves when it also is a lease store
    // (the daemon's PolicyStore is); otherwise the runtime has none (see `leaseStore`).
    std::shared_ptr<policy::PolicyMaintenancePersistence> maintenancePersistence;
    // Awake uptime (short intervals, scan ages, checkpoint spacing) and the wall clock (receipts).
    std::shared_ptr<platform::clock::Clock> systemClock;
    // Where the runtime's log lines go.
    std::shared_ptr<platform::log::Sink> logSink;

    // The lease storage the runtime works through: `maintenancePersistence`, else the persistence when it
    // also stores leases, else none.
    std::shared_ptr<policy::PolicyMaintenancePersistence> leaseStore() const;

    // The daemon's collaborators: the PolicyStore of the production state folder under `layout`
    // (owner 0, group 0), the system clocks through SystemPolicyClockSource, the local wall clock as
    // time source, a new browser guard, the process's system dispatcher and the system log. The
    // process inventory and the enforcement sink belong to the service layer, which passes its own.
    static PolicyRuntimeDependencies defaults(const platform::layout::Layout& layout,
                                              std::shared_ptr<PolicyProcessInventory> processes,
                                              std::shared_ptr<PolicyEnforcementSink> enforcement);
};

} // namespace quenlith::policyd

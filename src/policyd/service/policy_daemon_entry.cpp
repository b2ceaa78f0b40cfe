#include "policyd/service/policy_daemon_entry.hpp"

#include <malloc.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>

#include "platform/dispatch/dispatch.hpp"
#include "platform/dispatch/program_end.hpp"
#include "platform/layout/layout.hpp"
#include "policyd/enforcement/system_policy_enforcement_sink.hpp"
#include "policyd/enforcement/system_policy_process_inventory.hpp"
#include "policyd/session_runtime/policy_runtime.hpp"
#include "policyd/session_runtime/policy_runtime_dependencies.hpp"
#include "policyd/service/policy_daemon.hpp"
#include "policyd/service/policy_exec_report_listener.hpp"
#include "policyd/service/policy_mapping_report_listener.hpp"

namespace quenlith::policyd {

int policyDaemonMain(int /*argc*/, char** /*argv*/, const PolicyDaemonOptions& options) {
    // Before any thread starts, so that SIGTERM reaches only the signal source below.
    platform::dispatch::blockSignal(SIGTERM);
    // The daemon's work is small and comes in bursts of connections served by pool workers: an allocator
    // arena per worker would keep a burst's memory long after the workers have retired.
    ::mallopt(M_ARENA_MAX, 2);

    const auto layout = platform::layout::Layout::fromEnvironment();
    auto resolver = std::make_shared<PolicyProcessIdentityResolver>(layout);
    auto collaborators = PolicyDaemon::systemCollaborators(layout, resolver);
    // The machine's processes as the kernel reports them, which the scans and the families read.
    auto live = std::make_shared<PolicyLiveProcesses>();
    auto dependencies = PolicyRuntimeDependencies::defaults(
        layout, std::make_shared<SystemPolicyProcessInventory>(resolver, nullptr, live),
        std::make_shared<SystemPolicyEnforcementSink>(resolver, live));
    if (options.clock) {
        dependencies.clock = std::make_shared<SystemPolicyClockSource>(options.clock);
        dependencies.systemClock = options.clock;
        collaborators.clock = options.clock;
    }
    const auto dispatcher = collaborators.dispatcher;
    auto runtime = PolicyRuntime::make(std::move(dependencies));
    auto daemon = PolicyDaemon::make(runtime, std::move(collaborators));
    // A blocked program is judged when the kernel reports its exec, not only at the next tick.
    const auto execReports = PolicyExecReportListener::start(runtime, layout, live, options.openProcessReports);
    // And a program mapped as code where nothing a scan keys on changes, when the kernel reports the mapping.
    const auto mappingReports = PolicyMappingReportListener::start(runtime, layout, live, options.openMappingReports);

    // launchd stops the daemon with SIGTERM; all durable state is already on disk.
    const auto terminate =
        dispatcher->makeSignalSource(SIGTERM, dispatcher->mainQueue(), [dispatcher] { dispatcher->exitMain(0); });

    const int status = daemon->run(); // its listener is closed when it returns
    terminate->cancel();
    // All durable state is on disk, and the service manager starts the next daemon only once this one
    // is gone: it leaves at once, destroying nothing under the workers that still run.
    platform::dispatch::ProgramEnd::exitAtOnce(status);
}

} // namespace quenlith::policyd

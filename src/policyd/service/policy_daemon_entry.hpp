#pragma once

#include <expected>
#include <functional>
#include <memory>

#include "platform/clock/clock.hpp"
#include "platform/proc/exec_reports.hpp"
#include "platform/proc/executable_mapping_reports.hpp"

namespace quenlith::policyd {

struct PolicyDaemonOptions {
    // The clocks of the whole daemon: its session time and receipts, and the uptime its rate windows and
    // its lifetime run on; the system clocks when none.
    std::shared_ptr<platform::clock::Clock> clock;
    // Opens the kernel's process reports (forks, execs, changes of user, exits); ExecReports::listen when
    // none.
    std::function<std::expected<platform::proc::ExecReports, int>()> openProcessReports;
    // Opens the kernel's reports of processes that map code; ExecutableMappingReports::open when none.
    std::function<std::expected<platform::proc::ExecutableMappingReports, int>()> openMappingReports;
};

// The daemon of the program `com.quenlith.policyd` (whose entry takes the lifecycle option first):
// runs under QUENLITH_ROOT until it exits when idle (status 0) or on SIGTERM (status 0). Never returns
// while the daemon runs.
int policyDaemonMain(int argc, char** argv, const PolicyDaemonOptions& options = {});

} // namespace quenlith::policyd

#pragma once

#include <memory>

#include "platform/clock/clock.hpp"

namespace quenlith::policyd {

struct PolicyDaemonOptions {
    // The clocks of the whole daemon: its session time and receipts, and the uptime its rate windows and
    // its lifetime run on; the system clocks when none.
    std::shared_ptr<platform::clock::Clock> clock;
};

// The program `com.quenlith.policyd`. With exactly the option "--package-lifecycle-client" and an
// action name it runs the lifecycle client and answers its exit status; otherwise it runs the daemon
// under QUENLITH_ROOT until it exits when idle (status 0) or on SIGTERM (status 0). Never returns
// while the daemon runs.
int policyDaemonMain(int argc, char** argv, const PolicyDaemonOptions& options = {});

} // namespace quenlith::policyd

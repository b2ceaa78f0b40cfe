#pragma once

#include <memory>

#include "platform/clock/clock.hpp"

namespace quenlith::agent {

// What a build of the agent's program may change.
struct RuntimeAgentOptions {
    // The clocks of the agent's uptime; none: the system clocks. Only a test build sets it.
    std::shared_ptr<platform::clock::Clock> clock;
};

// The program QuenlithRuntime: composes the daemon client, the session manager (agent role), the
// session operations, the model engine and the browser coordinator around one EngineRuntime, runs it
// and serves the main queue until the agent ends its own process. Never returns: a failed start (after
// the log line "event=startup_failed ...") and a main loop that ends are the program's end with status
// 1, in order (nothing served any more, the workers finished, the parts released).
[[noreturn]] int runtimeAgentMain(int argc, char** argv, RuntimeAgentOptions options = {});

} // namespace quenlith::agent

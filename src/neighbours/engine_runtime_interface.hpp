#pragma once

namespace quenlith::neighbours {

// The runtime agent's engine runtime, as the agent's side of the daemon client reaches it. The runtime
// agent implements it.
class EngineRuntimeInterface {
public:
    virtual ~EngineRuntimeInterface() = default;

    // The agent's one orderly exit.
    virtual void shutdown(bool reconciledTermination) = 0;
};

} // namespace quenlith::neighbours

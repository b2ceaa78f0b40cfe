#pragma once

namespace quenlith::clients {

// The local model's warm-up state as the daemon client reads it.
struct RuntimeHealth {
    bool ready = false;
    bool failed = false;
    friend bool operator==(const RuntimeHealth&, const RuntimeHealth&) = default;
};

// The process's model wrapper, as the daemon client sees it. The model engine implements it.
class LlamaEngine {
public:
    virtual ~LlamaEngine() = default;

    // Whether the model completed its warm-up (ready) or failed it, from the engine's own state.
    virtual RuntimeHealth runtimeHealthSnapshot() = 0;
};

} // namespace quenlith::clients

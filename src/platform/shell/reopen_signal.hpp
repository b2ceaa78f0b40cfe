#pragma once

#include <functional>
#include <memory>

namespace quenlith::platform::shell {

// The request of a second copy that the running one shows its window: the session-bus signal
// "reopen" of interface "com.quenlith.app" at path "/com/quenlith/app", from any sender.
class ReopenSignal {
public:
    static constexpr const char* path = "/com/quenlith/app";
    static constexpr const char* interface = "com.quenlith.app";
    static constexpr const char* member = "reopen";

    ReopenSignal();
    ~ReopenSignal();
    ReopenSignal(const ReopenSignal&) = delete;
    ReopenSignal& operator=(const ReopenSignal&) = delete;

    // Sends the signal and waits until the bus has it; false without a session bus.
    static bool post();
    // Calls `handler` on the main context for each signal until `stopObserving`; false without a bus.
    bool observe(std::function<void()> handler);
    void stopObserving();

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

} // namespace quenlith::platform::shell

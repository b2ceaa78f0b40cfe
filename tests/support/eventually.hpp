#pragma once

#include <chrono>
#include <thread>

namespace quenlith::testing {

// Polls `condition` every `interval` for at most `limit`; true as soon as it holds. For what another
// process or thread does in its own time, never to wait out a duration: a test that means "nothing
// happens" waits on the event that would have let it happen instead.
template <class F>
bool eventually(F condition, std::chrono::milliseconds limit = std::chrono::seconds(15),
                std::chrono::milliseconds interval = std::chrono::milliseconds(5)) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
        if (condition()) {
            return true;
        }
        std::this_thread::sleep_for(interval);
    }
    return condition();
}

} // namespace quenlith::testing

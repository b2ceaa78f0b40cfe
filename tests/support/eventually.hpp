#pragma once

#include <chrono>
#include <thread>

namespace quenlith::testing {

// Polls `condition` every 5 ms for at most 10 s; true as soon as it holds. For what another process
// or thread does in its own time, never to wait out a duration.
template <class F>
bool eventually(F condition) {
    for (int i = 0; i < 2000; ++i) {
        if (condition()) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return condition();
}

} // namespace quenlith::testing

#pragma once

#include <chrono>

#include "platform/dispatch/dispatch.hpp"

namespace quenlith::browser {

// A delay given in seconds, as the dispatch queues take it.
inline platform::dispatch::Duration dispatchDelay(double seconds) {
    return std::chrono::duration_cast<platform::dispatch::Duration>(std::chrono::duration<double>(seconds));
}

} // namespace quenlith::browser

#pragma once

#include <chrono>

#include "platform/dispatch/dispatch.hpp"

namespace quenlith::platform::dispatch {

// A delay given in seconds, as the queues take it.
inline Duration delayOf(double seconds) {
    return std::chrono::duration_cast<Duration>(std::chrono::duration<double>(seconds));
}

} // namespace quenlith::platform::dispatch

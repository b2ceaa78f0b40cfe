#pragma once

#include "platform/log/logger.hpp"

namespace quenlith::agent {

// The runtime agent's log: its start and its engine runtime write as the same subsystem and category.
inline const platform::log::Logger& engineLogger() {
    static const platform::log::Logger& instance = *new platform::log::Logger("com.quenlith.guardian", "engine");
    return instance;
}

} // namespace quenlith::agent

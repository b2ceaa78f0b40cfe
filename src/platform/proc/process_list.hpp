#pragma once

#include <sys/types.h>

#include <vector>

namespace quenlith::platform::proc {

// The ids of every process /proc lists now, ascending; empty when /proc cannot be read.
std::vector<pid_t> processIDs();

} // namespace quenlith::platform::proc

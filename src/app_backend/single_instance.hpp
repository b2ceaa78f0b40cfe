#pragma once

#include <sys/types.h>

#include <optional>
#include <vector>

#include "platform/workspace/running_applications.hpp"

namespace quenlith::app {

// The application's bundle identifier when its bundle names none.
inline constexpr const char* kApplicationBundleIdentifier = "com.quenlith.app";

// The running copy this process hands over to: among `copies` (this process, terminated ones
// dropped) the one with the lowest pid, first listed on a tie, when its pid is below `self`. None: go
// on with the launch.
std::optional<pid_t> singleInstanceHandOver(pid_t self, const std::vector<platform::workspace::RunningApplication>& copies);

} // namespace quenlith::app

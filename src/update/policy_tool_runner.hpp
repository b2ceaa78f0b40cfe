#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/layout/layout.hpp"

namespace quenlith::update {

// The time limits of one tool run: the run itself, then the waits after SIGTERM and after SIGKILL,
// and how long the output is still read once the tool has ended.
struct PolicyToolLimits {
    std::chrono::milliseconds run{60000};
    std::chrono::milliseconds terminateGrace{5000};
    std::chrono::milliseconds killGrace{5000};
    std::chrono::milliseconds drainGrace{5000};
    friend bool operator==(const PolicyToolLimits&, const PolicyToolLimits&) = default;
};

// How a tool run ended: the termination status (-1 when the tool could not be launched, -2 when it
// did not end even after SIGKILL) and its standard output and standard error together, the first
// 1 MiB of them, or "" when those bytes are not UTF-8 or the launch failed.
struct PolicyToolResult {
    int status = 0;
    std::string output;
    friend bool operator==(const PolicyToolResult&, const PolicyToolResult&) = default;
};

// The most output a tool run keeps; the rest is read and dropped.
inline constexpr std::size_t policyToolOutputLimit = 1048576;

// Runs `executable` (an absolute path) with `arguments` in an environment of PATH, LANG and LC_ALL
// plus the Layout's own variables, both output streams in one pipe. Blocks for up to the limits.
PolicyToolResult runTool(const std::filesystem::path& executable, const std::vector<std::string>& arguments,
                         const platform::layout::Layout& layout, const PolicyToolLimits& limits = {});

} // namespace quenlith::update

#pragma once

#include <string>
#include <vector>

#include "platform/layout/layout.hpp"
#include "platform/proc/child_process.hpp"

namespace quenlith::testing::update {

struct ShellResult {
    int status = -1;
    std::string output;
};

// Runs `command` with "/bin/sh -c" as the administrator runner would, capturing its output.
inline ShellResult runShell(const std::string& command) {
    platform::proc::ChildOptions options;
    options.output = platform::proc::ChildOutput::capture;
    options.outputLimit = 1 << 20;
    options.timeLimit = std::chrono::seconds(120);
    const auto result = platform::proc::runChild("/bin/sh", {"-c", command}, options);
    return ShellResult{result.exit && result.exit->exited ? result.exit->status : -1, result.output};
}

} // namespace quenlith::testing::update

#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "platform/layout/layout.hpp"

namespace quenlith::update_helper {

struct CommandResult {
    int status = -1;    // the exit status, the signal number of a killed tool, -1 when it did not start
    std::string output; // standard output and error as written; empty when not valid UTF-8
    friend bool operator==(const CommandResult&, const CommandResult&) = default;
};

// Runs the tool the Layout serves for `canonicalTool` ("/usr/bin/codesign") with `arguments` and an
// environment of exactly PATH, LANG and LC_ALL, the Layout's variables and `extraEnvironment`; one pipe
// takes both output streams, standard input is inherited and the tool starts in "/". Past `timeLimit`
// the tool gets SIGTERM, and SIGKILL `terminateGrace` later; the wait for it to end is bounded too. The
// output is taken after the reading has ended. A tool that cannot start answers -1 and "launch failed". Never fails otherwise.
CommandResult run(const platform::layout::Layout& layout, std::string_view canonicalTool,
                  const std::vector<std::string>& arguments, std::chrono::milliseconds timeLimit,
                  std::chrono::milliseconds terminateGrace = std::chrono::milliseconds(5000),
                  const std::vector<std::string>& extraEnvironment = {});

} // namespace quenlith::update_helper

#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace quenlith::app {

// What a command-line tool left behind: its termination status (the exit status, or the signal number
// of a tool ended by a signal) and its standard output as text.
struct ProcResult {
    std::int32_t exitCode = 0;
    std::string standardOutput; // empty when the output is not valid UTF-8 ("stdout" is a C macro)
    friend bool operator==(const ProcResult&, const ProcResult&) = default;
};

// Runs the tool at `executable` (an absolute path) with `arguments`, keeping its standard output and
// dropping its standard error; standard input and the environment are this process's. Past `timeout`
// seconds the tool is asked to terminate and, should it ignore that, killed after the runner's grace;
// the result then carries that status and whatever it printed. No value when it cannot be started.
std::optional<ProcResult> runCommand(const std::string& executable, const std::vector<std::string>& arguments,
                                     double timeout = 5.0);

// Starts the tool with both output streams on the null device and does not wait for it. False when it
// cannot be started.
bool launchCommand(const std::string& executable, const std::vector<std::string>& arguments);

} // namespace quenlith::app

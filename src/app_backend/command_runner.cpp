/*
 * Runs command-line tools through the platform's child runner, either waiting for the captured
 * result or starting the tool and returning at once.
 */
#include "app_backend/command_runner.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>

#include "platform/proc/child_process.hpp"
#include "platform/json/utf8.hpp"

namespace quenlith::app {

namespace proc = platform::proc;

namespace {

// The output a tool may leave; more is read and dropped.
constexpr std::size_t kOutputLimit = 16 * 1024 * 1024;

} // namespace

std::optional<ProcResult> runCommand(const std::string& executable, const std::vector<std::string>& arguments,
                                     double timeout) {
    proc::ChildOptions options;
    options.environment = std::nullopt;
    options.inheritInput = true;
    options.output = proc::ChildOutput::captureStandardOutput;
    options.outputLimit = kOutputLimit;
    // Seconds become milliseconds within 0 to 1e12: 5.0 gives 5000, -1 gives 0, and an infinite or
    // NaN timeout gives 1e12. The bound keeps the cast defined, since converting a double beyond
    // the integer's range is not.
    const double limitMS = std::isfinite(timeout) ? std::clamp(timeout * 1000.0, 0.0, 1e12) : 1e12;
    options.timeLimit = std::chrono::milliseconds(static_cast<std::int64_t>(limitMS));
    const auto result = proc::runChild(executable, arguments, options);
    if (!result.launched) {
        // No value is kept for a tool that never started; one that ran and failed still returns
        // its status.
        return std::nullopt;
    }
    return ProcResult{result.terminationStatus(), platform::json::isValidUTF8(result.output) ? result.output : std::string()};
}

bool launchCommand(const std::string& executable, const std::vector<std::string>& arguments) {
    proc::ChildOptions options;
    options.environment = std::nullopt;
    options.output = proc::ChildOutput::discard;
    // The child object is dropped at once; its end is reaped in the background.
    return proc::spawnChild(executable, arguments, options).has_value();
}

} // namespace quenlith::app

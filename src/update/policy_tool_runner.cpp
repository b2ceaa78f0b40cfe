/*
 * Runs one child process and reduces its outcome to a status plus text that is either valid UTF-8
 * or empty. Failures come back in the result's status.
 */
#include "update/policy_tool_runner.hpp"

#include "platform/json/utf8.hpp"
#include "platform/layout/layout_environment.hpp"
#include "platform/proc/child_process.hpp"

namespace quenlith::update {

PolicyToolResult runTool(const std::filesystem::path& executable, const std::vector<std::string>& arguments,
                         const platform::layout::Layout& layout, const PolicyToolLimits& limits) {
    namespace proc = platform::proc;
    auto environment = proc::toolEnvironmentWithLocale();
    for (auto& entry : platform::layout::layoutEnvironment(layout)) {
        environment.push_back(std::move(entry));
    }
    // The caller sets the four times through `limits`; the output cap is the same for each run.
    proc::ChildOptions options;
    options.environment = std::move(environment);
    options.output = proc::ChildOutput::capture;
    options.outputLimit = policyToolOutputLimit;
    options.timeLimit = limits.run;
    options.terminateGrace = limits.terminateGrace;
    options.killGrace = limits.killGrace;
    options.drainGrace = limits.drainGrace;
    auto result = proc::runChild(executable, arguments, options);
    const int status = result.terminationStatus();
    // The status was read above, so a failed launch still reports it.
    if (!result.launched) {
        return {status, {}};
    }
    // Undecodable bytes cost only the text: a run with status 0 that printed a lone 0xFF byte
    // gives {0, ""}.
    if (!platform::json::isValidUTF8(result.output)) {
        return {status, {}};
    }
    return {status, std::move(result.output)};
}

} // namespace quenlith::update

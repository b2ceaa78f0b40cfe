#include "update_helper/layout_tool_runner.hpp"

#include "platform/json/utf8.hpp"
#include "platform/layout/layout_environment.hpp"
#include "platform/proc/child_process.hpp"

namespace quenlith::update_helper {

namespace proc = platform::proc;

CommandResult run(const platform::layout::Layout& layout, std::string_view canonicalTool,
                  const std::vector<std::string>& arguments, std::chrono::milliseconds timeLimit,
                  std::chrono::milliseconds terminateGrace, const std::vector<std::string>& extraEnvironment) {
    auto environment = proc::toolEnvironmentWithLocale();
    for (auto& variable : platform::layout::layoutEnvironment(layout)) {
        environment.push_back(std::move(variable));
    }
    environment.insert(environment.end(), extraEnvironment.begin(), extraEnvironment.end());

    proc::ChildOptions options;
    options.environment = std::move(environment);
    options.output = proc::ChildOutput::capture;
    options.inheritInput = true;
    options.outputLimit = 4194304;
    options.timeLimit = timeLimit;
    options.terminateGrace = terminateGrace;
    options.killGrace = terminateGrace;
    // The helper may have been started from a folder its user cannot reach (a root shell's home); the
    // tools get absolute paths and start from the root folder, which every user can.
    options.workingDirectory = "/";
    const auto result = proc::runChild(layout.tool(canonicalTool), arguments, options);
    if (!result.launched) {
        return CommandResult{-1, "launch failed"};
    }
    CommandResult answer{result.terminationStatus(), {}};
    if (platform::json::isValidUTF8(result.output)) {
        answer.output = result.output;
    }
    return answer;
}

} // namespace quenlith::update_helper

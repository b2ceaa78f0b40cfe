// The system's assessment of packages and code:
//
//   spctl --assess --type install|execute [--verbose[=N] | -v] <path>
//
// Exit status 0 when accepted (see assessInstallation and assessExecution), 3 when rejected, 2 for an
// unusable command line. The verdict goes to standard error: "<path>: accepted" with "source=" and
// "origin=" lines, or "<path>: rejected" with "source=" naming why.
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "platform/layout/layout.hpp"
#include "platform/packages/assessment.hpp"

namespace packages = quenlith::platform::packages;

int main(int argc, char** argv) {
    const std::vector<std::string> arguments(argv + 1, argv + argc);
    bool assess = false;
    std::optional<std::string> type;
    std::optional<std::string> path;
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        const auto& argument = arguments[i];
        if (argument == "--assess" || argument == "-a") {
            assess = true;
        } else if ((argument == "--type" || argument == "-t") && i + 1 < arguments.size() && !type) {
            type = arguments[++i];
        } else if (argument == "-v" || argument == "--verbose" || argument.starts_with("--verbose=")) {
            // The report is the same at every verbosity.
        } else if (!argument.starts_with("-") && !path) {
            path = argument;
        } else {
            path.reset();
            break;
        }
    }
    if (!assess || !path || !type || (*type != "install" && *type != "execute")) {
        std::fprintf(stderr, "Usage: spctl --assess --type install|execute [--verbose[=N]] path\n");
        return 2;
    }
    const auto layout = quenlith::platform::layout::Layout::fromEnvironment();
    const auto assessment = *type == "install" ? packages::assessInstallation(layout, *path)
                                               : packages::assessExecution(layout, *path);
    if (!assessment.accepted) {
        std::fprintf(stderr, "%s: rejected\nsource=%s\n", path->c_str(), assessment.source.c_str());
        return 3;
    }
    std::fprintf(stderr, "%s: accepted\nsource=%s\norigin=%s\n", path->c_str(), assessment.source.c_str(),
                 assessment.origin.c_str());
    return 0;
}

// Opens an application bundle:
//
//   open <bundle>
//
// Starts the bundle's CFBundleExecutable ("Contents/MacOS/<name>") detached, in a session of its own,
// as the caller, with the tool search path, the Layout's variables and, when this process has them, the
// display and session-bus variables a program that shows windows needs. Exit status 0 once the program
// was started (its exec succeeded), 1 when it could not be, 2 for an unusable command line.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/bundle/running_bundle.hpp"
#include "platform/layout/layout.hpp"
#include "platform/layout/layout_environment.hpp"
#include "platform/proc/child_process.hpp"

namespace proc = quenlith::platform::proc;

namespace {

int fail(const std::string& message) {
    std::fprintf(stderr, "open: %s\n", message.c_str());
    return 1;
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 2 || argv[1][0] == '-') {
        std::fprintf(stderr, "Usage: open BUNDLE\n");
        return 2;
    }
    const std::filesystem::path bundle = argv[1];
    auto plist = quenlith::platform::bundle::readInfoPlist(bundle);
    if (!plist) {
        return fail(bundle.string() + " is not an application bundle: " + plist.error());
    }
    const auto name = plist->find("CFBundleExecutable");
    if (name == plist->end() || !name->is_string() || name->get<std::string>().empty() ||
        name->get<std::string>().find('/') != std::string::npos || name->get<std::string>() == "." ||
        name->get<std::string>() == "..") {
        return fail(bundle.string() + " names no executable");
    }
    std::vector<std::string> environment = proc::toolEnvironment();
    for (auto& entry : quenlith::platform::layout::layoutEnvironment(quenlith::platform::layout::Layout::fromEnvironment())) {
        environment.push_back(std::move(entry));
    }
    for (const char* variable : {"DISPLAY", "WAYLAND_DISPLAY", "XDG_RUNTIME_DIR", "DBUS_SESSION_BUS_ADDRESS"}) {
        if (const char* value = std::getenv(variable)) {
            environment.push_back(std::string(variable) + "=" + value);
        }
    }
    proc::ChildOptions options;
    options.environment = std::move(environment);
    options.output = proc::ChildOutput::discard;
    options.newSession = true;
    const auto executable = bundle / "Contents/MacOS" / name->get<std::string>();
    auto child = proc::spawnChild(executable, {}, options);
    if (!child) {
        return fail("cannot start " + executable.string() + ": " + std::strerror(child.error()));
    }
    return 0;
}

// Opens an application bundle, or installs a package and waits:
//
//   open <bundle>
//   open -W <package>
//
// A bundle: starts its CFBundleExecutable ("Contents/MacOS/<name>") detached, in a session of its own,
// as the caller, with the tool search path, the Layout's variables and, when this process has them, the
// display and session-bus variables a program that shows windows needs. Exit status 0 once the program
// was started (its exec succeeded), 1 when it could not be, 2 for an unusable command line.
//
// A package (-W): runs the package installer ("installer -pkg <package> -target /") with administrator
// rights through the administrator runner (directly as root, else after the system's prompt) and
// returns when it has ended: its exit status, or 1 when the prompt was dismissed or refused or the
// installer could not run.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/bundle/running_bundle.hpp"
#include "platform/layout/layout.hpp"
#include "platform/layout/layout_environment.hpp"
#include "platform/privileged/administrator_runner.hpp"
#include "platform/proc/child_process.hpp"

namespace proc = quenlith::platform::proc;

namespace {

int fail(const std::string& message) {
    std::fprintf(stderr, "open: %s\n", message.c_str());
    return 1;
}

// A word of a "/bin/sh -c" command that stands for exactly `text`.
std::string shellWord(const std::string& text) {
    std::string word = "'";
    for (char c : text) {
        word += c == '\'' ? std::string("'\\''") : std::string(1, c);
    }
    return word + "'";
}

int installAndWait(const std::filesystem::path& package) {
    const auto layout = quenlith::platform::layout::Layout::fromEnvironment();
    std::error_code error;
    const auto absolute = std::filesystem::absolute(package, error);
    if (error) {
        return fail("cannot locate " + package.string() + ": " + error.message());
    }
    // The root shell starts with a reduced environment: the installer finds the same Layout through
    // the variables given in front of it.
    std::string command;
    for (const auto& variable : quenlith::platform::layout::layoutEnvironment(layout)) {
        command += shellWord(variable) + " ";
    }
    if (!command.empty()) {
        command = "exec /usr/bin/env " + command;
    } else {
        command = "exec ";
    }
    command += shellWord(layout.tool("/usr/sbin/installer").string()) + " -pkg " + shellWord(absolute.string()) +
               " -target /";
    namespace privileged = quenlith::platform::privileged;
    const auto outcome = privileged::makeAdministratorRunner(layout)->run(
        privileged::AdministratorRequest{command, "The package installer wants to install " +
                                                      absolute.filename().string() + "."});
    switch (outcome.kind) {
    case privileged::AdministratorOutcome::Kind::exited:
        return outcome.status;
    case privileged::AdministratorOutcome::Kind::dismissed:
        return fail("the administrator prompt was dismissed");
    case privileged::AdministratorOutcome::Kind::notAuthorised:
        return fail("the administrator rights were refused");
    case privileged::AdministratorOutcome::Kind::failed:
        break;
    }
    return fail("the package installer could not run: " + outcome.message);
}

} // namespace

int main(int argc, char** argv) {
    if (argc == 3 && std::string(argv[1]) == "-W" && argv[2][0] != '\0') {
        return installAndWait(argv[2]);
    }
    if (argc != 2 || argv[1][0] == '-') {
        std::fprintf(stderr, "Usage: open BUNDLE\n       open -W PACKAGE\n");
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

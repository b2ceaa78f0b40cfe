// Stands in for the application in the driver's tests, installed (signed, root-owned) as the
// application's program:
//   update <manifest> <channel>   starts the update helper and waits for it
//   remove <scope>                stages the removal, starts the staged helper and waits for it (the
//                                 helper staged by the test's stand-in for Guardian when it has one)
// With the test's stand-in for Guardian installed, Guardian's answers come from it.
//   (no arguments)                notes in "update-helper-test/reopened" under the root that it ran
// Prints "status N" with the helper's exit status, or "error: <text>" (exit status 3) when starting failed.
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "platform/layout/layout_environment.hpp"
#include "platform/proc/child_process.hpp"
#include "policy_shared/protocol/policy_maintenance_lease.hpp"
#include "update/package_installation.hpp"
#include "update/product_removal.hpp"

namespace U = quenlith::update::QuenlithPackageUpdate;

namespace {

// The test's set-user-ID stand-in for Guardian, when the test installed one, run with `arguments`: its
// output, or why it failed.
std::expected<std::string, std::string> askStandIn(const U::PackageUpdateServices& services,
                                                   const std::vector<std::string>& arguments) {
    quenlith::platform::proc::ChildOptions options;
    options.environment = quenlith::platform::layout::layoutEnvironment(services.layout);
    options.output = quenlith::platform::proc::ChildOutput::capture;
    const auto ran = quenlith::platform::proc::runChild(services.layout.root() / "guardian/update_test_guardian",
                                                        arguments, options);
    if (!ran.launched || ran.terminationStatus() != 0) {
        return std::unexpected(ran.output);
    }
    return ran.output;
}

// Guardian's answers from the stand-in, when the test installed one.
void useGuardianOfTheTest(U::PackageUpdateServices& services) {
    if (::access((services.layout.root() / "guardian/update_test_guardian").c_str(), X_OK) != 0) {
        return;
    }
    services.stageRemovalHelper = [services](std::string_view stage) -> std::expected<void, std::string> {
        if (auto staged = askStandIn(services, {"stage", std::string(stage)}); !staged) {
            return std::unexpected("Guardian could not stage the update helper: " + staged.error());
        }
        return {};
    };
    services.installedCodeCheck = [services](std::string_view identifier, std::string_view requirement)
        -> std::expected<quenlith::platform::xpc::VouchedCode, std::string> {
        auto checked = askStandIn(services, {"check", std::string(identifier), std::string(requirement)});
        if (!checked) {
            return std::unexpected(checked.error());
        }
        std::vector<std::string> lines;
        for (std::size_t at = 0, end; (end = checked->find('\n', at)) != std::string::npos; at = end + 1) {
            lines.push_back(checked->substr(at, end - at));
        }
        if (lines.size() != 4) {
            return std::unexpected(std::string("no answer"));
        }
        return quenlith::platform::xpc::VouchedCode{lines[0], lines[1], lines[2], lines[3]};
    };
}

} // namespace

int main(int argc, char** argv) {
    auto services = U::PackageUpdateServices::standard();
    useGuardianOfTheTest(services);
    if (argc == 1) {
        std::ofstream(services.layout.root() / "update-helper-test/reopened", std::ios::app) << ::getpid() << "\n";
        return 0;
    }
    const std::string command = argv[1];
    U::Result<std::shared_ptr<U::StartedHelper>> started = std::unexpected(U::Error::invalid("usage"));
    if (command == "update" && argc == 4) {
        started = U::start(argv[2], argv[3], [](int) {}, services);
    } else if (command == "remove" && argc == 3) {
        const auto scope = quenlith::policy::fromString<quenlith::policy::PolicyProductScope>(argv[2]);
        started = scope ? U::startRemoval(*scope, [](int) {}, services) : std::unexpected(U::Error::invalid("usage"));
    }
    if (!started) {
        std::printf("error: %s\n", started.error().message.c_str());
        return 3;
    }
    std::printf("status %d\n", (*started)->waitForCompletion());
    return 0;
}

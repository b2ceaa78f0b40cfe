// Stands in for the application in the driver's tests, installed (signed, root-owned) as the
// application's program:
//   update <manifest> <channel>   starts the update helper and waits for it
//   remove <scope>                stages the removal, starts the staged helper and waits for it
//   (no arguments)                notes in "update-helper-test/reopened" under the root that it ran
// Prints "status N" with the helper's exit status, or "error: <text>" (exit status 3) when starting failed.
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "policy_shared/protocol/policy_maintenance_lease.hpp"
#include "update/package_installation.hpp"
#include "update/product_removal.hpp"

namespace U = quenlith::update::QuenlithPackageUpdate;

int main(int argc, char** argv) {
    const auto services = U::PackageUpdateServices::standard();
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

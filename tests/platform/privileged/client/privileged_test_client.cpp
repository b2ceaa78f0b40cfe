// privileged_test_client <command>: runs <command> through the administrator runner of this process
// and prints "<kind> <status>".
// privileged_test_client --command-layout: prints the root and the tool folder that a command for
// that runner names, one a line.
#include <cstdio>
#include <string_view>

#include "platform/layout/layout.hpp"
#include "platform/privileged/administrator_runner.hpp"

int main(int argc, char** argv) {
    namespace privileged = quenlith::platform::privileged;
    if (argc != 2) {
        return 2;
    }
    const auto layout = quenlith::platform::layout::Layout::fromEnvironment();
    auto runner = privileged::makeAdministratorRunner(layout);
    if (std::string_view(argv[1]) == "--command-layout") {
        const auto command = runner->commandLayout(layout);
        std::printf("%s\n%s\n", command.root().c_str(), command.toolDirectory().c_str());
        return 0;
    }
    const auto outcome = runner->run(privileged::AdministratorRequest{argv[1], "Testing needs permission.", std::chrono::seconds(60)});
    static const char* kinds[] = {"exited", "dismissed", "not_authorised", "failed"};
    std::printf("%s %d\n", kinds[static_cast<int>(outcome.kind)], outcome.status);
    return 0;
}

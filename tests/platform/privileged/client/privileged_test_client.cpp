// privileged_test_client <command>: runs <command> through the administrator runner of this process
// and prints "<kind> <status>".
#include <cstdio>

#include "platform/layout/layout.hpp"
#include "platform/privileged/administrator_runner.hpp"

int main(int argc, char** argv) {
    namespace privileged = quenlith::platform::privileged;
    if (argc != 2) {
        return 2;
    }
    auto runner = privileged::makeAdministratorRunner(quenlith::platform::layout::Layout::fromEnvironment());
    const auto outcome = runner->run(privileged::AdministratorRequest{argv[1], "Testing needs permission.", std::chrono::seconds(60)});
    static const char* kinds[] = {"exited", "dismissed", "not_authorised", "failed"};
    std::printf("%s %d\n", kinds[static_cast<int>(outcome.kind)], outcome.status);
    return 0;
}

// A program that starts as the application does (QUENLITH_INTERFACE_PROCESS_FROM_EXEC) and prints the
// Layout it finds: "root=<root>", "tools=<tool folder>", and "stack-mark=<0|1>", what getauxval(AT_SECURE)
// reads once the interface process has cleared its own copy of the mark.
#include <sys/auxv.h>

#include <cstdio>

#include "platform/layout/layout.hpp"
#include "platform/proc/interface_process.hpp"

QUENLITH_INTERFACE_PROCESS_FROM_EXEC();

int main() {
    const auto layout = quenlith::platform::layout::Layout::fromEnvironment();
    std::printf("root=%s\ntools=%s\nstack-mark=%lu\n", layout.root().c_str(), layout.toolDirectory().c_str(),
                ::getauxval(AT_SECURE));
    return 0;
}

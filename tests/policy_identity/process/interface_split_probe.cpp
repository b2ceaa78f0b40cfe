// A program that starts as the application does (QUENLITH_INTERFACE_PROCESS_FROM_EXEC): installed
// set-group-ID, the process its exec started keeps the group and waits, and one child gives the group up
// and runs this main.
//   interface_split_probe READY [--sibling]
//     Writes its pid into READY and waits for signals. --sibling first starts a second child of the
//     process that keeps the group (CLONE_PARENT, as code injected into the interface process could),
//     which waits as well.
#include <sched.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstring>
#include <fstream>

#include "platform/proc/interface_process.hpp"

QUENLITH_INTERFACE_PROCESS_FROM_EXEC();

int main(int argc, char** argv) {
    if (argc < 2) {
        return 64;
    }
    if (argc > 2 && std::strcmp(argv[2], "--sibling") == 0) {
        const long sibling = ::syscall(SYS_clone, CLONE_PARENT | SIGCHLD, nullptr, nullptr, nullptr, nullptr);
        if (sibling == 0) {
            for (;;) {
                ::pause();
            }
        }
    }
    std::ofstream(argv[1]) << ::getpid() << "\n";
    for (;;) {
        ::pause();
    }
}

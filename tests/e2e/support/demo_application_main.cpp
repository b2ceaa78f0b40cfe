// quenlith-demo-app: a harmless program for a focus session to block. It prints a line every second
// until it is stopped; with --ignore-term it ignores SIGTERM, so only SIGKILL ends it.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "signal_witness.hpp"

int main(int argc, char** argv) {
    const bool ignoreTerm = argc > 1 && std::strcmp(argv[1], "--ignore-term") == 0;
    if (ignoreTerm) {
        ::signal(SIGTERM, SIG_IGN);
    }
    quenlith::testing::guardian::installSignalWitness();
    for (unsigned second = 0;; ++second) {
        std::printf("quenlith-demo-app (pid %d): working, %u s\n", static_cast<int>(::getpid()), second);
        std::fflush(stdout);
        ::sleep(1);
    }
}

// A program that makes itself non-dumpable from its start, as every program of the product does, and
// then says so: what a test starts plainly and under a tracer.
#include <sys/prctl.h>

#include <cstdio>

#include "platform/proc/non_dumpable.hpp"

QUENLITH_NON_DUMPABLE_FROM_START();

int main() {
    std::printf("dumpable=%d\n", ::prctl(PR_GET_DUMPABLE, 0, 0, 0, 0));
    return 0;
}

// A program its user runs, as the product's application, agent, native host and update helper are:
// it demands that exec made it non-dumpable, then says how it runs. What a test starts as a user from
// a readable and from an execute-only file.
#include <sys/prctl.h>

#include <cstdio>

#include "platform/proc/non_dumpable.hpp"

QUENLITH_NON_DUMPABLE_FROM_EXEC();

int main() {
    std::printf("dumpable=%d\n", ::prctl(PR_GET_DUMPABLE, 0, 0, 0, 0));
    return 0;
}

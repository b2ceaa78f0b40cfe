/*
 * Asks the kernel through kcmp, whose answer is an ordering: 0 means one shared address space, a
 * positive number two different ones, and a negative return an error.
 */
#include "platform/proc/shared_address_space.hpp"

#include <linux/kcmp.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

namespace quenlith::platform::proc {

std::expected<bool, int> shareAddressSpace(pid_t first, pid_t second) {
    if (first <= 0 || second <= 0) {
        return std::unexpected(ESRCH);
    }
    const long order = ::syscall(SYS_kcmp, first, second, KCMP_VM, 0UL, 0UL);
    if (order < 0) {
        return std::unexpected(errno);
    }
    return order == 0;
}

} // namespace quenlith::platform::proc

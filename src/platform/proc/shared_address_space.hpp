#pragma once

#include <sys/types.h>

#include <expected>

namespace quenlith::platform::proc {

// Whether processes `first` and `second` share one address space (one cloned with CLONE_VM from the
// other, or both from a third), as the kernel compares them (kcmp); the errno when it cannot (ESRCH
// once either has ended, EPERM without the right to look at both).
std::expected<bool, int> shareAddressSpace(pid_t first, pid_t second);

} // namespace quenlith::platform::proc

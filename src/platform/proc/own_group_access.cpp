/*
 * Switches the calling thread's file system group to its real group, for good or until the guard's
 * destructor puts the previous one back.
 */
#include "platform/proc/own_group_access.hpp"

#include <sys/fsuid.h>
#include <unistd.h>

#include <cerrno>

namespace quenlith::platform::proc {

void accessWithOwnGroup() {
    const int error = errno;
    (void)::setfsgid(::getgid());
    errno = error;
}

// setfsgid returns the previous group id, which the destructor needs.
OwnGroupAccess::OwnGroupAccess() : held_(static_cast<gid_t>(::setfsgid(::getgid()))) {}

OwnGroupAccess::~OwnGroupAccess() {
    const int error = errno;
    (void)::setfsgid(held_);
    errno = error;
}

} // namespace quenlith::platform::proc

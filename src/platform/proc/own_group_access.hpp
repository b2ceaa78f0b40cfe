#pragma once

#include <sys/types.h>

namespace quenlith::platform::proc {

// For as long as it lives, the calling thread reaches files and other processes with its real group
// instead of its effective one. A program started set-group-ID (its effective group the product's) may
// not look into another process of its user, whose groups differ from its own; through this it looks
// as its user could, and holds its group again when this ends. Only ever gives up rights.
// The same for the calling thread for good, and for every thread it starts from now on: for a program,
// called before it starts any, that never needs its effective group to reach a file or a process.
void accessWithOwnGroup();

class OwnGroupAccess {
public:
    OwnGroupAccess();
    ~OwnGroupAccess();
    OwnGroupAccess(const OwnGroupAccess&) = delete;
    OwnGroupAccess& operator=(const OwnGroupAccess&) = delete;

private:
    gid_t held_;
};

} // namespace quenlith::platform::proc

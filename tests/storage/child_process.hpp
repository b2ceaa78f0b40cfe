#pragma once

#include <sys/types.h>

#include <functional>
#include <string>

#include "support/test_user.hpp"

namespace quenlith::storage::testing {

// Runs `body` in a forked child (optionally after dropping to `uid`/`gid`) and returns what it
// answered, or a text starting with "child " when the child crashed or could not drop privileges.
std::string inChild(const std::function<std::string()>& body, uid_t uid = static_cast<uid_t>(-1),
                    gid_t gid = static_cast<gid_t>(-1));

// The unprivileged user the fixtures are handed to, and its group: an account of this test process's
// own (made at its first use, removed when the process ends), never one of the machine's, whose
// processes a daemon of another test or the machine's own might judge. Asked for before a fork.
inline uid_t unprivilegedUser() { return quenlith::testing::processTestUser().uid(); }
inline gid_t unprivilegedGroup() { return quenlith::testing::processTestUser().gid(); }

} // namespace quenlith::storage::testing

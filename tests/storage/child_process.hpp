#pragma once

#include <sys/types.h>

#include <functional>
#include <string>

namespace quenlith::storage::testing {

// Runs `body` in a forked child (optionally after dropping to `uid`/`gid`) and returns what it
// answered, or a text starting with "child " when the child crashed or could not drop privileges.
std::string inChild(const std::function<std::string()>& body, uid_t uid = static_cast<uid_t>(-1),
                    gid_t gid = static_cast<gid_t>(-1));

// The unprivileged user the fixtures are handed to.
inline constexpr uid_t kNobody = 65534;
inline constexpr gid_t kNogroup = 65534;

} // namespace quenlith::storage::testing

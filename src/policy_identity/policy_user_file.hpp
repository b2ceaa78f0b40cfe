#pragma once

#include <sys/types.h>

#include <optional>

#include "policy_identity/policy_process_table.hpp"

namespace quenlith::policyd {

// The file of its user that a process was given to run, such as a script the distribution's
// interpreter runs: the first argument of its command line after the program's name that is no option,
// when it names a regular file of the user's own (looked up as the process sees it, within its root and
// from its working folder). Opened read-only (without opening what is no regular file), with the
// process's "exe" link as its link and `userFile` as its source. None when that argument names no
// regular file or one that is not the user's (the distribution's own script, say), when the file is
// empty or over 1 GiB, or when the command line cannot be read: what can then be judged is the program
// itself.
std::optional<PolicyRunningImage> openUserFileRunBy(const PolicyProcessDirectory& process, uid_t uid);

} // namespace quenlith::policyd

#pragma once

#include <sys/types.h>

#include <optional>

#include "platform/layout/layout.hpp"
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

// The desktop catalogue's member that a process of the distribution's interpreter runs, when that member
// is a script the distribution installs (a screen reader written in python, say): the process was
// started as the kernel starts a script, the interpreter that the script's first line names ("#!" and
// an absolute path, and at most one argument) with the script's absolute path after it, and runs that
// very interpreter (`image`, its running image); the script is platform code (codesign::isPlatformCode
// under `layout`) whose file name is a member's (policy::desktopMemberOf), and names the same file here
// as where the process is. Opened read-only, with the process's "exe" link as its link and
// `memberScript` as its source. None for anything else: a script given to the interpreter in any other
// way is judged as the interpreter, or as the user's file.
std::optional<PolicyRunningImage> openMemberScriptRunBy(const PolicyProcessDirectory& process,
                                                        const PolicyRunningImage& image,
                                                        const platform::layout::Layout& layout);

} // namespace quenlith::policyd

#pragma once

#include <fcntl.h>
#include <sys/types.h>

#include <optional>

namespace quenlith::policyd {

// Whether the kernel vouches that a running process started as one of the product's programs: only
// such a process holds the product's group (PolicyProductGroup), which the kernel confers at an exec
// of an installed program, and never at one under a tracer, with no_new_privs, or in a user namespace
// that does not map the group. What a process was told, wrote into itself or shows in its files
// proves nothing; only its credentials do, which only the kernel sets.
namespace PolicyProgramProof {

// The group ids and the parent of a process, from its /proc status.
struct Credentials {
    gid_t real = 0;
    gid_t effective = 0;
    gid_t saved = 0;
    pid_t parent = 0;
    friend bool operator==(const Credentials&, const Credentials&) = default;
};

// Of the process whose /proc/<pid> folder is `processDirectory`; none when it cannot be read.
std::optional<Credentials> read(int processDirectory);

// The process holds the group: its saved set-group-ID is the group, and its real group is not (a user
// whose own group it were would hold it from login, not from our program's exec).
bool holdsGroup(const Credentials& credentials, gid_t group);

// Which processes may be proven without holding the group themselves.
enum class Forks {
    none,
    // The application's interface: GTK refuses to run with a set-group-ID, so the application, as it
    // starts, forks one process that gives the group up entirely and runs the interface, while the
    // process the exec started keeps the group and only waits for it. That process is proven when it
    // is the only child of a process that holds the group, runs the same image, and gave the group
    // up (real, effective and saved group ids equal its parent's real one). A second child of that
    // parent, made by any means (another fork, CLONE_PARENT), proves neither.
    applicationInterface,
};

// Whether the process `pid`, whose /proc folder is `processDirectory` (held by the caller, so a reused
// pid reads nothing), is proven our program's as `forks` allows. Its parent is looked up in
// `procFolder` (a descriptor of /proc; AT_FDCWD: by full path).
bool isProven(int processDirectory, pid_t pid, gid_t group, Forks forks = Forks::none, int procFolder = AT_FDCWD);

} // namespace PolicyProgramProof
} // namespace quenlith::policyd

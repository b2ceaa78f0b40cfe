#pragma once

namespace quenlith::platform::proc {

// The start of a program whose process may not keep a set-group-ID: the application, whose toolkit
// refuses to run with one (it loads modules that its environment names, which a process holding the
// product's group must never do). Installed set-group-ID, the program starts holding the product's
// group, the kernel's proof that it started as installed; it then splits in two before any library's
// initialiser runs (some start threads):
//   - the process the exec started keeps the group and only waits: it forwards the signals that end a
//     program to the other and ends as it ends (the same status, or the same signal);
//   - one child, forked here, gives the group up entirely (real, effective and saved group ids all its
//     user's), makes itself non-dumpable again (a change of ids may make it dumpable), asks to end when
//     its parent does, and runs the program.
// Guardian takes that child for the program only while it is its parent's only child and its parent
// holds the group (PolicyProgramProof). Nothing the child starts can carry the group. A start that
// holds no group (a file system mounted nosuid, a traced start) is not split: the program runs in the
// process started, and no one takes it for ours. Nor is a start as root, which gives the group up and
// runs unsplit: root proves nothing by a group.
// Runs makeNonDumpableFromExec first. Run by QUENLITH_INTERFACE_PROCESS_FROM_EXEC.
void startInterfaceProcessFromExec(int argc, char** argv, char** environment);

// The exec that started this process was secure (the kernel's AT_SECURE) and the interface process has
// since cleared the copy of that mark that getauxval reads, for its toolkit: what the process trusts
// still follows how it started.
bool startedSecureBeforeItsMarkWasCleared();

} // namespace quenlith::platform::proc

// Expanded once in the program's main file, instead of QUENLITH_NON_DUMPABLE_FROM_EXEC.
#define QUENLITH_INTERFACE_PROCESS_FROM_EXEC()                                                               \
    [[gnu::used, gnu::section(".preinit_array")]] static void (*const quenlithInterfaceProcessFromExec)(    \
        int, char**, char**) = &::quenlith::platform::proc::startInterfaceProcessFromExec

#pragma once

#include <expected>

namespace quenlith::platform::proc {

// A process that is not dumpable cannot be written into by its own user: no tracer of that user may
// attach to it, and neither /proc/<pid>/mem nor process_vm_writev may write its memory; only a holder
// of CAP_SYS_PTRACE (root) still may. The kernel shows it by giving the process's "mem" and "environ"
// (and its other guarded /proc files) to root, while its /proc/<pid> folder stays its user's.
//
// Makes this process not dumpable; false (with errno) when the kernel refused or still reports it
// dumpable. The kernel makes a process dumpable again on an exec and, depending on fs.suid_dumpable, on
// a change of its user or group ids: a program that changes them calls it again right after.
bool makeNonDumpable();

// makeNonDumpable as a program's first act, or the program ends at once (status 70, a line on standard
// error); it ends the same way when it finds itself traced then (TracerPid not 0, or not readable). Run
// by QUENLITH_NON_DUMPABLE_FROM_START.
void makeNonDumpableAtStart(int argc, char** argv, char** environment);

// The same for a program its user runs (the application, the runtime agent, the native host, the update
// helper), which the product installs execute-only so that exec itself makes it non-dumpable before its
// first instruction: it also ends at once when, running as a user (any of its user ids not root's), it
// finds that the kernel left it dumpable at its exec. It was then started from a file its user may
// read, and any process of that user may have attached to it or written into it before this ran. Run
// by QUENLITH_NON_DUMPABLE_FROM_EXEC.
void makeNonDumpableFromExec(int argc, char** argv, char** environment);

// Whether the process whose /proc/<pid> folder is `processDirectory` is not dumpable: its "mem" is
// root's (one fstatat, through the folder held, so another process on the same pid is never asked).
// Meaningful for a process that does not run as root, whose own files are root's anyway. Fails with
// the errno (ENOENT or ESRCH once the process has ended).
std::expected<bool, int> isNonDumpable(int processDirectory);

} // namespace quenlith::platform::proc

// Expanded once in a program's main file: makes the program not dumpable before anything else runs in
// it, so before any thread can start. It is a pre-initialiser of the executable, which the loader runs
// before the initialisers of every library the program loads (some start threads of their own: one of
// WebKit's does) and before the program's own.
#define QUENLITH_NON_DUMPABLE_FROM_START()                                                                   \
    [[gnu::used, gnu::section(".preinit_array")]] static void (*const quenlithNonDumpableFromStart)(        \
        int, char**, char**) = &::quenlith::platform::proc::makeNonDumpableAtStart

// The same in a program its user runs: it also ends when exec left it dumpable (makeNonDumpableFromExec).
#define QUENLITH_NON_DUMPABLE_FROM_EXEC()                                                                    \
    [[gnu::used, gnu::section(".preinit_array")]] static void (*const quenlithNonDumpableFromStart)(        \
        int, char**, char**) = &::quenlith::platform::proc::makeNonDumpableFromExec

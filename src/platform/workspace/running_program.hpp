#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <filesystem>
#include <optional>

namespace quenlith::platform::workspace {

// The program a process runs: its image, or for a program started as "ld.so PROGRAM" (whose image is
// the system's ELF interpreter) the program the interpreter mapped, so that such a process is the
// application of the program it runs.
struct RunningProgram {
    std::filesystem::path path; // without the kernel's " (deleted)"
    bool removed = false;       // the path no longer names the file that runs
    // The very file that runs (opened through the process, not found by its path); only when asked for.
    std::optional<struct stat> status;
};

// None when the process cannot be read (it ended, or its program cannot be told). Without
// `withStatus`, a process whose image is not the interpreter costs one read of its "exe" link. `root`
// is the Layout's: the interpreter of a system installed there counts as well as this machine's.
std::optional<RunningProgram> runningProgram(pid_t pid, const std::filesystem::path& root, bool withStatus = false);

} // namespace quenlith::platform::workspace

/*
 * Tells which program file a process runs and whether its path still names that file.
 * runningProgram() reads the "exe" link through an open /proc directory, and opens the image only
 * when the link might name the interpreter or the caller wants the status. place() then turns the
 * printed path and the file's status into the result.
 */
#include "platform/workspace/running_program.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <string>
#include <string_view>

#include "platform/fs/unique_fd.hpp"
#include "platform/proc/interpreted_program.hpp"
#include "platform/proc/removed_image_mark.hpp"

namespace quenlith::platform::workspace {
namespace {

std::optional<std::string> readLinkAt(int directory, const char* name) {
    char buffer[4096];
    const ssize_t n = ::readlinkat(directory, name, buffer, sizeof buffer);
    // readlinkat cuts a long target without an error, so a full buffer counts as failure: 4095
    // bytes pass, 4096 do not.
    if (n <= 0 || static_cast<std::size_t>(n) >= sizeof buffer) {
        return std::nullopt;
    }
    return std::string(buffer, static_cast<std::size_t>(n));
}

bool sameFile(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// The path the kernel printed for the file `status` (when known): that path when it names the file,
// else, for a printed " (deleted)", the path without it.
RunningProgram place(const std::string& printed, const std::optional<struct stat>& status) {
    RunningProgram program;
    program.status = status;
    program.path = printed;
    if (!printed.ends_with(proc::kRemovedImageMark)) {
        return program;
    }
    struct stat onDisk {};
    // For a printed "/opt/a (deleted)", a file of that whole name with the same inode keeps the
    // path as it is. lstat, because a symbolic link put there is not the file that runs.
    if (status && ::lstat(printed.c_str(), &onDisk) == 0 && sameFile(onDisk, *status)) {
        return program; // a file really named so
    }
    program.path = proc::withoutRemovedImageMark(printed);
    // Without a status nothing can be compared, so the mark alone sets `removed`; with one,
    // another file now at the path sets it too.
    program.removed = !(status && ::lstat(program.path.c_str(), &onDisk) == 0 && sameFile(onDisk, *status));
    return program;
}

} // namespace

std::optional<RunningProgram> runningProgram(pid_t pid, const std::filesystem::path& root, bool withStatus) {
    if (pid <= 0) {
        return std::nullopt;
    }
    // The open directory stays tied to this process: if it ends and the pid is reused, later
    // lookups fail instead of reaching the new process.
    const fs::UniqueFd process(::open(("/proc/" + std::to_string(pid)).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!process) {
        return std::nullopt;
    }
    const auto link = readLinkAt(process.get(), "exe");
    if (!link) {
        return std::nullopt;
    }
    const bool interpreter = proc::mayNameSystemInterpreter(*link);
    if (!interpreter && !withStatus) {
        return place(*link, std::nullopt);
    }
    // Opening through the process reaches the running file even when its path was removed or
    // replaced.
    const fs::UniqueFd image(::openat(process.get(), "exe", O_RDONLY | O_CLOEXEC));
    struct stat status {};
    if (!image || ::fstat(image.get(), &status) != 0) {
        return std::nullopt;
    }
    if (interpreter && proc::isSystemInterpreter(*link, status, root)) {
        const auto program = proc::openInterpretedProgram(process.get(), status);
        if (!program) {
            return std::nullopt;
        }
        auto placed = place(program->mapping.path, program->status);
        if (!withStatus) {
            placed.status.reset();
        }
        return placed;
    }
    auto placed = place(*link, status);
    if (!withStatus) {
        placed.status.reset();
    }
    return placed;
}

} // namespace quenlith::platform::workspace

#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>

namespace quenlith::platform::proc {

// The four ids of a "Uid:" or "Gid:" line, in the kernel's order.
struct StatusIds {
    unsigned real = 0;
    unsigned effective = 0;
    unsigned saved = 0;
    unsigned filesystem = 0;
    friend bool operator==(const StatusIds&, const StatusIds&) = default;
};

// The "NSpid:" line: the process's pid in each pid namespace it is in, from the one of the /proc that
// was read down to its own.
struct NamespacePids {
    std::size_t levels = 0; // how many namespaces; more than one in a pid namespace of its own
    pid_t innermost = 0;    // its pid in its own namespace (1: it is that namespace's first process)
    friend bool operator==(const NamespacePids&, const NamespacePids&) = default;
};

// What /proc/<pid>/status (or a thread's task/<tid>/status) says of a process. A field is absent when
// its line is: a kernel thread has no memory lines, an older kernel no "NSpid:".
struct ProcessStatus {
    std::optional<pid_t> parentPid;            // PPid
    std::optional<pid_t> tracerPid;            // TracerPid; 0 when not traced
    std::optional<StatusIds> uids;             // Uid
    std::optional<StatusIds> gids;             // Gid
    std::optional<NamespacePids> namespacePids; // NSpid
    std::optional<std::uint64_t> threads;      // Threads: of the whole process
    std::optional<std::uint64_t> executableKiB; // VmExe
    std::optional<std::uint64_t> libraryKiB;    // VmLib
    std::optional<std::uint64_t> residentKiB;   // VmRSS
    std::optional<std::uint64_t> anonymousResidentKiB; // RssAnon
    std::optional<std::uint64_t> swapKiB;       // VmSwap
    friend bool operator==(const ProcessStatus&, const ProcessStatus&) = default;
};

// The most of a status file that is read. The text is a couple of kilobytes; only the "Groups:" line
// grows, to some 720 KiB for a process in the kernel's most groups (65536).
inline constexpr std::size_t kProcessStatusLimit = std::size_t{1} << 20;

// The fields of a status text. Lines are told apart only at line breaks, so no process name (the
// kernel escapes a line break in it) can stand in for a line. EIO when a line of a field above is not as
// the kernel writes it, or comes twice.
std::expected<ProcessStatus, int> parseProcessStatus(std::string_view text);

// Reads the open status file `statusFile` from its start (with pread: a descriptor held open may be read
// again, and fails once its process or thread has ended, ESRCH). No allocation and a few kilobytes of
// stack, so it serves a program's first moments too. EFBIG past kProcessStatusLimit bytes, the read's
// errno, or EIO as parseProcessStatus.
std::expected<ProcessStatus, int> readProcessStatus(int statusFile);

// Opens `path` below the directory `directory` (a /proc/<pid> folder held open, /proc held open, or
// AT_FDCWD for an absolute path), not following a link at its end, and reads it as above. The open's
// errno when it fails: ENOENT for a process that is gone.
std::expected<ProcessStatus, int> readProcessStatusAt(int directory, const char* path);

} // namespace quenlith::platform::proc

#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>

namespace quenlith::platform::proc {

// What /proc/<pid>/stat and /proc/<pid>/status say of one process.
struct ProcessStat {
    pid_t pid = 0;
    pid_t parentPid = 0;
    char state = '?';          // R, S, D, Z (zombie), T, X, ...
    std::uint64_t startTicks = 0; // start time in clock ticks after boot
    uid_t realUID = 0;
    uid_t effectiveUID = 0;
    gid_t realGID = 0;
    gid_t effectiveGID = 0;
    std::string command;       // the kernel's short command name
    bool isZombie() const { return state == 'Z' || state == 'X'; }
    friend bool operator==(const ProcessStat&, const ProcessStat&) = default;
};

// No value when the process does not exist (or vanished while being read).
std::optional<ProcessStat> readProcessStat(pid_t pid);

// The start time in clock ticks after boot (field 22 of /proc/<pid>/stat), reading that file alone.
std::optional<std::uint64_t> readStartTicks(pid_t pid);

} // namespace quenlith::platform::proc

#include "platform/proc/process_stat.hpp"

#include <fcntl.h>

#include <fstream>
#include <sstream>
#include <string>

#include "platform/proc/process_status.hpp"

namespace quenlith::platform::proc {
namespace {

std::optional<std::string> readSmallFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        return std::nullopt;
    }
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// Name, state, parent and start ticks of a /proc/<pid>/stat text.
bool parseStat(const std::string& stat, ProcessStat& out) {
    // The command name sits in parentheses and may itself hold ") ", so split at the last one.
    const auto open = stat.find('(');
    const auto close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close < open || close + 2 > stat.size()) {
        return false;
    }
    out.command = stat.substr(open + 1, close - open - 1);
    std::istringstream fields(stat.substr(close + 2));
    // Fields after the name: state(3) ppid(4) pgrp session tty_nr tpgid flags minflt cminflt majflt
    // cmajflt utime stime cutime cstime priority nice num_threads itrealvalue starttime(22).
    std::string skip;
    fields >> out.state >> out.parentPid;
    for (int field = 5; field < 22; ++field) {
        fields >> skip;
    }
    fields >> out.startTicks;
    return static_cast<bool>(fields);
}

} // namespace

std::optional<std::uint64_t> readStartTicks(pid_t pid) {
    if (pid <= 0) {
        return std::nullopt;
    }
    const auto stat = readSmallFile("/proc/" + std::to_string(pid) + "/stat");
    ProcessStat out;
    if (!stat || !parseStat(*stat, out)) {
        return std::nullopt;
    }
    return out.startTicks;
}

std::optional<ProcessStat> readProcessStat(pid_t pid) {
    if (pid <= 0) {
        return std::nullopt;
    }
    const std::string base = "/proc/" + std::to_string(pid);
    auto stat = readSmallFile(base + "/stat");
    const auto status = readProcessStatusAt(AT_FDCWD, (base + "/status").c_str());
    ProcessStat out;
    out.pid = pid;
    if (!stat || !status || !status->uids || !status->gids || !parseStat(*stat, out)) {
        return std::nullopt;
    }
    out.realUID = status->uids->real;
    out.effectiveUID = status->uids->effective;
    out.realGID = status->gids->real;
    out.effectiveGID = status->gids->effective;
    return out;
}

} // namespace quenlith::platform::proc

/*
 * Scans /proc for processes that sleep in a poll while holding a pidfd of the given process. Each
 * call is one pass with no waiting, so a caller repeats it until the waiter appears.
 */
#include "support/pidfd_waiters.hpp"

#include <filesystem>
#include <fstream>
#include <string>

namespace quenlith::testing {
namespace {

// A file that cannot be opened gives an empty line, so a process that ends during the scan simply
// fails to match.
std::string firstLine(const std::filesystem::path& file) {
    std::ifstream in(file);
    std::string line;
    std::getline(in, line);
    return line;
}

// The state letter of a process from its stat line ("S" for sleeping), or 0.
char stateOf(const std::string& process) {
    const auto line = firstLine("/proc/" + process + "/stat");
    // The command name may itself contain ')', so the last one counts: in "12 (a) b) S 1" it is at
    // index 8 and the state at 10.
    const auto close = line.rfind(')');
    return close == std::string::npos || close + 2 >= line.size() ? 0 : line[close + 2];
}

bool holdsPidfdOf(const std::filesystem::path& process, const std::string& wanted) {
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(process / "fdinfo", error)) {
        std::ifstream info(entry.path());
        for (std::string line; std::getline(info, line);) {
            // The whole remainder must match, so 12 is not taken for 123.
            if (line.starts_with("Pid:") && line.find_first_not_of(" \t", 4) != std::string::npos &&
                line.substr(line.find_first_not_of(" \t", 4)) == wanted) {
                return true;
            }
        }
    }
    return false;
}

} // namespace

std::vector<pid_t> pidfdWaiters(pid_t pid) {
    const std::string wanted = std::to_string(pid);
    std::vector<pid_t> waiters;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator("/proc", error)) {
        const std::string name = entry.path().filename();
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos || name == wanted) {
            continue;
        }
        // Both readings describe the process's main thread; the costlier descriptor scan comes
        // last.
        if (stateOf(name) == 'S' && firstLine(entry.path() / "wchan").find("poll") != std::string::npos &&
            holdsPidfdOf(entry.path(), wanted)) {
            waiters.push_back(static_cast<pid_t>(std::stol(name)));
        }
    }
    return waiters;
}

} // namespace quenlith::testing

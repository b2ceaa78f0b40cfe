#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "platform/proc/process_list.hpp"
#include "support/eventually.hpp"

namespace quenlith::testing {

// The program image of process `pid` (its /proc/PID/exe link), empty when it cannot be read: the
// process ended, or is no longer one this test may look into.
inline std::filesystem::path imageOf(pid_t pid) {
    std::error_code ignored;
    return std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe", ignored);
}

// The processes whose image is `program` (as the kernel shows it: links followed), in /proc's order.
inline std::vector<pid_t> processesRunning(const std::filesystem::path& program) {
    std::vector<pid_t> found;
    for (const pid_t pid : platform::proc::processIDs()) {
        if (imageOf(pid) == program) {
            found.push_back(pid);
        }
    }
    return found;
}

// Waits until process `pid` runs `program` (the file it names, links followed, as the kernel shows an
// image): a child a test started is there once its exec is done, and what it runs before that (the
// runner's own image) is not yet what the test started. False when it does not within `limit`.
inline bool waitForImage(pid_t pid, const std::filesystem::path& program,
                         std::chrono::milliseconds limit = std::chrono::seconds(15)) {
    std::error_code unresolved;
    auto image = std::filesystem::weakly_canonical(program, unresolved);
    if (unresolved) {
        image = program;
    }
    return eventually([&] { return imageOf(pid) == image; }, limit);
}

} // namespace quenlith::testing

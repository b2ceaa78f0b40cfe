#pragma once

#include <sys/types.h>

#include <ctime>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace quenlith::lifecycle {

// The end of a product removal's tools. The removal runs inside a package installer that the product
// may have started from its own removal flow, whose check of the removal (the daemon's job gone, the
// receipts forgotten) runs these very tools after the installer ended. So the tools go only once the
// installer's caller has ended too: a process of its own waits for that, then removes them, provided
// the product is still absent (nothing installed it again meanwhile) and under the installer's lock.
// Without an installer among this process's ancestors they go at once.
namespace PolicyPlatformRetirement {

// One tool as it was checked: removed only while its name still names that very file.
struct Tool {
    std::string name;
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = 0;
    timespec modified{};
};

struct Plan {
    std::filesystem::path toolFolder;
    std::vector<Tool> tools;
    // The trust anchors (their name in `anchorsFolder`), removed after the tools; then that folder
    // goes when it is empty.
    std::filesystem::path anchorsFolder;
    std::optional<Tool> anchors;
    // The installer's folder, whose lock the removal takes.
    std::filesystem::path installerFolder;
    // Paths of the product that must all be absent when the tools go.
    std::vector<std::filesystem::path> productPaths;
};

// The caller of the package installer that runs this process: the parent of the nearest ancestor
// whose program is "installer" in one of `installerFolders`. None without such an ancestor.
std::optional<pid_t> installerCaller(const std::vector<std::filesystem::path>& installerFolders);

// Removes the plan's tools now (then the tool folder and its parent when they are empty), then the
// trust anchors; false when the product is back. A file that is not the one checked stays.
bool retireNow(const Plan& plan);

// Hands the plan to a process of its own that carries it out once `caller` has ended (at most an hour
// later). That process makes only system calls, so this one may go on and end at once. False when no
// such process could be started (the plan is then carried out now).
bool retireAfter(pid_t caller, const Plan& plan);

} // namespace PolicyPlatformRetirement
} // namespace quenlith::lifecycle

#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string_view>
#include <vector>

#include "platform/workspace/running_applications.hpp"

namespace quenlith::platform::workspace {

// The running image of a process that this process may not read (it is not dumpable), found another
// way (Guardian); none when it cannot be.
using SealedImage = std::function<std::optional<std::filesystem::path>(pid_t pid, std::int64_t startIdentity)>;

// The live processes of user `uid` whose running image lies in a bundle ("X.app/Contents/MacOS/<name>")
// whose Info.plist names `bundleIdentifier`, sorted by pid. Zombies count as terminated and are left
// out. Linux has no activation policy, so none is ever left out for it. The image of a process that is
// not dumpable comes from `sealedImage`; without it such a process is left out.
std::vector<RunningApplication> runningCopiesOfBundle(std::string_view bundleIdentifier, uid_t uid,
                                                      const SealedImage& sealedImage = {});

} // namespace quenlith::platform::workspace

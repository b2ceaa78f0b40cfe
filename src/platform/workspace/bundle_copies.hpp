#pragma once

#include <sys/types.h>

#include <string_view>
#include <vector>

#include "platform/workspace/running_applications.hpp"

namespace quenlith::platform::workspace {

// The live processes of user `uid` whose running image lies in a bundle ("X.app/Contents/MacOS/<name>")
// whose Info.plist names `bundleIdentifier`, sorted by pid. Zombies count as terminated and are left
// out. Linux has no activation policy, so none is ever left out for it.
std::vector<RunningApplication> runningCopiesOfBundle(std::string_view bundleIdentifier, uid_t uid);

// Opens `url` with the user's default handler for its scheme (GIO's choice); false when none starts.
bool openWithDefaultHandler(std::string_view url);

} // namespace quenlith::platform::workspace

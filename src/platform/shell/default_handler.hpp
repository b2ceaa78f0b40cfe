#pragma once

#include <string_view>

namespace quenlith::platform::shell {

// Opens `url` with the user's default handler for its scheme (the desktop's choice, through GIO);
// false when none starts. Only the application's own session opens links this way: its file
// compiles alone, so a program that never calls it refers to no desktop launcher.
bool openWithDefaultHandler(std::string_view url);

} // namespace quenlith::platform::shell

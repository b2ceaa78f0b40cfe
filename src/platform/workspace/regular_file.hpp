#pragma once

#include <filesystem>

namespace quenlith::platform::workspace {

// Whether `path`, its links followed, is a regular file.
bool isRegularFile(const std::filesystem::path& path);

} // namespace quenlith::platform::workspace

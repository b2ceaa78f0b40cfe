#pragma once

#include <filesystem>
#include <string>

namespace quenlith::testing {

// The whole content of the file at `path`, byte for byte; empty when it cannot be read.
std::string readText(const std::filesystem::path& path);

} // namespace quenlith::testing

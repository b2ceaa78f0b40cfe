#pragma once

#include <cstdlib>
#include <filesystem>
#include <optional>

#include "platform/layout/layout.hpp"

namespace quenlith::testing::guardian {

// The Layout a test's stand-in program takes from the variables its test gave it (QUENLITH_ROOT,
// QUENLITH_TOOL_DIR), however it started. A stand-in run as a user runs set-group-ID from the root's
// "programs" folder (GuardianSystem::startPeer), which is no place the product installs a program: the
// product's own rule (Layout::fromEnvironment) would end it there.
inline platform::layout::Layout testProgramLayout() {
    const char* root = std::getenv("QUENLITH_ROOT");
    const char* tools = std::getenv("QUENLITH_TOOL_DIR");
    std::optional<std::filesystem::path> toolFolder;
    if (tools != nullptr && tools[0] == '/') {
        toolFolder = tools;
    }
    return platform::layout::Layout(root != nullptr && root[0] == '/' ? root : "/", toolFolder);
}

} // namespace quenlith::testing::guardian

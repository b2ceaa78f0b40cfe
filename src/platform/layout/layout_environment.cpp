/*
 * Writes a Layout back as the environment variables that Layout::fromEnvironment reads, leaving
 * out values the child would work out by itself. Replaced trust anchors are not passed on.
 */
#include "platform/layout/layout_environment.hpp"

namespace quenlith::platform::layout {

std::vector<std::string> layoutEnvironment(const Layout& layout) {
    std::vector<std::string> entries;
    if (layout.root() != std::filesystem::path("/")) {
        entries.push_back("QUENLITH_ROOT=" + layout.root().string());
    }
    if (layout.toolDirectory() != Layout(layout.root()).toolDirectory()) {
        entries.push_back("QUENLITH_TOOL_DIR=" + layout.toolDirectory().string());
    }
    return entries;
}

} // namespace quenlith::platform::layout

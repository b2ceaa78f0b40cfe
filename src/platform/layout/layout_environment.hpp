#pragma once

#include <string>
#include <vector>

#include "platform/layout/layout.hpp"

namespace quenlith::platform::layout {

// The "KEY=VALUE" entries a child tool needs to find the same Layout through Layout::fromEnvironment:
// QUENLITH_ROOT when the root is not "/" and QUENLITH_TOOL_DIR when the tool folder is not the root's
// default; nothing on a machine laid out at "/". Added to a child's reduced environment. A set-ID
// child takes neither (it finds its root from where it is installed).
std::vector<std::string> layoutEnvironment(const Layout& layout);

} // namespace quenlith::platform::layout

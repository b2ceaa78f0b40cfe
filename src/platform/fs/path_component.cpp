/*
 * Purely a test of the text; nothing is looked up on disk.
 */
#include "platform/fs/path_component.hpp"

namespace quenlith::platform::fs {

bool isSinglePathComponent(std::string_view name) {
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos;
}

} // namespace quenlith::platform::fs

/*
 * Judges a relative path by its text alone, whole-string checks first and then each component,
 * without touching the file system.
 */
#include "platform/text/relative_path.hpp"

#include <algorithm>

#include "platform/json/utf8.hpp"

namespace quenlith::platform::text {

bool isSafeRelativePath(std::string_view path) {
    if (path.empty() || path.size() > kMaximumRelativePathBytes || path.front() == '/' || path.back() == '/' ||
        path.find('\0') != std::string_view::npos || !json::isValidUTF8(path)) {
        return false;
    }
    std::size_t start = 0;
    // For "a/b" the parts end at 1 and 3; start then becomes 4, past the size, which ends the
    // loop.
    while (start <= path.size()) {
        const auto end = std::min(path.find('/', start), path.size());
        const auto part = path.substr(start, end - start);
        if (part.empty() || part == "." || part == "..") {
            return false;
        }
        start = end + 1;
    }
    return true;
}

} // namespace quenlith::platform::text

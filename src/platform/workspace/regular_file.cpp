/*
 * Asks stat for the file type, so a missing path or dangling link gives false.
 */
#include "platform/workspace/regular_file.hpp"

#include <sys/stat.h>

namespace quenlith::platform::workspace {

bool isRegularFile(const std::filesystem::path& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

} // namespace quenlith::platform::workspace

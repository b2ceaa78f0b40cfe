/*
 * Lists the running processes by picking the numeric names out of /proc and sorting them.
 */
#include "platform/proc/process_list.hpp"

#include <dirent.h>

#include <algorithm>
#include <charconv>
#include <cstring>

namespace quenlith::platform::proc {

std::vector<pid_t> processIDs() {
    std::vector<pid_t> out;
    DIR* folder = ::opendir("/proc");
    if (folder == nullptr) {
        return out;
    }
    while (const dirent* entry = ::readdir(folder)) {
        pid_t pid = 0;
        const char* name = entry->d_name;
        const auto [end, error] = std::from_chars(name, name + std::strlen(name), pid);
        // The whole name must be a positive number: "123" is kept, "self" does not parse, and
        // "12ab" stops before its end.
        if (error == std::errc() && *end == '\0' && pid > 0) {
            out.push_back(pid);
        }
    }
    ::closedir(folder);
    std::sort(out.begin(), out.end());
    return out;
}

} // namespace quenlith::platform::proc

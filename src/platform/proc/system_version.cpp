/*
 * Turns the release text uname reports into three numbers, reading from the left and leaving the
 * parts it does not find at 0.
 */
#include "platform/proc/system_version.hpp"

#include <sys/utsname.h>

#include <cstdint>

namespace quenlith::platform::proc {

std::optional<SystemVersion> parseSystemRelease(std::string_view release) {
    std::int64_t parts[3] = {0, 0, 0};
    std::size_t i = 0;
    for (int index = 0; index < 3; ++index) {
        if (i >= release.size() || release[i] < '0' || release[i] > '9') {
            if (index == 0) {
                return std::nullopt;
            }
            break;
        }
        std::int64_t value = 0;
        while (i < release.size() && release[i] >= '0' && release[i] <= '9') {
            // Checked before each digit: up to this bound value * 10 + 9 still fits, so a longer
            // number gives no version instead of overflowing.
            if (value > (INT64_MAX - 9) / 10) {
                return std::nullopt;
            }
            value = value * 10 + (release[i] - '0');
            ++i;
        }
        parts[index] = value;
        // Only a dot leads to another part: "6.1-rc2" stops at the dash and gives 6, 1, 0.
        if (i < release.size() && release[i] == '.') {
            ++i;
        } else {
            break;
        }
    }
    return SystemVersion{parts[0], parts[1], parts[2]};
}

std::optional<SystemVersion> runningSystemVersion() {
    utsname names{};
    if (::uname(&names) != 0) {
        return std::nullopt;
    }
    return parseSystemRelease(names.release);
}

} // namespace quenlith::platform::proc

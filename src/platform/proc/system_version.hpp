#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace quenlith::platform::proc {

// The running operating system's version as (major, minor, patch): on Linux the kernel release
// ("6.1.0-18-amd64" reads as 6.1.0), the version update manifests name as their minimum.
struct SystemVersion {
    std::int64_t major = 0;
    std::int64_t minor = 0;
    std::int64_t patch = 0;
    friend bool operator==(const SystemVersion&, const SystemVersion&) = default;
};

std::optional<SystemVersion> runningSystemVersion();

// The leading dotted numbers of a release text (up to three); none when it does not start with a digit.
std::optional<SystemVersion> parseSystemRelease(std::string_view release);

} // namespace quenlith::platform::proc

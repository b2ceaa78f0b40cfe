#pragma once

#include <optional>
#include <string>

namespace quenlith::lifecycle {

// The daemon and its property list that a package installs, by their SHA-256 digests; none for a
// removal, which installs nothing.
struct PolicyServiceCandidate {
    std::optional<std::string> daemonSHA256;
    std::optional<std::string> plistSHA256;
    friend bool operator==(const PolicyServiceCandidate&, const PolicyServiceCandidate&) = default;
};

} // namespace quenlith::lifecycle

#pragma once

#include <optional>
#include <string>

namespace quenlith::policyd {

// The digests a maintenance operation is judged against (SHA-256, lowercase hexadecimal): those of the
// installed daemon and of its job definition, as the daemon measured them, and the product manifest the
// operation is bound to (the one a product ticket names, or the one the asking lifecycle tool was sealed
// with); none where there is nothing to bind.
struct PolicyMaintenanceDigests {
    std::optional<std::string> installedDaemonSHA256;
    std::optional<std::string> installedPlistSHA256;
    std::optional<std::string> productManifestSHA256;
    friend bool operator==(const PolicyMaintenanceDigests&, const PolicyMaintenanceDigests&) = default;
};

} // namespace quenlith::policyd

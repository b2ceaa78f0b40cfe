#pragma once

#include <string>

namespace quenlith::policy {

// The one error of all policy validation: `invalid` with a dotted path naming the first rule that
// failed ("record_size", "active.owner_uid"). Equal exactly when the paths are equal.
struct PolicyValidationError {
    std::string path;

    static PolicyValidationError invalid(std::string path) { return PolicyValidationError{std::move(path)}; }

    // "invalid policy field: <path>"
    std::string description() const { return "invalid policy field: " + path; }

    friend bool operator==(const PolicyValidationError&, const PolicyValidationError&) = default;
};

} // namespace quenlith::policy

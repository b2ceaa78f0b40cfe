#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "platform/json/value.hpp"
#include "storage/quenlith_protection_components.hpp"
#include "update_helper/apply_failure.hpp"
#include "update_helper/candidate_verification.hpp"

namespace quenlith::update_helper {

// What ties the candidate's protection packages to the daemon: the SHA-256 of the service lifecycle
// declaration's bytes and the normalised code directory hash of the daemon both packages carry.
struct CandidateLifecycleBinding {
    std::string declarationSHA256;
    std::string clientCDHash;
    friend bool operator==(const CandidateLifecycleBinding&, const CandidateLifecycleBinding&) = default;
};

// A JSON integer (never a boolean or a floating number) in 1 ... 2147483647, or 0 ... 2147483647.
std::optional<std::int64_t> strictInteger(const platform::json::Value* value);
std::optional<std::int64_t> strictNonnegativeInteger(const platform::json::Value* value);

// The package carries a signature of exactly one Developer ID Installer leaf of the maker's team and
// is accepted for installation.
HelperResult<void> verifyPackageSignature(const std::filesystem::path& package, const HelperContext& context);

// Both packages: signatures, closed contents, identifiers, lifecycle declarations against the
// descriptor, the daemon executable against the descriptor and the maker's requirement, the launchd
// definition, and one signed daemon in both. Expands them into `workspace`.
HelperResult<CandidateLifecycleBinding> verifyComponentPackagePayloads(
    const storage::QuenlithProtectionComponentsDescriptor& descriptor, const std::filesystem::path& install,
    const std::filesystem::path& removal, const std::filesystem::path& workspace, const HelperContext& context);

// The components fit the candidate application: same protocol range, and its schema accepted.
HelperResult<void> requireComponentsFitCandidate(const storage::QuenlithProtectionComponentsDescriptor& descriptor,
                                                 const std::optional<CandidateLifecycleBinding>& binding,
                                                 const CandidatePolicyCompatibility& compatibility);

} // namespace quenlith::update_helper

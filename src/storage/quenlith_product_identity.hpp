#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/codesign/code_signing.hpp"
#include "storage/quenlith_protection_components.hpp"
#include "storage/quenlith_update_policies.hpp"
#include "storage/quenlith_update_security_error.hpp"

namespace quenlith::storage {

// The sealed description of the protection components the application was built with:
// "Contents/Resources/ProductMaintenance/ProductIdentity.json" in the application bundle, beside the
// offline removal package "Quenlith Maintenance.pkg".
struct QuenlithProductIdentity {
    std::int64_t serviceBuild = 0;
    std::string daemonSHA256;
    std::string launchdPlistSHA256;
    QuenlithProtectionPackageDescriptor removalPackage;
    std::string removalLifecycleSHA256;
    std::string removalClientCDHash;
    QuenlithProtectionProtocolDescriptor policyProtocol;
    std::vector<std::int64_t> acceptedPolicySchemas;
    friend bool operator==(const QuenlithProductIdentity&, const QuenlithProductIdentity&) = default;

    using Error = QuenlithUpdateSecurityError;
    template <class T>
    using Result = std::expected<T, Error>;

    static constexpr std::string_view resourceSubdirectory = "Contents/Resources/ProductMaintenance";
    static constexpr std::string_view identityFilename = "ProductIdentity.json";
    static constexpr std::string_view removalPackageFilename = "Quenlith Maintenance.pkg";
    static constexpr std::int64_t maximumIdentityBytes = 65536;
    static constexpr std::int64_t schema = 2;
    static constexpr std::string_view applicationIdentifier = QuenlithUpdatePolicy::bundleIdentifier;
    static constexpr std::string_view teamIdentifier = QuenlithUpdatePolicy::teamIdentifier;

    // The application's code requirement: "anchor apple generic and certificate leaf[subject.OU] =
    // "7QK2M5ZR9W" and identifier "com.quenlith.app"".
    static std::string applicationRequirement();

    // Reads the identity of the application bundle at `bundle` (callers pass the running application's
    // own bundle). The bundle's code signature is validated strictly against the application's
    // requirement first, through `signing` (which knows the trust anchors); nothing below the bundle is
    // opened before that succeeds. Then the folders, the identity and the removal package it seals.
    static Result<QuenlithProductIdentity> load(const std::filesystem::path& bundle,
                                                const platform::codesign::CodeSigning& signing);
    // The same with the signature's strict check made by `signatureHolds` (true: the bundle's code is
    // valid and meets the application's requirement): the installed application's program is
    // execute-only, so its own user asks Guardian for that check.
    static Result<QuenlithProductIdentity> load(const std::filesystem::path& bundle,
                                                const std::function<bool(const std::filesystem::path&)>& signatureHolds);

    // The identity document's bytes (also embedded in a staged removal request): canonical JSON of
    // exactly the nine keys, every value by its rule.
    static Result<QuenlithProductIdentity> parse(std::string_view bytes);
};

} // namespace quenlith::storage

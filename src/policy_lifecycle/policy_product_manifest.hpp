#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include "platform/codesign/code_signing.hpp"
#include "policy_lifecycle/policy_service_transaction_error.hpp"

namespace quenlith::lifecycle {

// "ProductManifest.json" of a product package after verification: its exact bytes and digest (which
// equals the digest sealed into the running lifecycle build), the daemon and plist digests, the
// builds, and the tree digests and sizes of the candidate application and runtime agent.
struct PolicyProductManifest {
    static constexpr std::string_view fileName = "ProductManifest.json";
    static constexpr std::size_t maximumBytes = 33554432; // 32 MiB

    std::string data;
    std::string digest;
    std::string daemonSHA256;
    std::string plistSHA256;
    std::string applicationTreeSHA256;
    std::int64_t serviceBuild = 0;
    std::int64_t applicationBuild = 0;
    std::uint64_t applicationBytes = 0;
    std::string runtimeTreeSHA256;
    std::uint64_t runtimeBytes = 0;
    // The platform files the candidate application carries (PolicyPlatformFiles), by name.
    std::map<std::string, std::string> platformFiles;

    // Accepts `resources`/"ProductManifest.json" only when it is a root-owned 0644 single-link file,
    // its digest equals the sealed digest, its fifteen members hold this product's fixed values, it is
    // written canonically with one final line feed, and the package's candidate application, runtime
    // agent, daemon and plist match it byte for byte and are signed by the maker, and the platform files
    // the candidate carries are only those the product knows. Every refusal is
    // unsafeState; a manifest that is not JSON fails with the reader's own error (other). Writes
    // nothing.
    static PolicyLifecycleResult<PolicyProductManifest> load(const std::filesystem::path& resources,
                                                             const platform::codesign::CodeSigning& signing);

    // The 64 bytes of the running executable's "quenlith_seal" section as text: none when the
    // executable has no such section (the daemon), when it is not exactly 64 bytes or not UTF-8. The
    // text is not checked to be hexadecimal (the unsealed placeholder is 64 NUL bytes, which matches
    // no digest).
    static std::optional<std::string> sealedDigest();

    friend bool operator==(const PolicyProductManifest&, const PolicyProductManifest&) = default;
};

} // namespace quenlith::lifecycle

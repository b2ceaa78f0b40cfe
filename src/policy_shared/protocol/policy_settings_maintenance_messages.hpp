/*
 * Holds the two messages of the settings maintenance exchange as plain fields, filled by a
 * constructor and read through getters, with no setters. A request carries the full description. A
 * claim repeats part of it (kind, package, lifecycle hashes, candidate digests and candidate
 * build) and adds a controller user ID, but has no request identifier. The types share no base and
 * no comparison with each other, so matching a claim to its request means comparing the common
 * fields one by one. Both travel through encode() into a keyed archive and decode() out of it, and
 * decode() can yield no value.
 */
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/xpc/keyed_archiver.hpp"

namespace quenlith::policy {

// A controller's request for a settings maintenance ticket: the package and the requester.
class PolicySettingsMaintenanceRequestV1 final {
public:
    // The text has the Swift runtime's mangled form for a class: the module name after its length,
    // 20, then the class name after its length, 34. Whoever changes a name in it must change the
    // count too, and renaming the C++ class does not alter the text.
    static constexpr std::string_view className = "_TtC20com_quenlith_policyd34PolicySettingsMaintenanceRequestV1";
    static constexpr bool supportsSecureCoding = true;

    // Seventeen arguments go in by position and many neighbours share a type, so two swapped ones,
    // such as minimumMinor and maximumMinor, still compile. With no default arguments and no
    // default constructor, decode() needs something for each field, if only an empty optional,
    // before it can build a message.
    PolicySettingsMaintenanceRequestV1(std::string requestID, std::string kind, std::string packageIdentifier,
                                       std::int64_t lifecycleSchema, std::string lifecycleDeclarationSHA256,
                                       std::string lifecycleClientCDHash, std::int64_t controllerBuild,
                                       std::string controllerCDHash, std::string artifactProvenance,
                                       std::string flatPackageSHA256, std::int64_t candidateServiceBuild,
                                       std::optional<std::string> candidateDaemonSHA256,
                                       std::optional<std::string> candidatePlistSHA256, std::int64_t protocolMajor,
                                       std::int64_t minimumMinor, std::int64_t maximumMinor,
                                       std::vector<std::int64_t> acceptedStateSchemas);

    // The text getters return references into the message, which are valid only while it lives;
    // copy the text before a temporary message goes away.
    const std::string& requestID() const { return requestID_; }
    const std::string& kind() const { return kind_; }
    const std::string& packageIdentifier() const { return packageIdentifier_; }
    std::int64_t lifecycleSchema() const { return lifecycleSchema_; }
    const std::string& lifecycleDeclarationSHA256() const { return lifecycleDeclarationSHA256_; }
    const std::string& lifecycleClientCDHash() const { return lifecycleClientCDHash_; }
    std::int64_t controllerBuild() const { return controllerBuild_; }
    const std::string& controllerCDHash() const { return controllerCDHash_; }
    const std::string& artifactProvenance() const { return artifactProvenance_; }
    const std::string& flatPackageSHA256() const { return flatPackageSHA256_; }
    std::int64_t candidateServiceBuild() const { return candidateServiceBuild_; }
    // No value and an empty text are two different states, so test for presence before reading the
    // digest.
    const std::optional<std::string>& candidateDaemonSHA256() const { return candidateDaemonSHA256_; }
    const std::optional<std::string>& candidatePlistSHA256() const { return candidatePlistSHA256_; }
    std::int64_t protocolMajor() const { return protocolMajor_; }
    std::int64_t minimumMinor() const { return minimumMinor_; }
    std::int64_t maximumMinor() const { return maximumMinor_; }
    const std::vector<std::int64_t>& acceptedStateSchemas() const { return acceptedStateSchemas_; }

    void encode(platform::xpc::KeyedArchiver& coder) const;
    static std::optional<PolicySettingsMaintenanceRequestV1> decode(const platform::xpc::KeyedUnarchiver& coder);

    // Compares member by member, so the order of the accepted schemas counts: {1, 2} and {2, 1}
    // make two requests unequal. A different request identifier alone does so too.
    friend bool operator==(const PolicySettingsMaintenanceRequestV1&,
                           const PolicySettingsMaintenanceRequestV1&) = default;

private:
    std::string requestID_;
    std::string kind_;
    std::string packageIdentifier_;
    // The integers have no initialisers, so any further constructor that skipped one would leave
    // it indeterminate.
    std::int64_t lifecycleSchema_;
    std::string lifecycleDeclarationSHA256_;
    std::string lifecycleClientCDHash_;
    std::int64_t controllerBuild_;
    std::string controllerCDHash_;
    std::string artifactProvenance_;
    std::string flatPackageSHA256_;
    std::int64_t candidateServiceBuild_;
    std::optional<std::string> candidateDaemonSHA256_;
    std::optional<std::string> candidatePlistSHA256_;
    std::int64_t protocolMajor_;
    std::int64_t minimumMinor_;
    std::int64_t maximumMinor_;
    std::vector<std::int64_t> acceptedStateSchemas_;
};

// The lifecycle client's claim of a settings maintenance ticket: the package-side values again.
class PolicySettingsMaintenanceClaimV1 final {
public:
    // The class name's count is 32 here, two below the request's 34, because "Claim" is two
    // letters shorter than "Request".
    static constexpr std::string_view className = "_TtC20com_quenlith_policyd32PolicySettingsMaintenanceClaimV1";
    static constexpr bool supportsSecureCoding = true;

    // The last two arguments may be left out and then become 0. The message does not record that
    // they were omitted, so such a claim equals one built with two explicit zeros.
    PolicySettingsMaintenanceClaimV1(std::string kind, std::string packageIdentifier,
                                     std::string lifecycleDeclarationSHA256, std::string lifecycleClientCDHash,
                                     std::optional<std::string> candidateDaemonSHA256,
                                     std::optional<std::string> candidatePlistSHA256, std::uint32_t controllerUID = 0,
                                     std::int64_t candidateServiceBuild = 0);

    const std::string& kind() const { return kind_; }
    const std::string& packageIdentifier() const { return packageIdentifier_; }
    const std::string& lifecycleDeclarationSHA256() const { return lifecycleDeclarationSHA256_; }
    const std::string& lifecycleClientCDHash() const { return lifecycleClientCDHash_; }
    const std::optional<std::string>& candidateDaemonSHA256() const { return candidateDaemonSHA256_; }
    const std::optional<std::string>& candidatePlistSHA256() const { return candidatePlistSHA256_; }
    std::uint32_t controllerUID() const { return controllerUID_; }
    std::int64_t candidateServiceBuild() const { return candidateServiceBuild_; }

    void encode(platform::xpc::KeyedArchiver& coder) const;
    static std::optional<PolicySettingsMaintenanceClaimV1> decode(const platform::xpc::KeyedUnarchiver& coder);

    // The defaulted fields take part as well: a claim built without a candidate build differs from
    // an otherwise equal one with build 7.
    friend bool operator==(const PolicySettingsMaintenanceClaimV1&, const PolicySettingsMaintenanceClaimV1&) = default;

private:
    std::string kind_;
    std::string packageIdentifier_;
    std::string lifecycleDeclarationSHA256_;
    std::string lifecycleClientCDHash_;
    std::optional<std::string> candidateDaemonSHA256_;
    std::optional<std::string> candidatePlistSHA256_;
    std::uint32_t controllerUID_;
    std::int64_t candidateServiceBuild_;
};

} // namespace quenlith::policy

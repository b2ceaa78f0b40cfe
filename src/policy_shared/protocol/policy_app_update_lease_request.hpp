/*
 * Holds an application update lease request as a plain value that can cross a process boundary. It
 * is filled once by the constructor, read through the getters, written by encode and rebuilt by
 * decode; there are no setters. Two requests are equal when every member is equal. A new member
 * joins that comparison by itself, but has to be added by hand to the constructor, encode and
 * decode.
 */
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/xpc/keyed_archiver.hpp"

namespace quenlith::policy {

// The update helper's request for an application update lease: the verified manifest and archive,
// the candidate application, and the protection components it brings (all defaults when none).
class PolicyAppUpdateLeaseRequestV1 final {
public:
    // Fixed text, not derived from the C++ class, so renaming the class leaves it as it is.
    static constexpr std::string_view className = "_TtC20com_quenlith_policyd29PolicyAppUpdateLeaseRequestV1";
    static constexpr bool supportsSecureCoding = true;

    // The first nine arguments are always needed; the defaults start at componentSet. Arguments
    // are positional, so giving a later component value means giving all those before it.
    PolicyAppUpdateLeaseRequestV1(std::string requestID, std::int64_t manifestBuild, std::string zipSHA256,
                                  std::string candidateVersion, std::int64_t candidateBuild,
                                  std::string candidateCDHash, std::int64_t protocolMajor, std::int64_t minimumMinor,
                                  std::int64_t maximumMinor, std::int64_t componentSet = 0,
                                  std::int64_t candidateServiceBuild = 0, std::string candidateDaemonSHA256 = {},
                                  std::string candidatePlistSHA256 = {}, std::int64_t installPackageBytes = 0,
                                  std::string installPackageSHA256 = {}, std::int64_t removalPackageBytes = 0,
                                  std::string removalPackageSHA256 = {}, std::string lifecycleDeclarationSHA256 = {},
                                  std::string lifecycleClientCDHash = {},
                                  std::vector<std::int64_t> acceptedPolicySchemas = {});

    // The getters for texts and for the schema list return references into this object. They must
    // not outlive it: a reference taken from a temporary request dangles once the statement ends.
    const std::string& requestID() const { return requestID_; }
    std::int64_t manifestBuild() const { return manifestBuild_; }
    const std::string& zipSHA256() const { return zipSHA256_; }
    const std::string& candidateVersion() const { return candidateVersion_; }
    std::int64_t candidateBuild() const { return candidateBuild_; }
    const std::string& candidateCDHash() const { return candidateCDHash_; }
    std::int64_t protocolMajor() const { return protocolMajor_; }
    std::int64_t minimumMinor() const { return minimumMinor_; }
    std::int64_t maximumMinor() const { return maximumMinor_; }
    std::int64_t componentSet() const { return componentSet_; }
    std::int64_t candidateServiceBuild() const { return candidateServiceBuild_; }
    const std::string& candidateDaemonSHA256() const { return candidateDaemonSHA256_; }
    const std::string& candidatePlistSHA256() const { return candidatePlistSHA256_; }
    std::int64_t installPackageBytes() const { return installPackageBytes_; }
    const std::string& installPackageSHA256() const { return installPackageSHA256_; }
    std::int64_t removalPackageBytes() const { return removalPackageBytes_; }
    const std::string& removalPackageSHA256() const { return removalPackageSHA256_; }
    const std::string& lifecycleDeclarationSHA256() const { return lifecycleDeclarationSHA256_; }
    const std::string& lifecycleClientCDHash() const { return lifecycleClientCDHash_; }
    const std::vector<std::int64_t>& acceptedPolicySchemas() const { return acceptedPolicySchemas_; }

    void encode(platform::xpc::KeyedArchiver& coder) const;
    // Gives no value when one of the four required texts (request id, archive digest, candidate
    // version, candidate code hash) cannot be read. Problems with the other texts or the schema
    // list yield empty values instead.
    static std::optional<PolicyAppUpdateLeaseRequestV1> decode(const platform::xpc::KeyedUnarchiver& coder);

    // The schema list is compared in order, so {1, 2} and {2, 1} make two requests unequal.
    friend bool operator==(const PolicyAppUpdateLeaseRequestV1&, const PolicyAppUpdateLeaseRequestV1&) = default;

private:
    std::string requestID_;
    // The numbers have no initialisers here, so any constructor added later must set each one, or
    // it would hold an indeterminate value.
    std::int64_t manifestBuild_;
    std::string zipSHA256_;
    std::string candidateVersion_;
    std::int64_t candidateBuild_;
    std::string candidateCDHash_;
    std::int64_t protocolMajor_;
    std::int64_t minimumMinor_;
    std::int64_t maximumMinor_;
    std::int64_t componentSet_;
    std::int64_t candidateServiceBuild_;
    std::string candidateDaemonSHA256_;
    std::string candidatePlistSHA256_;
    std::int64_t installPackageBytes_;
    std::string installPackageSHA256_;
    std::int64_t removalPackageBytes_;
    std::string removalPackageSHA256_;
    std::string lifecycleDeclarationSHA256_;
    std::string lifecycleClientCDHash_;
    std::vector<std::int64_t> acceptedPolicySchemas_;
};

} // namespace quenlith::policy

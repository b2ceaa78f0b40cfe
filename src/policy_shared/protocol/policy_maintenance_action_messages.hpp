/*
 * Declares the messages that ask for maintenance work: enrolling a controller, testing a candidate
 * build, acting on a lease and reporting a transaction step. Each is a plain value, filled by its
 * constructor, read through const accessors and carried by an encode and decode pair. The
 * transaction identifier links three of them to one piece of work, while the compatibility request
 * stands apart and names only a candidate. Constructors check nothing, so holding an object proves
 * only that its fields were supplied.
 */
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/xpc/keyed_archiver.hpp"

namespace quenlith::policy {

// Enrols the controller user inside the lifecycle tool's service transaction.
class PolicyInitialEnrollmentRequestV1 final {
public:
    // A Swift-style mangled name with length prefixes: 20 for the module and 32 for the class. An
    // edited name needs its number recounted, and both ends must use the same string.
    static constexpr std::string_view className = "_TtC20com_quenlith_policyd32PolicyInitialEnrollmentRequestV1";
    static constexpr bool supportsSecureCoding = true;

    // Device and inode have the same type and sit side by side, so pass them in this order; a swap
    // compiles and names another directory.
    PolicyInitialEnrollmentRequestV1(std::string requestID, std::string transactionID, std::uint32_t controllerUID,
                                     std::uint64_t transactionDirectoryDevice, std::uint64_t transactionDirectoryInode);

    const std::string& requestID() const { return requestID_; }
    const std::string& transactionID() const { return transactionID_; }
    std::uint32_t controllerUID() const { return controllerUID_; }
    std::uint64_t transactionDirectoryDevice() const { return transactionDirectoryDevice_; }
    std::uint64_t transactionDirectoryInode() const { return transactionDirectoryInode_; }

    void encode(platform::xpc::KeyedArchiver& coder) const;
    static std::optional<PolicyInitialEnrollmentRequestV1> decode(const platform::xpc::KeyedUnarchiver& coder);

    // Compares every field, including the request identifier, so a repeat of the same enrolment
    // under a new identifier is unequal.
    friend bool operator==(const PolicyInitialEnrollmentRequestV1&, const PolicyInitialEnrollmentRequestV1&) = default;

private:
    std::string requestID_;
    std::string transactionID_;
    std::uint32_t controllerUID_;
    // On POSIX systems an inode number is unique only within its device, so the two values
    // identify the directory as a pair and should be compared together.
    std::uint64_t transactionDirectoryDevice_;
    std::uint64_t transactionDirectoryInode_;
};

// Describes a candidate service build so the daemon can say whether it could take over the state.
class PolicyMaintenanceCompatibilityRequestV1 {
public:
    // The class length here is 39, counted the same way as in the other class names.
    static constexpr std::string_view className =
        "_TtC20com_quenlith_policyd39PolicyMaintenanceCompatibilityRequestV1";
    static constexpr bool supportsSecureCoding = true;

    // The minors describe a range, but nothing here requires the minimum to be at or below the
    // maximum.
    PolicyMaintenanceCompatibilityRequestV1(std::string requestID, std::int64_t candidateServiceBuild,
                                            std::int64_t protocolMajor, std::int64_t minimumMinor,
                                            std::int64_t maximumMinor, std::vector<std::int64_t> acceptedStateSchemas);

    const std::string& requestID() const { return requestID_; }
    std::int64_t candidateServiceBuild() const { return candidateServiceBuild_; }
    std::int64_t protocolMajor() const { return protocolMajor_; }
    std::int64_t minimumMinor() const { return minimumMinor_; }
    std::int64_t maximumMinor() const { return maximumMinor_; }
    // Returned by reference in the order given; copy it if it must outlive the request.
    const std::vector<std::int64_t>& acceptedStateSchemas() const { return acceptedStateSchemas_; }

    void encode(platform::xpc::KeyedArchiver& coder) const;
    static std::optional<PolicyMaintenanceCompatibilityRequestV1> decode(const platform::xpc::KeyedUnarchiver& coder);

    // The schema lists are compared element by element, so {1, 2} and {2, 1} make two requests
    // unequal.
    friend bool operator==(const PolicyMaintenanceCompatibilityRequestV1&,
                           const PolicyMaintenanceCompatibilityRequestV1&) = default;

private:
    std::string requestID_;
    std::int64_t candidateServiceBuild_;
    std::int64_t protocolMajor_;
    std::int64_t minimumMinor_;
    std::int64_t maximumMinor_;
    std::vector<std::int64_t> acceptedStateSchemas_;
};

// Acts on a maintenance lease or ticket that an earlier operation handed out.
class PolicyLeaseActionRequestV1 final {
public:
    static constexpr std::string_view className = "_TtC20com_quenlith_policyd26PolicyLeaseActionRequestV1";
    static constexpr bool supportsSecureCoding = true;

    // Both parameters are strings, request first and transaction second; a swap would compile and
    // be encoded under the wrong keys.
    PolicyLeaseActionRequestV1(std::string requestID, std::string transactionID);

    const std::string& requestID() const { return requestID_; }
    const std::string& transactionID() const { return transactionID_; }

    void encode(platform::xpc::KeyedArchiver& coder) const;
    static std::optional<PolicyLeaseActionRequestV1> decode(const platform::xpc::KeyedUnarchiver& coder);

    friend bool operator==(const PolicyLeaseActionRequestV1&, const PolicyLeaseActionRequestV1&) = default;

private:
    std::string requestID_;
    std::string transactionID_;
};

// A step of the lifecycle tool's service transaction while it replaces or removes the daemon.
class PolicyServiceMaintenanceActionV1 final {
public:
    static constexpr std::string_view className = "_TtC20com_quenlith_policyd32PolicyServiceMaintenanceActionV1";
    static constexpr bool supportsSecureCoding = true;

    // Takes the phase as text, so a caller holding an enumeration value must convert it first.
    PolicyServiceMaintenanceActionV1(std::string transactionID, std::string phase,
                                     std::uint64_t transactionDirectoryDevice, std::uint64_t transactionDirectoryInode);

    const std::string& transactionID() const { return transactionID_; }
    // After decoding this may be any text the sender chose, not necessarily a known phase.
    const std::string& phase() const { return phase_; }
    std::uint64_t transactionDirectoryDevice() const { return transactionDirectoryDevice_; }
    std::uint64_t transactionDirectoryInode() const { return transactionDirectoryInode_; }

    void encode(platform::xpc::KeyedArchiver& coder) const;
    static std::optional<PolicyServiceMaintenanceActionV1> decode(const platform::xpc::KeyedUnarchiver& coder);

    friend bool operator==(const PolicyServiceMaintenanceActionV1&, const PolicyServiceMaintenanceActionV1&) = default;

private:
    std::string transactionID_;
    std::string phase_;
    // Kept unsigned in memory; only the archived form is signed, so compare against these values
    // and not the wire numbers.
    std::uint64_t transactionDirectoryDevice_;
    std::uint64_t transactionDirectoryInode_;
};

} // namespace quenlith::policy

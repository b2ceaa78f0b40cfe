/*
 * Archives and restores four maintenance requests, each through an encode and decode pair that
 * must agree on keys and number widths. Unsigned values have no call of their own here, so they
 * travel as signed integers of the same width and are cast back on reading, which keeps every bit.
 * Decoding first collects the required texts or lists, refuses the message if one cannot be read,
 * and only then builds the object through its public constructor. Whether a transaction, phase or
 * directory is acceptable is left to the caller.
 */
#include "policy_shared/protocol/policy_maintenance_action_messages.hpp"

#include "policy_shared/protocol/policy_xpc_coding.hpp"

namespace quenlith::policy {

using platform::xpc::KeyedArchiver;
using platform::xpc::KeyedUnarchiver;

PolicyInitialEnrollmentRequestV1::PolicyInitialEnrollmentRequestV1(std::string requestID, std::string transactionID,
                                                                   std::uint32_t controllerUID,
                                                                   std::uint64_t transactionDirectoryDevice,
                                                                   std::uint64_t transactionDirectoryInode)
    : requestID_(std::move(requestID)),
      transactionID_(std::move(transactionID)),
      controllerUID_(controllerUID),
      transactionDirectoryDevice_(transactionDirectoryDevice),
      transactionDirectoryInode_(transactionDirectoryInode) {}

void PolicyInitialEnrollmentRequestV1::encode(KeyedArchiver& coder) const {
    coder.encodeString("request_id", requestID_);
    coder.encodeString("transaction_id", transactionID_);
    // The cast keeps the bit pattern, so a uid above 2147483647 travels as a negative number:
    // 4294967294 is written as -2, and decode's cast turns -2 back into 4294967294.
    coder.encodeInt32("controller_uid", static_cast<std::int32_t>(controllerUID_));
    // Device and inode use the same round trip at 64 bits; a value of 2^63 or more is negative on
    // the wire, and a peer must not read that as an error.
    coder.encodeInt64("transaction_directory_device", static_cast<std::int64_t>(transactionDirectoryDevice_));
    coder.encodeInt64("transaction_directory_inode", static_cast<std::int64_t>(transactionDirectoryInode_));
}

std::optional<PolicyInitialEnrollmentRequestV1> PolicyInitialEnrollmentRequestV1::decode(const KeyedUnarchiver& coder) {
    auto texts = PolicyXPCCoding::requiredStrings(coder, {"request_id", "transaction_id"});
    if (!texts) {
        return std::nullopt;
    }
    // Binding is by position, so these names must keep the order of the keys requested above; both
    // are strings, and a swap would still compile.
    auto& [requestID, transactionID] = *texts;
    // The casts undo those in encode and must keep the same widths: reading the uid as a wider
    // signed number and then checking for negatives would reject large uids.
    return PolicyInitialEnrollmentRequestV1(
        std::move(requestID), std::move(transactionID),
        static_cast<std::uint32_t>(coder.decodeInt32ForKey("controller_uid")),
        static_cast<std::uint64_t>(coder.decodeInt64ForKey("transaction_directory_device")),
        static_cast<std::uint64_t>(coder.decodeInt64ForKey("transaction_directory_inode")));
}

PolicyMaintenanceCompatibilityRequestV1::PolicyMaintenanceCompatibilityRequestV1(
    std::string requestID, std::int64_t candidateServiceBuild, std::int64_t protocolMajor, std::int64_t minimumMinor,
    std::int64_t maximumMinor, std::vector<std::int64_t> acceptedStateSchemas)
    : requestID_(std::move(requestID)),
      candidateServiceBuild_(candidateServiceBuild),
      protocolMajor_(protocolMajor),
      minimumMinor_(minimumMinor),
      maximumMinor_(maximumMinor),
      acceptedStateSchemas_(std::move(acceptedStateSchemas)) {}

void PolicyMaintenanceCompatibilityRequestV1::encode(KeyedArchiver& coder) const {
    coder.encodeString("request_id", requestID_);
    coder.encodeInt64("candidate_service_build", candidateServiceBuild_);
    coder.encodeInteger("protocol_major", protocolMajor_);
    coder.encodeInteger("minimum_minor", minimumMinor_);
    coder.encodeInteger("maximum_minor", maximumMinor_);
    // The schemas travel as a list of numbers in their given order; duplicates are not removed
    // here.
    coder.encodeNumberArray("accepted_state_schemas", acceptedStateSchemas_);
}

std::optional<PolicyMaintenanceCompatibilityRequestV1> PolicyMaintenanceCompatibilityRequestV1::decode(
    const KeyedUnarchiver& coder) {
    auto requestID = PolicyXPCCoding::string(coder, "request_id");
    if (!requestID) {
        return std::nullopt;
    }
    // A list that cannot be read refuses the request, so it is never mistaken for a candidate that
    // accepts no schemas.
    auto schemas = PolicyXPCCoding::numbers(coder, "accepted_state_schemas");
    if (!schemas) {
        return std::nullopt;
    }
    // Four neighbouring arguments share one integer type, so the compiler will not notice a swap;
    // keep them in constructor order: build, major, minimum, maximum.
    return PolicyMaintenanceCompatibilityRequestV1(
        std::move(*requestID), coder.decodeInt64ForKey("candidate_service_build"),
        coder.decodeIntegerForKey("protocol_major"), coder.decodeIntegerForKey("minimum_minor"),
        coder.decodeIntegerForKey("maximum_minor"), std::move(*schemas));
}

PolicyLeaseActionRequestV1::PolicyLeaseActionRequestV1(std::string requestID, std::string transactionID)
    : requestID_(std::move(requestID)), transactionID_(std::move(transactionID)) {}

void PolicyLeaseActionRequestV1::encode(KeyedArchiver& coder) const {
    coder.encodeString("request_id", requestID_);
    coder.encodeString("transaction_id", transactionID_);
}

// Both identifiers are required, and since the request carries nothing else, reading them is the
// whole check made here.
std::optional<PolicyLeaseActionRequestV1> PolicyLeaseActionRequestV1::decode(const KeyedUnarchiver& coder) {
    auto texts = PolicyXPCCoding::requiredStrings(coder, {"request_id", "transaction_id"});
    if (!texts) {
        return std::nullopt;
    }
    auto& [requestID, transactionID] = *texts;
    return PolicyLeaseActionRequestV1(std::move(requestID), std::move(transactionID));
}

PolicyServiceMaintenanceActionV1::PolicyServiceMaintenanceActionV1(std::string transactionID, std::string phase,
                                                                   std::uint64_t transactionDirectoryDevice,
                                                                   std::uint64_t transactionDirectoryInode)
    : transactionID_(std::move(transactionID)),
      phase_(std::move(phase)),
      transactionDirectoryDevice_(transactionDirectoryDevice),
      transactionDirectoryInode_(transactionDirectoryInode) {}

// This message carries no request identifier, unlike the three requests above, so the transaction
// identifier is what ties it to other messages.
void PolicyServiceMaintenanceActionV1::encode(KeyedArchiver& coder) const {
    coder.encodeString("transaction_id", transactionID_);
    // The phase is written as plain text without comparing it with any list of known phases.
    coder.encodeString("phase", phase_);
    coder.encodeInt64("transaction_directory_device", static_cast<std::int64_t>(transactionDirectoryDevice_));
    coder.encodeInt64("transaction_directory_inode", static_cast<std::int64_t>(transactionDirectoryInode_));
}

// Refuses only on an unreadable transaction identifier or phase; any phase text that can be read
// gets through, so the receiver has to match it before acting.
std::optional<PolicyServiceMaintenanceActionV1> PolicyServiceMaintenanceActionV1::decode(const KeyedUnarchiver& coder) {
    auto texts = PolicyXPCCoding::requiredStrings(coder, {"transaction_id", "phase"});
    if (!texts) {
        return std::nullopt;
    }
    auto& [transactionID, phase] = *texts;
    // Restores device and inode from their signed form, so -1 on the wire becomes
    // 18446744073709551615 again.
    return PolicyServiceMaintenanceActionV1(
        std::move(transactionID), std::move(phase),
        static_cast<std::uint64_t>(coder.decodeInt64ForKey("transaction_directory_device")),
        static_cast<std::uint64_t>(coder.decodeInt64ForKey("transaction_directory_inode")));
}

} // namespace quenlith::policy

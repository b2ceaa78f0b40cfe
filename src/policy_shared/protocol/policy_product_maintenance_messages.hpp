/*
 * Declares the messages of a product maintenance: the request for a ticket, the claim of it, the
 * reply to either, and the continuation of an older one. The first three hold a complete inner
 * message by value and add the product's own fields, so the settings messages need no change for
 * products. All four follow one pattern: a constructor that takes every field, accessors without
 * setters, encode, and a static decode that gives nothing when a required part is missing.
 */
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/xpc/keyed_archiver.hpp"
#include "policy_shared/protocol/policy_settings_maintenance_messages.hpp"
#include "policy_shared/protocol/policy_status_messages.hpp"

namespace quenlith::policy {

// A controller's request for a product maintenance ticket: a settings maintenance request with the
// product manifest's digest and the scope's text (not judged here).
class PolicyProductMaintenanceRequestV2 final {
public:
    // The name has the form of a Swift runtime class name, in which each number counts the
    // characters after it: 20 for com_quenlith_policyd and 33 for
    // PolicyProductMaintenanceRequestV2. Renaming either part means changing its count, and both
    // ends must agree on the text.
    static constexpr std::string_view className = "_TtC20com_quenlith_policyd33PolicyProductMaintenanceRequestV2";
    static constexpr bool supportsSecureCoding = true;

    // Takes its arguments by value and moves them into the fields. The digest and the scope are
    // both strings, so the compiler does not notice if they are swapped.
    PolicyProductMaintenanceRequestV2(PolicySettingsMaintenanceRequestV1 request, std::string manifestSHA256,
                                      std::string scope);

    // Returns a reference into this message; it must not outlive the message, so copy the value if
    // it is needed longer.
    const PolicySettingsMaintenanceRequestV1& request() const { return request_; }
    const std::string& manifestSHA256() const { return manifestSHA256_; }
    const std::string& scope() const { return scope_; }

    void encode(platform::xpc::KeyedArchiver& coder) const;
    static std::optional<PolicyProductMaintenanceRequestV2> decode(const platform::xpc::KeyedUnarchiver& coder);

    // Compares all fields, the inner request included, so two messages with equal digests but
    // different request ids are not equal.
    friend bool operator==(const PolicyProductMaintenanceRequestV2&,
                           const PolicyProductMaintenanceRequestV2&) = default;

private:
    PolicySettingsMaintenanceRequestV1 request_;
    std::string manifestSHA256_;
    std::string scope_;
};

// The lifecycle tool's claim of a product maintenance ticket.
class PolicyProductMaintenanceClaimV2 final {
public:
    static constexpr std::string_view className = "_TtC20com_quenlith_policyd31PolicyProductMaintenanceClaimV2";
    static constexpr bool supportsSecureCoding = true;

    PolicyProductMaintenanceClaimV2(PolicySettingsMaintenanceClaimV1 request, std::string manifestSHA256);

    const PolicySettingsMaintenanceClaimV1& request() const { return request_; }
    // Kept beside the inner claim, not in it: code that compares only request() misses the digest.
    const std::string& manifestSHA256() const { return manifestSHA256_; }

    void encode(platform::xpc::KeyedArchiver& coder) const;
    static std::optional<PolicyProductMaintenanceClaimV2> decode(const platform::xpc::KeyedUnarchiver& coder);

    friend bool operator==(const PolicyProductMaintenanceClaimV2&, const PolicyProductMaintenanceClaimV2&) = default;

private:
    PolicySettingsMaintenanceClaimV1 request_;
    std::string manifestSHA256_;
};

// The reply to a product maintenance request or claim: the operation result and the ticket's scope,
// absent when the daemon refused before any ticket was involved.
class PolicyProductMaintenanceResultV2 final {
public:
    static constexpr std::string_view className = "_TtC20com_quenlith_policyd32PolicyProductMaintenanceResultV2";
    static constexpr bool supportsSecureCoding = true;

    // Both arguments must be given; a caller without a ticket passes std::nullopt for the scope
    // explicitly.
    PolicyProductMaintenanceResultV2(PolicyOperationResultV1 result, std::optional<std::string> scope);

    const PolicyOperationResultV1& result() const { return result_; }
    // Test for a value before use. An absent scope and an empty text are different values, also
    // for operator==.
    const std::optional<std::string>& scope() const { return scope_; }

    void encode(platform::xpc::KeyedArchiver& coder) const;
    static std::optional<PolicyProductMaintenanceResultV2> decode(const platform::xpc::KeyedUnarchiver& coder);

    friend bool operator==(const PolicyProductMaintenanceResultV2&, const PolicyProductMaintenanceResultV2&) = default;

private:
    PolicyOperationResultV1 result_;
    std::optional<std::string> scope_;
};

// Continues a product maintenance that an older installation began. Its keys are snake_case.
class PolicyLegacyProductContinuationV2 final {
public:
    static constexpr std::string_view className = "_TtC20com_quenlith_policyd33PolicyLegacyProductContinuationV2";
    static constexpr bool supportsSecureCoding = true;

    // The two numbers have the same type, so keep the order device, then inode.
    PolicyLegacyProductContinuationV2(std::string transactionID, std::string manifestSHA256,
                                      std::uint64_t transactionDirectoryDevice,
                                      std::uint64_t transactionDirectoryInode);

    const std::string& transactionID() const { return transactionID_; }
    const std::string& manifestSHA256() const { return manifestSHA256_; }
    // An inode number is unique only within its device, so the directory is identified by both
    // numbers together.
    std::uint64_t transactionDirectoryDevice() const { return transactionDirectoryDevice_; }
    std::uint64_t transactionDirectoryInode() const { return transactionDirectoryInode_; }

    void encode(platform::xpc::KeyedArchiver& coder) const;
    static std::optional<PolicyLegacyProductContinuationV2> decode(const platform::xpc::KeyedUnarchiver& coder);

    friend bool operator==(const PolicyLegacyProductContinuationV2&,
                           const PolicyLegacyProductContinuationV2&) = default;

private:
    std::string transactionID_;
    std::string manifestSHA256_;
    // Has no default value, which is harmless while the sole declared constructor sets it; a
    // default constructor added later would have to set both numbers.
    std::uint64_t transactionDirectoryDevice_;
    std::uint64_t transactionDirectoryInode_;
};

} // namespace quenlith::policy

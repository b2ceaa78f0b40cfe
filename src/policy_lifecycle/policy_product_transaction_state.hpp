#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "platform/json/value.hpp"
#include "policy_lifecycle/policy_service_transaction_error.hpp"

namespace quenlith::lifecycle {

// The product half of a service transaction ("product" of the journal): the accepted manifest, the
// private staging directory, and the tree digests of the candidate and of the bundles installed when
// the transaction began. Its JSON members are named as the fields.
struct PolicyProductTransactionState {
    std::string manifestSHA256;              // the manifest's digest, or the removal declaration's
    std::uint64_t stagingDevice = 0;
    std::uint64_t stagingInode = 0;
    std::string candidateApplicationSHA256;
    std::optional<std::string> priorApplicationSHA256;
    bool legacyLifecycleOwner = false;
    std::optional<std::string> lifecycleClientCDHash;
    std::optional<std::string> candidateRuntimeSHA256;
    std::optional<std::string> priorRuntimeSHA256;
    std::optional<bool> createdRuntimeParent;
    // Present when the transaction installs or removes the platform files (PolicyPlatformFiles): the
    // digests of those installed when it began, by name (absent ones left out).
    std::optional<std::map<std::string, std::string>> priorPlatform;

    // invalidJournal unless `transactionID` is a canonical UUID, the staging identity is not zero,
    // every digest present is 64 lowercase hexadecimal characters and every platform file is a known
    // one. The booleans are not examined.
    PolicyLifecycleResult<void> validate(std::string_view transactionID) const;

    friend bool operator==(const PolicyProductTransactionState&, const PolicyProductTransactionState&) = default;
};

// The record that carries a product transaction across the legacy adapter path ("bridge.json" in the
// staging directory). Every member is required.
struct PolicyLegacyProductState {
    std::string transactionID;
    std::uint64_t directoryDevice = 0;
    std::uint64_t directoryInode = 0;
    PolicyProductTransactionState product;
    std::string priorPolicySHA256;
    std::string priorPolicyMirrorSHA256;

    friend bool operator==(const PolicyLegacyProductState&, const PolicyLegacyProductState&) = default;
};

// JSON forms: absent optionals are omitted. Decoding fails (with a message) on a missing required
// member or a value of the wrong type; unknown members and null optionals are let through, for the
// canonical re-encoding check of the reader to refuse.
platform::json::Value toJSON(const PolicyProductTransactionState& state);
platform::json::Value toJSON(const PolicyLegacyProductState& state);
std::expected<PolicyProductTransactionState, std::string> productStateFromJSON(const platform::json::Value& value);
std::expected<PolicyLegacyProductState, std::string> legacyProductStateFromJSON(const platform::json::Value& value);

} // namespace quenlith::lifecycle

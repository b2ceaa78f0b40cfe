#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/json/value.hpp"
#include "policy_lifecycle/policy_active_repair.hpp"
#include "policy_lifecycle/policy_lifecycle_codes.hpp"
#include "policy_lifecycle/policy_product_transaction_state.hpp"
#include "policy_lifecycle/policy_service_candidate.hpp"
#include "policy_lifecycle/policy_service_transaction_error.hpp"
#include "policy_shared/protocol/policy_maintenance_lease.hpp"

namespace quenlith::lifecycle {

// The service-transaction journal ("transaction.json"): the one durable record of where a
// transaction stands. Optional fields are left out of the file when absent, never written as null.
struct PolicyLifecycleJournal {
    static constexpr std::size_t maximumBytes = 65536;

    std::int64_t schema = 1;
    std::string transactionID;
    PolicyLifecycleOperation operation = PolicyLifecycleOperation::install;
    PolicyLifecyclePhase phase = PolicyLifecyclePhase::preparing;
    std::optional<std::string> candidateDaemonSHA256;
    std::optional<std::string> candidatePlistSHA256;
    std::optional<std::string> priorDaemonSHA256;
    std::optional<std::string> priorPlistSHA256;
    std::optional<std::string> priorPolicySHA256;
    std::optional<std::string> priorPolicyMirrorSHA256;
    std::optional<PolicyActiveRepairProof> activeRepairProof;
    std::optional<std::uint32_t> enrollmentControllerUID;
    std::optional<PolicyProductTransactionState> product;
    std::optional<policy::PolicyProductScope> removalScope;
    std::optional<std::uint32_t> removalControllerUID;

    // The consistency rules, first broken rule answered as invalidJournal: schema and id, digest
    // forms, removal fields, the product half, then the operation's own shape.
    PolicyLifecycleResult<void> validate() const;
    // Validates, then decides whether a later run rolls back, finishes forward or finishes a rollback:
    // a rollback once begun goes on; a removal goes forward once prepared; a product transaction
    // goes forward once committed (or cleaned), the others once their candidate was healthy.
    PolicyLifecycleResult<PolicyLifecycleRecoveryAction> recoveryAction() const;

    // The compact JSON with keys sorted by their bytes, "/" unescaped, absent optionals left out;
    // invalidJournal when longer than 65536 bytes.
    PolicyLifecycleResult<std::string> canonical() const;
    // The journal held by `bytes`, only when they decode, pass validate() and are exactly the
    // journal's canonical form; every failure is invalidJournal.
    static PolicyLifecycleResult<PolicyLifecycleJournal> decodeCanonical(std::string_view bytes);

    // The candidate the transaction was prepared for.
    PolicyServiceCandidate candidate() const { return {candidateDaemonSHA256, candidatePlistSHA256}; }

    // Whether the journal's removal takes the installed product away (productRemove, productErase).
    bool removesProduct() const { return removalScope && policy::removesProduct(*removalScope); }

    // The form an older installation writes: no prior policy digests, no product half, no removal
    // scope and no removal controller.
    PolicyLifecycleJournal legacy() const;

    friend bool operator==(const PolicyLifecycleJournal&, const PolicyLifecycleJournal&) = default;
};

platform::json::Value toJSON(const PolicyLifecycleJournal& journal);
std::expected<PolicyLifecycleJournal, std::string> journalFromJSON(const platform::json::Value& value);

// The digest of a running session's immutable part (PolicyActiveRepairFingerprint), the same
// canonical writer as the journal.
PolicyLifecycleResult<std::string> immutablePolicySHA256(const policy::PolicyActiveSession& session);

} // namespace quenlith::lifecycle

#pragma once

#include "policy_shared/domain/policy_enumerations.hpp"

namespace quenlith::lifecycle {

// The kind of a service transaction.
enum class PolicyLifecycleOperation { install, update, corruptStateRepair, activeSameByteRepair, remove };

// The last durable step of a transaction: the forward order first, then the two rollback states.
enum class PolicyLifecyclePhase {
    preparing,
    prepared,
    priorStopped,
    candidateInstalled,
    candidateHealthy,
    appInstalled,
    verified,
    cleaned,
    payloadRemoved,
    committed,
    rollingBack,
    rolledBack,
};

// What a later run does with an interrupted transaction.
enum class PolicyLifecycleRecoveryAction { rollback, finishForward, finishRollback };

} // namespace quenlith::lifecycle

// The stored values, through the policy domain's enumeration tables (policy::toString and
// policy::fromString).
namespace quenlith::policy {

template <>
struct PolicyEnumTraits<lifecycle::PolicyLifecycleOperation> {
    static constexpr bool listsAllCases = true;
    static constexpr PolicyEnumTable<lifecycle::PolicyLifecycleOperation, 5> table{{
        {lifecycle::PolicyLifecycleOperation::install, "install"},
        {lifecycle::PolicyLifecycleOperation::update, "update"},
        {lifecycle::PolicyLifecycleOperation::corruptStateRepair, "corrupt_state_repair"},
        {lifecycle::PolicyLifecycleOperation::activeSameByteRepair, "active_same_byte_repair"},
        {lifecycle::PolicyLifecycleOperation::remove, "remove"},
    }};
};

template <>
struct PolicyEnumTraits<lifecycle::PolicyLifecyclePhase> {
    static constexpr bool listsAllCases = true;
    static constexpr PolicyEnumTable<lifecycle::PolicyLifecyclePhase, 12> table{{
        {lifecycle::PolicyLifecyclePhase::preparing, "preparing"},
        {lifecycle::PolicyLifecyclePhase::prepared, "prepared"},
        {lifecycle::PolicyLifecyclePhase::priorStopped, "prior_stopped"},
        {lifecycle::PolicyLifecyclePhase::candidateInstalled, "candidate_installed"},
        {lifecycle::PolicyLifecyclePhase::candidateHealthy, "candidate_healthy"},
        {lifecycle::PolicyLifecyclePhase::appInstalled, "app_installed"},
        {lifecycle::PolicyLifecyclePhase::verified, "verified"},
        {lifecycle::PolicyLifecyclePhase::cleaned, "cleaned"},
        {lifecycle::PolicyLifecyclePhase::payloadRemoved, "payload_removed"},
        {lifecycle::PolicyLifecyclePhase::committed, "committed"},
        {lifecycle::PolicyLifecyclePhase::rollingBack, "rolling_back"},
        {lifecycle::PolicyLifecyclePhase::rolledBack, "rolled_back"},
    }};
};

} // namespace quenlith::policy

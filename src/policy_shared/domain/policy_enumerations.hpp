/*
 * Binds the enumerations to their external strings through one compile-time table per type, which
 * the generic functions at the end search in both directions. A new case therefore needs an
 * enumerator, a table row and a larger row count, while the functions stay as they are. `toString`
 * searches by case, `fromString` by text, and `allCases` copies the cases out for the types that
 * permit it. Nothing here is mutable, and the functions can run at compile time.
 */
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <string_view>
#include <utility>

namespace quenlith::policy {

// The closed vocabularies of the policy domain. Each case has exactly one string value, which is its
// only external form (stored, sent and logged); the ordinal is internal and never leaves the process.
// Every enumeration offers `toString(e)`, `fromString<E>(text)` (exact, case-sensitive match, or no
// value) and JSON coding as one JSON string (policy_json.hpp). Enumerations are compared by equality
// only; std::hash works on them as on any enum.

enum class PolicyPhase { idle, arming, active, expiring };
enum class PolicyMode { normal, unstoppable };
enum class PolicyTimingMode { fixedFinish, pauseWhilePoweredOff };
enum class PolicyTimeSource { signedTime, httpsTime, localClockFallback };
enum class PolicyScope { allInteractiveUsers };
enum class PolicyServiceHealth { setupRequired, ready, maintenance, persistenceDegraded, recoveryRequired, incompatible };

// The result of every daemon operation. Code that fails with a result code throws
// `PolicyResultCodeError` (policy_result_code_error.hpp) or answers it through std::expected.
enum class PolicyResultCode {
    // As the first enumerator this has the value 0, so a value-initialised `PolicyResultCode{}`
    // means success. Placing another code before it would change that.
    ok,
    incompatibleProtocol,
    unauthorizedPeer,
    wrongControllerUID,
    invalidRequest,
    rateLimited,
    busy,
    staleSession,
    replayMismatch,
    notIdle,
    alreadyActive,
    pendingReceipt,
    unstoppableLocked,
    maintenanceActive,
    settingsTicketRequired,
    settingsTicketExpired,
    settingsTicketMismatch,
    storageDegraded,
    recoveryRequired,
    browserPreflightRequired,
    enforcementUnhealthy,
    candidateIncompatible,
    trustedTimeUnavailable,
};

enum class PolicyOperation {
    armSession,
    activateArming,
    stopNormalSession,
    addAllowedApplicationNormal,
    addBlockedApplication,
    acknowledgeCompletionReceipt,
};

// Two distinct types with the same cases and strings.
enum class PolicyApplicationMode { allowlist, blocklist };
// Being separate types, a site mode cannot be passed where an application mode is expected. The
// text "allowlist" alone does not tell them apart, so `fromString` needs the type spelled out.
enum class PolicySiteMode { allowlist, blocklist };

enum class PolicySiteAction { allow, redirect, close };
enum class PolicyCompletionReason { expired, normalStop };

// The string table of an enumeration, in declaration order. `listsAllCases` says whether the
// enumeration offers `allCases`.
template <class E>
struct PolicyEnumTraits;

// N must equal the number of rows. Too many rows do not compile, but too few do: the rest is
// filled with the value 0 and an empty text. With N = 5 and the four rows of `PolicyPhase`, the
// fifth row would be `idle` with "", so `fromString` would accept an empty text as `idle` and
// `allCases` would list `idle` twice.
template <class E, std::size_t N>
using PolicyEnumTable = std::array<std::pair<E, std::string_view>, N>;

// Static constexpr data members are implicitly inline, so each table can be defined in this header
// and included from many source files.
template <>
struct PolicyEnumTraits<PolicyPhase> {
    static constexpr bool listsAllCases = true;
    static constexpr PolicyEnumTable<PolicyPhase, 4> table{{
        {PolicyPhase::idle, "idle"},
        {PolicyPhase::arming, "arming"},
        {PolicyPhase::active, "active"},
        {PolicyPhase::expiring, "expiring"},
    }};
};

template <>
struct PolicyEnumTraits<PolicyMode> {
    static constexpr bool listsAllCases = true;
    static constexpr PolicyEnumTable<PolicyMode, 2> table{{
        {PolicyMode::normal, "normal"},
        {PolicyMode::unstoppable, "unstoppable"},
    }};
};

// The strings are written out rather than derived from the enumerators, so renaming an enumerator
// leaves stored data readable, while editing a string does not.
template <>
struct PolicyEnumTraits<PolicyTimingMode> {
    static constexpr bool listsAllCases = true;
    static constexpr PolicyEnumTable<PolicyTimingMode, 2> table{{
        {PolicyTimingMode::fixedFinish, "fixed_finish"},
        {PolicyTimingMode::pauseWhilePoweredOff, "pause_while_powered_off"},
    }};
};

template <>
struct PolicyEnumTraits<PolicyTimeSource> {
    // With false here, `allCases<PolicyTimeSource>()` is rejected at compile time; `toString` and
    // `fromString` work as usual.
    static constexpr bool listsAllCases = false;
    // "https_time" is the value that policy_contract.hpp ties to a higher minimum service build.
    static constexpr PolicyEnumTable<PolicyTimeSource, 3> table{{
        {PolicyTimeSource::signedTime, "signed_time"},
        {PolicyTimeSource::httpsTime, "https_time"},
        {PolicyTimeSource::localClockFallback, "local_clock_fallback"},
    }};
};

template <>
struct PolicyEnumTraits<PolicyScope> {
    static constexpr bool listsAllCases = false;
    static constexpr PolicyEnumTable<PolicyScope, 1> table{{
        {PolicyScope::allInteractiveUsers, "all_interactive_users"},
    }};
};

// "recovery_required" is also the text of a result code. The tables are separate, so the type
// given to `fromString` decides which case comes back.
template <>
struct PolicyEnumTraits<PolicyServiceHealth> {
    static constexpr bool listsAllCases = true;
    static constexpr PolicyEnumTable<PolicyServiceHealth, 6> table{{
        {PolicyServiceHealth::setupRequired, "setup_required"},
        {PolicyServiceHealth::ready, "ready"},
        {PolicyServiceHealth::maintenance, "maintenance"},
        {PolicyServiceHealth::persistenceDegraded, "persistence_degraded"},
        {PolicyServiceHealth::recoveryRequired, "recovery_required"},
        {PolicyServiceHealth::incompatible, "incompatible"},
    }};
};

template <>
struct PolicyEnumTraits<PolicyResultCode> {
    static constexpr bool listsAllCases = true;
    // The count of 23 has to grow with every new code. A code added to the enumeration but not
    // here still compiles, and `toString` then yields an empty text for it.
    static constexpr PolicyEnumTable<PolicyResultCode, 23> table{{
        {PolicyResultCode::ok, "ok"},
        {PolicyResultCode::incompatibleProtocol, "incompatible_protocol"},
        {PolicyResultCode::unauthorizedPeer, "unauthorized_peer"},
        {PolicyResultCode::wrongControllerUID, "wrong_controller_uid"},
        {PolicyResultCode::invalidRequest, "invalid_request"},
        {PolicyResultCode::rateLimited, "rate_limited"},
        {PolicyResultCode::busy, "busy"},
        {PolicyResultCode::staleSession, "stale_session"},
        {PolicyResultCode::replayMismatch, "replay_mismatch"},
        {PolicyResultCode::notIdle, "not_idle"},
        {PolicyResultCode::alreadyActive, "already_active"},
        {PolicyResultCode::pendingReceipt, "pending_receipt"},
        {PolicyResultCode::unstoppableLocked, "unstoppable_locked"},
        {PolicyResultCode::maintenanceActive, "maintenance_active"},
        {PolicyResultCode::settingsTicketRequired, "settings_ticket_required"},
        {PolicyResultCode::settingsTicketExpired, "settings_ticket_expired"},
        {PolicyResultCode::settingsTicketMismatch, "settings_ticket_mismatch"},
        {PolicyResultCode::storageDegraded, "storage_degraded"},
        {PolicyResultCode::recoveryRequired, "recovery_required"},
        {PolicyResultCode::browserPreflightRequired, "browser_preflight_required"},
        {PolicyResultCode::enforcementUnhealthy, "enforcement_unhealthy"},
        {PolicyResultCode::candidateIncompatible, "candidate_incompatible"},
        {PolicyResultCode::trustedTimeUnavailable, "trusted_time_unavailable"},
    }};
};

template <>
struct PolicyEnumTraits<PolicyOperation> {
    static constexpr bool listsAllCases = false;
    // The first string is just "arm", not the enumerator's name in snake case, so these texts
    // cannot be worked out from the names.
    static constexpr PolicyEnumTable<PolicyOperation, 6> table{{
        {PolicyOperation::armSession, "arm"},
        {PolicyOperation::activateArming, "activate_arming"},
        {PolicyOperation::stopNormalSession, "stop_normal_session"},
        {PolicyOperation::addAllowedApplicationNormal, "add_allowed_application_normal"},
        {PolicyOperation::addBlockedApplication, "add_blocked_application"},
        {PolicyOperation::acknowledgeCompletionReceipt, "acknowledge_completion_receipt"},
    }};
};

template <>
struct PolicyEnumTraits<PolicyApplicationMode> {
    static constexpr bool listsAllCases = false;
    static constexpr PolicyEnumTable<PolicyApplicationMode, 2> table{{
        {PolicyApplicationMode::allowlist, "allowlist"},
        {PolicyApplicationMode::blocklist, "blocklist"},
    }};
};

template <>
struct PolicyEnumTraits<PolicySiteMode> {
    static constexpr bool listsAllCases = false;
    static constexpr PolicyEnumTable<PolicySiteMode, 2> table{{
        {PolicySiteMode::allowlist, "allowlist"},
        {PolicySiteMode::blocklist, "blocklist"},
    }};
};

template <>
struct PolicyEnumTraits<PolicySiteAction> {
    static constexpr bool listsAllCases = false;
    static constexpr PolicyEnumTable<PolicySiteAction, 3> table{{
        {PolicySiteAction::allow, "allow"},
        {PolicySiteAction::redirect, "redirect"},
        {PolicySiteAction::close, "close"},
    }};
};

template <>
struct PolicyEnumTraits<PolicyCompletionReason> {
    static constexpr bool listsAllCases = false;
    static constexpr PolicyEnumTable<PolicyCompletionReason, 2> table{{
        {PolicyCompletionReason::expired, "expired"},
        {PolicyCompletionReason::normalStop, "normal_stop"},
    }};
};

// The primary template is only declared, so for a type without a specialisation the requirement is
// simply false. A call with such a type is then rejected at the call instead of failing inside the
// function body.
template <class E>
concept PolicyEnumeration = requires { PolicyEnumTraits<E>::table; };

// The case's string value.
template <PolicyEnumeration E>
constexpr std::string_view toString(E value) {
    for (const auto& [e, text] : PolicyEnumTraits<E>::table) {
        if (e == value) {
            return text;
        }
    }
    // Reached only for a value with no row, such as one cast from an integer. The empty view is no
    // valid external form, since no row has an empty text.
    return {};
}

// The case whose string value equals `text` exactly; no trimming, no case folding, no prefix match.
template <PolicyEnumeration E>
constexpr std::optional<E> fromString(std::string_view text) {
    // "arming" gives `PolicyPhase::arming`, while "Arming" or "arming " runs through all rows
    // without a match.
    for (const auto& [e, value] : PolicyEnumTraits<E>::table) {
        if (value == text) {
            return e;
        }
    }
    // Unknown text gives no value rather than a default case, so the caller has to choose how to
    // treat it.
    return std::nullopt;
}

// Every case in declaration order (only for the enumerations that offer it).
template <PolicyEnumeration E>
    requires(PolicyEnumTraits<E>::listsAllCases)
constexpr auto allCases() {
    // The reference is constexpr so that `table.size()` can serve as the array's size in the next
    // statement.
    constexpr auto& table = PolicyEnumTraits<E>::table;
    std::array<E, table.size()> cases{};
    for (std::size_t i = 0; i < table.size(); ++i) {
        cases[i] = table[i].first;
    }
    // Returned by value with its size in the type: `allCases<PolicyMode>()` is an array of two,
    // `normal` then `unstoppable`.
    return cases;
}

} // namespace quenlith::policy

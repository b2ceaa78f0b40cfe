#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

namespace quenlith::lifecycle {

// The failure codes of every root-side lifecycle operation. The stored value of a case is its name
// ("unsafeState"), which is what the lifecycle log prints after "code=".
enum class PolicyServiceTransactionError {
    unsafeState,       // a path, owner, mode, link count, identity, digest or system state is not as required
    invalidJournal,    // the journal or a bridge state is unreadable, non-canonical or inconsistent
    commandFailed,     // a tool run by the transaction failed
    healthFailed,      // the daemon did not become healthy in time
    ticketUnavailable, // the daemon holds no claimable maintenance ticket
};

std::string_view toString(PolicyServiceTransactionError code);

// An error of a lifecycle operation: one of the transaction's codes, or the own error of another
// component (the JSON reader or writer, the property-list reader), which the log shows as
// "unexpected". `message` says what failed, for diagnostics and tests; it never replaces the code.
struct PolicyLifecycleError {
    std::optional<PolicyServiceTransactionError> code;
    std::string message;

    static PolicyLifecycleError transaction(PolicyServiceTransactionError code, std::string message = {}) {
        return {code, std::move(message)};
    }
    static PolicyLifecycleError unsafeState(std::string message = {}) {
        return {PolicyServiceTransactionError::unsafeState, std::move(message)};
    }
    static PolicyLifecycleError invalidJournal(std::string message = {}) {
        return {PolicyServiceTransactionError::invalidJournal, std::move(message)};
    }
    static PolicyLifecycleError healthFailed(std::string message = {}) {
        return {PolicyServiceTransactionError::healthFailed, std::move(message)};
    }
    // Another component's own error.
    static PolicyLifecycleError other(std::string message) { return {std::nullopt, std::move(message)}; }

    bool is(PolicyServiceTransactionError c) const { return code == c; }
    // The code's stored value, or "unexpected" for another component's error.
    std::string_view logCode() const;

    friend bool operator==(const PolicyLifecycleError&, const PolicyLifecycleError&) = default;
};

template <class T>
using PolicyLifecycleResult = std::expected<T, PolicyLifecycleError>;

// Long step sequences raise their first refusal and turn it into a result once, at the public
// operation: `raise` inside, `lifecycleCatching` around, `require` to unwrap a called operation's
// result (raising its error unchanged).
struct PolicyLifecycleRaised {
    PolicyLifecycleError error;
};

[[noreturn]] inline void raise(PolicyLifecycleError error) { throw PolicyLifecycleRaised{std::move(error)}; }
[[noreturn]] inline void raiseUnsafe(std::string message) { raise(PolicyLifecycleError::unsafeState(std::move(message))); }

template <class T>
T require(PolicyLifecycleResult<T> result) {
    if (!result) {
        raise(std::move(result.error()));
    }
    if constexpr (!std::is_void_v<T>) {
        return std::move(*result);
    }
}

template <class F>
auto lifecycleCatching(F&& body) -> PolicyLifecycleResult<std::invoke_result_t<F&>> {
    try {
        if constexpr (std::is_void_v<std::invoke_result_t<F&>>) {
            body();
            return {};
        } else {
            return body();
        }
    } catch (PolicyLifecycleRaised& raised) {
        return std::unexpected(std::move(raised.error));
    }
}

} // namespace quenlith::lifecycle

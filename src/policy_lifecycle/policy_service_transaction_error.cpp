/*
 * Gives each lifecycle failure code the name that the log prints, by a linear search of one fixed
 * table.
 */
#include "policy_lifecycle/policy_service_transaction_error.hpp"

#include <array>

namespace quenlith::lifecycle {
namespace {

constexpr std::array<std::pair<PolicyServiceTransactionError, std::string_view>, 5> kNames{{
    {PolicyServiceTransactionError::unsafeState, "unsafeState"},
    {PolicyServiceTransactionError::invalidJournal, "invalidJournal"},
    {PolicyServiceTransactionError::commandFailed, "commandFailed"},
    {PolicyServiceTransactionError::healthFailed, "healthFailed"},
    {PolicyServiceTransactionError::ticketUnavailable, "ticketUnavailable"},
}};

} // namespace

std::string_view toString(PolicyServiceTransactionError code) {
    for (const auto& [c, name] : kNames) {
        if (c == code) {
            return name;
        }
    }
    // A code without a row yields an empty view, not "unexpected", so a new code needs its row and
    // a larger array size.
    return {};
}

std::string_view PolicyLifecycleError::logCode() const { return code ? toString(*code) : "unexpected"; }

} // namespace quenlith::lifecycle

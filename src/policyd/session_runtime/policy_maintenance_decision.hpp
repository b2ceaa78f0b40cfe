#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "policy_shared/domain/policy_enumerations.hpp"

namespace quenlith::policyd {

// The runtime's answer to every maintenance operation (tickets, leases, data removal, app update).
struct PolicyMaintenanceDecision {
    policy::PolicyResultCode result = policy::PolicyResultCode::ok;
    // The lease's transaction id (canonical lowercase UUID) when the operation hands one out.
    std::optional<std::string> transactionID;
    // The lease's deadline on the continuous clock; 0 when not reported.
    std::uint64_t deadlineContinuousNS = 0;
    // The string value of the lease's product scope; none when it has none.
    std::optional<std::string> productScope;

    // A decision that carries only a result code.
    static PolicyMaintenanceDecision code(policy::PolicyResultCode result) { return {result, std::nullopt, 0, std::nullopt}; }

    friend bool operator==(const PolicyMaintenanceDecision&, const PolicyMaintenanceDecision&) = default;
};

// The open removal ticket: its transaction and the user it was granted to.
struct PolicyRemovalTicket {
    std::string transactionID;
    std::uint32_t controllerUID = 0;
    friend bool operator==(const PolicyRemovalTicket&, const PolicyRemovalTicket&) = default;
};

} // namespace quenlith::policyd

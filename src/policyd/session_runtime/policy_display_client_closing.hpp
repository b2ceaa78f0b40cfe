#pragma once

#include <functional>
#include <vector>

#include "policy_identity/policy_display_client.hpp"
#include "policy_shared/domain/policy_process_observation.hpp"

namespace quenlith::policyd {

// Which of `clients` an allowlist session closes, given the scan's `observations` and whether an
// observation is blocked: every client whose process the server does not give, had ended, started
// after the client connected, was not observed as the process read, or is blocked in any of the
// programs it runs. What is left holds its window: a process the session allows, a member of the
// desktop, the product's own application.
std::vector<PolicyDisplayClient> displayClientsToClose(
    const std::vector<PolicyDisplayClient>& clients, const std::vector<policy::PolicyProcessObservation>& observations,
    const std::function<bool(const policy::PolicyProcessObservation&)>& blocked);

} // namespace quenlith::policyd

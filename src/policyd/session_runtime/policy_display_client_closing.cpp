/*
 * Picks the display clients to close by matching each one to the scan's observations by pid and
 * start identity. A client is kept only on positive evidence, so missing facts lead to closing.
 */
#include "policyd/session_runtime/policy_display_client_closing.hpp"

namespace quenlith::policyd {

std::vector<PolicyDisplayClient> displayClientsToClose(
    const std::vector<PolicyDisplayClient>& clients, const std::vector<policy::PolicyProcessObservation>& observations,
    const std::function<bool(const policy::PolicyProcessObservation&)>& blocked) {
    std::vector<PolicyDisplayClient> closing;
    for (const auto& client : clients) {
        bool observed = false;
        bool anyBlocked = false;
        if (client.client.pid && client.uid && client.startIdentity && !client.startedAfterConnecting) {
            for (const auto& observation : observations) {
                // The start identity tells a reused pid from the original process.
                if (observation.pid == *client.client.pid && observation.startIdentity == *client.startIdentity) {
                    observed = true;
                    // Several observations can match one process; a single blocked one decides.
                    anyBlocked = anyBlocked || blocked(observation);
                }
            }
        }
        if (!observed || anyBlocked) {
            closing.push_back(client);
        }
    }
    return closing;
}

} // namespace quenlith::policyd

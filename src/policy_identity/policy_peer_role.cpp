/*
 * Translates peer roles to their text and back through one table, so both directions agree; a new
 * role needs a row here and a larger array size.
 */
#include "policy_identity/policy_peer_role.hpp"

#include <array>
#include <utility>

namespace quenlith::policyd {
namespace {

constexpr std::array<std::pair<PolicyPeerRole, std::string_view>, 5> kRoles{{
    {PolicyPeerRole::controller, "controller"},
    {PolicyPeerRole::engine, "engine"},
    {PolicyPeerRole::updateHelper, "updateHelper"},
    {PolicyPeerRole::lifecycleClient, "lifecycleClient"},
    {PolicyPeerRole::bridgeHost, "bridgeHost"},
}};

} // namespace

std::string_view toString(PolicyPeerRole role) {
    for (const auto& [candidate, text] : kRoles) {
        if (candidate == role) {
            return text;
        }
    }
    // Reached for a value without a row, which gives empty text and not an error.
    return {};
}

std::optional<PolicyPeerRole> peerRoleFromString(std::string_view text) {
    for (const auto& [role, candidate] : kRoles) {
        if (candidate == text) {
            return role;
        }
    }
    return std::nullopt;
}

} // namespace quenlith::policyd

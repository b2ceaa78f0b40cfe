/*
 * Decides from a table row and what is known of the asker whether a request may go on, without
 * side effects: general refusals come first, and the row's standing is judged last.
 */
#include "policyd/service/policy_connection_handler_rules.hpp"

#include <algorithm>

namespace quenlith::policyd {

PolicyAskerVerdict judgeAsker(const PolicyRequestRule& rule, const PolicyAsker& asker, bool asksForRepair) {
    const auto& peer = asker.peer;
    // Tested before `anyone`, so even an open row turns away a bridge host it does not name.
    if (peer && peer->role == PolicyPeerRole::bridgeHost && !rule.roles.contains(PolicyPeerRole::bridgeHost)) {
        return PolicyAskerVerdict::notForBridgeHost;
    }
    if (rule.standing == PolicyStanding::anyone) {
        return PolicyAskerVerdict::admitted;
    }
    // Past this point `peer` is present, which the checks below rely on.
    if (!peer || !asker.greeted || !rule.roles.contains(peer->role)) {
        return PolicyAskerVerdict::refused;
    }
    if (rule.applicationOnly && !peer->guiControllerUID()) {
        return PolicyAskerVerdict::refused;
    }
    if (!rule.signingIdentifiers.empty() &&
        std::find(rule.signingIdentifiers.begin(), rule.signingIdentifiers.end(), peer->signingIdentifier) ==
            rule.signingIdentifiers.end()) {
        return PolicyAskerVerdict::refused;
    }
    bool stands = false;
    switch (rule.standing) {
    case PolicyStanding::anyone:
    case PolicyStanding::greeted:
        stands = true;
        break;
    case PolicyStanding::userLevel:
        stands = peer->uid != 0;
        break;
    case PolicyStanding::controllerOfRecord:
        stands = asker.controllerOfRecord;
        break;
    case PolicyStanding::controllerOfRecordOrRepair:
        // With no controller of record, a repair request passes while `repairOpen` is true;
        // another request, or a closed repair, is refused.
        stands = asker.controllerOfRecord || (asksForRepair && asker.repairOpen);
        break;
    }
    return stands ? PolicyAskerVerdict::admitted : PolicyAskerVerdict::refused;
}

} // namespace quenlith::policyd

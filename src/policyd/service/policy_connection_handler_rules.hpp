#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "policy_identity/policy_peer_role.hpp"
#include "policy_identity/policy_verified_peer.hpp"

namespace quenlith::policyd {

// The per-connection rate classes; each admits its own number of requests within any 1.0 s.
enum class PolicyRequestCategory { mutation, browserReport, status, maintenance, lifecycle, appUpdate, peerCheck };
inline constexpr std::array<std::size_t, 7> policyRequestCategoryLimits{2, 4, 10, 4, 2, 4, 64};

// A set of peer roles.
class PolicyPeerRoles {
public:
    constexpr PolicyPeerRoles() = default;
    constexpr PolicyPeerRoles(std::initializer_list<PolicyPeerRole> roles) {
        for (const auto role : roles) {
            bits_ |= bit(role);
        }
    }
    constexpr bool contains(PolicyPeerRole role) const { return (bits_ & bit(role)) != 0; }
    friend constexpr bool operator==(PolicyPeerRoles, PolicyPeerRoles) = default;

private:
    static constexpr unsigned bit(PolicyPeerRole role) { return 1u << static_cast<unsigned>(role); }
    unsigned bits_ = 0;
};

// Where the asker must stand, beyond its role.
enum class PolicyStanding {
    // Anyone, verified or not, greeted or not: the hello, and the retired requests that only say so.
    anyone,
    // A peer whose hello was accepted.
    greeted,
    // Greeted, and not root: one of a user's own programs asking about that user's own processes.
    userLevel,
    // Greeted, and of the user the record names as its controller.
    controllerOfRecord,
    // The controller of record, or a greeted asker of a corrupt-state repair while there is no record
    // and the service waits for setup or recovery.
    controllerOfRecordOrRepair,
};

// What the request needs held besides the asker, looked up when it arrives.
enum class PolicyRequestNeed {
    none,
    // The asker's own process still runs (its start identity, which binds a data removal to it).
    liveProcess,
    // A claimed (or package-owned) product ticket of the asking lifecycle client, naming the controller
    // whose application it may have quit.
    claimedProductTicket,
    // The open removal ticket, granted to the asker's user.
    ownRemovalTicket,
};

// One row of Guardian's request table: who may ask the request, what it needs held, how often it may
// be asked. The connection handler enforces the row before the request's handler runs, and a handler
// checks none of it again.
struct PolicyRequestRule {
    // The roles that may ask. A bridge host a row does not name is refused by the transport (it
    // understands none of those replies); the other roles get the request's own refusal.
    PolicyPeerRoles roles;
    PolicyStanding standing = PolicyStanding::greeted;
    // A controller only as the user's own application: never a lifecycle build signed as the
    // application (one with a sealed product manifest).
    bool applicationOnly = false;
    // The signing identifiers that may ask; empty: any of the roles.
    std::vector<std::string_view> signingIdentifiers;
    PolicyRequestNeed needs = PolicyRequestNeed::none;
    // The request is served once per ticket its need holds (the open removal ticket), however many
    // requests and connections its asker makes: a second one is refused as spent.
    bool oncePerTicket = false;
    // None: not rate limited (its answer is a read the asker was already admitted to).
    std::optional<PolicyRequestCategory> rate;

    friend bool operator==(const PolicyRequestRule&, const PolicyRequestRule&) = default;
};

// What the handler knows of the asker when a request arrives.
struct PolicyAsker {
    std::optional<PolicyVerifiedPeer> peer;
    bool greeted = false;
    // The record names the asker's user as its controller.
    bool controllerOfRecord = false;
    // No record exists and the service waits for setup or recovery.
    bool repairOpen = false;
    friend bool operator==(const PolicyAsker&, const PolicyAsker&) = default;
};

// How a row judges an asker, before what the request needs and its rate.
enum class PolicyAskerVerdict { admitted, refused, notForBridgeHost };

// Judges `asker` by `rule`; `asksForRepair`: the request asks for a corrupt-state repair.
PolicyAskerVerdict judgeAsker(const PolicyRequestRule& rule, const PolicyAsker& asker, bool asksForRepair);

} // namespace quenlith::policyd

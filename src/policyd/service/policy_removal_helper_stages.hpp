#pragma once

#include <sys/types.h>

#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "platform/layout/layout.hpp"
#include "platform/locks/checked_mutex.hpp"
#include "policy_identity/policy_removal_helper_stage.hpp"
#include "policy_shared/domain/policy_enumerations.hpp"
#include "policyd/session_runtime/policy_maintenance_decision.hpp"

namespace quenlith::policyd {

// The update helper copies Guardian keeps for removals (PolicyRemovalHelperStage), one at a time: that
// of the user holding the open removal ticket, made for that ticket. A new copy replaces every other,
// and one whose ticket has ended (withdrawn, expired, or its removal over) is taken away at the next
// settling, which the daemon runs every tick. What the folder holds when the daemon starts was made
// for no ticket it knows: only the open removal ticket's user's copy is kept then, as the one a removal
// under way may still run.
class PolicyRemovalHelperStages {
public:
    // The removal ticket open now; PolicyResultCode::settingsTicketRequired when none is, any other
    // code when it cannot be told.
    using OpenTicket = std::function<std::expected<PolicyRemovalTicket, policy::PolicyResultCode>()>;

    // Writes the copy of `asker`, who holds the ticket `transactionID`, for the stage `stage`, every
    // copy there was taken away first: nothing, or the refusal PolicyRemovalHelperStage::write gives.
    std::expected<void, std::string> write(const platform::layout::Layout& layout, const std::string& transactionID,
                                           uid_t asker, std::string_view stage,
                                           const PolicyRemovalHelperStage::FreeSpace& space);

    // Takes away every copy that the ticket `openTicket` reads has no use for. Reads nothing once no
    // copy is left; tries again at the next call when the ticket cannot be read or a copy not taken away.
    void settle(const platform::layout::Layout& layout, const OpenTicket& openTicket);

private:
    struct Kept {
        std::string transactionID;
        uid_t uid = 0;
    };

    platform::locks::CheckedMutex lock_;
    // Until the first settling: whatever the folder holds, from an earlier run.
    bool unknown_ GUARDED_BY(lock_) = true;
    // The copy written last and the ticket it was made for (it may have been refused half way).
    std::optional<Kept> kept_ GUARDED_BY(lock_);
};

} // namespace quenlith::policyd

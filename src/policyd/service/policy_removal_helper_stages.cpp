/*
 * Keeps at most one record of a helper copy, with its ticket and user, and clears the folder once
 * that ticket is no longer the open one. Both methods hold lock_ throughout, so a write and a
 * settling cannot interleave.
 */
#include "policyd/service/policy_removal_helper_stages.hpp"

namespace quenlith::policyd {

std::expected<void, std::string> PolicyRemovalHelperStages::write(const platform::layout::Layout& layout,
                                                                  const std::string& transactionID, uid_t asker,
                                                                  std::string_view stage,
                                                                  const PolicyRemovalHelperStage::FreeSpace& space) {
    platform::locks::LockGuard guard(lock_);
    // One copy at a time, whoever's: only one removal ticket is ever open.
    if (!PolicyRemovalHelperStage::clear(layout)) {
        return std::unexpected(std::string(PolicyRemovalHelperStage::writeFailed));
    }
    // Recorded before the write, so that a copy refused part way is still cleared by a later
    // settle.
    unknown_ = false;
    kept_ = Kept{transactionID, asker};
    return PolicyRemovalHelperStage::write(layout, asker, stage, space);
}

void PolicyRemovalHelperStages::settle(const platform::layout::Layout& layout, const OpenTicket& openTicket) {
    platform::locks::LockGuard guard(lock_);
    if (!unknown_ && !kept_) {
        return;
    }
    // Read under the lock, so that no copy is written between the reading and the taking away.
    const auto ticket = openTicket();
    // An unreadable ticket changes nothing, so the next call asks again.
    if (!ticket && ticket.error() != policy::PolicyResultCode::settingsTicketRequired) {
        return;
    }
    if (ticket && kept_ && kept_->transactionID == ticket->transactionID) {
        return;
    }
    // Sparing the ticket user's copy and recording it lets later calls for this ticket return
    // above.
    if (ticket && unknown_) {
        if (PolicyRemovalHelperStage::clear(layout, ticket->controllerUID)) {
            unknown_ = false;
            kept_ = Kept{ticket->transactionID, ticket->controllerUID};
        }
        return;
    }
    if (PolicyRemovalHelperStage::clear(layout)) {
        unknown_ = false;
        kept_.reset();
    }
}

} // namespace quenlith::policyd

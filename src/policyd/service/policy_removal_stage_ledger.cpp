/*
 * Compares and records under one lock, so two simultaneous requests for a ticket cannot both get
 * true.
 */
#include "policyd/service/policy_removal_stage_ledger.hpp"

namespace quenlith::policyd {

bool PolicyRemovalStageLedger::take(const std::string& transactionID) {
    platform::locks::LockGuard guard(lock_);
    if (taken_ == transactionID) {
        return false;
    }
    taken_ = transactionID;
    return true;
}

} // namespace quenlith::policyd

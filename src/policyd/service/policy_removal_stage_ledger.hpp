#pragma once

#include <optional>
#include <string>

#include "platform/locks/checked_mutex.hpp"

namespace quenlith::policyd {

// Which removal ticket has had its stage copy: Guardian writes the update helper into a removal stage
// once per ticket, however many requests and connections its user makes. Only one ticket is open at a
// time and each has a fresh transaction, so the last one taken is all it needs to remember; it lives
// as long as the daemon, which does not exit while a ticket is open.
class PolicyRemovalStageLedger {
public:
    // Takes the one copy of the ticket `transactionID`: false when it was taken already.
    bool take(const std::string& transactionID);

private:
    platform::locks::CheckedMutex lock_;
    std::optional<std::string> taken_ GUARDED_BY(lock_);
};

} // namespace quenlith::policyd

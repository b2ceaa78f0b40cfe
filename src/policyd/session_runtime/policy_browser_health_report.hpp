#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "policy_shared/protocol/policy_value_messages.hpp"

namespace quenlith::policyd {

// A browser health report as the runtime keeps it: what the engine reported, when it arrived (system
// uptime in seconds) and on which connection.
struct PolicyBrowserHealthReport {
    double receivedUptime = 0;
    std::string sessionID;
    std::int64_t sessionRevision = 0;
    std::int64_t catalogRevision = 0;
    bool noRunningBrowser = false;
    std::vector<policy::PolicyBrowserHealthEntryV1> entries;
    std::string connectionID;
    std::int64_t sequence = 0;
    std::string policyDigest;
    friend bool operator==(const PolicyBrowserHealthReport&, const PolicyBrowserHealthReport&) = default;
};

} // namespace quenlith::policyd

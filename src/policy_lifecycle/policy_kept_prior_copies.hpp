#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "platform/log/logger.hpp"
#include "policy_lifecycle/policy_service_transaction_error.hpp"
#include "policy_lifecycle/policy_transaction_files.hpp"

namespace quenlith::lifecycle {

// The prior copies of the application that the user's update helper kept aside beside the installed
// one when it could not remove them.
class PolicyKeptPriorCopies {
public:
    PolicyKeptPriorCopies(const PolicyTransactionFiles& files, platform::log::Logger logger);

    // Removes each prior copy of the application that a finished update of the user's helper kept
    // aside beside the installed one, because the helper could not remove it; the names of the
    // folders removed. Folders of runs not finished, or still in use, are left to the helper.
    PolicyLifecycleResult<std::vector<std::string>> removeKeptPriorCopies() const;

private:
    PolicyServicePaths paths_;
    platform::log::Logger logger_;
};

} // namespace quenlith::lifecycle

#pragma once

#include <chrono>

#include "platform/launch/service_manager.hpp"

namespace quenlith::platform::launch {

// The service manager back end that asks the supervisor over its control socket. A supervisor that
// cannot be reached, or that does not answer within the time limit, gives status 125. A print, which
// changes nothing, is asked once more when the supervisor closed the connection without answering (it
// closes what it cannot take in when full); a verb that changes something is never sent twice.
class SupervisorClient final : public ServiceManager {
public:
    explicit SupervisorClient(layout::Layout layout, std::chrono::milliseconds timeLimit = std::chrono::seconds(30));

    LaunchctlResult print(const DomainTarget& target) override;
    LaunchctlResult bootstrap(const DomainTarget& domain, const std::filesystem::path& plist) override;
    LaunchctlResult kickstart(const DomainTarget& service, bool killRunning) override;
    LaunchctlResult bootout(const DomainTarget& service) override;

private:
    // `closedUnanswered`, when given, tells whether the connection ended before any answer.
    LaunchctlResult send(const struct ControlRequest& request, bool* closedUnanswered = nullptr);

    layout::Layout layout_;
    std::chrono::milliseconds timeLimit_;
};

} // namespace quenlith::platform::launch

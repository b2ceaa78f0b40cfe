#pragma once

#include <chrono>

#include "platform/launch/service_manager.hpp"

namespace quenlith::platform::launch {

// The service manager back end that asks the supervisor over its control socket. A supervisor that
// cannot be reached, or that does not answer within the time limit, gives status 125.
class SupervisorClient final : public ServiceManager {
public:
    explicit SupervisorClient(layout::Layout layout, std::chrono::milliseconds timeLimit = std::chrono::seconds(30));

    CommandResult print(const DomainTarget& target) override;
    CommandResult bootstrap(const DomainTarget& domain, const std::filesystem::path& plist) override;
    CommandResult kickstart(const DomainTarget& service, bool killRunning) override;
    CommandResult bootout(const DomainTarget& service) override;

private:
    CommandResult send(const struct ControlRequest& request);

    layout::Layout layout_;
    std::chrono::milliseconds timeLimit_;
};

} // namespace quenlith::platform::launch

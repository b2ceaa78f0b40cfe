#pragma once

#include <cstdint>
#include <expected>
#include <string>

namespace quenlith::policyd {

struct PolicyEngineServiceError {
    std::string message;
    friend bool operator==(const PolicyEngineServiceError&, const PolicyEngineServiceError&) = default;
};

// What the runtime needs of the service that starts and stops each user's runtime agent.
class PolicyEngineService {
public:
    virtual ~PolicyEngineService() = default;
    // Stops every runtime-agent instance of `uid`.
    virtual std::expected<void, PolicyEngineServiceError> stopForMaintenance(std::uint32_t uid) = 0;
};

} // namespace quenlith::policyd

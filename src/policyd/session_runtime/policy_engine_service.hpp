#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace quenlith::policyd {

// Why the engine service failed.
enum class PolicyEngineServiceFailure {
    unavailable,        // the process table cannot be listed, or the agent cannot be started
    unsafeInstallation, // the installed agent fails a check, or a process runs its executable unsigned
    failedToStop,       // an instance or the service job is still there after stopping
};

// "unavailable", "unsafeInstallation", "failedToStop".
constexpr std::string_view toString(PolicyEngineServiceFailure failure) {
    switch (failure) {
    case PolicyEngineServiceFailure::unavailable:
        return "unavailable";
    case PolicyEngineServiceFailure::unsafeInstallation:
        return "unsafeInstallation";
    case PolicyEngineServiceFailure::failedToStop:
        return "failedToStop";
    }
    return {};
}

struct PolicyEngineServiceError {
    std::string message;
    PolicyEngineServiceFailure failure = PolicyEngineServiceFailure::unavailable;
    friend bool operator==(const PolicyEngineServiceError&, const PolicyEngineServiceError&) = default;
};

// What the runtime needs of the service that starts and stops each user's runtime agent.
class PolicyEngineService {
public:
    virtual ~PolicyEngineService() = default;
    // Stops every runtime-agent instance (those of `uid` and any other user's found running) and
    // unloads the agent from the users' sessions.
    virtual std::expected<void, PolicyEngineServiceError> stopForMaintenance(std::uint32_t uid) = 0;
};

} // namespace quenlith::policyd

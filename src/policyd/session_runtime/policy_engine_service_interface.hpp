#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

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

// The per-user service jobs the engine service manages.
enum class PolicyEngineJob { runtime };

// One running agent process.
struct PolicyEngineInstance {
    std::uint32_t uid = 0;
    std::int32_t pid = 0;
    std::uint64_t start = 0; // start identity
    PolicyEngineJob job = PolicyEngineJob::runtime;
    friend bool operator==(const PolicyEngineInstance&, const PolicyEngineInstance&) = default;
};

// The service that starts and stops each user's runtime agent: start it, list and identify its
// instances, retire one, stop them all. An interface so that the daemon's lifetime loop, its runtime
// preparation and its connection handlers can be driven by a fake in tests; the daemon runs
// `SystemPolicyEngineService`.
class PolicyEngineService {
public:
    virtual ~PolicyEngineService() = default;
    // Stops every runtime-agent instance (those of `uid` and any other user's found running) and
    // unloads the agent from the users' sessions.
    virtual std::expected<void, PolicyEngineServiceError> stopForMaintenance(std::uint32_t uid) const = 0;
    virtual std::expected<void, PolicyEngineServiceError> activate(std::uint32_t uid,
                                                                   const std::function<bool()>& stillRequired) const = 0;
    virtual std::expected<std::vector<PolicyEngineInstance>, PolicyEngineServiceError> instances(
        PolicyEngineJob job) const = 0;
    virtual std::optional<PolicyEngineInstance> instance(std::int32_t pid, std::uint32_t uid,
                                                         PolicyEngineJob job) const = 0;
    virtual std::expected<void, PolicyEngineServiceError> retire(const PolicyEngineInstance& instance,
                                                                 const std::function<bool()>& stillRequired) const = 0;
};

} // namespace quenlith::policyd

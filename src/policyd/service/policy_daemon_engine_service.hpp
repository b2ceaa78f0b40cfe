#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "policyd/session_runtime/policy_engine_service.hpp"
#include "policyd/service/system_policy_engine_service.hpp"

namespace quenlith::policyd {

// What the daemon's service side does with the runtime agent: start it, list and identify its
// instances, retire one, stop them all. One interface so the lifetime loop, the runtime preparation
// and the connection handlers can be driven by a fake in tests; the daemon uses the system engine
// service through `SystemPolicyDaemonEngineService`.
class PolicyDaemonEngineService : public PolicyEngineService {
public:
    virtual std::expected<void, PolicyEngineServiceError> activate(std::uint32_t uid,
                                                                   const std::function<bool()>& stillRequired) = 0;
    virtual std::expected<std::vector<PolicyEngineInstance>, PolicyEngineServiceError> instances(
        PolicyEngineJob job) = 0;
    virtual std::optional<PolicyEngineInstance> instance(std::int32_t pid, std::uint32_t uid, PolicyEngineJob job) = 0;
    virtual std::expected<void, PolicyEngineServiceError> retire(const PolicyEngineInstance& instance,
                                                                 const std::function<bool()>& stillRequired) = 0;
};

// The system engine service behind the daemon's interface.
class SystemPolicyDaemonEngineService final : public PolicyDaemonEngineService {
public:
    explicit SystemPolicyDaemonEngineService(std::shared_ptr<SystemPolicyEngineService> service)
        : service_(std::move(service)) {}

    std::expected<void, PolicyEngineServiceError> stopForMaintenance(std::uint32_t uid) override {
        return service_->stopForMaintenance(uid);
    }
    std::expected<void, PolicyEngineServiceError> activate(std::uint32_t uid,
                                                           const std::function<bool()>& stillRequired) override {
        return service_->activate(uid, stillRequired);
    }
    std::expected<std::vector<PolicyEngineInstance>, PolicyEngineServiceError> instances(PolicyEngineJob job) override {
        return service_->instances(job);
    }
    std::optional<PolicyEngineInstance> instance(std::int32_t pid, std::uint32_t uid, PolicyEngineJob job) override {
        return service_->instance(pid, uid, job);
    }
    std::expected<void, PolicyEngineServiceError> retire(const PolicyEngineInstance& instance,
                                                         const std::function<bool()>& stillRequired) override {
        return service_->retire(instance, stillRequired);
    }

private:
    std::shared_ptr<SystemPolicyEngineService> service_;
};

} // namespace quenlith::policyd

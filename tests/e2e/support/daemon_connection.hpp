#pragma once

#include <sys/types.h>

#include <chrono>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/layout/layout.hpp"
#include "platform/xpc/connection.hpp"
#include "platform/xpc/service_client.hpp"

namespace quenlith::testing::guardian {

struct DaemonConnectOptions {
    std::chrono::milliseconds deadline{5000};
    // Demand the daemon's root identity and code signature, as the application and the agent do.
    bool verifyServer = true;
    // How this end answers the daemon's maintenance callback; none: never.
    std::optional<bool> maintenanceAnswer = true;
};

// One connection to the daemon's service, made from this process as the product's peers make it:
// the daemon is verified before use, the operational interface is the remote one, and the controller
// interface is exported so the daemon can call back.
class DaemonConnection {
public:
    static std::expected<std::shared_ptr<DaemonConnection>, platform::xpc::ConnectError> open(
        const platform::layout::Layout& layout, const DaemonConnectOptions& options = {});
    ~DaemonConnection();

    platform::xpc::CallResult call(std::string_view selector, platform::xpc::ArchiveValue argument,
                                   std::chrono::milliseconds timeout = std::chrono::milliseconds(5000));
    bool isValid() const { return connection_->isValid(); }
    void close() { connection_->invalidate(); }
    pid_t servingPid() const { return connection_->peer().pid; }
    // The transaction ids of the maintenance callbacks received.
    std::vector<std::string> maintenanceRequests() const;

    struct Callbacks;

private:
    DaemonConnection(std::shared_ptr<platform::xpc::Connection> connection, std::shared_ptr<Callbacks> callbacks)
        : connection_(std::move(connection)), callbacks_(std::move(callbacks)) {}

    std::shared_ptr<platform::xpc::Connection> connection_;
    std::shared_ptr<Callbacks> callbacks_;
};

// The daemon's code requirement and installed program under `layout`.
std::string daemonRequirement();

} // namespace quenlith::testing::guardian

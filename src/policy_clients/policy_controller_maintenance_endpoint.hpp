#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string_view>

#include "platform/dispatch/dispatch.hpp"
#include "platform/xpc/connection.hpp"

namespace quenlith::clients {

// Answers the daemon's call back on a controller connection, `prepareForProductMaintenance:withReply:`,
// which asks the process to get out of the way of a maintenance transaction. It replies at once and
// acts 0.2 s later on the main queue. The act is the process's own: the application quits through its
// normal termination path, the runtime agent shuts its engine runtime down. Keeps no state; the
// transport exports a new one on every connection it makes.
class PolicyControllerMaintenanceEndpoint final : public platform::xpc::ExportedObject {
public:
    using Action = std::function<void()>;
    static constexpr std::chrono::milliseconds actionDelay{200};

    PolicyControllerMaintenanceEndpoint(std::shared_ptr<platform::dispatch::Queue> mainQueue, Action act)
        : mainQueue_(std::move(mainQueue)), act_(std::move(act)) {}

    // False for a transaction id that is not a canonical UUID (nothing happens); otherwise true, and
    // one act is scheduled. The id is checked only, never kept.
    bool prepareForProductMaintenance(std::string_view transactionID);

    void handleCall(const platform::xpc::MethodDescription& method, platform::xpc::ArchiveValue argument,
                    platform::xpc::ReplyBlock reply) override;

private:
    std::shared_ptr<platform::dispatch::Queue> mainQueue_;
    Action act_;
};

} // namespace quenlith::clients

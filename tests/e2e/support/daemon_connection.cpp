/*
 * Opens a connection to the daemon's service from the test's own process, sends calls over it and
 * records what the daemon asks back. The callback object gets its answer and is installed before
 * the connection is resumed. Callbacks and the test meet only in that object, under its lock:
 * handleCall appends transaction ids and maintenanceRequests copies them out.
 */
#include "daemon_connection.hpp"

#include <cstdio>

#include "policy_clients/policy_daemon_connector.hpp"
#include "policy_shared/protocol/policy_xpc_interfaces.hpp"
#include "policy_shared/protocol/policy_xpc_service.hpp"

namespace quenlith::testing::guardian {

struct DaemonConnection::Callbacks final : platform::xpc::ExportedObject {
    std::optional<bool> answer;
    // Guards the two lists below; answer is set in open before the object is shared and only read
    // afterwards.
    mutable std::mutex lock;
    std::vector<std::string> transactions;
    // Replies never given: kept so the daemon waits for its own time limit.
    std::vector<platform::xpc::ReplyBlock> unanswered;

    void handleCall(const platform::xpc::MethodDescription&, platform::xpc::ArchiveValue argument,
                    platform::xpc::ReplyBlock reply) override {
        std::lock_guard guard(lock);
        // An argument that is not a string is still recorded, as an empty id, so the number of
        // requests stays right.
        transactions.push_back(argument.is_string() ? argument.get<std::string>() : std::string());
        // Told on standard error too: a test sees the request even when the process is gone soon after.
        std::fprintf(stderr, "maintenance requested: %s\n", transactions.back().c_str());
        if (answer) {
            reply(platform::xpc::ArchiveValue(*answer));
        } else {
            unanswered.push_back(std::move(reply));
        }
    }
};

std::string daemonRequirement() { return std::string(policy::PolicyXPCService::serviceCodeSigningRequirement); }

std::expected<std::shared_ptr<DaemonConnection>, platform::xpc::ConnectError> DaemonConnection::open(
    const platform::layout::Layout& layout, const DaemonConnectOptions& options) {
    // Verified as the product's clients verify the daemon, or (for tests of the daemon's refusals) not.
    auto connection = options.verifyServer
                          ? clients::connectToDaemon(layout, options.deadline)
                          : platform::xpc::connectToService(layout, policy::PolicyXPCService::machServiceName,
                                                            platform::xpc::ConnectOptions{options.deadline, std::nullopt});
    if (!connection) {
        return std::unexpected(connection.error());
    }
    auto callbacks = std::make_shared<Callbacks>();
    callbacks->answer = options.maintenanceAnswer;
    (*connection)->setRemoteInterface(policy::PolicyXPCInterfaces::operational());
    (*connection)->setExportedInterface(policy::PolicyXPCInterfaces::controller());
    (*connection)->setExportedObject(callbacks);
    (*connection)->resume();
    // The constructor is private, so std::make_shared could not call it; a member may use new.
    return std::shared_ptr<DaemonConnection>(new DaemonConnection(std::move(*connection), std::move(callbacks)));
}

// Invalidated explicitly: the connection is shared, so dropping this reference alone need not end
// it.
DaemonConnection::~DaemonConnection() { connection_->invalidate(); }

platform::xpc::CallResult DaemonConnection::call(std::string_view selector, platform::xpc::ArchiveValue argument,
                                                 std::chrono::milliseconds timeout) {
    return connection_->callSync(selector, std::move(argument), timeout);
}

std::vector<std::string> DaemonConnection::maintenanceRequests() const {
    // The caller gets a copy made under the lock and can go through it while further callbacks
    // arrive.
    std::lock_guard guard(callbacks_->lock);
    return callbacks_->transactions;
}

} // namespace quenlith::testing::guardian

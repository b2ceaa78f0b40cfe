#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "platform/json/value.hpp"
#include "platform/xpc/archive.hpp"
#include "platform/xpc/connection.hpp"
#include "policy_shared/protocol/policy_completion_receipt_message.hpp"
#include "policy_shared/protocol/policy_hello_messages.hpp"
#include "policy_shared/protocol/policy_status_messages.hpp"
#include "policy_shared/protocol/policy_browser_health_messages.hpp"
#include "policy_shared/protocol/policy_product_maintenance_messages.hpp"
#include "policy_test_messages.hpp"

namespace quenlith::testing::guardian {

// A call that got no reply value: the transport's error kind ("timed_out", "invalidated", ...).
struct CallFailure {
    std::string kind;
    int code = 0;
    friend bool operator==(const CallFailure&, const CallFailure&) = default;
};
using CallOutcome = std::expected<platform::xpc::ArchiveValue, CallFailure>;

class DaemonLink;

// A peer process (the application, the lifecycle client, the runtime agent...) reached through its
// PeerProtocol socket. Requests that cannot be delivered throw std::runtime_error.
class RemotePeer : public std::enable_shared_from_this<RemotePeer> {
public:
    // Connects to the peer's socket, retrying until `deadline`.
    static std::shared_ptr<RemotePeer> attach(const std::filesystem::path& socket,
                                              std::chrono::milliseconds deadline = std::chrono::seconds(10));

    platform::json::Value request(const platform::json::Value& request);
    pid_t pid();

    struct ConnectFailure {
        std::string message;
        int code = 0;
    };
    // Opens a daemon connection inside the peer.
    std::expected<DaemonLink, ConnectFailure> connect(std::chrono::milliseconds deadline = std::chrono::seconds(5),
                                                      std::optional<bool> maintenanceAnswer = true);
    // The same, trying again until `deadline` (a daemon ending when idle closes a connection that
    // arrives as it goes); throws when no connection is made.
    DaemonLink link(std::chrono::milliseconds deadline = std::chrono::seconds(15));

private:
    explicit RemotePeer(std::shared_ptr<platform::xpc::Connection> connection) : connection_(std::move(connection)) {}
    std::shared_ptr<platform::xpc::Connection> connection_;
};

// One daemon connection held by a peer, with the operations typed as the Guardian protocol types them.
class DaemonLink {
public:
    DaemonLink(std::shared_ptr<RemotePeer> peer, int id) : peer_(std::move(peer)), id_(id) {}

    int id() const { return id_; }
    CallOutcome call(std::string_view selector, const platform::xpc::ArchiveValue& argument,
                     std::chrono::milliseconds timeout = std::chrono::seconds(5));
    bool valid();
    void close();
    std::vector<std::string> maintenanceRequests();

    // Sends `message` and decodes the reply as R; throws when no such reply came.
    template <class R, class M>
    R send(std::string_view selector, const M& message, std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
        const auto outcome = call(selector, platform::xpc::archive(message), timeout);
        if (!outcome) {
            throw std::runtime_error(std::string(selector) + " failed: " + outcome.error().kind);
        }
        auto reply = platform::xpc::unarchive<R>(*outcome);
        if (!reply) {
            throw std::runtime_error(std::string(selector) + " answered an unexpected value");
        }
        return std::move(*reply);
    }

    policy::PolicyServiceHelloV1 hello(const policy::PolicyClientHelloV1& hello = Messages::hello());
    policy::PolicyStatusResponseV1 status();
    policy::PolicyHealthSnapshotV2 health();
    policy::PolicyOperationResultV1 prepareRuntime(std::chrono::milliseconds timeout = std::chrono::seconds(15));
    // Begins a session; the same request is sent again (for up to 5 s) while the daemon answers "busy".
    policy::PolicyOperationResultV1 begin(const policy::PolicyBeginRequestV2& request,
                                          std::chrono::milliseconds timeout = std::chrono::seconds(8));
    // Tries again (for up to 5 s) while the daemon answers "busy" or "rate_limited".
    policy::PolicyOperationResultV1 stopNormal(const std::string& sessionID, std::int64_t revision);
    std::optional<policy::PolicyCompletionReceiptV1> fetchReceipt();
    // Tries again (for up to 5 s) while the daemon answers "busy" or "rate_limited".
    policy::PolicyOperationResultV1 acknowledge(const policy::PolicyCompletionReceiptV1& receipt);

    // Runs `operation` on this link. Once a session has completed in its lifetime, an idle daemon ends
    // itself whatever connections are held, and the service manager starts it again on the next
    // connection only after its restart interval (10 s): when the operation fails because the daemon
    // went away, the link connects again, says hello and repeats the operation, until `deadline`.
    template <class Operation>
    auto surviving(Operation operation, std::chrono::milliseconds deadline = std::chrono::seconds(30))
        -> decltype(operation(*this)) {
        const auto until = std::chrono::steady_clock::now() + deadline;
        for (;;) {
            try {
                return operation(*this);
            } catch (const std::runtime_error&) {
                if (!reconnectIfGone(until)) {
                    throw;
                }
            }
        }
    }

private:
    // When the daemon has closed this connection: connects again (before `until`) and answers true.
    // False when the connection still stands, so the failure had another cause.
    bool reconnectIfGone(std::chrono::steady_clock::time_point until);

    std::shared_ptr<RemotePeer> peer_;
    int id_;
};

} // namespace quenlith::testing::guardian

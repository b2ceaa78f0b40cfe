#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/layout/layout.hpp"
#include "platform/xpc/connection.hpp"
#include "policy_clients/policy_client_error.hpp"
#include "policy_clients/policy_controller_maintenance_endpoint.hpp"
#include "policy_clients/policy_daemon_connector.hpp"
#include "policy_shared/protocol/policy_hello_messages.hpp"

namespace quenlith::clients {

// A process's one negotiated connection to the daemon. It makes the connection when an operation
// needs one, negotiates the protocol once per connection with a hello, gates each operation on the
// capabilities the daemon announced, and runs each operation under a reply deadline. A connection
// that failed in any way but a missing capability is dropped and never reused; the next operation
// makes a new one. The connection that carried a runtime preparation stays open for its preparation
// owner until that owner releases it (or it fails).
//
// Operations block the calling thread. The transport's fields sit behind one mutex that is never held
// while anything is awaited (a connection being made, a hello, a reply), so operations of several
// threads interleave only at those waits; every wait is followed by a check that the connection is
// still the one it was, by the connection's epoch, which grows whenever a connection is made or
// dropped. A late handler of an old connection therefore never tears down a newer one.
class PolicyXPCTransport {
public:
    // Makes a new connection, not yet resumed; a failure carries the transport's error code and what
    // the connection met.
    using ConnectionFactory =
        std::function<std::expected<std::shared_ptr<platform::xpc::Connection>, DaemonConnectFailure>()>;
    // Whether it is worth trying to reach the daemon at all.
    using ServiceAvailable = std::function<bool()>;

    struct Options {
        // The hello's reply deadline.
        std::chrono::milliseconds helloDeadline{5000};
        // The client build announced in the hello (the bundle's CFBundleVersion rule).
        std::int64_t clientBuild = 1;
        // Where and what the controller maintenance endpoint of each connection acts; without a queue
        // or an act it answers the daemon and does nothing.
        std::shared_ptr<platform::dispatch::Queue> mainQueue;
        PolicyControllerMaintenanceEndpoint::Action maintenanceAct;
    };

    // The daemon's service as the application and the agent reach it: the socket of
    // "com.quenlith.policyd", served by root from a root-owned folder by code that meets the daemon's
    // code requirement (policy_daemon_connector.hpp).
    static ConnectionFactory daemonConnectionFactory(platform::layout::Layout layout,
                                                     std::chrono::milliseconds connectDeadline = std::chrono::seconds(5));
    // True unless the protection service's footprint is definitely absent.
    static ServiceAvailable daemonAvailability(platform::layout::Layout layout);

    PolicyXPCTransport(ConnectionFactory connectionFactory, ServiceAvailable serviceAvailable, Options options);
    // The daemon's service under `layout`, with the running bundle's client build.
    explicit PolicyXPCTransport(platform::layout::Layout layout, Options options = defaultOptions());
    ~PolicyXPCTransport();
    PolicyXPCTransport(const PolicyXPCTransport&) = delete;
    PolicyXPCTransport& operator=(const PolicyXPCTransport&) = delete;

    // The running bundle's client build, everything else default.
    static Options defaultOptions();

    // The daemon's methods as one operation reaches them: each call has what is left of the
    // operation's deadline.
    class Proxy {
    public:
        std::expected<platform::xpc::ArchiveValue, PolicyClientError> call(std::string_view selector,
                                                                          platform::xpc::ArchiveValue argument);
        // Sends `message` and decodes the reply as R; a reply of another shape is `unavailable`.
        template <class R, class M>
        std::expected<R, PolicyClientError> send(std::string_view selector, const M& message) {
            auto value = call(selector, platform::xpc::archive(message));
            if (!value) {
                return std::unexpected(value.error());
            }
            auto reply = platform::xpc::unarchive<R>(*value);
            if (!reply) {
                return std::unexpected(PolicyClientError::unavailable());
            }
            return std::move(*reply);
        }

    private:
        friend class PolicyXPCTransport;
        Proxy(std::shared_ptr<platform::xpc::Connection> connection, std::chrono::steady_clock::time_point deadline)
            : connection_(std::move(connection)), deadline_(deadline) {}
        std::shared_ptr<platform::xpc::Connection> connection_;
        std::chrono::steady_clock::time_point deadline_;
    };

    struct Request {
        std::vector<std::string> requiredCapabilities;
        bool readOnly = false; // tried a second time on a new connection when the first attempt fails
                               // (any request is when its connection failed before it was sent)
        std::chrono::milliseconds deadline{5000};
        std::optional<std::string> preparationOwner; // binds the connection to this preparation
    };
    // The body calls exactly one daemon method through the proxy (the completion receipt's follow-up
    // status call shares the deadline) and answers its reply.
    template <class T>
    using Body = std::function<std::expected<T, PolicyClientError>(Proxy& proxy, const std::vector<std::string>& capabilities)>;

    // The capability list of the negotiated hello, negotiating first if needed.
    std::expected<std::vector<std::string>, PolicyClientError> capabilities();

    template <class T>
    std::expected<T, PolicyClientError> request(const Request& request, const Body<T>& body) {
        std::optional<T> value;
        auto done = perform(request, [&](Proxy& proxy, const std::vector<std::string>& capabilities)
                                         -> std::expected<void, PolicyClientError> {
            auto answer = body(proxy, capabilities);
            if (!answer) {
                return std::unexpected(answer.error());
            }
            value.emplace(std::move(*answer));
            return {};
        });
        if (!done) {
            return std::unexpected(done.error());
        }
        return std::move(*value);
    }

    // Drops the connection if, and only if, it is bound to this preparation owner.
    void disconnectPreparation(const std::string& owner);

    // The current epoch (for diagnostics and tests).
    std::uint64_t epoch() const;

    struct State;

private:
    struct Negotiated;
    using Step = std::function<std::expected<void, PolicyClientError>(Proxy&, const std::vector<std::string>&)>;
    std::expected<void, PolicyClientError> perform(const Request& request, const Step& body);
    std::expected<Negotiated, PolicyClientError> negotiatedConnection();

    std::shared_ptr<State> state_;
};

} // namespace quenlith::clients

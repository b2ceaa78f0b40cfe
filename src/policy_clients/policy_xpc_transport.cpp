/*
 * Runs client requests over one shared daemon connection that is made on demand, greeted once and
 * replaced after it fails. A request goes from perform to negotiatedConnection, where the first
 * caller connects and says hello while others wait on the same future, and then to the caller's
 * step with a proxy bound by a deadline. The epoch in the shared state advances whenever a
 * connection is begun or dropped, which lets late handlers and slow callers see that theirs is no
 * longer current. Connections are invalidated outside the mutex.
 */
#include "policy_clients/policy_xpc_transport.hpp"

#include <algorithm>
#include <future>

#include "platform/bundle/running_bundle.hpp"
#include "platform/crypto/random.hpp"
#include "platform/locks/checked_mutex.hpp"
#include "policy_clients/policy_daemon_connector.hpp"
#include "policy_clients/policy_service_footprint.hpp"
#include "policy_shared/protocol/policy_xpc_interfaces.hpp"

namespace quenlith::clients {
namespace xpc = platform::xpc;
namespace S = policy::PolicyXPCSelectors;
using Clock = std::chrono::steady_clock;

namespace {

// Timeouts are kept apart from failed connections because perform repeats an unsent write only
// after a failed connection.
PolicyClientError errorOf(const xpc::CallError& error) {
    if (error.kind == xpc::CallError::Kind::timedOut) {
        return PolicyClientError::timedOut();
    }
    return PolicyClientError::connectionFailed(error.code);
}

} // namespace

// The outcome of one hello: the connection it was made on and the daemon's answer.
struct HelloOutcome {
    std::shared_ptr<xpc::Connection> connection;
    policy::PolicyServiceHelloV1 hello;
};
using HelloFuture = std::shared_future<std::expected<HelloOutcome, PolicyClientError>>;

// Shared ownership lets the connection's handlers hold the state weakly and do nothing once it is
// gone. The factory, the availability test and the options are set in the constructor and read
// without the mutex afterwards.
struct PolicyXPCTransport::State : std::enable_shared_from_this<State> {
    ConnectionFactory connectionFactory;
    ServiceAvailable serviceAvailable;
    Options options;

    mutable platform::locks::CheckedMutex mutex;
    std::shared_ptr<xpc::Connection> connection GUARDED_BY(mutex); // none while the current one is still being made
    std::optional<HelloFuture> hello GUARDED_BY(mutex); // present while a connection is made, negotiating or negotiated
    // Whoever last claimed the connection through perform; only that owner can drop it through
    // disconnectPreparation. Each drop clears it.
    std::optional<std::string> preparationOwner GUARDED_BY(mutex);
    // Starting from 0, the first connection runs at epoch 1, dropping it moves to 2, and the next
    // one runs at 3.
    std::uint64_t epoch GUARDED_BY(mutex) = 0;

    // Drops the connection of `expected` (when it is still current); the old connection is invalidated
    // after the mutex is released.
    void invalidate(std::uint64_t expected) EXCLUDES(mutex) {
        std::shared_ptr<xpc::Connection> old;
        {
            platform::locks::LockGuard guard(mutex);
            // A handler of an older connection must leave the present one alone. A repeated call
            // for the same epoch also ends here, since the first call advanced it.
            if (epoch != expected) {
                return;
            }
            old = dropConnection();
        }
        if (old) {
            old->invalidate();
        }
    }

    // Forgets the current connection and its greeting, and returns the connection for the caller to
    // invalidate once it let go of the mutex.
    std::shared_ptr<xpc::Connection> dropConnection() REQUIRES(mutex) {
        auto old = std::move(connection);
        connection.reset();
        // Clearing the future makes the next caller connect anew. Callers already waiting hold
        // their own copy and still receive its outcome.
        hello.reset();
        preparationOwner.reset();
        ++epoch;
        return old;
    }

    // Makes and configures the connection of epoch `e`, then negotiates on it.
    std::expected<HelloOutcome, PolicyClientError> connectAndGreet(std::uint64_t e) {
        // Runs without the mutex because connecting can block. The epoch may move on meanwhile,
        // which is why it is compared again before the connection is published.
        auto made = connectionFactory();
        if (!made) {
            return std::unexpected(PolicyClientError::connectionFailed(made.error().code, made.error().cause));
        }
        auto connection = std::move(*made);
        connection->setRemoteInterface(policy::PolicyXPCInterfaces::operational());
        connection->setExportedInterface(policy::PolicyXPCInterfaces::controller());
        connection->setExportedObject(
            std::make_shared<PolicyControllerMaintenanceEndpoint>(options.mainQueue, options.maintenanceAct));
        // Invalidation and interruption alike: drop the connection when it is still the current one, so
        // an interrupted connection is never used again.
        const std::weak_ptr<State> weak = weak_from_this();
        // The epoch is captured by value, so the handler can drop only the connection it was set
        // for.
        const auto dropWhenCurrent = [weak, e] {
            if (const auto state = weak.lock()) {
                state->invalidate(e);
            }
        };
        connection->setInvalidationHandler(dropWhenCurrent);
        connection->setInterruptionHandler(dropWhenCurrent);
        bool current = false;
        {
            platform::locks::LockGuard guard(mutex);
            // Comparing and publishing under one lock leaves no gap in which a drop could miss the
            // new connection.
            current = epoch == e;
            if (current) {
                this->connection = connection;
            }
        }
        if (!current) {
            // Dropped while it was being made.
            connection->invalidate();
            return std::unexpected(PolicyClientError::unavailable());
        }
        // Interfaces, exported object and handlers are set while the connection is still
        // suspended. It is also published by now, so a handler that fires from here on finds it
        // and can drop it.
        connection->resume();
        return greet(std::move(connection));
    }

    std::expected<HelloOutcome, PolicyClientError> greet(std::shared_ptr<xpc::Connection> connection) {
        const auto proxy = connection->remoteObjectProxy();
        if (!proxy || !proxy->conformsTo(policy::PolicyXPCProtocolNames::operational)) {
            return std::unexpected(PolicyClientError::unavailable());
        }
        const policy::PolicyClientHelloV1 request(1, 1, 0, 0, options.clientBuild, platform::crypto::randomUUID());
        const auto reply = proxy->callSync(S::negotiate, xpc::archive(request), options.helloDeadline);
        if (!reply) {
            return std::unexpected(errorOf(reply.error()));
        }
        auto hello = xpc::unarchive<policy::PolicyServiceHelloV1>(*reply);
        if (!hello) {
            return std::unexpected(PolicyClientError::unavailable());
        }
        // A refused hello is reported as incompatible, which perform does not retry even for a
        // read.
        if (hello->result() != "ok" || hello->selectedMinor() < 0) {
            return std::unexpected(PolicyClientError::incompatible());
        }
        return HelloOutcome{std::move(connection), std::move(*hello)};
    }
};

// A greeted connection with the epoch at which it was current, so that perform can test it once
// more and drop exactly this one on failure.
struct PolicyXPCTransport::Negotiated {
    std::shared_ptr<xpc::Connection> connection;
    policy::PolicyServiceHelloV1 hello;
    std::uint64_t epoch = 0;
};

PolicyXPCTransport::ConnectionFactory PolicyXPCTransport::daemonConnectionFactory(platform::layout::Layout layout,
                                                                                  std::chrono::milliseconds connectDeadline) {
    return [layout = std::move(layout),
            connectDeadline]() -> std::expected<std::shared_ptr<xpc::Connection>, DaemonConnectFailure> {
        auto connection = connectToDaemon(layout, connectDeadline);
        if (!connection) {
            return std::unexpected(DaemonConnectFailure(connection.error().code, connection.error().message));
        }
        return std::move(*connection);
    };
}

PolicyXPCTransport::ServiceAvailable PolicyXPCTransport::daemonAvailability(platform::layout::Layout layout) {
    // The paths are resolved once, but the disk is examined on each call, so a later installation
    // or removal is noticed. Doubt counts as available, which leaves the verdict to the connection
    // attempt.
    return [paths = PolicyServiceFootprint::installedPaths(layout)] {
        return !PolicyServiceFootprint::isDefinitelyAbsent(paths);
    };
}

PolicyXPCTransport::Options PolicyXPCTransport::defaultOptions() {
    Options options;
    options.clientBuild = platform::bundle::buildNumber(platform::bundle::mainBundle());
    return options;
}

PolicyXPCTransport::PolicyXPCTransport(ConnectionFactory connectionFactory, ServiceAvailable serviceAvailable,
                                       Options options)
    : state_(std::make_shared<State>()) {
    state_->connectionFactory = std::move(connectionFactory);
    state_->serviceAvailable = std::move(serviceAvailable);
    state_->options = std::move(options);
}

// The hello deadline is used twice, once for connecting and once for the negotiate call, each time
// at its full length.
PolicyXPCTransport::PolicyXPCTransport(platform::layout::Layout layout, Options options)
    : PolicyXPCTransport(daemonConnectionFactory(layout, options.helloDeadline), daemonAvailability(layout),
                         std::move(options)) {}

PolicyXPCTransport::~PolicyXPCTransport() {
    std::shared_ptr<xpc::Connection> old;
    {
        platform::locks::LockGuard guard(state_->mutex);
        // Dropping advances the epoch first, so a handler set off by the invalidation below finds
        // nothing left to do.
        old = state_->dropConnection();
    }
    if (old) {
        old->invalidate();
    }
}

std::uint64_t PolicyXPCTransport::epoch() const {
    platform::locks::LockGuard guard(state_->mutex);
    return state_->epoch;
}

std::expected<PolicyXPCTransport::Negotiated, PolicyClientError> PolicyXPCTransport::negotiatedConnection() {
    // Asked on every call, even when a greeted connection exists, so requests are turned away once
    // the service's files are surely gone.
    if (!state_->serviceAvailable()) {
        return std::unexpected(PolicyClientError::unavailable());
    }
    // Holds a promise only in the call that makes the connection; every other call just waits on
    // the future.
    std::optional<std::promise<std::expected<HelloOutcome, PolicyClientError>>> ours;
    HelloFuture hello;
    std::uint64_t e = 0;
    {
        platform::locks::LockGuard guard(state_->mutex);
        if (!state_->hello) {
            // No connection: this operation makes it and runs its hello; others wait for the outcome.
            ++state_->epoch;
            ours.emplace();
            state_->hello = ours->get_future().share();
        }
        // Epoch and future are read under the same lock, so they belong to the same connection.
        e = state_->epoch;
        hello = *state_->hello;
    }
    if (ours) {
        // Must run after the mutex is released, because connectAndGreet takes it itself. Setting
        // the value wakes the waiting callers.
        ours->set_value(state_->connectAndGreet(e));
    }
    const auto& outcome = hello.get();
    if (!outcome) {
        state_->invalidate(e);
        return std::unexpected(outcome.error());
    }
    {
        platform::locks::LockGuard guard(state_->mutex);
        // The future keeps its outcome even after the connection was dropped. If a handler moved
        // the epoch from 1 to 2 after a successful hello, a caller still holding epoch 1 must not
        // be given that connection.
        if (state_->epoch == e && state_->connection == outcome->connection) {
            return Negotiated{outcome->connection, outcome->hello, e};
        }
    }
    state_->invalidate(e);
    return std::unexpected(PolicyClientError::unavailable());
}

std::expected<std::vector<std::string>, PolicyClientError> PolicyXPCTransport::capabilities() {
    auto negotiated = negotiatedConnection();
    if (!negotiated) {
        return std::unexpected(negotiated.error());
    }
    return negotiated->hello.capabilities();
}

// Makes at most two attempts. Each obtains a greeted connection, confirms that it is current and
// has the required capabilities, and then runs the step.
std::expected<void, PolicyClientError> PolicyXPCTransport::perform(const Request& request, const Step& body) {
    std::uint64_t noted = 0;
    {
        platform::locks::LockGuard guard(state_->mutex);
        if (request.preparationOwner) {
            // The owner now owns the current or the next connection.
            state_->preparationOwner = request.preparationOwner;
        }
        // The epoch to drop if negotiation yields none. When the service is found absent, this can
        // still name a held connection; after a failed hello the epoch has already moved on and
        // the drop does nothing.
        noted = state_->epoch;
    }
    for (int attempt = 0;; ++attempt) {
        std::uint64_t used = noted;
        std::expected<void, PolicyClientError> outcome;
        bool requestSent = false;
        if (auto negotiated = negotiatedConnection(); !negotiated) {
            outcome = std::unexpected(negotiated.error());
        } else {
            used = negotiated->epoch;
            bool current = false;
            {
                platform::locks::LockGuard guard(state_->mutex);
                // A handler may have dropped the connection since it was handed out. That is
                // reported as unavailable, which only a read retries.
                current = state_->epoch == negotiated->epoch && state_->connection == negotiated->connection;
            }
            const auto& announced = negotiated->hello.capabilities();
            const auto missing = std::find_if(request.requiredCapabilities.begin(), request.requiredCapabilities.end(),
                                              [&](const std::string& name) {
                                                  return std::find(announced.begin(), announced.end(), name) ==
                                                         announced.end();
                                              });
            if (!current) {
                outcome = std::unexpected(PolicyClientError::unavailable());
            } else if (missing != request.requiredCapabilities.end()) {
                // Passed on at once: the connection stays and nothing is retried.
                return std::unexpected(PolicyClientError::incompatible());
            } else {
                // The deadline starts after connecting and the hello, so their time is not taken
                // from it, and a second attempt gets the full length again.
                Proxy proxy(negotiated->connection, Clock::now() + request.deadline);
                // Set before the step runs: from here on the daemon may have acted on the request,
                // so a failed write is not repeated.
                requestSent = true;
                outcome = body(proxy, announced);
            }
        }
        if (outcome) {
            return outcome;
        }
        // An incompatible answer from the step leaves the connection in place for other requests,
        // as a new one would not change it.
        if (outcome.error().kind == PolicyClientError::Kind::incompatible) {
            return outcome;
        }
        state_->invalidate(used);
        // A read is asked once more on a new connection (the daemon ends itself when idle, and one that
        // has begun to exit refuses calls as the connection's end). So is any request whose connection
        // failed before the request itself was sent: nothing of it reached the daemon.
        const bool unsent = !requestSent && outcome.error().kind == PolicyClientError::Kind::connectionFailed;
        // A write whose connection failed at attempt 0 goes round again, and so does a read that
        // failed in its step. A write that failed in its step returns at once, and any failure at
        // attempt 1 is final.
        if ((!request.readOnly && !unsent) || attempt > 0) {
            return outcome;
        }
        platform::locks::LockGuard guard(state_->mutex);
        noted = state_->epoch;
    }
}

void PolicyXPCTransport::disconnectPreparation(const std::string& owner) {
    std::shared_ptr<xpc::Connection> old;
    {
        platform::locks::LockGuard guard(state_->mutex);
        if (!state_->preparationOwner || *state_->preparationOwner != owner) {
            return;
        }
        // If the connection is still being made there is none to invalidate yet, but the advanced
        // epoch makes connectAndGreet discard it when it is ready.
        old = state_->dropConnection();
    }
    if (old) {
        old->invalidate();
    }
}

std::expected<xpc::ArchiveValue, PolicyClientError> PolicyXPCTransport::Proxy::call(std::string_view selector,
                                                                                  xpc::ArchiveValue argument) {
    const auto proxy = connection_->remoteObjectProxy();
    if (!proxy || !proxy->conformsTo(policy::PolicyXPCProtocolNames::operational)) {
        return std::unexpected(PolicyClientError::unavailable());
    }
    // All calls of one step share a single deadline: with 5 s in total and 3 s spent on the first
    // call, the second has 2 s. Once nothing is left, the call is not sent.
    const auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(deadline_ - Clock::now());
    if (left <= std::chrono::nanoseconds(0)) {
        return std::unexpected(PolicyClientError::timedOut());
    }
    auto reply = proxy->callSync(selector, std::move(argument), left);
    if (!reply) {
        return std::unexpected(errorOf(reply.error()));
    }
    return std::move(*reply);
}

} // namespace quenlith::clients

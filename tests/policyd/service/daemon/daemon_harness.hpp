#pragma once

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "platform/clock/clock.hpp"
#include "platform/dispatch/virtual_dispatcher.hpp"
#include "platform/log/logger.hpp"
#include "platform/xpc/archive.hpp"
#include "platform/xpc/connection.hpp"
#include "policy_shared/domain/policy_record.hpp"
#include "policy_shared/protocol/policy_xpc_interfaces.hpp"
#include "policyd/session_runtime/policy_runtime.hpp"
#include "policyd/session_runtime/policy_store.hpp"
#include "policyd/service/policy_connection_handler.hpp"
#include "policyd/service/policy_daemon.hpp"
#include "support/temp_root.hpp"

namespace quenlith::policyd::testing {

// The engine service as a script: what each operation answers, and a log of the calls made.
class FakeEngineService final : public PolicyEngineService {
public:
    std::expected<void, PolicyEngineServiceError> stopForMaintenance(std::uint32_t uid) const override;
    std::expected<void, PolicyEngineServiceError> activate(std::uint32_t uid,
                                                           const std::function<bool()>& stillRequired) const override;
    std::expected<std::vector<PolicyEngineInstance>, PolicyEngineServiceError> instances(PolicyEngineJob job) const override;
    std::optional<PolicyEngineInstance> instance(std::int32_t pid, std::uint32_t uid, PolicyEngineJob job) const override;
    std::expected<void, PolicyEngineServiceError> retire(const PolicyEngineInstance& instance,
                                                         const std::function<bool()>& stillRequired) const override;

    std::vector<std::string> calls() const;
    void clearCalls();

    // The service's own state changes behind its const operations, as the system service's does.
    mutable std::mutex lock;
    mutable std::vector<PolicyEngineInstance> running;
    std::optional<PolicyEngineServiceFailure> stopFailure;
    std::optional<PolicyEngineServiceFailure> activateFailure;
    std::optional<PolicyEngineServiceFailure> instancesFailure;

private:
    mutable std::vector<std::string> calls_;
};

// Counts publications and fails while told to.
class FakeProjectionPublisher final : public PolicyProjectionPublisher {
public:
    std::expected<void, PolicyProjectionPublisherFailure> publish(const policy::PolicySessionProjection& p) override;
    std::mutex lock;
    int attempts = 0;
    int published = 0;
    bool failing = false;
    // Runs inside `publish` (for what happens while the projection is written).
    std::function<void()> during;
};

// One accepted connection's two ends: the daemon's (server, suspended until accepted) and the test's
// raw socket.
struct ConnectionPair {
    std::shared_ptr<platform::xpc::Connection> server;
    platform::fs::UniqueFd client;
};
ConnectionPair connectionPair(pid_t pid = 4242, uid_t uid = 501);

// A daemon over a real runtime and store in a temporary root, on virtual time: the fake clock moves
// with the dispatcher (boot A at continuous 1 s; uptime starts at `startUptime`). The runtime's
// collaborators and the engine service are fakes; peers are verified by `peerFor`.
class DaemonHarness {
public:
    explicit DaemonHarness(double startUptime = 1000.0);
    ~DaemonHarness();

    // Writes the record to the store before the runtime is built.
    void seed(const policy::PolicyRecord& record);
    // Builds runtime and daemon; with `start`, starts the runtime and the lifetime timer.
    PolicyDaemon& make(bool start = true, PolicyDaemon::PreparationActivator activator = nullptr,
                       std::filesystem::path executable = "/proc/self/exe");

    void advance(std::chrono::nanoseconds duration) { dispatcher->advance(duration); }
    double uptime() const { return clock->awakeUptimeSeconds(); }
    std::vector<std::string> log() const { return logSink->messages(); }
    std::optional<policy::PolicyRecord> stored() const;

    // Accepts a connection whose peer `peerFor` verifies as `peer` (none refuses it).
    std::optional<ConnectionPair> accept(std::optional<PolicyVerifiedPeer> peer);
    // A handler for `peer` made directly (no connection); `adjust` changes its services first.
    std::shared_ptr<PolicyConnectionHandler> handler(std::optional<PolicyVerifiedPeer> peer,
                                                     std::optional<PolicyPreparationEngineIdentity> engine = {},
                                                     const std::function<void(PolicyConnectionServices&)>& adjust = {});

    static PolicyVerifiedPeer peer(PolicyPeerRole role, std::uint32_t uid, std::int32_t pid = 4242,
                                   std::string signingIdentifier = {});

    ::quenlith::testing::TempRoot root;
    platform::layout::Layout layout;
    std::shared_ptr<platform::clock::FakeClock> clock;
    std::shared_ptr<platform::dispatch::VirtualDispatcher> dispatcher;
    std::shared_ptr<platform::log::CapturingSink> logSink;
    std::shared_ptr<PolicyStore> store;
    std::shared_ptr<FakeEngineService> engine;
    std::shared_ptr<FakeProjectionPublisher> publisher;
    std::shared_ptr<PolicyRuntime> runtime;
    std::shared_ptr<PolicyDaemon> daemon;
    std::optional<int> exitStatus;
    // Set with exitStatus, for other threads.
    std::atomic<bool> exited{false};
    // Runs in each peer verification, on the thread that takes the connection in.
    std::function<void()> duringVerification;
    // Set before `accept`.
    std::optional<PolicyVerifiedPeer> nextPeer;
    // The removal tickets that had their stage copy, shared by the handlers made directly.
    std::shared_ptr<PolicyRemovalStageLedger> removalStages = std::make_shared<PolicyRemovalStageLedger>();
    // The update helper copies those handlers made.
    std::shared_ptr<PolicyRemovalHelperStages> helperStages = std::make_shared<PolicyRemovalHelperStages>();
    // Set before `make`: how long an accepted connection may stay silent before its hello.
    platform::dispatch::Duration helloDeadline = PolicyDaemon::defaultHelloDeadline;
};

// Negotiates a handler with a good hello; answers the hello's result.
std::string negotiate(PolicyConnectionHandler& handler);

// Asks `handler` the request `selector` through its request table, as the transport would, and answers
// what it replied at once: a reply of class Reply (none for a null reply), or the transport's failure
// message. For a request answered later, call the handler itself.
template <class Reply, class Request>
std::expected<std::optional<Reply>, std::string> askFor(PolicyConnectionHandler& handler, std::string_view selector,
                                                        const Request& request) {
    std::optional<std::expected<std::optional<Reply>, std::string>> answer;
    handler.call(selector, platform::xpc::archive(request),
                 PolicyCallAnswer{[&](platform::xpc::ArchiveValue value) {
                                      if (value.is_null()) {
                                          answer.emplace(std::nullopt);
                                          return;
                                      }
                                      auto reply = platform::xpc::unarchive<Reply>(value);
                                      if (reply) {
                                          answer.emplace(std::move(*reply));
                                      } else {
                                          answer.emplace(std::unexpected(std::string("an undecodable reply")));
                                      }
                                  },
                                  [&](int, std::string_view message) {
                                      answer.emplace(std::unexpected(std::string(message)));
                                  }});
    return answer ? std::move(*answer) : std::unexpected(std::string("no answer yet"));
}

// The same, for a request whose reply is a message: the message, which the test expects.
template <class Reply, class Request>
Reply ask(PolicyConnectionHandler& handler, std::string_view selector, const Request& request) {
    auto answer = askFor<Reply>(handler, selector, request);
    if (!answer || !*answer) {
        ADD_FAILURE() << selector << ": " << (answer ? std::string("a null reply") : answer.error());
        throw std::runtime_error("no reply");
    }
    return std::move(**answer);
}

// The result code of an operation-result reply.
template <class Request>
std::string resultOf(PolicyConnectionHandler& handler, std::string_view selector, const Request& request) {
    return ask<policy::PolicyOperationResultV1>(handler, selector, request).result();
}

} // namespace quenlith::policyd::testing

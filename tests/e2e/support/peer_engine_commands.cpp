/*
 * Sends engine requests from a test peer and reports the outcome as JSON.
 * PeerEngineCommands::handle picks the route: "agent_only" opens a connection for one preparation
 * in callAgentPreparation, while the other requests share one EngineClient, made on first use
 * under lock_. That client carries a single request, a preparation or, through engineLoad, many
 * requests from parallel threads. engineLoad keeps stalled connections on the same socket
 * meanwhile and reduces the measured times with percentile.
 */
#include "peer_engine_commands.hpp"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <thread>
#include <vector>

#include "engine/engine_contract.hpp"
#include "engine/quenlith_engine_xpc.hpp"
#include "platform/xpc/code_signing_peer.hpp"
#include "platform/xpc/service_client.hpp"
#include "policy_clients/policy_client.hpp"
#include "policy_clients/policy_xpc_transport.hpp"
#include "stalled_connections.hpp"

namespace quenlith::testing::guardian {

// Makes a fresh connection for each call and invalidates it once the outcome is known. The answer
// holds either "reply" with the returned bytes as text or "failure"; the prefix "connect: " marks
// a failure that came before the preparation was sent.
platform::json::Value callAgentPreparation(const platform::layout::Layout& layout, uid_t uid, const std::string& body) {
    platform::xpc::ConnectOptions options;
    // The agent is not dumpable: this process, unless root, has Guardian check it.
    options.server = platform::xpc::ServerRequirement{
        uid, false, engine::EngineContract::requirement(engine::EngineContract::service),
        platform::xpc::codeSigningPeerVerifier(layout),
        platform::xpc::vouchedCheck(clients::daemonPeerVoucher(layout), std::string(engine::EngineContract::service))};
    auto connected = platform::xpc::connectToUserService(layout, uid, engine::EngineContract::service, options);
    if (!connected) {
        return platform::json::Value{{"failure", "connect: " + connected.error().message}};
    }
    const auto connection = *connected;
    connection->setRemoteInterface(engine::QuenlithEngineXPC::interface());
    connection->resume();
    const auto result = connection->remoteObjectProxy()->callSync(
        engine::QuenlithEngineXPC::prepareSelector,
        platform::json::Value::binary(std::vector<std::uint8_t>(body.begin(), body.end())), std::chrono::seconds(15));
    connection->invalidate();
    if (!result || !result->is_binary()) {
        // Indexed by the numeric value of the error kind, so the names must stay in the order of
        // that enumeration and cover all its values.
        static constexpr const char* kinds[] = {"remote", "invalid_argument", "invalid_reply",
                                                "interrupted",  "invalidated",      "timed_out"};
        return platform::json::Value{{"failure", result ? std::string("not bytes") : kinds[static_cast<int>(result.error().kind)]}};
    }
    return platform::json::Value{{"reply", std::string(result->get_binary().begin(), result->get_binary().end())}};
}

namespace {

using Clock = std::chrono::steady_clock;

// Takes the values by copy, so sorting leaves the caller's list as it was. The rank is p times the
// last index, rounded to the nearest: for 20 values and p 0.95, 0.95 * 19 + 0.5 = 18.55 gives
// index 18, the 19th smallest.
double percentile(std::vector<double> values, double p) {
    // Zero clients or requests leave no times, and size() - 1 would wrap around on an empty list.
    if (values.empty()) {
        return 0;
    }
    std::sort(values.begin(), values.end());
    return values[std::min(values.size() - 1, static_cast<std::size_t>(p * static_cast<double>(values.size() - 1) + 0.5))];
}

} // namespace

platform::json::Value engineLoad(const std::shared_ptr<engine::EngineClient>& client, const std::filesystem::path& socket,
                                 const platform::json::Value& load) {
    const int clients = load.value("clients", 1);
    const int requests = load.value("requests", 1);
    const std::size_t stalls = load.value("stalls", 0);
    std::vector<std::string> paths;
    for (const auto& path : load.value("paths", platform::json::Value::array())) {
        paths.push_back(path.get<std::string>());
    }
    if (paths.empty()) {
        return platform::json::Value{{"error", "no paths"}};
    }

    // Stalled for as long as the clients run.
    const StalledConnections stalled(socket, stalls);
    // All the stalls must be in place before the load starts, or the times would be measured under
    // fewer stalled connections than were asked for.
    if (stalled.greeted() < stalls) {
        return platform::json::Value{{"error", "the agent greeted only " + std::to_string(stalled.greeted()) + " stalls"}};
    }
    std::mutex lock;
    std::vector<double> times;
    int answered = 0;
    std::vector<std::thread> threads;
    for (int c = 0; c < clients; ++c) {
        // c is copied because the loop goes on changing it while threads start. The rest is
        // captured by reference, which holds because every thread is joined before the function
        // returns.
        threads.emplace_back([&, c] {
            for (int r = 0; r < requests; ++r) {
                // Each client starts one path further on, so different paths are requested at the
                // same time: with 3 paths, client 1 asks for 1, 2, 0, 1 and so on.
                const auto& path = paths[static_cast<std::size_t>(c + r) % paths.size()];
                const auto begin = Clock::now();
                const auto answer = client->request(path, "{}");
                const double ms = std::chrono::duration<double, std::milli>(Clock::now() - begin).count();
                // Taken only after the time is measured, so waiting for other threads to record
                // theirs does not count as latency.
                std::lock_guard guard(lock);
                times.push_back(ms);
                answered += answer.status == 200 ? 1 : 0;
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    // Failed requests have their times recorded too, so the percentiles include them, and "failed"
    // is the number of times minus the 200 answers. Times are kept in milliseconds and reported in
    // microseconds: 1.5 becomes 1500.
    return platform::json::Value{{"answered", answered},
                                 {"failed", static_cast<int>(times.size()) - answered},
                                 {"p50_us", static_cast<std::int64_t>(percentile(times, 0.50) * 1000)},
                                 {"p95_us", static_cast<std::int64_t>(percentile(times, 0.95) * 1000)},
                                 {"stalls_closed", stalled.closedByAgent()}};
}

platform::json::Value PeerEngineCommands::handle(const platform::json::Value& request) {
    // Handled first, so it wins over "load" and "prepare" and neither needs nor makes the shared
    // client.
    if (request.value("agent_only", false)) {
        return callAgentPreparation(layout_, ::getuid(), request.value("body", ""));
    }
    std::shared_ptr<engine::EngineClient> client;
    {
        std::lock_guard guard(lock_);
        if (!client_) {
            // The peer's own Layout from the start: the member's default would be the product's rule,
            // which ends a peer running from the root's "programs" folder.
            engine::EngineClientEnvironment environment{.layout = layout_};
            // Its control socket's path and check by that Layout too (the defaults are the product's).
            environment.control.socketPath = engine::EngineContract::socketPath(layout_);
            const auto daemonVoucher = platform::xpc::rememberingVoucher(clients::daemonPeerVoucher(layout_));
            environment.control.voucher = daemonVoucher;
            // Captures copies instead of this, as the client keeps the function after this call. A
            // failed check becomes nullopt, which drops its error.
            environment.control.verifyPeer = [layout = layout_, daemonVoucher](int socket) -> std::optional<platform::xpc::PeerTrust> {
                auto trust = engine::EngineContract::verifySocket(socket, engine::EngineContract::service, layout,
                                                                  platform::xpc::PeerTrust::QueuedBytes::checkEachChunk,
                                                                  daemonVoucher);
                return trust ? std::optional<platform::xpc::PeerTrust>(std::move(*trust)) : std::nullopt;
            };
            environment.daemon = std::make_shared<clients::PolicyClient>(
                std::make_shared<clients::PolicyXPCTransport>(layout_, clients::PolicyXPCTransport::defaultOptions()),
                clients::PolicyClientEnvironment::ofThisProcess(layout_));
            client_ = std::make_shared<engine::EngineClient>(std::move(environment));
        }
        // The pointer is copied under the lock and used outside it, so a long load does not hold
        // up other requests.
        client = client_;
    }
    if (request.contains("load")) {
        return engineLoad(client, engine::EngineContract::socketPath(layout_), request["load"]);
    }
    // {"op": "engine", "prepare": true, "body"}: the preparation (the daemon's, then the agent's).
    const auto answer = request.value("prepare", false) ? client->prepare(request.value("body", ""))
                                                        : client->request(request.value("path", ""), request.value("body", ""));
    return platform::json::Value{{"status", answer.status}, {"body", answer.body}};
}

} // namespace quenlith::testing::guardian

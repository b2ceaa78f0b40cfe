// The test peer: a program that holds one product identity (the build signs one copy as the
// application, one as the lifecycle client, one as the update helper; the agent bundle carries another
// copy) and lets a test drive daemon connections from inside it over PeerProtocol.
//
//   quenlith-test-peer --socket <path>   serves on <path> (started by a test or the demo)
//   quenlith-test-peer                   started by the service manager as the runtime agent: serves
//                                        on the handed-over "com.quenlith.runtime" socket and keeps a
//                                        connection of its own to the daemon that it uses every 2 s,
//                                        as a live agent does; "begin" starts a session through it.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>

#include "peer_server.hpp"
#include "platform/xpc/listener.hpp"
#include "policy_shared/protocol/policy_xpc_interfaces.hpp"
#include "policy_shared/protocol/policy_status_messages.hpp"
#include "policy_test_messages.hpp"
#include "signal_witness.hpp"
#include "test_program_layout.hpp"

namespace g = quenlith::testing::guardian;
namespace S = quenlith::policy::PolicyXPCSelectors;
using quenlith::platform::json::Value;

namespace {

// The agent's own daemon connection, kept alive and used every 2 s.
class AgentConnection {
public:
    explicit AgentConnection(std::shared_ptr<g::PeerServer> server) : server_(std::move(server)) {}

    // The connection number, opened (and greeted) when there is none that works.
    int current() {
        std::lock_guard guard(lock_);
        if (id_ != 0) {
            if (const auto connection = server_->connection(id_); connection && connection->isValid()) {
                return id_;
            }
        }
        id_ = 0;
        const auto opened = server_->open(g::DaemonConnectOptions{std::chrono::seconds(15), true, true});
        if (!opened) {
            return 0;
        }
        const auto connection = server_->connection(*opened);
        const auto hello = connection->call(S::negotiate, quenlith::platform::xpc::archive(g::Messages::hello()));
        if (!hello) {
            return 0;
        }
        id_ = *opened;
        return id_;
    }

    void keepAlive() {
        for (;;) {
            if (const int id = current(); id != 0) {
                server_->connection(id)->call(S::healthSnapshot,
                                              quenlith::platform::xpc::archive(g::Messages::statusRequest()));
            }
            std::this_thread::sleep_for(std::chrono::seconds(2));
        }
    }

private:
    std::shared_ptr<g::PeerServer> server_;
    std::mutex lock_;
    int id_ = 0;
};

g::Messages::SessionPlan planOf(const Value& request) {
    g::Messages::SessionPlan plan;
    plan.mode = request.value("mode", std::string("normal")) == "unstoppable" ? quenlith::policy::PolicyMode::unstoppable
                                                                            : quenlith::policy::PolicyMode::normal;
    plan.goal = request.value("goal", plan.goal);
    plan.durationMinutes = request.value("duration_minutes", plan.durationMinutes);
    for (const auto& path : request.value("listed", std::vector<std::string>{})) {
        plan.listedExecutables.emplace_back(path);
    }
    if (request.value("application_mode", std::string("blocklist")) == "allowlist") {
        plan.applicationMode = quenlith::policy::PolicyApplicationMode::allowlist;
    }
    plan.timingMode = request.value("timing_mode", plan.timingMode);
    return plan;
}

} // namespace

int main(int argc, char** argv) {
    g::installSignalWitness();
    const auto layout = g::testProgramLayout();
    if (argc == 3 && std::string(argv[1]) == "--socket") {
        auto listener = quenlith::platform::xpc::Listener::atPath(argv[2]);
        if (!listener) {
            std::fprintf(stderr, "quenlith-test-peer: cannot listen at %s: %s\n", argv[2],
                         listener.error().message.c_str());
            return 1;
        }
        auto server = std::make_shared<g::PeerServer>(layout);
        server->serve(*listener);
        for (;;) {
            ::pause();
        }
    }

    auto listener = quenlith::platform::xpc::Listener::handedOver("com.quenlith.runtime");
    if (!listener) {
        std::fprintf(stderr, "quenlith-test-peer: no socket was handed over\n");
        return 1;
    }
    std::shared_ptr<AgentConnection> agent;
    auto server = std::make_shared<g::PeerServer>(layout, [&agent](g::PeerServer& server, const Value& request)
                                                              -> std::optional<Value> {
        if (request.value("op", "") == "agent_connection") {
            return Value{{"connection", agent->current()}};
        }
        if (request.value("op", "") != "begin") {
            return std::nullopt;
        }
        const int id = agent->current();
        if (id == 0) {
            return Value{{"error", "no_daemon_connection"}};
        }
        // A begin that meets the store writing (a record or a status projection) is answered "busy"
        // and changes nothing; the same request is sent again, paced inside the mutation window.
        const auto begin = quenlith::platform::xpc::archive(g::Messages::begin(planOf(request)));
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        for (;;) {
            const auto outcome = server.connection(id)->call(S::begin, begin, std::chrono::seconds(8));
            const auto reply =
                outcome ? quenlith::platform::xpc::unarchive<quenlith::policy::PolicyOperationResultV1>(*outcome)
                        : std::nullopt;
            if (!reply || reply->result() != "busy" || std::chrono::steady_clock::now() >= until) {
                return g::PeerServer::outcome(outcome);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(600));
        }
    });
    agent = std::make_shared<AgentConnection>(server);
    server->serve(*listener);
    agent->keepAlive();
}

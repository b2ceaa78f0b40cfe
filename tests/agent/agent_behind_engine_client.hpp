#pragma once

// The application's real engine client in front of the agent's real request handling, control socket,
// session operations and session manager, with a scripted daemon behind them.
#include <future>

#include "../app_backend/backend_fixture.hpp"
#include "engine/engine_client.hpp"
#include "engine/engine_contract.hpp"
#include "engine/engine_control_socket.hpp"
#include "policy_shared/protocol/policy_xpc_interfaces.hpp"
#include "agent/composed_runtime_neighbours.hpp"
#include "runtime_fixture.hpp"

namespace quenlith::agent::test {

// The agent prepared, with a daemon that is idle and accepts every begin; requests reach it through
// the application's engine client.
class AgentBehindTheEngineClient {
public:
    AgentBehindTheEngineClient() {
        backendWorld.f.answerStatus(session::test::daemonStatus(policy::PolicyPhase::idle, std::nullopt, 0, 7));
        backendWorld.f.daemon.on(policy::PolicyXPCSelectors::begin, [](const platform::xpc::ArchiveValue&) {
            return testing::ScriptedDaemon::reply(session::test::beginReply(session::test::kSession, 1, 8));
        });
        const std::shared_ptr<app::AgentSessionOperations> operations(std::shared_ptr<void>(),
                                                                      backendWorld.operations.get());
        agent = std::make_unique<RuntimeFixture>([&](EngineRuntimeOptions& options) {
            options.neighbours = std::make_shared<ComposedRuntimeNeighbours>(backendWorld.f.policy, backendWorld.manager,
                                                                            operations, [] {});
        });
        agent->run();
        EXPECT_EQ(agent->prepare("{}")["status"], 200);

        engine::EngineClientEnvironment environment;
        environment.layout = agent->root.layout();
        environment.daemon = backendWorld.f.policy;
        environment.clock = backendWorld.f.clock;
        environment.dispatcher = backendWorld.dispatcher;
        environment.control.socketPath = agent->root.path() / "group" / "runtime-v1.sock";
        environment.control.verifyPeer = [](int socket) -> std::optional<platform::xpc::PeerTrust> {
            auto peer = platform::xpc::peerOfConnectedSocket(socket);
            if (!peer) {
                return std::nullopt;
            }
            return platform::xpc::PeerTrust(std::move(*peer));
        };
        environment.control.deadline = 10s;
        control = environment.control;
        environment.readProjection = [] { return std::optional<policy::PolicySessionProjection>(); };
        environment.mutateState = [](const std::function<void(Value&)>&) { return true; };
        client = std::make_unique<engine::EngineClient>(std::move(environment));
    }

    // One forwarded request; the agent's work runs on its virtual queues, turned here until the
    // answer is in (the client's own deadline bounds the wait).
    neighbours::APIResponse request(const std::string& path, const std::string& body) {
        auto answer = std::async(std::launch::async, [&] { return client->request(path, body); });
        while (answer.wait_for(2ms) != std::future_status::ready) {
            agent->dispatcher->runUntilIdle();
        }
        return answer.get();
    }

    int begins() const { return backendWorld.f.daemon.calls(policy::PolicyXPCSelectors::begin); }

    app::test::BackendFixture backendWorld{session::SessionManagerRole::runtimeAgent};
    std::unique_ptr<RuntimeFixture> agent;
    std::unique_ptr<engine::EngineClient> client;
    engine::EngineControlSocket::ClientOptions control;
};

} // namespace quenlith::agent::test

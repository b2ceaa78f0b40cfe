#include "agent/runtime_agent_main.hpp"

#include <signal.h>
#include <unistd.h>

#include <memory>
#include <utility>

#include "agent_api/agent_session_operations.hpp"
#include "browser/browser_classification_session.hpp"
#include "browser/browser_coordinator.hpp"
#include "browser/browser_socket_server.hpp"
#include "browser/browser_url.hpp"
#include "engine/engine_contract.hpp"
#include "model/assessment/composed_llama_engine.hpp"
#include "model/wrapper/llama_engine.hpp"
#include "model/wrapper/model_catalog.hpp"
#include "platform/dispatch/program_end.hpp"
#include "platform/dispatch/system_dispatcher.hpp"
#include "platform/layout/layout.hpp"
#include "platform/proc/own_group_access.hpp"
#include "platform/xpc/listener.hpp"
#include "platform/xpc/code_signing_peer.hpp"
#include "policy_clients/policy_client.hpp"
#include "policy_clients/policy_xpc_transport.hpp"
#include "agent/composed_runtime_neighbours.hpp"
#include "agent/engine_logger.hpp"
#include "agent/engine_runtime.hpp"
#include "agent/runtime_availability.hpp"
#include "agent/system_sound.hpp"
#include "session/session_manager.hpp"
#include "storage/quenlith_state_store.hpp"

namespace quenlith::agent {

namespace dispatch = platform::dispatch;

namespace {

// The agent's parts, in the order they are made (and so released in the reverse order).
struct AgentParts {
    std::shared_ptr<storage::QuenlithStateStore> stateStore;
    std::shared_ptr<model::ComposedLlamaEngine> engine;
    std::shared_ptr<browser::BrowserCoordinator> coordinator;
    std::shared_ptr<clients::PolicyXPCTransport> transport;
    std::shared_ptr<clients::PolicyClient> daemon;
    std::shared_ptr<session::SessionManager> session;
    std::shared_ptr<app::AgentSessionOperations> operations;
    std::shared_ptr<EngineRuntime> runtime;
};

std::unique_ptr<AgentParts> compose(const std::shared_ptr<dispatch::Dispatcher>& dispatcher,
                                    const std::shared_ptr<platform::clock::Clock>& clock) {
    const auto layout = platform::layout::Layout::fromEnvironment();
    const uid_t uid = ::getuid();
    const auto stateStore = std::make_shared<storage::QuenlithStateStore>(storage::QuenlithSafeStorage(layout));
    // The model with its page assessment and justification, as every neighbour of the agent uses it.
    const auto engine = std::make_shared<model::ComposedLlamaEngine>(model::LlamaEngine::shared());
    const auto browserSocket = browser::BrowserAppIPCPath::socketPath(layout);
    const auto announce = [browserSocket] { RuntimeAvailability::announce(browserSocket); };

    // The runtime is made last; the daemon's maintenance call and the coordinator's hooks reach it
    // through this slot.
    auto runtimeSlot = std::make_shared<std::weak_ptr<EngineRuntime>>();
    // The application and the bridge hosts are not dumpable, so Guardian checks them on the agent's
    // behalf, through the agent's daemon client; made below, before anything serves a peer.
    auto daemonSlot = std::make_shared<std::weak_ptr<clients::PolicyClient>>();
    const platform::xpc::PeerVoucher voucher = platform::xpc::rememberingVoucher(
        [daemonSlot](const platform::xpc::PeerIdentity& peer, std::string_view signingIdentifier) {
            return clients::peerVoucher(*daemonSlot)(peer, signingIdentifier);
        });

    // Browser protection with the agent's hooks: the availability announcement, the shared theme, the
    // exit after a hung model run, and a sound for a browser that became unprotected (no window here
    // to draw attention to).
    browser::BrowserCoordinator::Dependencies browserDependencies;
    browserDependencies.layout = layout;
    browserDependencies.clock = clock;
    browserDependencies.dispatcher = dispatcher;
    browserDependencies.voucher = voucher;
    browserDependencies.installedCode = [daemonSlot](std::string_view signingIdentifier, std::string_view requirement) {
        return clients::installedCodeCheck(*daemonSlot)(signingIdentifier, requirement);
    };
    browserDependencies.preferences = [stateStore] {
        return storage::QuenlithStateStore::browserPreferencesSnapshot(stateStore->storage());
    };
    browserDependencies.hooks.announceAvailability = announce;
    browserDependencies.hooks.setTheme = [runtimeSlot](const std::string& theme) {
        const auto runtime = runtimeSlot->lock();
        return runtime && runtime->setSharedTheme(theme);
    };
    browserDependencies.hooks.pipelineRetirement = [runtimeSlot] {
        if (const auto runtime = runtimeSlot->lock()) {
            runtime->inferenceFailed();
        }
    };
    browserDependencies.hooks.requestAttention = [dispatcher] { playSystemSound("Tink", dispatcher); };
    const auto coordinator = browser::BrowserCoordinator::create(std::move(browserDependencies));
    const std::shared_ptr<neighbours::BrowserCoordinatorInterface> browsers = coordinator;
    auto transportOptions = clients::PolicyXPCTransport::defaultOptions();
    transportOptions.mainQueue = dispatcher->mainQueue();
    transportOptions.maintenanceAct = [runtimeSlot] {
        if (auto runtime = runtimeSlot->lock()) {
            runtime->shutdown(false);
        }
    };
    const auto transport = std::make_shared<clients::PolicyXPCTransport>(layout, transportOptions);
    auto environment = clients::PolicyClientEnvironment::ofThisProcess(layout);
    environment.browsers = browsers;
    environment.engine = engine;
    environment.clock = clock;
    const auto daemon = std::make_shared<clients::PolicyClient>(transport, std::move(environment));
    *daemonSlot = daemon;

    session::SessionManagerDependencies dependencies;
    dependencies.role = session::SessionManagerRole::runtimeAgent;
    dependencies.policy = daemon;
    dependencies.stateStore = stateStore;
    dependencies.browsers = browsers;
    dependencies.engine = engine;
    dependencies.dispatcher = dispatcher;
    dependencies.uid = uid;
    dependencies.canonicalPageURL = [](std::string_view url) { return browser::BrowserURL::canonical(url); };
    dependencies.modelDisplayName = std::string(model::ModelCatalog::visionDisplay);
    const auto session = session::SessionManager::create(std::move(dependencies));
    coordinator->attachSession(browser::sessionManagerClassification(session));

    // The session operations and the warm-up the agent's table calls.
    app::AgentSessionNeighbours neighbours;
    neighbours.browsers = browsers;
    neighbours.engine = engine;
    neighbours.modelWarmedUp = announce; // a warmed model makes the agent worth announcing
    const auto operations = std::make_shared<app::AgentSessionOperations>(session, neighbours);

    // The agent serves its own "/api" table (EngineRuntime::agentRoutes, agent_routes.cpp) on the
    // control socket, and the preparation on its service.
    EngineRuntimeOptions runtimeOptions;
    runtimeOptions.neighbours = std::make_shared<ComposedRuntimeNeighbours>(
        daemon, session, operations, [operations] { operations->preloadAndWarmModels(); });
    runtimeOptions.browsers = browsers;
    runtimeOptions.engine = engine;
    runtimeOptions.stateStore = stateStore;
    runtimeOptions.dispatcher = dispatcher;
    runtimeOptions.clock = clock;
    runtimeOptions.layout = layout;
    runtimeOptions.uid = uid;
    runtimeOptions.voucher = voucher;
    runtimeOptions.control.layout = layout;
    // The preparation service on the socket the service manager hands over (or its own per-user one).
    runtimeOptions.makeListener = [layout, uid] {
        return platform::xpc::Listener::forUserService(layout, uid, engine::EngineContract::service);
    };
    const auto runtime = EngineRuntime::create(std::move(runtimeOptions));
    *runtimeSlot = runtime;
    return std::make_unique<AgentParts>(
        AgentParts{stateStore, engine, coordinator, transport, daemon, session, operations, runtime});
}

} // namespace

[[noreturn]] int runtimeAgentMain(int /*argc*/, char** /*argv*/, RuntimeAgentOptions options) {
    // Before any thread starts: SIGTERM reaches the agent only through its signal source. Started
    // set-group-ID, the agent looks at the browsers, the native host's parent and the user's files as its
    // user could, its threads alike: the product's group owns nothing, and only proves to Guardian how
    // it started.
    platform::proc::accessWithOwnGroup();
    dispatch::blockSignal(SIGTERM);
    ::signal(SIGPIPE, SIG_IGN);

    const auto dispatcher = dispatch::systemDispatcher();
    auto parts = compose(dispatcher, options.clock ? options.clock : platform::clock::systemClock());
    if (auto ran = parts->runtime->run(); !ran) {
        const auto failure = EngineRuntimeStartFailure::of(ran.error());
        engineLogger().error("event=startup_failed code=" + failure.code + " errno=" + std::to_string(failure.error));
    } else {
        // The agent ends its own process (EngineRuntime::endProcess); a main loop that returns is a failure.
        dispatcher->runMain();
    }

    // A failure's end: nothing comes in any more, the workers finish, then the parts go.
    dispatch::ProgramEnd end(dispatcher);
    end.stopFirst([runtime = parts->runtime] { runtime->stopServing(); });
    end.stopFirst([coordinator = parts->coordinator] { coordinator->stop(); });
    end.own(std::shared_ptr<AgentParts>(std::move(parts)));
    end.exit(1);
}

} // namespace quenlith::agent

// The runtime agent as its entry composes it (the real dispatcher of the process, the real control
// socket, the daemon client, the session manager in the agent's role and the session operations) around a
// scripted daemon that lives in this process and runs a session whose stop it answers only after 8 s.
// Browser protection and the model are the tests' stand-ins; everything else is the product's.
//
//   agent_with_scripted_daemon <control socket>   (QUENLITH_ROOT names the temporary root)
//
// Files in the root steer the daemon: while "daemon-stuck" exists, its status answers only after 8 s
// too; "browser-stop-hangs" makes the browser server's stop hang. SIGUSR1 makes the daemon ask the
// agent to stand aside for product maintenance.
//
// The agent's own readings of its exit are noted in the root's "exit-times", a line each on the
// monotonic clock: "shutdown <ns>" when the maintenance request asks the agent to shut down, "exit
// <status> <ns>" when the agent ends its process. A test measures the agent's exit times from these,
// not from when the ended process is reaped.
#include <gtest/gtest.h> // the fixture's stand-ins come with its test helpers
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "agent_api/agent_session_operations.hpp"
#include "platform/dispatch/system_dispatcher.hpp"
#include "platform/layout/layout.hpp"
#include "platform/xpc/peer.hpp"
#include "policy_clients/policy_client.hpp"
#include "policy_clients/policy_xpc_transport.hpp"
#include "policy_shared/protocol/policy_status_messages.hpp"
#include "policy_shared/protocol/policy_xpc_interfaces.hpp"
#include "agent/composed_runtime_neighbours.hpp"
#include "agent/engine_runtime.hpp"
#include "runtime_fixture.hpp"
#include "session/session_manager.hpp"
#include "storage/quenlith_state_store.hpp"
#include "support/scripted_daemon/scripted_daemon.hpp"

namespace {

using namespace quenlith;
namespace stdfs = std::filesystem;
namespace S = policy::PolicyXPCSelectors;
using quenlith::testing::ScriptedDaemon;

constexpr auto kSlowDaemon = std::chrono::seconds(8);
const std::string kSession = "3f2b9a4e-8c1d-4e7f-9a6b-2c5d8e1f4a7b";

// A daemon in the middle of a session of this user.
policy::PolicyHealthSnapshotV2 runningSession() {
    const policy::PolicyStatusResponseV1 status(
        policy::PolicyResultCode::ok, policy::PolicyPhase::active, policy::PolicyMode::normal, kSession, 1, 5, 47,
        policy::PolicyServiceHealth::ready, 600000, 1500000, true, std::string("Write"), std::string("fixed_finish"),
        1700000000000, std::string("local_clock_fallback"));
    return policy::PolicyHealthSnapshotV2(status, std::string(64, 'a'), 100, true, 0, true, true, 0, std::nullopt, {},
                                          {}, std::string("blocklist"));
}

// Appends `line` and the monotonic clock's reading now to "exit-times" under `root`.
void noteExitTime(const stdfs::path& root, const std::string& line) {
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    std::ofstream(root / "exit-times", std::ios::app)
        << line << " " << static_cast<long long>(now.tv_sec) * 1'000'000'000LL + now.tv_nsec << std::endl;
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        return 64;
    }
    // Before any thread starts: SIGTERM and SIGUSR1 reach this process only through signal sources.
    platform::dispatch::blockSignal(SIGTERM);
    platform::dispatch::blockSignal(SIGUSR1);
    ::signal(SIGPIPE, SIG_IGN);

    const auto layout = platform::layout::Layout::fromEnvironment();
    const stdfs::path root = layout.root();
    const auto dispatcher = platform::dispatch::systemDispatcher();

    ScriptedDaemon scripted(root / "run" / "daemon.sock");
    scripted.on(S::healthSnapshot, [root](const platform::xpc::ArchiveValue&) {
        const auto delay = stdfs::exists(root / "daemon-stuck") ? std::chrono::milliseconds(kSlowDaemon)
                                                                 : std::chrono::milliseconds(0);
        return ScriptedDaemon::reply(runningSession(), delay);
    });
    // Each stop the daemon is asked for adds a line to "stops-asked": a test waits for its stops to
    // have reached the daemon instead of guessing when they have.
    scripted.on(S::stopNormalSession, [root](const platform::xpc::ArchiveValue&) {
        std::ofstream(root / "stops-asked", std::ios::app) << "stop\n";
        return ScriptedDaemon::reply(ScriptedDaemon::result(policy::PolicyResultCode::ok, 2),
                                     std::chrono::milliseconds(kSlowDaemon));
    });

    auto browsers = std::make_shared<agent::test::FakeBrowsers>();
    if (stdfs::exists(root / "browser-stop-hangs")) {
        browsers->onStop = [] { std::this_thread::sleep_for(std::chrono::seconds(60)); };
    }
    auto engine = std::make_shared<agent::test::FakeEngine>();
    const auto stateStore = std::make_shared<storage::QuenlithStateStore>(storage::QuenlithSafeStorage(layout));
    auto runtimeSlot = std::make_shared<std::weak_ptr<agent::EngineRuntime>>();

    clients::PolicyXPCTransport::Options transportOptions;
    transportOptions.mainQueue = dispatcher->mainQueue();
    transportOptions.maintenanceAct = [runtimeSlot, root] {
        if (const auto agent = runtimeSlot->lock()) {
            noteExitTime(root, "shutdown");
            agent->shutdown(false);
        }
    };
    const auto transport = std::make_shared<clients::PolicyXPCTransport>([&scripted] { return scripted.connect(); },
                                                                         [] { return true; }, transportOptions);
    auto environment = clients::PolicyClientEnvironment::ofThisProcess(layout);
    environment.browsers = browsers;
    environment.engine = engine;
    const auto policy = std::make_shared<clients::PolicyClient>(transport, std::move(environment));

    session::SessionManagerDependencies dependencies;
    dependencies.role = session::SessionManagerRole::runtimeAgent;
    dependencies.policy = policy;
    dependencies.stateStore = stateStore;
    dependencies.browsers = browsers;
    dependencies.engine = engine;
    dependencies.dispatcher = dispatcher;
    dependencies.uid = ::getuid();
    dependencies.canonicalPageURL = [](std::string_view url) { return std::optional<std::string>(url); };
    const auto session = session::SessionManager::create(std::move(dependencies));

    app::AgentSessionNeighbours operationNeighbours;
    operationNeighbours.browsers = browsers;
    operationNeighbours.engine = engine;
    operationNeighbours.dispatcher = dispatcher;
    const auto operations = std::make_shared<app::AgentSessionOperations>(session, operationNeighbours);

    agent::EngineRuntimeOptions options;
    options.neighbours = std::make_shared<agent::ComposedRuntimeNeighbours>(
        policy, session, operations, [operations] { operations->preloadAndWarmModels(); });
    options.browsers = browsers;
    options.engine = engine;
    options.stateStore = stateStore;
    options.dispatcher = dispatcher;
    options.layout = layout;
    options.uid = ::getuid();
    options.endProcess = [root](int status) {
        noteExitTime(root, "exit " + std::to_string(status));
        ::_exit(status);
    };
    options.control.socketPath = argv[1];
    options.control.layout = layout;
    options.control.dispatcher = dispatcher;
    // The test's client is this user's unsigned test process.
    options.control.verifyClient = [](int socket) -> std::optional<platform::xpc::PeerTrust> {
        auto peer = platform::xpc::peerOfConnectedSocket(socket);
        if (!peer) {
            return std::nullopt;
        }
        return platform::xpc::PeerTrust(std::move(*peer));
    };
    const auto agent = agent::EngineRuntime::create(std::move(options));
    *runtimeSlot = agent;

    const auto maintenance = dispatcher->makeSignalSource(SIGUSR1, dispatcher->globalQueue(), [&scripted] {
        std::thread([&scripted] { (void)scripted.callController("6f1e2d3c-4b5a-4978-8a6b-5c4d3e2f1a0b"); }).detach();
    });
    if (!agent->run()) {
        return 1;
    }
    dispatcher->runMain();
    return 1;
}

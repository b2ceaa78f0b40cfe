#include "daemon_harness.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>

#include "../../session_runtime/fixtures.hpp"
#include "policy_shared/domain/policy_validation.hpp"
#include "policyd/session_runtime/policy_clock_source.hpp"
#include "policyd/session_runtime/policy_runtime_dependencies.hpp"

namespace quenlith::policyd::testing {

namespace {

// Scripted failures share one message, so a test tells them apart by `kind` alone.
std::unexpected<PolicyEngineServiceError> failure(PolicyEngineServiceFailure kind) {
    return std::unexpected(PolicyEngineServiceError{"scripted", kind});
}

class EmptyInventory final : public PolicyProcessInventory {
public:
    std::expected<std::vector<policy::PolicyProcessObservation>, PolicyProcessInventoryError> snapshot(
        const std::set<std::string>&) override {
        return std::vector<policy::PolicyProcessObservation>{};
    }
    std::expected<PolicyProcessCoverage, PolicyProcessInventoryError> coverageSnapshot(
        const std::set<std::string>&) override {
        return PolicyProcessCoverage{{}, true, false};
    }
    std::expected<PolicyProcessCoverage, PolicyProcessInventoryError> coverageSnapshot(
        const std::set<std::string>&, const std::set<std::string>&) override {
        return PolicyProcessCoverage{{}, true, false};
    }
};

// Reports success for each request without touching a process, so made-up pids in a test can't hit
// real ones. The callbacks it is handed are not run.
class IdleSink final : public PolicyEnforcementSink {
public:
    bool terminate(pid_t, std::uint64_t) override { return true; }
    bool closeBrowser(pid_t, std::uint64_t) override { return true; }
    bool signal(const policy::PolicyProcessObservation&, bool,
                const std::function<bool(const policy::PolicyProcessObservation&)>&) override {
        return true;
    }
    bool requestBrowserQuit(const policy::PolicyProcessObservation&, const std::function<bool()>&) override {
        return true;
    }
};

} // namespace

// ---- Fakes --------------------------------------------------------------------------------------

std::expected<void, PolicyEngineServiceError> FakeEngineService::stopForMaintenance(std::uint32_t uid) const {
    std::lock_guard guard(lock);
    // Logged before the scripted failure is looked at, so failed tries count too: a test that sets
    // `stopFailure` still finds two "stop" entries after two tries.
    calls_.push_back("stop " + std::to_string(uid));
    if (stopFailure) {
        return failure(*stopFailure);
    }
    // A successful stop empties the whole list, whatever `uid` was given.
    running.clear();
    return {};
}

std::expected<void, PolicyEngineServiceError> FakeEngineService::activate(std::uint32_t uid,
                                                                          const std::function<bool()>& stillRequired) const {
    // Asked before the lock is taken: the mutex is not recursive, so a callback that came back
    // into this fake while it was held would deadlock. The answer only changes the log entry, as
    // in "activate 501 unwanted"; the result doesn't depend on it.
    const bool wanted = stillRequired();
    std::lock_guard guard(lock);
    calls_.push_back("activate " + std::to_string(uid) + (wanted ? "" : " unwanted"));
    if (activateFailure) {
        return failure(*activateFailure);
    }
    // Success adds nothing to `running`; a test that wants an instance to appear puts it there
    // itself.
    return {};
}

std::expected<std::vector<PolicyEngineInstance>, PolicyEngineServiceError> FakeEngineService::instances(
    PolicyEngineJob) const {
    std::lock_guard guard(lock);
    calls_.push_back("instances");
    if (instancesFailure) {
        return failure(*instancesFailure);
    }
    return running;
}

// A lookup leaves no entry in the call log, so tests can compare `calls()` exactly without
// counting lookups. The job is ignored; pid and uid must both match.
std::optional<PolicyEngineInstance> FakeEngineService::instance(std::int32_t pid, std::uint32_t uid, PolicyEngineJob) const {
    std::lock_guard guard(lock);
    for (const auto& instance : running) {
        if (instance.pid == pid && instance.uid == uid) {
            return instance;
        }
    }
    return std::nullopt;
}

std::expected<void, PolicyEngineServiceError> FakeEngineService::retire(const PolicyEngineInstance& instance,
                                                                        const std::function<bool()>&) const {
    std::lock_guard guard(lock);
    calls_.push_back("retire " + std::to_string(instance.pid));
    // Succeeds even when no equal instance is listed, and doesn't consult the callback.
    std::erase(running, instance);
    return {};
}

std::vector<std::string> FakeEngineService::calls() const {
    std::lock_guard guard(lock);
    return calls_;
}

void FakeEngineService::clearCalls() {
    std::lock_guard guard(lock);
    calls_.clear();
}

std::expected<void, PolicyProjectionPublisherFailure> FakeProjectionPublisher::publish(
    const policy::PolicySessionProjection&) {
    // The hook is copied under the lock but run outside it, because it may accept a connection or
    // read the counters, and locking this mutex again would deadlock. The attempt is counted
    // afterwards, so a hook that reads `attempts` sees the number before this one.
    std::function<void()> hook;
    {
        std::lock_guard guard(lock);
        hook = during;
    }
    if (hook) {
        hook();
    }
    std::lock_guard guard(lock);
    ++attempts;
    // A failed publication raises `attempts` but not `published`: three failing ticks and then a
    // good one leave 4 and 1.
    if (failing) {
        return std::unexpected(PolicyProjectionPublisherFailure::write);
    }
    ++published;
    return {};
}

ConnectionPair connectionPair(pid_t pid, uid_t uid) {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
        throw std::runtime_error("socketpair");
    }
    // The identity comes from the arguments, not from the socket, so a test can pose as a process
    // that doesn't exist.
    platform::xpc::Peer peer(platform::xpc::PeerIdentity{pid, uid, uid, 1}, platform::fs::UniqueFd());
    return ConnectionPair{
        platform::xpc::Connection::make(platform::fs::UniqueFd(fds[0]), std::move(peer),
                                        platform::xpc::Connection::Side::server),
        platform::fs::UniqueFd(fds[1])};
}

// ---- Harness ---------------------------------------------------------------------------------------

DaemonHarness::DaemonHarness(double startUptime)
    : layout(root.layout()),
      clock(std::make_shared<platform::clock::FakeClock>()),
      logSink(std::make_shared<platform::log::CapturingSink>()),
      engine(std::make_shared<FakeEngineService>()),
      publisher(std::make_shared<FakeProjectionPublisher>()) {
    clock->setBootSessionValue(kBootA);
    clock->setContinuousNanoseconds(1'000'000'000);
    clock->setAwakeUptimeSeconds(startUptime);
    dispatcher = std::make_shared<platform::dispatch::VirtualDispatcher>(clock);
    const auto state = layout.resolve(PolicyStore::productionDirectory);
    // The mode of a newly created directory depends on the umask, so it is set explicitly
    // afterwards. The store is given the process's own effective ids, which lets the tests run
    // under any account.
    std::filesystem::create_directories(state);
    ::chmod(state.c_str(), 0700);
    store = std::make_shared<PolicyStore>(state, ::geteuid(), ::getegid());
}

DaemonHarness::~DaemonHarness() {
    // The harness lets go of the daemon before it stops the runtime. `runtime` is null if `make`
    // was never called.
    daemon.reset();
    if (runtime) {
        runtime->stop();
    }
}

void DaemonHarness::seed(const policy::PolicyRecord& record) {
    // Both slots written directly, so any generation can be stored.
    const auto bytes = policy::PolicyValidation::canonicalData(record);
    if (!bytes) {
        throw std::runtime_error("the seeded record is not valid");
    }
    for (const char* name : {"Policy.mirror.json", "Policy.json"}) {
        const auto file = store->directory() / name;
        // The temporary stream closes at the end of this statement, so the bytes are written out
        // before the mode changes.
        std::ofstream(file, std::ios::binary | std::ios::trunc) << *bytes;
        ::chmod(file.c_str(), 0600);
    }
}

std::optional<policy::PolicyRecord> DaemonHarness::stored() const {
    // A separate store object reads what is on disk, independent of anything the shared one holds
    // in memory. A failed load and an absent record both come back as none.
    PolicyStore fresh(store->directory(), ::geteuid(), ::getegid());
    const auto loaded = fresh.loadReadOnly();
    return loaded ? *loaded : std::nullopt;
}

PolicyDaemon& DaemonHarness::make(bool start, PolicyDaemon::PreparationActivator activator,
                                  std::filesystem::path executable) {
    // Runtime and daemon get the same clock, dispatcher and log sink, so one `advance` drives both
    // and their messages land in one list.
    PolicyRuntimeDependencies dependencies;
    dependencies.dispatcher = dispatcher;
    dependencies.persistence = store;
    dependencies.clock = std::make_shared<SystemPolicyClockSource>(clock);
    dependencies.trustedTime = std::make_shared<LocalPolicyTimeSource>();
    dependencies.processes = std::make_shared<EmptyInventory>();
    dependencies.enforcement = std::make_shared<IdleSink>();
    dependencies.browserGuard = std::make_shared<PolicyBrowserGuard>();
    dependencies.systemClock = clock;
    dependencies.logSink = logSink;
    runtime = PolicyRuntime::make(std::move(dependencies));

    PolicyDaemon::Collaborators collaborators;
    collaborators.layout = layout;
    collaborators.dispatcher = dispatcher;
    collaborators.clock = clock;
    collaborators.projectionPublisher = publisher;
    collaborators.engine = engine;
    // Reads `nextPeer` at each verification, after the hook has run, so the hook can delay the
    // answer or change it. It captures `this`, so the harness must outlive any verification.
    collaborators.verifyPeer = [this](const std::shared_ptr<platform::xpc::Connection>&)
        -> std::expected<PolicyVerifiedPeer, platform::xpc::PeerTrustError> {
        if (duringVerification) {
            duringVerification();
        }
        if (!nextPeer) {
            return std::unexpected(platform::xpc::PeerTrustError{platform::xpc::PeerRefusal::code, "not signed"});
        }
        return *nextPeer;
    };
    collaborators.executable = std::move(executable);
    collaborators.logSink = logSink;
    // Unlike a real exit this returns, so the test can go on and examine the daemon after its
    // decision. The status is stored before the atomic flag, so a thread that sees `exited` set
    // may read `exitStatus`.
    collaborators.exitProcess = [this](int status) {
        exitStatus = status;
        exited = true;
    };
    collaborators.helloDeadline = helloDeadline;
    daemon = PolicyDaemon::make(runtime, std::move(collaborators), std::move(activator));
    // The runtime is started before the timer that watches it, and work already due is then run.
    // Tests count the 350 ms to the first tick from here. Without `start`, the caller gets a
    // daemon with neither running.
    if (start) {
        runtime->start();
        daemon->startLifetimeTimer();
        dispatcher->runUntilIdle();
    }
    return *daemon;
}

std::optional<ConnectionPair> DaemonHarness::accept(std::optional<PolicyVerifiedPeer> peer) {
    nextPeer = std::move(peer);
    // The socket's pid and uid follow the verified peer, so both identities agree: an engine peer
    // with pid 77 arrives on a connection from pid 77. A refused peer uses 4242 and 501. `make`
    // must have been called, since `daemon` is dereferenced next.
    auto pair = connectionPair(nextPeer ? nextPeer->pid : 4242, nextPeer ? nextPeer->uid : 501);
    if (!daemon->acceptConnection(pair.server)) {
        return std::nullopt;
    }
    return pair;
}

std::shared_ptr<PolicyConnectionHandler> DaemonHarness::handler(
    std::optional<PolicyVerifiedPeer> peer, std::optional<PolicyPreparationEngineIdentity> engine,
    const std::function<void(PolicyConnectionServices&)>& adjust) {
    auto services = std::make_shared<PolicyConnectionServices>();
    services->runtime = runtime;
    // `this->` is needed because the parameter `engine`, an identity, hides the member of the same
    // name.
    services->engine = this->engine;
    services->layout = layout;
    services->clock = clock;
    services->dispatcher = dispatcher;
    // Before `make` there is no daemon to ask, so fixed 64-character values take the place of the
    // digests.
    services->binarySHA256 = daemon ? daemon->binarySHA256() : std::string(64, 'd');
    services->launchdPlistSHA256 = daemon ? daemon->launchdPlistSHA256() : std::string(64, 'e');
    // One ledger for all the harness's connections, as the daemon's.
    services->removalStages = removalStages;
    services->helperStages = helperStages;
    // Runs last, so a test can override any of the services set above before the handler sees
    // them.
    if (adjust) {
        adjust(*services);
    }
    // The connection pointer is empty because no transport stands behind this handler; requests
    // reach it through direct calls such as `ask`.
    return std::make_shared<PolicyConnectionHandler>(services, std::move(peer),
                                                     std::weak_ptr<platform::xpc::Connection>(), daemon, engine);
}

PolicyVerifiedPeer DaemonHarness::peer(PolicyPeerRole role, std::uint32_t uid, std::int32_t pid,
                                       std::string signingIdentifier) {
    // The default follows the role; a given identifier is kept as it is, so a test can pair a role
    // with an identifier that doesn't belong to it.
    if (signingIdentifier.empty()) {
        switch (role) {
        case PolicyPeerRole::controller:
            signingIdentifier = "com.quenlith.app";
            break;
        case PolicyPeerRole::engine:
            signingIdentifier = "com.quenlith.runtime";
            break;
        case PolicyPeerRole::updateHelper:
            signingIdentifier = "com.quenlith.app.update";
            break;
        case PolicyPeerRole::lifecycleClient:
            signingIdentifier = "com.quenlith.product-lifecycle";
            break;
        case PolicyPeerRole::bridgeHost:
            signingIdentifier = "com.quenlith.app.native-host";
            break;
        }
    }
    PolicyVerifiedPeer verified;
    verified.role = role;
    verified.uid = uid;
    verified.pid = pid;
    verified.signingIdentifier = signingIdentifier;
    verified.teamIdentifier = "7QK2M5ZR9W";
    verified.cdHash = std::string(64, 'c');
    return verified;
}

// Returns the result code instead of checking it, so each test compares it with what it expects.
// `ask` throws if no reply comes at once.
std::string negotiate(PolicyConnectionHandler& handler) {
    return ask<policy::PolicyServiceHelloV1>(handler, policy::PolicyXPCSelectors::negotiate,
                                             policy::PolicyClientHelloV1(1, 1, 0, 0, 7, uuid(77)))
        .result();
}

} // namespace quenlith::policyd::testing

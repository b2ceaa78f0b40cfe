#pragma once

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/clock/clock.hpp"
#include "platform/dispatch/virtual_dispatcher.hpp"
#include "platform/xpc/peer.hpp"
#include "policy_shared/protocol/policy_browser_health_messages.hpp"
#include "agent/engine_runtime.hpp"
#include "storage/quenlith_safe_storage.hpp"
#include "storage/quenlith_state_store.hpp"
#include "support/neighbour_fakes.hpp"
#include "support/temp_root.hpp"

namespace quenlith::agent::test {

using platform::json::Value;
using namespace std::chrono_literals;

// A daemon status as the agent reads it: idle and ready with a health snapshot, unless changed.
inline clients::PolicyControllerStatus readyStatus(std::optional<std::string> maintenancePhase = std::nullopt) {
    clients::PolicyControllerStatus status;
    status.phase = policy::PolicyPhase::idle;
    status.health = policy::PolicyServiceHealth::ready;
    // Phase and health are given here a second time, apart from the two fields above. A test that
    // changes only status.phase leaves the snapshot still saying idle, so change both if the code
    // under test may read either.
    const policy::PolicyStatusResponseV1 response(policy::PolicyResultCode::ok, policy::PolicyPhase::idle, std::nullopt,
                                                  std::nullopt, 0, 7, 47, policy::PolicyServiceHealth::ready, 0, 0, true,
                                                  std::nullopt, std::nullopt, 0, std::nullopt);
    status.snapshot = policy::PolicyHealthSnapshotV2(response, std::string(64, 'a'), 100, true, 0, true, true, 0,
                                                     std::move(maintenancePhase), {}, {}, std::nullopt);
    return status;
}

// The daemon client, session manager and backend, scripted. Every member counts its calls; hooks let
// a test act inside a call (hold it, change the session, ...).
class FakeNeighbours final : public RuntimeNeighbours {
public:
    // Guards the plain fields that the methods below read or write, not the hooks or the atomic
    // counters. It isn't recursive, so the methods release it before they run a hook or call one
    // another.
    std::mutex mutex;
    // Assign an unexpected error here to make daemonStatus() fail; the value stays in force for
    // later calls until it is replaced.
    std::expected<clients::PolicyControllerStatus, clients::PolicyClientError> status = readyStatus();
    bool running = false;
    bool unresolved = false;
    // Run on every refresh (after the counter moved): a test's daemon changing its mind.
    std::function<void(FakeNeighbours&)> onRefresh;
    std::function<void()> onRefreshBeforeTermination;
    std::function<neighbours::APIResponse(std::string_view)> onStart;
    std::atomic<int> refreshes{0}, terminationRefreshes{0}, starts{0}, warmups{0}, stops{0};
    std::vector<std::string> startBodies;
    std::vector<std::string> blockedApps;
    // While set, each attempt to block an app fails with this text and nothing is added to
    // blockedApps.
    std::optional<std::string> blockFailure;
    int acknowledged = 0;

    std::expected<clients::PolicyControllerStatus, clients::PolicyClientError> daemonStatus() override {
        std::lock_guard guard(mutex);
        return status;
    }
    void refreshPolicyStatusFromBackgroundOwner() override {
        ++refreshes;
        // Called without the mutex, so the hook may call set() or lock the mutex to replace
        // status. On the first refresh it already reads refreshes as 1, which lets it act on a
        // chosen refresh.
        if (onRefresh) {
            onRefresh(*this);
        }
    }
    void refreshPolicyStatusBeforeTermination() override {
        ++terminationRefreshes;
        if (onRefreshBeforeTermination) {
            onRefreshBeforeTermination();
        }
    }
    bool snapshotRunning() override {
        std::lock_guard guard(mutex);
        return running;
    }
    bool hasUnresolvedAdmission() override {
        std::lock_guard guard(mutex);
        return unresolved;
    }
    // Takes no lock of its own: snapshotRunning() locks the mutex, and locking it twice on one
    // thread would deadlock.
    Value sessionStatus() override { return Value{{"is_running", snapshotRunning()}}; }
    std::expected<void, std::string> addSessionBlockedApp(const std::string& name) override {
        std::lock_guard guard(mutex);
        if (blockFailure) {
            return std::unexpected(*blockFailure);
        }
        // Names are kept in call order and repeats are kept too, so blocking the same app twice
        // leaves two entries.
        blockedApps.push_back(name);
        return {};
    }
    void acknowledgeBlocked() override {
        std::lock_guard guard(mutex);
        ++acknowledged;
    }
    neighbours::APIResponse handleStart(const Value& request) override {
        ++starts;
        const std::string body = request.dump();
        {
            // The body is recorded in a scope of its own, so that the lock is gone before onStart
            // runs. A hook that holds the start open then doesn't block the status reads, and it
            // can already find its own request in startBodies.
            std::lock_guard guard(mutex);
            startBodies.emplace_back(body);
        }
        // The hook gets a view of the local body, valid only during the call; a hook that keeps
        // the text must copy it.
        return onStart ? onStart(body) : neighbours::APIResponse::json(Value{{"status", "success"}});
    }
    neighbours::APIResponse handleStop() override {
        ++stops;
        return neighbours::APIResponse::json(Value{{"status", "success"}});
    }
    neighbours::APIResponse handleJustify(const Value& body) override {
        return neighbours::APIResponse::json(Value{{"approved", false}, {"echo", body.dump()}});
    }
    void preloadAndWarmModels() override { ++warmups; }

    // Changes both flags under one lock, so a reader can't come between the two writes.
    void set(bool isRunning, bool isUnresolved) {
        std::lock_guard guard(mutex);
        running = isRunning;
        unresolved = isUnresolved;
    }
};

// Browser coordinator that counts starts and stops and stores the rules and site policy it is
// given. The mutex guards this recorded state; onStop and onPreflight run outside it.
class FakeBrowsers final : public quenlith::testing::FakeBrowserCoordinatorBase {
public:
    std::mutex mutex;
    bool startFails = false;
    int starts = 0, stops = 0;
    std::function<void()> onStop;
    std::function<neighbours::BrowserPreflightResult()> onPreflight;
    std::vector<neighbours::BrowserRule> configured;
    std::optional<std::tuple<std::string, std::vector<std::string>, std::vector<std::string>>> sitePolicyGiven;

    std::expected<void, std::string> start() override {
        std::lock_guard guard(mutex);
        // Counted before the failure check, so a failed start counts as well: one failure and one
        // successful retry leave starts at 2.
        ++starts;
        if (startFails) {
            return std::unexpected(std::string("address in use"));
        }
        return {};
    }
    void stop() override {
        {
            // The lock ends before onStop, so a hook that hangs to imitate a stuck stop leaves
            // rules() and the other locking methods usable.
            std::lock_guard guard(mutex);
            ++stops;
        }
        if (onStop) {
            onStop();
        }
    }
    Value status() override { return Value::array({Value{{"browser", "firefox"}}}); }
    neighbours::BrowserPreflightResult beginSessionPreflight() override {
        return onPreflight ? onPreflight() : neighbours::BrowserPreflightResult{true, false, ""};
    }
    neighbours::BrowserReadinessSnapshot readinessSnapshot() override {
        return {Value::array({Value{{"browser", "firefox"}, {"ready", true}}}), Value{{"ready", true}}};
    }
    std::vector<neighbours::BrowserRule> rules() override {
        std::lock_guard guard(mutex);
        return configured;
    }
    void replaceRules(const std::vector<neighbours::BrowserRule>& rules) override {
        std::lock_guard guard(mutex);
        configured = rules;
    }
    void replaceSitePolicy(const std::string& mode, const std::vector<std::string>& blocklist,
                           const std::vector<std::string>& allowlist) override {
        std::lock_guard guard(mutex);
        sitePolicyGiven = std::make_tuple(mode, blocklist, allowlist);
    }
    Value debugSnapshot() override { return Value{{"debug", true}}; }
    Value decisions() override { return Value::array({Value{{"id", "d1"}}}); }
    std::optional<std::string> currentPolicyDigest(const std::string&, std::int64_t) override { return std::nullopt; }
    std::vector<neighbours::BrowserHealthEvidence> browserHealthSnapshot() override { return {}; }
};

// Engine whose readiness is set by the test through atomics, so no mutex is needed. It loads
// nothing; it counts unload requests and keeps the last CPU and GPU percentages.
class FakeEngine final : public quenlith::testing::FakeLlamaEngineBase {
public:
    std::atomic<bool> ready{false}, failed{false};
    // The -1 in cpu and gpu marks a limit that hasn't been set yet, which keeps it distinct from a
    // limit of 0.
    std::atomic<int> unloads{0}, cpu{-1}, gpu{-1};
    neighbours::RuntimeHealth runtimeHealthSnapshot() override { return {ready.load(), failed.load()}; }
    Value warmupSnapshot() override { return Value{{"ready", ready.load()}, {"stage", "idle"}}; }
    void scheduleUnloadAll() override { ++unloads; }
    void setCpuPercent(int percent) override { cpu = percent; }
    void setGpuPercent(int percent) override { gpu = percent; }
};

// One agent on virtual time (uptime moves with it) under a temporary root, with fakes around it. Its
// exits are recorded with their virtual time instead of ending the test.
struct RuntimeFixture {
    // Declared first because the store and the options take their layout from it; members are
    // destroyed in reverse order, so the root goes last.
    testing::TempRoot root;
    std::shared_ptr<platform::clock::FakeClock> clock = std::make_shared<platform::clock::FakeClock>();
    // Shares the fixture's clock, so the member order matters: clock must be initialised before
    // this line uses it.
    std::shared_ptr<platform::dispatch::VirtualDispatcher> dispatcher =
        std::make_shared<platform::dispatch::VirtualDispatcher>(clock);
    std::shared_ptr<FakeNeighbours> neighbours = std::make_shared<FakeNeighbours>();
    std::shared_ptr<FakeBrowsers> browsers = std::make_shared<FakeBrowsers>();
    std::shared_ptr<FakeEngine> engine = std::make_shared<FakeEngine>();
    std::shared_ptr<storage::QuenlithStateStore> store =
        std::make_shared<storage::QuenlithStateStore>(storage::QuenlithSafeStorage(root.layout()));
    std::mutex exitMutex;
    std::vector<std::pair<int, double>> exits; // (status, uptime)
    // Declared last so that the fixture lets go of it first, while the exits and exitMutex that
    // its endProcess callback writes to still exist.
    std::shared_ptr<EngineRuntime> runtime;

    explicit RuntimeFixture(std::function<void(EngineRuntimeOptions&)> adjust = {}) {
        // Starts uptime at zero, so a recorded exit time reads as virtual seconds since
        // construction: an exit with status 0 after 1.5 s is stored as (0, 1.5).
        clock->setAwakeUptimeSeconds(0);
        EngineRuntimeOptions options;
        options.neighbours = neighbours;
        options.browsers = browsers;
        options.engine = engine;
        options.stateStore = store;
        options.dispatcher = dispatcher;
        options.clock = clock;
        options.layout = root.layout();
        options.uid = ::getuid();
        options.control.socketPath = root.path() / "group" / "runtime-v1.sock";
        options.control.layout = root.layout();
        // Builds the trust from whatever peer the socket reports, with no further check here;
        // nullopt is returned when the peer can't be read.
        options.control.verifyClient = [](int socket) -> std::optional<platform::xpc::PeerTrust> {
            auto peer = platform::xpc::peerOfConnectedSocket(socket);
            if (!peer) {
                return std::nullopt;
            }
            return platform::xpc::PeerTrust(std::move(*peer));
        };
        // Unlike a real process end, this returns, so the runtime can go on and ask to end again.
        // Each request is appended; exit() gives the first and exitCount() shows whether there
        // were more.
        options.endProcess = [this](int status) {
            std::lock_guard guard(exitMutex);
            exits.emplace_back(status, clock->awakeUptimeSeconds());
        };
        if (adjust) {
            // Runs after the defaults are filled in and before the runtime is created, so it can
            // override any of them. If it swaps in another fake, the fixture's own pointer still
            // refers to the original.
            adjust(options);
        }
        runtime = EngineRuntime::create(std::move(options));
    }

    // Runs the agent and its start-up task (recovery and the first check).
    void run() {
        // A failed assertion leaves only this method, not the calling test, and the start-up task
        // is then not run from here.
        ASSERT_TRUE(runtime->run().has_value());
        dispatcher->runUntilIdle();
    }
    std::optional<std::pair<int, double>> exit() {
        std::lock_guard guard(exitMutex);
        return exits.empty() ? std::nullopt : std::optional(exits.front());
    }
    std::size_t exitCount() {
        std::lock_guard guard(exitMutex);
        return exits.size();
    }
    // A preparation through the agent's method, its reply decoded; runs the work it queued.
    Value prepare(const std::string& body) {
        std::optional<std::string> reply;
        // The callback writes to the local reply by reference, so it must run before this method
        // returns; draining the dispatcher gives queued work that chance. If no reply came, the
        // result is a null Value.
        runtime->prepare(body, [&](std::string envelope) { reply = std::move(envelope); });
        dispatcher->runUntilIdle();
        return reply ? Value::parse(*reply, nullptr, false) : Value();
    }
    // Takes a whole frame, so a test can also send one that lacks a path or has extra fields. The
    // reply is the return value of handle(), and the dispatcher isn't run here.
    Value requestFrame(const Value& frame) { return Value::parse(runtime->handle(frame.dump()), nullptr, false); }
    Value request(const std::string& path, std::optional<Value> body = std::nullopt) {
        Value frame{{"path", path}};
        // Without a body the key is left out altogether, which differs from passing a null Value:
        // that sends "body": null.
        if (body) {
            frame["body"] = *body;
        }
        return requestFrame(frame);
    }
};

} // namespace quenlith::agent::test

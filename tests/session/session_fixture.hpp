/*
 * Builds session managers over a scripted daemon, a fake clock, a state store in a temporary root
 * and fakes for the other neighbours. A test scripts the daemon and sets fields of the fakes, asks
 * SessionFixture for a manager of some role, drives it, and then reads counters, recorded ids, log
 * lines or the state file. Managers from one fixture share the same store, fakes and policy
 * client. State written by hand has to be in place before a store reads it, and the fixture must
 * outlive its managers, because callbacks handed to them point back to it.
 */
#pragma once

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "platform/clock/clock.hpp"
#include "platform/dispatch/system_dispatcher.hpp"
#include "platform/log/logger.hpp"
#include "policy_clients/policy_client.hpp"
#include "policy_clients/policy_xpc_transport.hpp"
#include "policy_shared/protocol/policy_browser_health_messages.hpp"
#include "policy_shared/protocol/policy_completion_receipt_message.hpp"
#include "policy_shared/protocol/policy_status_messages.hpp"
#include "policy_shared/protocol/policy_xpc_interfaces.hpp"
#include "session/session_manager.hpp"
#include "storage/quenlith_safe_storage.hpp"
#include "storage/quenlith_state_store.hpp"
#include "support/neighbour_fakes.hpp"
#include "support/scripted_daemon/scripted_daemon.hpp"
#include "support/temp_root.hpp"

namespace quenlith::session::test {

using namespace std::chrono_literals;
namespace S = policy::PolicyXPCSelectors;
namespace xpc = platform::xpc;
namespace stdfs = std::filesystem;
using clients::PolicyClientError;
using platform::json::Value;
using policy::PolicyPhase;
using policy::PolicyResultCode;
using testing::ScriptedDaemon;

inline const std::string kSession = "3f2b9a4e-8c1d-4e7f-9a6b-2c5d8e1f4a7b";
inline const std::string kOtherSession = "7a1c2d3e-4f50-4a6b-8c7d-9e0f1a2b3c4d";
inline const std::string kRule = "8d0c3f4e-6a41-4b4f-9b7e-2d3c1f0a5e61";

// The browser protection of a test: records what the manager asked of it.
struct FakeBrowsers final : quenlith::testing::FakeBrowserCoordinatorBase {
    // Guards the two counters and the reading of adopt. The policy and the readiness handler are
    // used without it, so a test should set the policy before the manager starts to work.
    std::mutex mutex;
    neighbours::BrowserSessionSitePolicy policy{"blocklist", {}};
    // The answer to every adoption; a test sets it to false to let the manager meet a refusal.
    bool adopt = true;
    int sessionEnds = 0;
    int adoptions = 0;
    std::function<void()> readinessHandler;
    // The same 64 letters that healthOf puts into a snapshot, whatever session and revision are
    // asked for, so the browser side and the daemon agree on the digest by default.
    std::optional<std::string> currentPolicyDigest(const std::string&, std::int64_t) override { return std::string(64, 'a'); }
    std::vector<neighbours::BrowserHealthEvidence> browserHealthSnapshot() override { return {}; }
    neighbours::BrowserSessionSitePolicy sessionSitePolicy() override { return policy; }
    void sessionDidEnd() override {
        std::lock_guard guard(mutex);
        ++sessionEnds;
    }
    bool adoptGuardianPolicy(const std::string&, std::int64_t, const std::string&, const std::vector<neighbours::BrowserRule>&,
                             const std::string&, std::uint64_t, bool) override {
        std::lock_guard guard(mutex);
        // Counted before the answer is given, so refused adoptions are included.
        ++adoptions;
        return adopt;
    }
    neighbours::BrowserReadinessSnapshot readinessSnapshot() override {
        return {Value::array({Value{{"browser", "chrome"}}}), Value{{"ready", true}}};
    }
    Value sitePolicy() override { return Value{{"mode", "blocklist"}, {"blocklist", Value::array()}, {"allowlist", Value::array()}}; }
    Value decisions() override { return Value::array({Value{{"id", "d1"}}}); }
    // Keeps the handler for the test to call by hand, which plays the part of a change in
    // readiness.
    void setOnReadinessChange(std::function<void()> handler) override { readinessHandler = std::move(handler); }
    int ends() {
        std::lock_guard guard(mutex);
        return sessionEnds;
    }
};

// The model of a test: answers what it is told, and keeps the cancellation bookkeeping.
struct FakeEngine final : quenlith::testing::FakeLlamaEngineBase {
    // Guards the ids and the unload counter, which the manager's work and the test can touch from
    // different threads.
    std::mutex mutex;
    std::set<std::string> cancelled;
    std::vector<std::string> finished;
    int unloads = 0;
    // Returned by each classification as it stands; a test sets it before asking for a page.
    neighbours::ScreenshotClassification answer;
    std::function<void()> whileClassifying; // runs inside classifyScreenshot
    neighbours::RuntimeHealth runtimeHealthSnapshot() override { return {true, false}; }
    void scheduleUnloadAll() override {
        std::lock_guard guard(mutex);
        ++unloads;
    }
    Value activitySnapshot() override { return Value{{"active", false}}; }
    bool arbiterCancellationRequested(const std::string& id) override {
        std::lock_guard guard(mutex);
        return cancelled.contains(id);
    }
    // Only records the id. It stays in the cancelled set, and a second finish would add a second
    // item to the list, so a test can notice it.
    void finishArbiterCancellation(const std::string& id) override {
        std::lock_guard guard(mutex);
        finished.push_back(id);
    }
    neighbours::ScreenshotClassification classifyScreenshot(std::optional<std::string_view>, std::string_view,
                                                         const std::optional<neighbours::BrowserAssessmentContext>&,
                                                         std::optional<std::string_view>, std::optional<std::string>) override {
        // Runs without the mutex held, because the hook may call cancel(), which takes it;
        // std::mutex isn't recursive, so holding it here would deadlock.
        if (whileClassifying) {
            whileClassifying();
        }
        return answer;
    }
    void cancel(const std::string& id) {
        std::lock_guard guard(mutex);
        cancelled.insert(id);
    }
    std::vector<std::string> finishedIDs() {
        std::lock_guard guard(mutex);
        return finished;
    }
};

// The application's maintenance gate: counts begins and ends.
struct FakeMaintenance final : quenlith::testing::FakeMaintenanceCoordinatorBase {
    // Whether a session start is let through; a test sets it to false to act as a closed gate.
    bool open = true;
    std::atomic<int> begins{0};
    std::atomic<int> endings{0};
    // Counts the attempt before answering, so a refused start raises begins as well. Compare
    // begins with endings with that in mind.
    bool beginSessionStart() override {
        ++begins;
        return open;
    }
    void endSessionStart() override { ++endings; }
    void refresh() override {}
    Value readiness() override { return Value::object(); }
    bool ensureCurrent() override { return true; }
    clients::QuenlithRemovalResult remove(std::optional<policy::PolicyProductScope>, bool) override {
        return clients::QuenlithRemovalResult::accepted();
    }
    // Runs the change on the spot and hands back its result, without regard to the gate.
    bool changeIdleSessionOptions(const std::function<bool()>& change) override { return change(); }
};

struct FakeEngineClient final : neighbours::EngineClientInterface {
    Value cached = Value::object();
    int refreshes = 0;
    neighbours::APIResponse request(std::string_view, std::string_view) override { return {}; }
    neighbours::APIResponse forward(std::string_view, const Value&) override { return {}; }
    neighbours::APIResponse passiveResponse(std::string_view, std::string_view) override { return {}; }
    neighbours::APIResponse prepare(std::string_view) override { return {}; }
    // Just counts; the cached status changes only when a test assigns it.
    void refreshInBackground() override { ++refreshes; }
    Value cachedStatus() override { return cached; }
};

struct FakeDownloads final : neighbours::ModelDownloadManagerInterface {
    Value status = Value{{"state", "ready"}, {"installed", true}};
    void startDownload() override {}
    bool installed() override { return true; }
    Value statusDict() override { return status; }
};

// A status reply of the daemon.
inline policy::PolicyStatusResponseV1 daemonStatus(PolicyPhase phase, std::optional<std::string> sessionID,
                                                   std::int64_t revision, std::int64_t generation,
                                                   std::uint64_t remainingMS = 600000, std::uint64_t plannedMS = 1500000,
                                                   std::optional<std::string> goal = std::string("Write"),
                                                   policy::PolicyMode mode = policy::PolicyMode::normal) {
    // An idle status gets no mode, whatever the caller passed. The session id isn't dropped in the
    // same way, so a caller who wants an idle status has to pass nullopt for it. The default times
    // are 10 minutes left of a planned 25.
    const bool running = phase != PolicyPhase::idle;
    return policy::PolicyStatusResponseV1(PolicyResultCode::ok, phase, running ? std::optional(mode) : std::nullopt,
                                          sessionID, revision, generation, 47, policy::PolicyServiceHealth::ready,
                                          remainingMS, plannedMS, true, goal, std::string("fixed_finish"),
                                          1700000000000, std::string("local_clock_fallback"));
}

// The health snapshot around a status, with a policy digest and site mode unless told otherwise.
inline policy::PolicyHealthSnapshotV2 healthOf(policy::PolicyStatusResponseV1 status, bool digest = true, bool siteMode = true) {
    return policy::PolicyHealthSnapshotV2(std::move(status), digest ? std::optional(std::string(64, 'a')) : std::nullopt, 100,
                                          true, 0, true, true, 0, std::nullopt, {}, {},
                                          siteMode ? std::optional<std::string>("blocklist") : std::nullopt);
}

// By default the reply names revision 1 and generation 5 of kSession. A status meant to follow it
// should carry matching numbers.
inline policy::PolicyOperationResultV1 beginReply(std::optional<std::string> sessionID = kSession, std::int64_t revision = 1,
                                                  std::int64_t generation = 5) {
    return policy::PolicyOperationResultV1(PolicyResultCode::ok, std::move(sessionID), revision, generation, std::nullopt, 0);
}

// Describes a session that ran its full length: planned and actual focus are both 1500000 ms, or
// 25 minutes. The default completion time equals the fixture's wall clock, 1704067200 s, in
// milliseconds. The owner has no default, so each test says whose receipt it is.
inline policy::PolicyCompletionReceipt receiptFor(std::uint32_t uid, std::string sessionID = kSession, std::int64_t sequence = 4,
                                                  std::int64_t wallMS = 1704067200000) {
    policy::PolicyCompletionReceipt receipt;
    receipt.sessionID = std::move(sessionID);
    receipt.completionSequence = sequence;
    receipt.ownerUID = uid;
    receipt.goal = "Write";
    receipt.plannedDurationMS = 1500000;
    receipt.actualContinuousFocusMS = 1500000;
    receipt.finalSessionRevision = 3;
    receipt.completionWallTimeMS = wallMS;
    return receipt;
}

// A scripted daemon, a client, a state store in a temporary root and fake neighbours; managers of
// either role over them.
class SessionFixture {
public:
    SessionFixture() : daemon(root.path() / "run/daemon.sock") {
        stdfs::permissions(root.path(), stdfs::perms(0755));
        clients::PolicyXPCTransport::Options options;
        options.clientBuild = 12;
        // The connection callback holds a plain pointer to the fixture, so the transport must not
        // be used after the fixture is gone.
        transport = std::make_shared<clients::PolicyXPCTransport>([this]() { return daemon.connect(); },
                                                                  []() { return true; }, options);
        // The continuous clock starts at 1000 seconds and is set apart from the wall clock, so the
        // two readings can't be mistaken for each other.
        clock->setContinuousNanoseconds(1'000'000'000'000);
        // The wall clock of every test: 2024-01-01T00:00:00Z.
        clock->setWallNanoseconds(1704067200LL * 1'000'000'000LL);
    }

    // Makes a new client over the shared transport at every call. To run a manager with other
    // deadlines, assign the result to policy before asking for the first manager; after that
    // dependencies() uses the client it finds.
    std::shared_ptr<clients::PolicyClient> client(clients::PolicyClientDeadlines deadlines = {}) {
        clients::PolicyClientEnvironment environment;
        environment.layout = root.layout();
        environment.uid = ::getuid();
        environment.clock = clock;
        environment.browsers = browsers;
        environment.engine = engine;
        return std::make_shared<clients::PolicyClient>(transport, environment, deadlines);
    }

    SessionManagerDependencies dependencies(SessionManagerRole role) {
        SessionManagerDependencies d;
        d.role = role;
        // Creates the client on first use and keeps it, so later managers talk to the daemon
        // through the same one.
        d.policy = policy ? policy : (policy = client());
        d.stateStore = store;
        d.browsers = browsers;
        d.engine = engine;
        d.engineClient = engineClient;
        d.downloads = downloads;
        d.maintenance = maintenance;
        d.clock = clock;
        d.dispatcher = dispatcher;
        d.logSink = logs;
        d.uid = ::getuid();
        // Looks at the field at each read, so a test can change the projection after the manager
        // has been created.
        d.readProjection = [this]() { return projection; };
        d.canonicalPageURL = [](std::string_view url) -> std::optional<std::string> {
            return url.starts_with("https://") ? std::optional<std::string>(url) : std::nullopt;
        };
        d.modelDisplayName = "Vision Q4";
        return d;
    }

    // Each call creates another manager. The second one finds the store, fakes and client as the
    // first left them.
    std::shared_ptr<SessionManager> manager(SessionManagerRole role = SessionManagerRole::runtimeAgent) {
        return SessionManager::create(dependencies(role));
    }

    // A status (as a health snapshot) for every following status read.
    void answerStatus(const policy::PolicyStatusResponseV1& status, bool digest = true, bool siteMode = true) {
        // Built once and copied into the handler, so the answer stays valid after this call
        // returns.
        const auto snapshot = healthOf(status, digest, siteMode);
        daemon.on(S::healthSnapshot, [snapshot](const xpc::ArchiveValue&) { return ScriptedDaemon::reply(snapshot); });
    }
    // Adds up both selectors, so the count holds whichever of them a status read goes through.
    int statusCalls() const { return daemon.calls(S::healthSnapshot) + daemon.calls(S::status); }

    // "<root>/opt/<name>/<name>", a runnable copy of /bin/sleep, named by a desktop entry `name`.
    void installApplication(const std::string& name) {
        const auto program = root.path() / "opt" / name / name;
        const auto entry = root.path() / "usr/share/applications" / (name + ".desktop");
        for (const auto& folder : {program.parent_path(), entry.parent_path()}) {
            stdfs::create_directories(folder);
        }
        // Directories are created with a mode that depends on the umask, so each is set
        // explicitly: first opt/<name>, then opt. The walk stops at the root, whose mode the
        // constructor sets. It relies on the folder lying below the root.
        for (auto p = program.parent_path(); p != root.path(); p = p.parent_path()) {
            stdfs::permissions(p, stdfs::perms(0755));
        }
        for (auto p = entry.parent_path(); p != root.path(); p = p.parent_path()) {
            stdfs::permissions(p, stdfs::perms(0755));
        }
        std::ifstream in(stdfs::canonical("/bin/sleep"), std::ios::binary);
        std::ostringstream bytes;
        // Adding the name after the program's bytes makes each installed copy differ in content,
        // while the program still runs, since the loader ignores what follows the parts an
        // executable describes.
        bytes << in.rdbuf() << name;
        // The unnamed stream is closed at the end of the statement. That matters because Linux
        // refuses to execute a file that is still open for writing.
        std::ofstream(program, std::ios::binary) << bytes.str();
        stdfs::permissions(program, stdfs::perms(0755));
        std::ofstream(entry) << "[Desktop Entry]\nType=Application\nName=" << name << "\nExec=" << program.string() << "\n";
    }

    // Leaves out lines of other components, so a test can compare the whole list exactly. The
    // order of logging is kept.
    std::vector<std::string> sessionLines() const {
        std::vector<std::string> lines;
        for (const auto& message : logs->messages()) {
            if (message.starts_with("[SessionManager] ")) {
                lines.push_back(message);
            }
        }
        return lines;
    }

    stdfs::path dataFolder() const { return storage.dataDirectory().path; }
    stdfs::path stateFile() const { return dataFolder() / "state.json"; }
    // Writes state.json as given, before any store reads it.
    void writeState(const std::string& bytes) const {
        (void)storage.prepare(storage.dataDirectory());
        // Replaces any earlier content. The stream closes at the semicolon, so the bytes are
        // written out before the mode is narrowed to the owner below.
        std::ofstream(stateFile(), std::ios::binary | std::ios::trunc) << bytes;
        stdfs::permissions(stateFile(), stdfs::perms(0600));
    }

    // Members are built in the order written here, and some need earlier ones: the daemon's socket
    // and the storage lie under the root, and the store is made from the storage. Destruction runs
    // the other way round, so the root goes last.
    testing::TempRoot root;
    ScriptedDaemon daemon;
    std::shared_ptr<platform::clock::FakeClock> clock = std::make_shared<platform::clock::FakeClock>();
    std::shared_ptr<clients::PolicyXPCTransport> transport;
    // Empty until dependencies() first needs a client, unless a test has put its own here.
    std::shared_ptr<clients::PolicyClient> policy;
    storage::QuenlithSafeStorage storage{root.layout()};
    std::shared_ptr<storage::QuenlithStateStore> store = std::make_shared<storage::QuenlithStateStore>(storage);
    std::shared_ptr<FakeBrowsers> browsers = std::make_shared<FakeBrowsers>();
    std::shared_ptr<FakeEngine> engine = std::make_shared<FakeEngine>();
    std::shared_ptr<FakeEngineClient> engineClient = std::make_shared<FakeEngineClient>();
    std::shared_ptr<FakeDownloads> downloads = std::make_shared<FakeDownloads>();
    std::shared_ptr<FakeMaintenance> maintenance = std::make_shared<FakeMaintenance>();
    // Queues are real although the clock is fake: advancing the clock doesn't wait for queued
    // work, so tests poll for a result or wait on a Promise.
    std::shared_ptr<platform::dispatch::Dispatcher> dispatcher = std::make_shared<platform::dispatch::SystemDispatcher>();
    std::shared_ptr<platform::log::CapturingSink> logs = std::make_shared<platform::log::CapturingSink>();
    std::optional<policy::PolicySessionProjection> projection;
};

// Waits for one value from another thread.
template <class T>
class Promise {
public:
    // Notifies while still holding the lock. The waiting thread can't leave get() before that, so
    // a Promise on its stack isn't destroyed during the notification. A second call replaces the
    // value.
    void set(T value) {
        std::lock_guard guard(mutex_);
        value_ = std::move(value);
        ready_.notify_all();
    }
    // Gives nullopt once the limit has passed, measured in real time and not by the fake clock.
    // The condition is checked before waiting, so a value set earlier is returned at once, and
    // waking without a value goes back to waiting.
    std::optional<T> get(std::chrono::milliseconds limit = 10s) {
        std::unique_lock guard(mutex_);
        ready_.wait_for(guard, limit, [&] { return value_.has_value(); });
        return value_;
    }

private:
    std::mutex mutex_;
    std::condition_variable ready_;
    std::optional<T> value_;
};

} // namespace quenlith::session::test

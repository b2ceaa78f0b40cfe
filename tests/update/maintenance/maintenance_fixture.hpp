#pragma once

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "../../session/session_fixture.hpp"
#include "platform/shell/scripted_modal_alert.hpp"
#include "policy_clients/policy_service_footprint.hpp"
#include "update/policy_maintenance_coordinator.hpp"

namespace quenlith::clients {
// GoogleTest finds this through argument-dependent lookup, so it has to stay in the namespace of
// QuenlithRemovalResult. A failed comparison then shows the JSON body instead of raw bytes.
inline void PrintTo(const QuenlithRemovalResult& result, std::ostream* out) { *out << result.body().dump(); }
} // namespace quenlith::clients

namespace quenlith::update::test {

// The removal transaction the tests record and answer for.
inline const std::string kTransaction = "3f2b9a4e-8c1d-4e7f-9a6b-2c5d8e1f4a7b";

using namespace std::chrono_literals;
namespace stdfs = std::filesystem;
namespace S = policy::PolicyXPCSelectors;
using platform::json::Value;
using policy::PolicyPhase;
using policy::PolicyProductScope;
using session::test::daemonStatus;
using session::test::healthOf;
using testing::ScriptedDaemon;

// Everything that happened outside the coordinator, in order.
class EventLog {
public:
    void add(std::string event) {
        std::lock_guard guard(mutex_);
        events_.push_back(std::move(event));
    }
    // Returns a copy made under the lock, so a test can compare the list while callbacks may still
    // be adding to it.
    std::vector<std::string> all() const {
        std::lock_guard guard(mutex_);
        return events_;
    }

private:
    // Mutable because all() is const and still has to lock.
    mutable std::mutex mutex_;
    std::vector<std::string> events_;
};

// An update manager that never finishes on its own: it keeps the completion, and the test calls it
// with the value it wants a repair to end with. With starts set to false a start is neither
// counted nor stored.
struct FakeUpdates final : MaintenanceUpdateManager {
    explicit FakeUpdates(std::shared_ptr<EventLog> log) : events(std::move(log)) {}
    bool starts = true;
    int maintenanceRuns = 0;
    std::function<void(Value)> completion;
    bool startProductMaintenance(std::function<void(Value)> done) override {
        if (!starts) {
            return false;
        }
        ++maintenanceRuns;
        // A second start replaces the completion of the first. Before any start the function is
        // empty, and calling it would throw std::bad_function_call.
        completion = std::move(done);
        return true;
    }
    void stopForDataRemoval() override { events->add("updates stopped"); }
    std::shared_ptr<EventLog> events;
};

// Offers no policy digest and no browser health, and leaves a trace only when stopped. Sharing the
// log with FakeUpdates is what makes the order of the two stops testable.
struct StoppingBrowsers final : quenlith::testing::FakeBrowserCoordinatorBase {
    explicit StoppingBrowsers(std::shared_ptr<EventLog> log) : events(std::move(log)) {}
    std::optional<std::string> currentPolicyDigest(const std::string&, std::int64_t) override { return std::nullopt; }
    std::vector<neighbours::BrowserHealthEvidence> browserHealthSnapshot() override { return {}; }
    void stop() override { events->add("browsers stopped"); }
    std::shared_ptr<EventLog> events;
};

// A coordinator over a scripted daemon, a state store and a footprint under a temporary root, with
// virtual uptime and every other neighbour faked. The footprint starts present and the daemon idle,
// ready, authorising and advertising every capability.
class MaintenanceFixture {
public:
    // Relies on member order: root is built before daemon, whose socket path comes from it, and
    // the members with default initialisers, such as clock, exist before this body uses them.
    MaintenanceFixture() : daemon(root.path() / "run/daemon.sock") {
        stdfs::permissions(root.path(), stdfs::perms(0755));
        stdfs::create_directories(tools());
        clients::PolicyXPCTransport::Options options;
        // The same number as CFBundleVersion in the Info.plist that RemovalBundle writes.
        options.clientBuild = 12;
        transport = std::make_shared<clients::PolicyXPCTransport>(
            [this]() -> std::expected<std::shared_ptr<platform::xpc::Connection>, int> {
                // Read each time a connection is opened, so a test can make the daemon unreachable
                // by flipping the flag, without taking the scripted daemon down.
                if (!reachable) {
                    return std::unexpected(ECONNREFUSED);
                }
                return daemon.connect();
            },
            []() { return true; }, options);
        clock->setAwakeUptimeSeconds(100);
        setFootprint(true);
        answerStatus(ScriptedDaemon::idleStatus());
        // Grants the data removal lease by default. A test that needs a refusal registers its own
        // answer for the same selector.
        daemon.on(S::beginDataRemoval, [](const platform::xpc::ArchiveValue&) {
            return ScriptedDaemon::reply(
                ScriptedDaemon::result(policy::PolicyResultCode::ok, 0, std::string("0f8fad5b-d9cb-469f-a165-70867728950e")));
        });
        // Tools that accept every package unless a test says otherwise.
        tool("pkgutil", "echo 'Package \"x.pkg\":'\necho '   Status: signed by a developer certificate'\n"
                        "echo '    1. Developer ID Installer: Quenlith Test (7QK2M5ZR9W)'\necho '       Expires: never'\n");
        // The exit status is what lets a package pass here; the spctl of recordToolRuns prints
        // nothing and is accepted too.
        tool("spctl", "echo 'x.pkg: accepted'\n");
    }

    stdfs::path tools() const { return root.path() / "tools"; }
    platform::layout::Layout layout() const { return platform::layout::Layout(root.path(), tools()); }

    // Writes a stand-in tool of the tool folder as a shell script with `body`.
    void tool(const std::string& name, const std::string& body) const {
        const auto path = tools() / name;
        // The temporary stream is closed at the end of this statement, so the script is complete
        // before it is made executable and run. Truncating lets a test replace a default tool by
        // writing it again.
        std::ofstream(path, std::ios::trunc) << "#!/bin/sh\n" << body;
        stdfs::permissions(path, stdfs::perms(0755));
    }

    // The service's state folder alone stands for the footprint (any one path makes it present).
    void setFootprint(bool present) const {
        const auto folder = layout().resolve(clients::PolicyServiceFootprint::stateFolder);
        if (present) {
            stdfs::create_directories(folder);
        } else {
            // Does nothing when the folder is already gone, so calling this twice with the same
            // value is harmless.
            stdfs::remove_all(folder);
        }
    }

    // Derives the health snapshot from the same status, so the two selectors cannot contradict
    // each other. The handlers hold copies, and a later call replaces both answers.
    void answerStatus(const policy::PolicyStatusResponseV1& status, bool digest = true) {
        const auto snapshot = healthOf(status, digest);
        daemon.on(S::healthSnapshot, [snapshot](const platform::xpc::ArchiveValue&) { return ScriptedDaemon::reply(snapshot); });
        daemon.on(S::status, [status](const platform::xpc::ArchiveValue&) { return ScriptedDaemon::reply(status); });
    }
    // Adds up both selectors that can reveal the daemon's state, so zero means it was asked
    // through neither.
    int statusCalls() const { return daemon.calls(S::healthSnapshot) + daemon.calls(S::status); }

    // Each call makes a new PolicyClient over the same transport and stores it in policy,
    // replacing the one from an earlier call.
    PolicyMaintenanceCoordinatorDependencies dependencies() {
        PolicyMaintenanceCoordinatorDependencies d;
        d.layout = layout();
        clients::PolicyClientEnvironment environment;
        // With a RemovalBundle the client looks for its package under the bundle's own tree, while
        // the coordinator keeps working under root.
        environment.layout = clientLayout.value_or(layout());
        environment.uid = ::getuid();
        environment.clock = clock;
        environment.mainBundle = mainBundle;
        policy = std::make_shared<clients::PolicyClient>(transport, environment);
        d.policy = policy;
        d.stateStore = store;
        d.updates = updates;
        d.browsers = browsers;
        d.unloadModel = [this]() { events->add("model unloaded"); };
        d.models.beginInstallationRemoval = [this]() {
            // Logged before the answer is known, so "models reserved" appears even when
            // modelsReservable is false and the reservation is refused.
            events->add("models reserved");
            return modelsReservable;
        };
        d.models.endInstallationRemoval = [this]() { events->add("models released"); };
        d.models.removeForUninstall = [this]() -> std::expected<void, std::string> {
            events->add("models removed");
            if (!modelsRemovable) {
                return std::unexpected(std::string("Quenlith could not remove the downloaded models."));
            }
            return {};
        };
        d.sessionRunning = [this]() { return sessionRunning.load(); };
        d.importPendingCompletion = [this]() {
            events->add("receipt imported");
            return importSucceeds;
        };
        d.presentAlert = [this](const platform::shell::ModalAlert& alert) { return alerts->present(alert); };
        // Nothing quits. The delay becomes part of the event text, for example 200 ms gives "quit
        // after 200 ms", which lets tests tell the success delay from the failure delay.
        d.scheduleQuit = [this](std::chrono::milliseconds delay) { events->add("quit after " + std::to_string(delay.count()) + " ms"); };
        // Starts no process. On success the completion is kept for the test to call with the
        // helper's exit status, and the returned helper pointer is null. With driverFailure set
        // the completion is dropped and driverCompletion stays as it was.
        d.startRemoval = [this](PolicyProductScope scope, QuenlithPackageUpdate::HelperCompletion completion)
            -> QuenlithPackageUpdate::Result<std::shared_ptr<QuenlithPackageUpdate::StartedHelper>> {
            events->add("driver started " + std::string(policy::toString(scope)));
            if (driverFailure) {
                return std::unexpected(QuenlithPackageUpdate::Error{*driverFailure});
            }
            driverCompletion = std::move(completion);
            return std::shared_ptr<QuenlithPackageUpdate::StartedHelper>();
        };
        d.launchdItemStatus = [this]() { return launchd; };
        d.readProjection = [this]() { return projection; };
        d.clock = clock;
        d.logSink = logs;
        d.uid = ::getuid();
        // The tools here end on their own: the product's limits, which hold on a busy machine.
        d.toolLimits = PolicyToolLimits{};
        return d;
    }

    std::shared_ptr<PolicyMaintenanceCoordinator> make() { return PolicyMaintenanceCoordinator::create(dependencies()); }

    // Log lines of the coordinator's category.
    std::vector<std::string> lines() const {
        std::vector<std::string> found;
        for (const auto& record : logs->records()) {
            // Other categories are filtered out, so the last element is the coordinator's latest
            // line. The list may be empty, and back() must not be called on it then.
            if (record.category == "app") {
                found.push_back(record.message);
            }
        }
        return found;
    }

    std::optional<Value> preferences() {
        return store->dictionary("preferences");
    }
    void setPreferences(const Value& preferences) {
        // Replaces the whole preferences dictionary. A failing ASSERT_TRUE only leaves this
        // helper, so the test itself would carry on after reporting the failure.
        ASSERT_TRUE(store->mutate([&](storage::JSONValue& state) { state["preferences"] = preferences; }));
    }

    // Declared first because daemon, storage and the layouts take their paths from it; it is also
    // destroyed last, after the members that use its files.
    testing::TempRoot root;
    ScriptedDaemon daemon;
    std::atomic<bool> reachable{true};
    std::shared_ptr<clients::PolicyXPCTransport> transport;
    std::shared_ptr<clients::PolicyClient> policy;
    // The application bundle the client finds its removal package in, and the root it lies under.
    std::optional<stdfs::path> mainBundle;
    std::optional<platform::layout::Layout> clientLayout;
    std::shared_ptr<platform::clock::FakeClock> clock = std::make_shared<platform::clock::FakeClock>();
    storage::QuenlithSafeStorage storage{platform::layout::Layout(root.path())};
    std::shared_ptr<storage::QuenlithStateStore> store = std::make_shared<storage::QuenlithStateStore>(storage);
    // Has to precede updates and browsers, whose initialisers take this pointer.
    std::shared_ptr<EventLog> events = std::make_shared<EventLog>();
    std::shared_ptr<FakeUpdates> updates = std::make_shared<FakeUpdates>(events);
    std::shared_ptr<StoppingBrowsers> browsers = std::make_shared<StoppingBrowsers>(events);
    std::shared_ptr<platform::shell::ScriptedModalAlertPresenter> alerts =
        std::make_shared<platform::shell::ScriptedModalAlertPresenter>();
    std::shared_ptr<platform::log::CapturingSink> logs = std::make_shared<platform::log::CapturingSink>();
    LaunchdItemStatus launchd = LaunchdItemStatus::enabled;
    std::optional<policy::PolicySessionProjection> projection;
    std::atomic<bool> sessionRunning{false};
    bool importSucceeds = true;
    bool modelsReservable = true;
    bool modelsRemovable = true;
    std::optional<std::string> driverFailure;
    // Empty until startRemoval succeeds, so a test asserts it, or an accepted removal, before
    // calling it.
    QuenlithPackageUpdate::HelperCompletion driverCompletion;
};

} // namespace quenlith::update::test

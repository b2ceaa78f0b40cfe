// The maintenance coordinator as the application holds it, in a program the end-to-end tests install
// as the application bundle's main program: the daemon's client over the product's transport, the
// user's state store, the package driver's services (its removal starts the bundle's update helper,
// whose administrator prompt the test broker answers), the launch service's item status, the user's
// session projection, the application's session manager and the model pack's download manager.
// Only what has no counterpart on a machine without a desktop is stood in for: the confirmation
// alerts answer what the test tells them, the quit is recorded rather than carried out, the model
// unload (no model is ever loaded here) can be held so a test acts while the data-removal lease is
// open, and awake uptime can be moved on so refreshes are not held back by their one-second pace.
//
//   Quenlith --socket <path>   serves PeerProtocol on <path>; {"op": "maintenance", "call": ...}:
//     "refresh"                      -> {"readiness": the readiness after a refresh 1.5 s of uptime later}
//     "readiness"                    -> {"readiness": ...} without a refresh
//     "advance" {"ms"}               -> {} (moves the coordinator's awake uptime on)
//     "remove" {"scope"|null, "removing_data"} -> {"status": http status, "body": the answer}
//     "ensure"                       -> {"accepted": bool}
//     "prepare" {"package"}          -> {} | {"error": message}
//     "begin_start" / "end_start"    -> {"admitted": bool} / {}
//     "answer" {"button"}            -> {} (the next alert's answer; an alert waits up to 20 s for one)
//     "alerts"                       -> {"alerts": [{"title", "text", "buttons", "answer"}...]}
//     "quits"                        -> {"quits": [delay in ms...]}
//     "hold_unload" / "release_unload" / "unload_held" -> {} / {} / {"held": bool}
//     "seed"                         -> {"data", "models", "cache", "state"}: a state file with a
//                                       preference, the model files and an update cache, as the user
//     "preferences"                  -> {"preferences": the state file's preferences or null}
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "model/download/model_download_manager.hpp"
#include "peer_server.hpp"
#include "platform/xpc/listener.hpp"
#include "policy_clients/policy_client.hpp"
#include "policy_clients/policy_xpc_transport.hpp"
#include "policy_shared/domain/policy_enumerations.hpp"
#include "policy_shared/domain/policy_session_projection_files.hpp"
#include "session/session_manager.hpp"
#include "storage/quenlith_safe_storage.hpp"
#include "storage/quenlith_state_store.hpp"
#include "update/package_update_services.hpp"
#include "update/policy_maintenance_coordinator.hpp"

namespace g = quenlith::testing::guardian;
namespace stdfs = std::filesystem;
using namespace std::chrono_literals;
using quenlith::platform::json::Value;

namespace {

// The system clocks with awake uptime moved on by what the test asked for.
class SteppedUptimeClock final : public quenlith::platform::clock::Clock {
public:
    std::optional<std::uint64_t> continuousNanoseconds() const override { return base_->continuousNanoseconds(); }
    double awakeUptimeSeconds() const override { return base_->awakeUptimeSeconds() + offset_.load(); }
    std::int64_t wallNanoseconds() const override { return base_->wallNanoseconds(); }
    std::optional<std::string> bootSessionValue() const override { return base_->bootSessionValue(); }
    void advance(double seconds) {
        double current = offset_.load();
        while (!offset_.compare_exchange_weak(current, current + seconds)) {
        }
    }

private:
    std::shared_ptr<quenlith::platform::clock::Clock> base_ = quenlith::platform::clock::systemClock();
    std::atomic<double> offset_{0};
};

// Alerts answered by the test: each waits for the next answer it was given.
class TestAnsweredAlerts final : public quenlith::platform::shell::ModalAlertPresenter {
public:
    std::string present(const quenlith::platform::shell::ModalAlert& alert) override {
        std::unique_lock guard(lock_);
        // Shown from the start, so the test sees the alert it is about to answer.
        const std::size_t index = shown_.size();
        shown_.push_back(Value{{"title", alert.title}, {"text", alert.text}, {"buttons", alert.buttons}, {"answer", nullptr}});
        std::string answer = quenlith::platform::shell::kCloseButton;
        if (changed_.wait_for(guard, 20s, [&] { return !answers_.empty(); })) {
            answer = answers_.front();
            answers_.pop_front();
        }
        shown_[index]["answer"] = answer;
        return answer;
    }
    void answer(std::string button) {
        std::lock_guard guard(lock_);
        answers_.push_back(std::move(button));
        changed_.notify_all();
    }
    Value shown() {
        std::lock_guard guard(lock_);
        return shown_;
    }

private:
    std::mutex lock_;
    std::condition_variable changed_;
    std::deque<std::string> answers_;
    Value shown_ = Value::array();
};

// A gate the model unload waits at while the test holds it.
class UnloadHold {
public:
    void wait() {
        std::unique_lock guard(lock_);
        waiting_ = holding_;
        changed_.wait_for(guard, 20s, [&] { return !holding_; });
        waiting_ = false;
    }
    void hold(bool on) {
        std::lock_guard guard(lock_);
        holding_ = on;
        changed_.notify_all();
    }
    bool waiting() {
        std::lock_guard guard(lock_);
        return waiting_;
    }

private:
    std::mutex lock_;
    std::condition_variable changed_;
    bool holding_ = false;
    bool waiting_ = false;
};

void writeFile(const stdfs::path& path, const std::string& bytes) {
    stdfs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

class Maintenance {
public:
    explicit Maintenance(const quenlith::platform::layout::Layout& layout) : layout_(layout) {
        namespace clients = quenlith::clients;
        namespace update = quenlith::update;
        policy_ = std::make_shared<clients::PolicyClient>(
            std::make_shared<clients::PolicyXPCTransport>(layout, clients::PolicyXPCTransport::defaultOptions()),
            clients::PolicyClientEnvironment::ofThisProcess(layout));
        store_ = std::make_shared<quenlith::storage::QuenlithStateStore>(quenlith::storage::QuenlithSafeStorage(layout));
        models_ = quenlith::model::ModelDownloadManager::shared();

        const auto sessions = std::make_shared<std::weak_ptr<quenlith::session::SessionManager>>();
        update::PolicyMaintenanceCoordinatorDependencies d;
        d.layout = layout;
        d.policy = policy_;
        d.stateStore = store_;
        d.sessionRunning = [sessions] {
            const auto manager = sessions->lock();
            return manager && manager->snapshotRunning();
        };
        d.importPendingCompletion = [sessions] {
            const auto manager = sessions->lock();
            return !manager || manager->importPendingPolicyCompletion();
        };
        d.packages = update::QuenlithPackageUpdate::PackageUpdateServices::standard(layout);
        d.packages.alerts = alerts_;
        // Guardian is asked on this program's own connection, as the application asks it.
        d.packages.stageRemovalHelper = clients::removalHelperStager(policy_);
        d.packages.installedCodeCheck = clients::installedCodeCheck(policy_);
        d.scheduleQuit = [this](std::chrono::milliseconds delay) {
            std::lock_guard guard(lock_);
            quits_.push_back(delay.count());
        };
        d.unloadModel = [hold = hold_] { hold->wait(); };
        d.models.beginInstallationRemoval = [models = models_] { return models->beginInstallationRemoval(); };
        d.models.endInstallationRemoval = [models = models_] { models->endInstallationRemoval(); };
        d.models.removeForUninstall = [models = models_]() -> std::expected<void, std::string> {
            if (!models->removeForUninstall()) {
                return std::unexpected(std::string("Quenlith could not remove the downloaded models."));
            }
            return {};
        };
        d.clock = clock_;
        d.uid = ::getuid();
        coordinator_ = update::PolicyMaintenanceCoordinator::create(std::move(d));

        quenlith::session::SessionManagerDependencies s;
        s.role = quenlith::session::SessionManagerRole::application;
        s.policy = policy_;
        s.stateStore = store_;
        s.maintenance = coordinator_;
        s.uid = ::getuid();
        s.readProjection = [layout] { return quenlith::policy::PolicySessionProjectionFiles(layout).read(::getuid()); };
        s.canonicalPageURL = [](std::string_view) -> std::optional<std::string> { return std::nullopt; };
        sessions_ = quenlith::session::SessionManager::create(std::move(s));
        *sessions = sessions_;
    }

    std::optional<Value> handle(const Value& request) {
        if (request.value("op", "") != "maintenance") {
            return std::nullopt;
        }
        const std::string call = request.value("call", "");
        if (call == "refresh") {
            clock_->advance(1.5);
            coordinator_->refresh();
            return Value{{"readiness", coordinator_->readiness()}};
        }
        if (call == "readiness") {
            return Value{{"readiness", coordinator_->readiness()}};
        }
        if (call == "advance") {
            clock_->advance(static_cast<double>(request.value("ms", std::int64_t{0})) / 1000.0);
            return Value::object();
        }
        if (call == "remove") {
            std::optional<quenlith::policy::PolicyProductScope> scope;
            if (const auto found = request.find("scope"); found != request.end() && found->is_string()) {
                scope = quenlith::policy::fromString<quenlith::policy::PolicyProductScope>(found->get<std::string>());
            }
            const auto result = coordinator_->remove(scope, request.value("removing_data", false));
            return Value{{"status", result.httpStatus()}, {"body", result.body()}};
        }
        if (call == "ensure") {
            return Value{{"accepted", coordinator_->ensureCurrent()}};
        }
        if (call == "prepare") {
            const auto prepared = coordinator_->prepareProductPackage(request.value("package", ""), false);
            return prepared ? Value::object() : Value{{"error", prepared.error()}};
        }
        if (call == "begin_start") {
            return Value{{"admitted", coordinator_->beginSessionStart()}};
        }
        if (call == "end_start") {
            coordinator_->endSessionStart();
            return Value::object();
        }
        if (call == "answer") {
            alerts_->answer(request.value("button", ""));
            return Value::object();
        }
        if (call == "alerts") {
            return Value{{"alerts", alerts_->shown()}};
        }
        if (call == "quits") {
            std::lock_guard guard(lock_);
            return Value{{"quits", quits_}};
        }
        if (call == "hold_unload" || call == "release_unload") {
            hold_->hold(call == "hold_unload");
            return Value::object();
        }
        if (call == "unload_held") {
            return Value{{"held", hold_->waiting()}};
        }
        if (call == "seed") {
            return seed();
        }
        if (call == "preferences") {
            const auto snapshot = store_->snapshot();
            return Value{{"preferences", snapshot && snapshot->contains("preferences") ? (*snapshot)["preferences"] : Value()}};
        }
        return Value{{"error", "unknown_call"}};
    }

private:
    // What a user who has worked with Quenlith for a while has saved: preferences, the model pack and
    // a downloaded update.
    Value seed() {
        const bool saved = store_->mutate([](Value& state) { state["preferences"]["ask_before_blocking"] = false; });
        const quenlith::storage::QuenlithSafeStorage storage(layout_);
        // The models folder as the model pack's installation prepares it (the user's alone).
        (void)storage.prepare(storage.modelsDirectory());
        for (const auto& spec : models_->configuration().specs) {
            writeFile(stdfs::path(models_->modelsDirectory()) / spec.file, "model bytes of " + spec.file);
        }
        // The update cache as the update manager keeps it: private folders, one per build, private files.
        const stdfs::path update = stdfs::path(storage.updateCacheDirectory().path) / "266";
        for (const auto& folder : {update.parent_path().parent_path(), update.parent_path(), update}) {
            stdfs::create_directory(folder);
            stdfs::permissions(folder, stdfs::perms(0700));
        }
        writeFile(update / "Quenlith.pkg", "a downloaded update");
        stdfs::permissions(update / "Quenlith.pkg", stdfs::perms(0600));
        return Value{{"saved", saved},
                     {"data", storage.dataDirectory().path},
                     {"models", models_->modelsDirectory()},
                     {"cache", storage.cacheDirectory().path}};
    }

    quenlith::platform::layout::Layout layout_;
    std::shared_ptr<SteppedUptimeClock> clock_ = std::make_shared<SteppedUptimeClock>();
    std::shared_ptr<TestAnsweredAlerts> alerts_ = std::make_shared<TestAnsweredAlerts>();
    std::shared_ptr<UnloadHold> hold_ = std::make_shared<UnloadHold>();
    std::shared_ptr<quenlith::clients::PolicyClient> policy_;
    std::shared_ptr<quenlith::storage::QuenlithStateStore> store_;
    std::shared_ptr<quenlith::model::ModelDownloadManager> models_;
    std::shared_ptr<quenlith::update::PolicyMaintenanceCoordinator> coordinator_;
    std::shared_ptr<quenlith::session::SessionManager> sessions_;
    std::mutex lock_;
    std::vector<std::int64_t> quits_;
};

} // namespace

int main(int argc, char** argv) {
    if (argc != 3 || std::string(argv[1]) != "--socket") {
        std::fprintf(stderr, "usage: Quenlith --socket <path>\n");
        return 64;
    }
    const auto layout = quenlith::platform::layout::Layout::fromEnvironment();
    auto listener = quenlith::platform::xpc::Listener::atPath(argv[2]);
    if (!listener) {
        std::fprintf(stderr, "Quenlith: cannot listen at %s: %s\n", argv[2], listener.error().message.c_str());
        return 1;
    }
    const auto maintenance = std::make_shared<Maintenance>(layout);
    auto server = std::make_shared<g::PeerServer>(
        layout, [maintenance](g::PeerServer&, const Value& request) { return maintenance->handle(request); });
    server->serve(*listener);
    for (;;) {
        ::pause();
    }
}

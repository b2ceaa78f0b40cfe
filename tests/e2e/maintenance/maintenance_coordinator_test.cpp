// The maintenance coordinator in the installed application against the real daemon under the
// supervisor: the protection readiness of an enrolled user through a session, a booted-out job and
// its return; the saved-data removal under the daemon's data-removal lease (which holds a session
// start off while it is open, and which the daemon refuses once a session runs); and a Guardian
// removal through the package driver: the bundle's update helper runs the signed removal package
// under the administrator prompt the test broker answers, and the daemon, its job definition and its
// data are gone.
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include "busy_answer.hpp"
#include "support/product_group.hpp"
#include "e2e_fixture.hpp"
#include "platform/codesign/signer.hpp"
#include "platform/codesign/signing_identity.hpp"
#include "platform/crypto/sha256.hpp"
#include "platform/packages/support/package_fixture.hpp"
#include "platform/privileged/privilege_broker.hpp"
#include "platform/proc/child_process.hpp"
#include "policy_identity/policy_product_locations.hpp"
#include "storage/quenlith_strict_json.hpp"
#include "support/runnable_copy.hpp"

namespace quenlith::testing::guardian {
namespace {

namespace stdfs = std::filesystem;
namespace privileged = platform::privileged;
using platform::json::Value;

constexpr const char* kFinishSession = "Finish or stop your focus session before removing Quenlith or its data.";

std::string readFile(const stdfs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
}

void writeFile(const stdfs::path& path, const std::string& bytes, stdfs::perms mode = stdfs::perms(0644)) {
    stdfs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
    stdfs::permissions(path, mode);
}

// `program` without debug information (a staged helper has a size limit), signed as `identifier`, of
// `mode`: execute-only as the product installs the application, readable as it installs the update
// helper (which a removal copies into its stage).
void installSigned(const stdfs::path& program, const stdfs::path& to, const platform::codesign::SigningIdentity& identity,
                   const std::string& identifier, std::optional<std::string> infoPlist, stdfs::perms mode) {
    stdfs::create_directories(to.parent_path());
    const auto stripped = platform::proc::runChild("/usr/bin/objcopy", {"--strip-debug", program.string(), to.string()});
    if (stripped.terminationStatus() != 0) {
        throw std::runtime_error("objcopy could not copy " + program.string());
    }
    stdfs::permissions(to, mode);
    platform::codesign::SigningOptions options;
    options.identifier = identifier;
    options.infoPlist = std::move(infoPlist);
    options.force = true;
    if (auto signed_ = platform::codesign::signCode(to, identity, options); !signed_) {
        throw std::runtime_error("cannot sign " + to.string() + ": " + signed_.error().message);
    }
}

class MaintenanceCoordinatorTest : public SessionTest {
protected:
    stdfs::path bundle_;
    stdfs::path tools_;

    // The user's home, the shared temporary folder the removal stage goes into, the tools where the
    // user may run them (the root's tool folder: the application, started set-group-ID, takes it from
    // where it is installed), and the installed application.
    void prepareSystem(GuardianSystem& system) override {
        const auto& root = system.root();
        system.makeUserHome();
        stdfs::create_directories(root / "tmp");
        stdfs::permissions(root / "tmp", stdfs::perms(01777));
        tools_ = platform::layout::Layout(root).toolDirectory();
        for (const char* tool : {"launchctl", "pkgutil", "spctl", "installer", "xar", "codesign"}) {
            runnableCopy(packages::buildToolFolder() / tool, tools_);
        }
        ASSERT_NO_THROW(installApplication(system));
    }

    // Quenlith.app, root's as an installer leaves it: the maintenance program signed as the
    // application, the update helper, and the removal package with the product identity naming it.
    // The package's postinstall takes the daemon's job out and deletes its three files, as the
    // lifecycle client the real package runs would.
    void installApplication(GuardianSystem& system) {
        const auto identity =
            platform::codesign::parseSigningIdentity(readFile(system.programs().signingIdentity));
        if (!identity) {
            throw std::runtime_error("cannot read the build's signing identity");
        }
        const auto& layout = system.layout();
        bundle_ = layout.resolve("/Applications/Quenlith.app");
        const std::string infoPlist =
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<dict>\n"
            "<key>CFBundleExecutable</key><string>Quenlith</string>\n"
            "<key>CFBundleIdentifier</key><string>com.quenlith.app</string>\n"
            "<key>CFBundlePackageType</key><string>APPL</string>\n"
            "<key>CFBundleShortVersionString</key><string>1.0</string>\n"
            "<key>CFBundleVersion</key><string>265</string>\n</dict>\n</plist>\n";
        writeFile(bundle_ / "Contents/Info.plist", infoPlist);
        installSigned(MAINTENANCE_UPDATE_HELPER, bundle_ / "Contents/Library/LaunchServices/QuenlithUpdateHelper",
                      *identity, "com.quenlith.app.update", std::nullopt, stdfs::perms(0755));
        installAsProductProgram(bundle_ / "Contents/Library/LaunchServices/QuenlithUpdateHelper", layout);
        for (const char* library : {"libmtmd.so.0", "libllama.so.0", "libggml.so.0", "libggml-cpu.so.0", "libggml-base.so.0"}) {
            const auto to = bundle_ / "Contents/Frameworks" / library;
            stdfs::create_directories(to.parent_path());
            stdfs::copy_file(stdfs::path(MAINTENANCE_LLAMA_LIBRARIES) / library, to);
            stdfs::permissions(to, stdfs::perms(0644));
        }
        installSigned(MAINTENANCE_APPLICATION, bundle_ / "Contents/MacOS/Quenlith", *identity, "com.quenlith.app",
                      infoPlist, stdfs::perms(0755));
        installAsProductProgram(bundle_ / "Contents/MacOS/Quenlith", layout);

        std::string postinstall = "#!/bin/sh\nset -e\n\"$QUENLITH_TOOL_DIR/launchctl\" bootout system/com.quenlith.policyd\n";
        for (const auto& path : daemonFootprint(layout)) {
            postinstall += "rm -rf '" + path.string() + "'\n";
        }
        const auto sources = system.root() / "package-sources";
        writeFile(sources / "postinstall", postinstall, stdfs::perms(0755));
        const auto package = system.root() / "packages/removal.pkg";
        stdfs::create_directories(package.parent_path());
        const auto built = platform::proc::runChild(
            packages::buildToolFolder() / "quenlith-pkgbuild",
            {"--identifier", "com.quenlith.pkg.policy-removal", "--version", "1", "--scripts", sources.string(), "--sign",
             MAINTENANCE_INSTALLER_IDENTITY, package.string()});
        if (built.terminationStatus() != 0) {
            throw std::runtime_error("the removal package could not be built");
        }
        const std::string packageBytes = readFile(package);
        const auto maintenance = bundle_ / "Contents/Resources/ProductMaintenance";
        writeFile(maintenance / "Quenlith Maintenance.pkg", packageBytes);
        const auto document = storage::QuenlithStrictJSON::canonicalData(Value{
            {"schema", 2},
            {"service_build", 47},
            {"daemon_sha256", std::string(64, 'd')},
            {"launchd_plist_sha256", std::string(64, 'e')},
            {"removal_package",
             {{"bytes", static_cast<std::int64_t>(packageBytes.size())},
              {"sha256", platform::crypto::sha256Hex(packageBytes)},
              {"resource", "Quenlith Maintenance.pkg"}}},
            {"removal_lifecycle_sha256", std::string(64, 'f')},
            {"removal_client_cdhash", std::string(64, 'c')},
            {"protocol", {{"major", 1}, {"minimum_minor", 0}, {"maximum_minor", 2}}},
            {"accepted_policy_schemas", {1, 2}},
        });
        writeFile(maintenance / "ProductIdentity.json", *document);
        for (const auto& entry : stdfs::recursive_directory_iterator(bundle_)) {
            if (entry.is_directory()) {
                stdfs::permissions(entry.path(), stdfs::perms(0755));
            }
        }
        platform::codesign::SigningOptions options;
        options.identifier = "com.quenlith.app";
        options.force = true;
        if (auto signed_ = platform::codesign::signCode(bundle_, *identity, options); !signed_) {
            throw std::runtime_error("cannot sign the application: " + signed_.error().message);
        }
    }

    static std::vector<stdfs::path> daemonFootprint(const platform::layout::Layout& layout) {
        return {layout.resolve("/Library/PrivilegedHelperTools/com.quenlith.policyd"),
                layout.resolve("/Library/LaunchDaemons/com.quenlith.policyd.plist"),
                layout.resolve("/Library/Application Support/Quenlith")};
    }

    // As the session fixture sets up, but with the keeper's fresh connections from before the
    // enrolment: a daemon that ends itself once enrolled is started again only after the service
    // manager's restart interval.
    void SetUp() override {
        if (std::string_view(MAINTENANCE_INSTALLER_IDENTITY).empty()) {
            GTEST_SKIP() << "this configuration names no installer signing identity to sign the removal package with";
        }
        GuardianTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) {
            return;
        }
        app_ = startApplication();
        keeper_ = std::make_unique<DaemonKeeper>(app_);
        ASSERT_NO_THROW(system().enrollUser());
        link_.emplace(greeted(app_));
        ASSERT_NO_FATAL_FAILURE(startMaintenanceApplication());
    }

    void TearDown() override {
        stopMaintenanceApplication();
        keeper_.reset();
        if (HasFailure() && system_) {
            std::cerr << "---- application log ----\n" << readFile(system_->root() / "application.log") << std::endl;
        }
        SessionTest::TearDown();
    }

    // The installed application, running as the user with the tools it may run.
    void startMaintenanceApplication() {
        const auto log = system().root() / "application.log";
        if (!stdfs::exists(log)) {
            writeFile(log, "");
            ASSERT_EQ(::chown(log.c_str(), system().user(), system().user()), 0);
        }
        const auto socket = system().root() / "peers" / ("application-" + std::to_string(++starts_)) / "peer.sock";
        platform::proc::ChildOptions options;
        options.environment = system().environment();
        for (auto& entry : *options.environment) {
            if (entry.starts_with("QUENLITH_TOOL_DIR=")) {
                entry = "QUENLITH_TOOL_DIR=" + tools_.string();
            }
        }
        options.output = platform::proc::ChildOutput::inherit;
        options.workingDirectory = "/";
        options.identity = platform::proc::ChildIdentity{system().user(), static_cast<gid_t>(system().user()), {}};
        auto child = platform::proc::spawnChild(
            "/bin/sh", {"-c", "exec \"$0\" --socket \"$1\" 2>>\"$2\"", (bundle_ / "Contents/MacOS/Quenlith").string(),
                        socket.string(), (system().root() / "application.log").string()},
            options);
        ASSERT_TRUE(child.has_value());
        application_.emplace(std::move(*child));
        ASSERT_NO_THROW(coordinator_ = RemotePeer::attach(socket, 15s));
        ASSERT_NO_THROW(second_ = RemotePeer::attach(socket, 15s));
    }

    void stopMaintenanceApplication() {
        coordinator_.reset();
        second_.reset();
        if (application_ && !application_->reaped()) {
            application_->signal(SIGKILL);
            application_->wait(5s);
        }
        application_.reset();
    }

    static Value maintenance(const std::shared_ptr<RemotePeer>& peer, Value request) {
        request["op"] = "maintenance";
        return peer->request(request);
    }
    Value call(Value request) { return maintenance(coordinator_, std::move(request)); }
    Value refreshed() { return call({{"call", "refresh"}})["readiness"]; }
    Value preferences() { return call({{"call", "preferences"}})["preferences"]; }

    // A removal on the second connection, so the test can act while it waits at its confirmation.
    std::future<Value> removeLater(Value scope, bool removingData) {
        return std::async(std::launch::async, [peer = second_, scope = std::move(scope), removingData] {
            return maintenance(peer, {{"call", "remove"}, {"scope", scope}, {"removing_data", removingData}});
        });
    }

    // A daemon link greeted anew (the job may have been booted out and loaded again meanwhile).
    void relink() {
        link_.emplace(app_->link(30s));
        ASSERT_EQ(link_->hello().result(), "ok");
    }

    std::unique_ptr<DaemonKeeper> keeper_;
    std::optional<platform::proc::Child> application_;
    std::shared_ptr<RemotePeer> coordinator_;
    std::shared_ptr<RemotePeer> second_;
    int starts_ = 0;
};

TEST_F(MaintenanceCoordinatorTest, ReadinessFollowsTheDaemonItsJobAndASession) {
    // Enrolled, idle and healthy: ready, and nothing to repair.
    auto readiness = refreshed();
    EXPECT_EQ(readiness.value("readiness", ""), "ready") << readiness.dump();
    EXPECT_EQ(readiness.value("installed", false), true);
    EXPECT_EQ(readiness.value("session_phase", ""), "idle");
    EXPECT_EQ(readiness.value("locked", true), false);
    EXPECT_EQ(readiness.value("can_remove", false), true);
    EXPECT_EQ(readiness.value("operation_state", ""), "idle");
    EXPECT_FALSE(readiness.contains("message"));
    EXPECT_GT(readiness.value("service_build", 0), 0);
    EXPECT_EQ(call({{"call", "ensure"}}), (Value{{"accepted", true}}));

    // The job booted out: the daemon does not answer and its definition is not loaded.
    ASSERT_EQ(system().launchctl({"bootout", "system/com.quenlith.policyd"}).terminationStatus(), 0);
    readiness = refreshed();
    EXPECT_EQ(readiness.value("readiness", ""), "background_disabled") << readiness.dump();
    EXPECT_EQ(readiness.value("message", ""), "The system has disabled Guardian in Background Items.");
    EXPECT_EQ(readiness.value("installed", false), true);
    EXPECT_FALSE(readiness.contains("last_known_commitment")) << "no session was known";
    // Nothing to open on this system: the repair answers accepted and starts nothing.
    EXPECT_EQ(call({{"call", "ensure"}}), (Value{{"accepted", true}}));
    EXPECT_EQ(call({{"call", "readiness"}})["readiness"].value("in_flight", true), false);
    // Without a refresh for more than 3 s, the local estimate says the same in its own words.
    call({{"call", "advance"}, {"ms", 3500}});
    readiness = call({{"call", "readiness"}})["readiness"];
    EXPECT_EQ(readiness.value("readiness", ""), "background_disabled") << readiness.dump();
    EXPECT_EQ(readiness.value("message", ""), "Turn Quenlith on in Background Items before starting.");

    // Loaded again, the daemon answers ready.
    ASSERT_EQ(system()
                  .launchctl({"bootstrap", "system",
                              system().layout().resolve("/Library/LaunchDaemons/com.quenlith.policyd.plist").string()})
                  .terminationStatus(),
              0);
    ASSERT_NO_FATAL_FAILURE(relink());
    EXPECT_EQ(refreshed().value("readiness", ""), "ready");

    // An unstoppable session: active, locked, and every maintenance gate refuses.
    ASSERT_EQ(armSession(demoPlan(policy::PolicyMode::unstoppable)).result(), "ok");
    // The daemon publishes the user's projection a moment after the session began.
    ASSERT_TRUE(eventually([&] {
        readiness = refreshed();
        return readiness.value("message", "") == "A protected session is in progress.";
    }, 10s, 200ms)) << readiness.dump();
    EXPECT_EQ(readiness.value("session_phase", ""), "active");
    EXPECT_EQ(readiness.value("locked", false), true);
    EXPECT_GT(readiness.value("remaining_ms", 0), 50000);
    EXPECT_EQ(readiness.value("message", ""), "A protected session is in progress.");
    EXPECT_EQ(readiness.value("can_remove", true), false);
    EXPECT_EQ(call({{"call", "ensure"}}), (Value{{"accepted", false}}));
    for (const auto& [scope, data] : std::vector<std::pair<Value, bool>>{{"guardian_remove", false}, {nullptr, true}}) {
        EXPECT_EQ(call({{"call", "remove"}, {"scope", scope}, {"removing_data", data}}),
                  (Value{{"status", 409}, {"body", {{"status", "error"}, {"message", kFinishSession}}}}))
            << scope.dump();
    }
    EXPECT_EQ(call({{"call", "prepare"}, {"package", (system().root() / "packages/removal.pkg").string()}}),
              (Value{{"error", "Wait for the current focus session to finish before updating."}}));
    EXPECT_EQ(call({{"call", "alerts"}})["alerts"], Value::array()) << "nothing was asked";
    EXPECT_TRUE(stdfs::exists(system().stateFolder()));
}

TEST_F(MaintenanceCoordinatorTest, SavedDataGoesUnderTheDaemonsDataRemovalLease) {
    const auto seeded = call({{"call", "seed"}});
    ASSERT_EQ(seeded.value("saved", false), true) << seeded.dump();
    const stdfs::path data = seeded.value("data", ""), models = seeded.value("models", ""), cache = seeded.value("cache", "");
    ASSERT_TRUE(stdfs::exists(data / "state.json"));
    ASSERT_FALSE(stdfs::is_empty(models));
    ASSERT_FALSE(stdfs::is_empty(cache));

    // Confirmed; the deletion waits at the model unload while the lease is open.
    call({{"call", "answer"}, {"button", "Delete saved data"}});
    call({{"call", "hold_unload"}});
    auto removal = removeLater(nullptr, true);
    ASSERT_TRUE(eventually([&] {
        return call({{"call", "unload_held"}}).value("held", false) ||
               removal.wait_for(0s) == std::future_status::ready;
    }, 15s, 50ms));
    ASSERT_NE(removal.wait_for(0s), std::future_status::ready) << removal.get().dump();
    const auto leased = link().status();
    EXPECT_EQ(leased.phase(), "idle");
    EXPECT_TRUE(stdfs::exists(data / "state.json")) << "nothing is deleted before everything that writes has stopped";
    // The daemon prepares no session while the lease is open.
    EXPECT_EQ(link().prepareRuntime().result(), "maintenance_active");
    call({{"call", "release_unload"}});

    ASSERT_EQ(removal.wait_for(30s), std::future_status::ready);
    EXPECT_EQ(removal.get(), (Value{{"status", 200}, {"body", {{"status", "accepted"}}}}));
    EXPECT_FALSE(stdfs::exists(data));
    EXPECT_FALSE(stdfs::exists(cache));
    EXPECT_EQ(call({{"call", "quits"}})["quits"], Value::array({200}));
    const auto readiness = call({{"call", "readiness"}})["readiness"];
    EXPECT_EQ(readiness.value("operation_state", ""), "complete");
    EXPECT_EQ(readiness.value("message", ""), "Saved data removed. Reopen Quenlith to set up again.");
    const auto alerts = call({{"call", "alerts"}})["alerts"];
    ASSERT_EQ(alerts.size(), 1u);
    EXPECT_EQ(alerts[0]["title"], "Delete all saved Quenlith data?");
    EXPECT_EQ(alerts[0]["buttons"], (Value{"Delete saved data", "Cancel"}));
    // The lease was released: a session starts again.
    ASSERT_EQ(armSession(demoPlan()).result(), "ok");
}

TEST_F(MaintenanceCoordinatorTest, TheDaemonRefusesTheLeaseOnceASessionRuns) {
    const auto seeded = call({{"call", "seed"}});
    ASSERT_EQ(seeded.value("saved", false), true) << seeded.dump();
    const stdfs::path data = seeded.value("data", ""), models = seeded.value("models", ""), cache = seeded.value("cache", "");

    // The daemon is idle when the removal asks it; a session starts while the user reads the alert.
    auto removal = removeLater(nullptr, true);
    ASSERT_TRUE(eventually([&] { return !call({{"call", "alerts"}})["alerts"].empty(); }, 15s, 50ms));
    ASSERT_EQ(armSession(demoPlan()).result(), "ok");
    call({{"call", "answer"}, {"button", "Delete saved data"}});

    ASSERT_EQ(removal.wait_for(30s), std::future_status::ready);
    const auto answer = removal.get();
    EXPECT_EQ(answer.value("status", 0), 409) << answer.dump();
    const std::string message = answer["body"].value("message", "");
    EXPECT_TRUE(message.starts_with("Removal stopped: ")) << message;
    EXPECT_TRUE(message.ends_with(" Some saved data may already be deleted. Quit and reopen Quenlith before trying again."))
        << message;
    EXPECT_TRUE(stdfs::exists(data / "state.json"));
    EXPECT_FALSE(stdfs::is_empty(models));
    EXPECT_FALSE(stdfs::is_empty(cache));
    EXPECT_EQ(call({{"call", "quits"}})["quits"], Value::array({500}));
}

TEST_F(MaintenanceCoordinatorTest, AGuardianRemovalRunsThePackageUnderTheAdministratorPrompt) {
    // The keeper's fresh connections hold the daemon up until the removal took it away. A daemon that
    // ended itself idle between the two removals would be started again on the application's next
    // connection only after the service manager's restart interval, longer than the client waits for
    // its hello: on a loaded machine the second removal would then fail before it reached the daemon.
    // One broker for the whole test: it dismisses the first prompt and approves the second.
    auto broker = privileged::PrivilegeBroker::start(system().layout(), system().user(),
                                                     {privileged::BrokerAnswer::dismiss, privileged::BrokerAnswer::approve});
    ASSERT_TRUE(broker.has_value()) << broker.error();
    ASSERT_EQ(refreshed().value("readiness", ""), "ready");

    // Confirmed, authorised by the daemon and handed to the update helper; the helper's end settles it.
    // A ticket request that meets Guardian busy (its store writing the status it publishes after the
    // first removal was withdrawn, or that removal's lease not yet let go) is refused as busy and changes
    // nothing, in the answer to the request or in the readiness after it: asked again, as a person would.
    std::size_t asked = 0;
    const auto removeGuardian = [&] {
        Value readiness;
        for (int attempt = 0; attempt < 5; ++attempt) {
            ++asked;
            call({{"call", "answer"}, {"button", "Remove Guardian"}});
            const auto answer = call({{"call", "remove"}, {"scope", "guardian_remove"}, {"removing_data", false}});
            if (answer.value("status", 0) == 409 && answer.contains("body") &&
                saysGuardianIsBusy(answer["body"].value("message", ""))) {
                std::this_thread::sleep_for(600ms);
                continue;
            }
            EXPECT_EQ(answer, (Value{{"status", 200}, {"body", {{"status", "accepted"}}}}));
            EXPECT_TRUE(eventually([&] {
                readiness = call({{"call", "readiness"}})["readiness"];
                return readiness.value("operation_state", "") != "installing";
            }, 60s, 100ms)) << readiness.dump();
            EXPECT_EQ(readiness.value("in_flight", true), false);
            // The helper's stage is asked for once the removal is accepted, and refused as busy the same way.
            const auto message = readiness.value("message", "");
            if (!saysGuardianIsBusy(message)) {
                break;
            }
            std::this_thread::sleep_for(600ms);
        }
        return readiness;
    };

    // The administrator prompt dismissed: nothing removed, the ticket withdrawn, the intent settled.
    auto readiness = removeGuardian();
    EXPECT_EQ(readiness.value("operation_state", ""), "idle") << readiness.dump();
    EXPECT_EQ(readiness.value("message", ""), "Removal cancelled.");
    auto kept = preferences();
    EXPECT_FALSE(kept.contains("guardian_removal_pending")) << kept.dump();
    EXPECT_EQ(kept.value("guardian_removed", true), false) << kept.dump();
    EXPECT_EQ(system().launchctl({"print", "system/com.quenlith.policyd"}).terminationStatus(), 0);
    readiness = refreshed();
    EXPECT_EQ(readiness.value("readiness", ""), "ready") << "no maintenance left behind: " << readiness.dump();
    EXPECT_EQ(readiness.value("can_remove", false), true);
    // Guardian's copy of the update helper, root's in root's folder of the user, went with the ticket.
    const auto copies = system().layout().resolve(policyd::PolicyProductLocations::removalHelperStages);
    EXPECT_TRUE(eventually([&] { return !stdfs::exists(copies); }, 15s, 50ms)) << copies;

    // Approved: the package runs with administrator rights.
    readiness = removeGuardian();
    // The daemon is gone: the keeper would only wait on it.
    keeper_.reset();
    EXPECT_EQ(readiness.value("operation_state", ""), "complete") << readiness.dump();
    EXPECT_EQ(readiness.value("message", ""), "Removal completed.");
    const auto alerts = call({{"call", "alerts"}})["alerts"];
    ASSERT_EQ(alerts.size(), asked);
    EXPECT_EQ(alerts.back(), (Value{{"title", "Remove Guardian?"},
                                {"text", "Protected focus sessions will be unavailable. Quenlith and your saved data will "
                                         "stay installed. The package installer may request administrator authorization."},
                                {"buttons", {"Remove Guardian", "Cancel"}},
                                {"answer", "Remove Guardian"}}));
    const auto served = (*broker)->served();
    ASSERT_EQ(served.size(), 2u);
    for (const auto& request : served) {
        EXPECT_EQ(request.request.prompt, "Quenlith needs permission to complete the removal you selected.");
    }
    EXPECT_EQ(served[1].outcome.status, 0);

    // The daemon, its job and its data are gone; the intent is settled as a removal.
    EXPECT_NE(system().launchctl({"print", "system/com.quenlith.policyd"}).terminationStatus(), 0);
    for (const auto& path : daemonFootprint(system().layout())) {
        EXPECT_FALSE(stdfs::exists(path)) << path;
    }
    kept = preferences();
    EXPECT_EQ(kept.value("guardian_removed", false), true) << kept.dump();
    EXPECT_FALSE(kept.contains("guardian_removal_pending")) << kept.dump();
    EXPECT_TRUE(stdfs::exists(bundle_)) << "Guardian's removal keeps the application";
    for (const auto& entry : stdfs::directory_iterator(system().root() / "tmp")) {
        EXPECT_FALSE(entry.path().filename().string().starts_with("Quenlith-removal-")) << "the stage is gone";
    }
    // The next refresh finds nothing installed.
    readiness = refreshed();
    EXPECT_EQ(readiness.value("readiness", ""), "setup_required") << readiness.dump();
    EXPECT_EQ(readiness.value("installed", true), false);
}

} // namespace
} // namespace quenlith::testing::guardian

/*
 * Runs the application's update manager against a local update server, with a shell process in
 * place of the installing helper. A test publishes a signed release, lets the manager check,
 * download and stage it, changes something in between, and then compares the status dictionary,
 * log lines, server request counts and helper starts. The fixture's manager first talks to a
 * recording coordinator; the later tests swap in a real maintenance coordinator to cover repair
 * and removal. checkNow, downloadLatest and applyStagedUpdate have done their work when they
 * return, while startDownload, checkOnLaunch and checkInBackground only queue it, so tests poll or
 * call checkNow as a barrier. Clock, helper exit status and gate file are fixture state that must
 * be set before the step that reads them.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <fstream>
#include <future>
#include <thread>

#include "support/eventually.hpp"
#include "model/download/model_download_manager.hpp"
#include "platform/crypto/random.hpp"
#include "update/maintenance/maintenance_fixture.hpp"
#include "update/maintenance/removal_bundle.hpp"
#include "support/text_file.hpp"
#include "update/update_channel.hpp"
#include "update/update_server_fixture.hpp"

namespace quenlith::testing::update {
namespace {

using Kind = UpdateTestServer::Kind;
using qu::UpdateState;
namespace QPU = qu::QuenlithPackageUpdate;

// The answer of applyStagedUpdate when no release is staged, which is also what a product
// maintenance run reports when its check fails.
constexpr std::string_view kNothingStaged = "No verified installer is staged.";

// Holds what outlives a single manager: log, coordinator, notifications and the record of helper
// starts. Tests with several cases replace manager_ for a fresh state, yet the counts and messages
// here keep growing, so those tests compare against a number taken earlier.
class UpdateManagerTest : public UpdateServerTest {
protected:
    // The base class may skip the test during its own set-up. That does not leave this function,
    // so the skip has to be asked for before a manager is built on top of it.
    void SetUp() override {
        UpdateServerTest::SetUp();
        if (IsSkipped()) {
            return;
        }
        manager_ = makeManager();
    }

    // Builds a manager on the fixture's folders, log and notification centre. The callbacks
    // capture this fixture and the notification centre is passed as a plain pointer, so a manager
    // must not be used after the fixture is gone.
    std::shared_ptr<qu::ApplicationUpdateManager> makeManager() {
        qu::UpdateManagerEnvironment environment;
        environment.downloader = std::make_shared<qu::UpdateDownloader>(layout_, downloaderConfiguration());
        environment.dispatcher = platform::dispatch::systemDispatcher();
        environment.infoPlist = json{{"CFBundleVersion", std::to_string(kRunningBuild)}, {"CFBundleShortVersionString", "1.0"}};
        environment.updateKeys = storage::QuenlithUpdateTrustAnchors::embeddedPublicKeysBase64();
        // The clock is read anew at each call, so a test can age a manifest by moving now_ after
        // publishing it, without waiting.
        environment.now = [this] { return now_.load(); };
        environment.systemMeets = [](std::string_view minimum) {
            return storage::QuenlithOperatingSystemPolicy::currentSystemMeets(minimum);
        };
        environment.sessionRunning = [] { return false; };
        // Starts a real process so that exit statuses travel the same way as from a helper. Gate
        // and status are built into the script at launch: changing helperStatus_ afterwards has no
        // effect on a running helper, whereas creating the gate file lets it go.
        environment.startHelper = [this](const std::filesystem::path& manifest, const std::string& channel,
                                         QPU::HelperCompletion completion) {
            // The helper stand-in waits for the gate file when there is one, then exits as told.
            const std::string wait = helperGate_.empty() ? std::string()
                                                          : "while [ ! -e '" + helperGate_.string() + "' ]; do sleep 0.02; done; ";
            auto helper = QPU::launchHelper("/bin/sh", {"-c", wait + "exit " + std::to_string(helperStatus_.load())},
                                            layout_, std::move(completion));
            // Appliers may run on several threads, so both records are written under the lock. The
            // request is noted even when the launch failed, but helpers_ receives started
            // processes only, which is what helpersStarted counts.
            std::lock_guard lock(helperMutex_);
            helperRequests_.emplace_back(manifest, channel);
            if (helper) {
                helpers_.push_back(*helper);
            }
            return helper;
        };
        environment.downloadPage = "https://download.test/quenlith";
        environment.logSink = log_;
        environment.notifications = &notifications_;
        auto manager = qu::ApplicationUpdateManager::make(std::move(environment));
        manager->setCoordinator(coordinator_);
        return manager;
    }

    // The update cache has one folder for a build, named by its decimal number: build 101 lies in
    // a folder called 101, with Quenlith.pkg and manifest.json in it.
    std::filesystem::path cacheFolder(std::int64_t build) const {
        return std::filesystem::path(storage::QuenlithSafeStorage(layout_).updateCacheDirectory().path) /
               std::to_string(build);
    }

    // Checks and downloads the published release; the state it ends in.
    UpdateState stage() {
        // Both calls finish before they return, so the state read afterwards is the final one:
        // staged on success, error when the check or the download was refused.
        manager_->checkNow();
        manager_->downloadLatest();
        return manager_->state();
    }

    std::size_t helpersStarted() {
        std::lock_guard lock(helperMutex_);
        return helpers_.size();
    }
    // Waits for the last started helper and its completion.
    void awaitHelper() {
        // The pointer is copied under the lock and waited on outside it, so a helper being started
        // meanwhile can still record itself. The assertion leaves only this function; a caller
        // goes on after a failure here.
        std::shared_ptr<QPU::StartedHelper> helper;
        {
            std::lock_guard lock(helperMutex_);
            ASSERT_FALSE(helpers_.empty());
            helper = helpers_.back();
        }
        helper->waitForCompletion();
    }

    // A status without an error has no such key, so the empty string stands for no error in the
    // comparisons.
    std::string error() { return manager_->statusDict().value("error", std::string()); }

    // Changes the file's content but not its length, so a comparison of sizes alone would miss it.
    // The exclusive or with 1 always gives a different byte: a closing brace, 0x7D, becomes 0x7C.
    // Reading moves the position past the byte, hence the second seek before writing.
    static void flipLastByte(const std::filesystem::path& file) {
        std::fstream stream(file, std::ios::in | std::ios::out | std::ios::binary);
        stream.seekg(-1, std::ios::end);
        char c = 0;
        stream.get(c);
        stream.seekp(-1, std::ios::end);
        stream.put(static_cast<char>(c ^ 1));
    }

    std::shared_ptr<platform::log::CapturingSink> log_ = std::make_shared<platform::log::CapturingSink>();
    std::shared_ptr<RecordingCoordinator> coordinator_ = std::make_shared<RecordingCoordinator>();
    qu::NotificationCenter notifications_;
    // The exit status for the next helper to be started. It is atomic because the start callback
    // may run on a thread other than the test's.
    std::atomic<int> helperStatus_{0};
    // While this path is empty a helper exits at once. Otherwise it polls until the file exists,
    // which lets a test hold an installation open.
    std::filesystem::path helperGate_;
    // Guards helpers_ and helperRequests_, which the start callback fills while the test may be
    // reading them.
    std::mutex helperMutex_;
    std::vector<std::shared_ptr<QPU::StartedHelper>> helpers_;
    std::vector<std::pair<std::filesystem::path, std::string>> helperRequests_;
    // Declared last, so the fixture lets go of its manager before the notification centre, mutex
    // and records that the manager's callbacks use.
    std::shared_ptr<qu::ApplicationUpdateManager> manager_;
};

TEST_F(UpdateManagerTest, ChecksFollowTheAcceptanceRules) {
    struct Case {
        std::string name;
        std::int64_t build;
        std::string manifestChannel;
        std::string minimumOS;
        UpdateState state;
        std::string error;
    };
    // Only a build above the running one, on the expected channel and for a system that is new
    // enough, is offered. Unsuitable builds are no error, they just leave the manager idle; a
    // manifest naming another channel is one.
    const std::vector<Case> cases{
        {"newer build", 101, "stable", "1.0", UpdateState::available, ""},
        {"the running build", kRunningBuild, "stable", "1.0", UpdateState::idle, ""},
        {"older build", 99, "stable", "1.0", UpdateState::idle, ""},
        {"system too old", 101, "stable", "9999", UpdateState::idle, ""},
        {"other channel", 101, "beta", "1.0", UpdateState::error, "Update check failed safely: update channel mismatch"},
    };
    for (const Case& c : cases) {
        publish(c.build, c.manifestChannel, c.minimumOS);
        // One manager goes through all the cases, so the second one also shows that a check
        // withdraws an earlier offer: after build 101 was available, publishing the running build
        // leads back to idle with no latest_build.
        manager_->checkNow();
        const auto status = manager_->statusDict();
        EXPECT_EQ(status["state"], std::string(qu::rawValue(c.state))) << c.name;
        EXPECT_EQ(status.value("error", std::string()), c.error) << c.name;
        EXPECT_EQ(status["available"], c.state == UpdateState::available) << c.name;
        EXPECT_EQ(status.contains("latest_build"), c.state == UpdateState::available) << c.name;
    }
    // No manifest at all, and a stale one.
    std::filesystem::remove(server_.manifestFile("stable"));
    manager_->checkNow();
    EXPECT_EQ(error(), "Fresh signed update metadata is unavailable or stale. Check your connection and clock, retry, or "
                       "download the latest installer from https://download.test/quenlith and reinstall Quenlith.");
    publish(101);
    // The clock moves after publishing, so the manifest carries the earlier time and is 7200 older
    // than the manager's now when it is checked.
    now_ = now_.load() + 7200;
    manager_->checkNow();
    EXPECT_TRUE(error().starts_with("Update check failed safely: ")) << error();
    EXPECT_EQ(manager_->state(), UpdateState::error);

    const auto messages = log_->messages();
    EXPECT_NE(std::find(messages.begin(), messages.end(), "event=update_failed code=update_helper_unavailable"), messages.end());
    // What stopped the check, besides the code that names the check.
    const auto cause = std::find_if(messages.begin(), messages.end(), [](const std::string& line) {
        return line.starts_with("event=update_metadata_unavailable cause=\"");
    });
    // The iterator is dereferenced next, so a missing line has to end the test here.
    ASSERT_NE(cause, messages.end());
    EXPECT_TRUE(cause->ends_with("/update/serve.php?channel=stable&metadata=2: the server answered HTTP 404\"")) << *cause;
    EXPECT_NE(std::find(messages.begin(), messages.end(), "event=update_failed code=manifest_check_failed"), messages.end());
}

TEST_F(UpdateManagerTest, StagesTheReleaseAndReportsProgress) {
    publish(101);
    auto progress = manager_->progressDict();
    // The number's type is checked apart from its value, because the JSON library treats 0 and 0.0
    // as equal. Before a download the fraction is the integer 0, and after it the floating-point
    // 1.0.
    EXPECT_TRUE(progress["fraction"].is_number_integer());
    EXPECT_EQ(progress["fraction"], 0);
    manager_->checkNow();
    manager_->startDownload();
    // startDownload returns before the package has arrived, so the test polls for the staged state
    // and prints the whole status if it never comes.
    ASSERT_TRUE(eventually([&] { return manager_->state() == UpdateState::staged; })) << manager_->statusDict().dump();
    progress = manager_->progressDict();
    EXPECT_TRUE(progress["fraction"].is_number_float());
    EXPECT_EQ(progress["fraction"], 1.0);
    EXPECT_EQ(progress["bytes_total"], static_cast<std::int64_t>(packageBytes(101).size()));
    const auto status = manager_->statusDict();
    EXPECT_EQ(status["staged"], true);
    EXPECT_EQ(status["latest_build"], 101);
    EXPECT_EQ(status["latest_version"], "1.101");
    EXPECT_EQ(status["notes"], "Test release.");
    EXPECT_EQ(status["current_build"], kRunningBuild);
    EXPECT_EQ(status["current_version"], "1.0");
    EXPECT_EQ(status["effective_channel"], "stable");
    EXPECT_EQ(status["installer_opened"], false);
    EXPECT_EQ(status["progress"], 1.0);

    // A check while staged changes nothing and asks the server nothing.
    publish(102);
    // Counted after build 102 is published, so a single manifest request from the three checks
    // below would show.
    const auto manifests = server_.requests(Kind::manifest);
    manager_->checkNow();
    manager_->checkInBackground();
    // This second direct check runs after the queued background check, so the request count that
    // follows covers that one as well.
    manager_->checkNow();
    EXPECT_EQ(server_.requests(Kind::manifest), manifests);
    EXPECT_EQ(manager_->state(), UpdateState::staged);
    EXPECT_EQ(manager_->statusDict()["latest_build"], 101);
}

TEST_F(UpdateManagerTest, StagingChecksRefuseWhatChangedBetweenCheckAndDownload) {
    struct Case {
        std::string name;
        std::function<void()> between; // after the check, before the download
        std::string error;
    };
    // Each change is made after the manager has accepted the manifest of build 101, so the refusal
    // has to come from the checks around the download. A package that can't be fetched is reported
    // as a failed download, the others as failed verification.
    const std::vector<Case> cases{
        {"package one folder off", [&] { publish(102); },
         "Update verification failed safely: unexpected helper package"},
        {"manifest beside it differs",
         [&] {
             auto changed = payload("stable", 101, packageBytes(101));
             // Only the notes differ and the changed payload is signed again, so its signature
             // holds. It is refused because it is no longer the manifest that the check accepted.
             changed["notes"] = "Test release!";
             server_.publishManifest("stable", signManifestPayload(changed));
         },
         "Update verification failed safely: update changed during download; check again"},
        {"package differs from the manifest",
         [&] {
             auto other = packageBytes(101);
             // Replacing one byte keeps the length that the manifest names, so the content has to
             // be compared to notice it.
             other.back() = 'q';
             server_.publishPackage("stable", 101, other);
         },
         "Update verification failed safely: downloaded update differs from signed manifest"},
        {"package gone", [&] { std::filesystem::remove(server_.packageFile("stable", 101)); },
         "Update download failed safely."},
    };
    for (const Case& c : cases) {
        // A fresh manager keeps the error of the previous case from passing as this one's.
        manager_ = makeManager();
        publish(101);
        manager_->checkNow();
        ASSERT_EQ(manager_->state(), UpdateState::available) << c.name;
        c.between();
        manager_->downloadLatest();
        EXPECT_EQ(manager_->state(), UpdateState::error) << c.name;
        EXPECT_EQ(error(), c.error) << c.name;
        EXPECT_EQ(manager_->statusDict()["staged"], false) << c.name;
        // A refused download must leave nothing that can be installed: the apply gets the plain
        // nothing-staged answer.
        EXPECT_EQ(manager_->applyStagedUpdate(), (json{{"status", "error"}, {"error", kNothingStaged}})) << c.name;
    }
    // Checked once after the loop, since both counts run across all cases: none of them got as far
    // as asking the coordinator or starting a helper.
    EXPECT_EQ(helpersStarted(), 0u);
    EXPECT_EQ(coordinator_->preparations(), 0u);
}

TEST_F(UpdateManagerTest, ApplyReverifiesTheStagedFilesBeforeAnythingStarts) {
    struct Case {
        std::string name;
        std::function<void()> afterStaging;
        std::string error; // the dictionary's text; the status adds "Installation could not start: "
    };
    // An empty text means that the wording is not pinned down; the test then asks only that there
    // is one. The file changes keep the length, and the last case leaves the files alone and has
    // the coordinator say no.
    const std::vector<Case> cases{
        {"manifest gone stale", [&] { now_ = now_.load() + 7200; }, ""},
        {"package changed", [&] { flipLastByte(cacheFolder(101) / "Quenlith.pkg"); },
         "the staged installer changed after verification"},
        {"manifest one byte off", [&] { flipLastByte(cacheFolder(101) / "manifest.json"); },
         "the staged installer changed after verification"},
        {"coordinator refuses", [&] { coordinator_->refusal = "Wait for the current operation to finish before updating."; },
         "Wait for the current operation to finish before updating."},
    };
    // The first case moves the clock, so the starting time is kept and put back for each case.
    const double start = now_.load();
    for (const Case& c : cases) {
        now_ = start;
        coordinator_->refusal.reset();
        // The cached files may have been altered by the previous case. Removing the folder makes
        // this case stage from a new download.
        std::filesystem::remove_all(cacheFolder(101));
        manager_ = makeManager();
        publish(101);
        ASSERT_EQ(stage(), UpdateState::staged) << c.name << " " << error();
        c.afterStaging();
        // The recording coordinator is shared by all cases, so its messages are compared with the
        // count from before this apply.
        const auto failures = coordinator_->failureMessages().size();
        const auto answer = manager_->applyStagedUpdate();
        EXPECT_EQ(answer["status"], "error") << c.name;
        const std::string text = answer.value("error", std::string());
        if (!c.error.empty()) {
            EXPECT_EQ(text, c.error) << c.name;
        } else {
            EXPECT_FALSE(text.empty()) << c.name;
        }
        EXPECT_EQ(manager_->state(), UpdateState::error) << c.name;
        EXPECT_EQ(error(), "Installation could not start: " + text) << c.name;
        // Nothing was admitted, so the coordinator's installation (another operation's) is left alone.
        EXPECT_EQ(coordinator_->failureMessages().size(), failures) << c.name;
    }
    // No case may start a helper, not even the refusal by the coordinator, which comes after
    // staging had succeeded.
    EXPECT_EQ(helpersStarted(), 0u);
    EXPECT_EQ(log_->messages().back(), "event=update_failed code=installation_start_failed");
}

TEST_F(UpdateManagerTest, HelperExitStatusReachesTheStatus) {
    struct Case {
        int status;
        UpdateState state;
        std::string error;
        std::string code;
    };
    // Exit status 0 leaves the state at applying. The cancelled status and status 1 both end in
    // the error state, but with different texts and log codes, so that a user who cancelled is not
    // told of a failure.
    const std::vector<Case> cases{
        {0, UpdateState::applying, "", ""},
        {QPU::cancelled, UpdateState::error, "Update cancelled. You can retry installation when ready.",
         "installation_cancelled"},
        {1, UpdateState::error,
         "The update could not finish. Retry installation; recovery may restore the previous installation first.",
         "installation_failed"},
    };
    for (const Case& c : cases) {
        std::filesystem::remove_all(cacheFolder(101));
        manager_ = makeManager();
        log_->clear();
        // Has to be set before the apply, because the status becomes part of the helper's script
        // when it is launched.
        helperStatus_ = c.status;
        publish(101);
        ASSERT_EQ(stage(), UpdateState::staged) << c.status;
        const auto failures = coordinator_->failureMessages().size();
        // The answer says only that the helper was started. Its exit status shows up later, in the
        // status dictionary, which is why the helper is awaited before the state is read.
        EXPECT_EQ(manager_->applyStagedUpdate(), (json{{"status", "applying"}, {"build", 101}})) << c.status;
        awaitHelper();
        EXPECT_EQ(manager_->state(), c.state) << c.status;
        EXPECT_EQ(error(), c.error) << c.status;
        // A finished helper is let go whatever its status was.
        EXPECT_EQ(manager_->installationHelper(), nullptr) << c.status;
        const auto messages = coordinator_->failureMessages();
        if (c.error.empty()) {
            EXPECT_EQ(messages.size(), failures) << c.status;
        } else {
            // A helper that fails after starting belongs to an admitted installation, so the
            // coordinator is told exactly once, in the same words as the status.
            ASSERT_EQ(messages.size(), failures + 1) << c.status;
            EXPECT_EQ(messages.back(), c.error) << c.status;
        }
        const auto logged = log_->messages();
        EXPECT_NE(std::find(logged.begin(), logged.end(), "event=background_install_started build=101"), logged.end());
        if (!c.code.empty()) {
            // The helper may end before the start line is written.
            EXPECT_NE(std::find(logged.begin(), logged.end(), "event=update_failed code=" + c.code), logged.end())
                << c.status;
        }
    }
    std::lock_guard lock(helperMutex_);
    // One request for each of the three cases. The first must name the staged manifest and the
    // channel, and the coordinator must have been given the package beside it, with false for a
    // run that does not come from setup.
    ASSERT_EQ(helperRequests_.size(), 3u);
    EXPECT_EQ(helperRequests_[0].first, cacheFolder(101) / "manifest.json");
    EXPECT_EQ(helperRequests_[0].second, "stable");
    EXPECT_EQ(coordinator_->prepared.front(), std::make_pair(cacheFolder(101) / "Quenlith.pkg", false));
}

TEST_F(UpdateManagerTest, ProductMaintenanceAcceptsTheRunningBuild) {
    // An ordinary check does not offer the running build. The maintenance run below installs that
    // same build, so it must not go by the rule that only newer ones count.
    publish(kRunningBuild);
    manager_->checkNow();
    EXPECT_EQ(manager_->state(), UpdateState::idle);

    std::promise<json> answered;
    ASSERT_TRUE(manager_->startProductMaintenance([&](json answer) { answered.set_value(std::move(answer)); }));
    // The second call comes while the first run is under way. It must return false, and its
    // callback must never be called.
    EXPECT_FALSE(manager_->startProductMaintenance([](json) { FAIL() << "a second run started"; }));
    auto future = answered.get_future();
    // The callback writes to a promise local to this test, so its answer is waited for, with a
    // bound that turns a lost callback into a failure instead of a hang.
    ASSERT_EQ(future.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    EXPECT_EQ(future.get(), (json{{"status", "applying"}, {"build", kRunningBuild}}));
    EXPECT_EQ(coordinator_->prepared.back().second, true) << "the run tells the coordinator it comes from setup";
    awaitHelper();

    // A run whose check fails ends in the nothing-staged answer.
    manager_ = makeManager();
    // With the manifest gone the check can't stage anything. The run is still accepted, and the
    // failure arrives through the callback.
    std::filesystem::remove(server_.manifestFile("stable"));
    std::promise<json> failed;
    ASSERT_TRUE(manager_->startProductMaintenance([&](json answer) { failed.set_value(std::move(answer)); }));
    auto failedFuture = failed.get_future();
    ASSERT_EQ(failedFuture.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    EXPECT_EQ(failedFuture.get(), (json{{"status", "error"}, {"error", kNothingStaged}}));
}

TEST_F(UpdateManagerTest, NothingStagedAndFrozenManagersStartNothing) {
    const auto before = manager_->statusDict();
    EXPECT_EQ(manager_->applyStagedUpdate(), (json{{"status", "error"}, {"error", kNothingStaged}}));
    // Asking to install with nothing staged is answered but not recorded: the status stays as it
    // was, with no error state.
    EXPECT_EQ(manager_->statusDict(), before);

    publish(101);
    ASSERT_EQ(stage(), UpdateState::staged);
    // The observers are registered before the freeze, so the notification posted further down
    // would reach them if the freeze had left them active.
    manager_->startLiveUpdates();
    manager_->stopForDataRemoval();
    // Taken after the freeze. Checks, a download, a notification and a maintenance run follow, and
    // not one of them may add a request.
    const auto requests = https_.requestCount();
    EXPECT_EQ(manager_->applyStagedUpdate(), (json{{"status", "error"}, {"error", "Data removal is in progress."}}));
    manager_->checkNow();
    manager_->checkOnLaunch();
    manager_->startDownload();
    manager_->startLiveUpdates();
    notifications_.post(qu::kQuenlithReleaseAvailable);
    EXPECT_FALSE(manager_->startProductMaintenance([](json) { FAIL() << "ran while frozen"; }));
    manager_->stopForDataRemoval(); // also a barrier for anything queued above
    EXPECT_EQ(https_.requestCount(), requests);
    const auto status = manager_->statusDict();
    // The freeze also drops the release staged before it, together with its build number.
    EXPECT_EQ(status["staged"], false);
    EXPECT_FALSE(status.contains("latest_build"));
    EXPECT_EQ(helpersStarted(), 0u);
    EXPECT_EQ(coordinator_->preparations(), 0u);
}

TEST_F(UpdateManagerTest, AFreezeDuringPreparationStopsTheHelperStart) {
    publish(101);
    ASSERT_EQ(stage(), UpdateState::staged);
    // The hook runs inside applyStagedUpdate, once the coordinator is preparing. The freeze
    // therefore falls after the checks at the start of the apply and before the helper, so looking
    // for it only on entry would not be enough.
    coordinator_->duringPreparation = [this] { manager_->stopForDataRemoval(); };
    const std::string text = "persistent-record directory is not owner-controlled";
    EXPECT_EQ(manager_->applyStagedUpdate(), (json{{"status", "error"}, {"error", text}}));
    EXPECT_EQ(helpersStarted(), 0u);
    // Here the coordinator had already begun preparing, so it is told of the failure. In the cases
    // refused before admission it hears nothing.
    EXPECT_EQ(coordinator_->failureMessages(), std::vector<std::string>{text});
    EXPECT_EQ(error(), "Installation could not start: " + text);
}

TEST_F(UpdateManagerTest, LaunchChecksAndReleaseNotificationsQueueChecks) {
    publish(101);
    // The first launch check holds the queue until released, so the second one finds it pending.
    std::mutex mutex;
    std::condition_variable released;
    bool release = false;
    // The server's handler waits on the condition, which keeps the manifest reply back and so
    // keeps the first check unfinished for as long as the test wants.
    server_.setTamper([&](Kind kind, const HttpRequest&, HttpReply&) {
        if (kind == Kind::manifest) {
            std::unique_lock lock(mutex);
            released.wait(lock, [&] { return release; });
        }
    });
    manager_->checkOnLaunch();
    // Once the request has reached the server the first check is known to be running, so the next
    // call surely overlaps with it.
    ASSERT_TRUE(eventually([&] { return server_.requests(Kind::manifest) == 1; }));
    manager_->checkOnLaunch();
    {
        std::lock_guard lock(mutex);
        release = true;
    }
    released.notify_all();
    manager_->checkNow(); // runs after the queued work
    // The first launch check makes one request and checkNow the other. Had the second launch check
    // been queued as well, there would be 3.
    EXPECT_EQ(server_.requests(Kind::manifest), 2u) << "one launch check and the check asked for now";
    // The handler refers to the local mutex and flag, so it is removed once they are no longer
    // needed.
    server_.setTamper({});

    // Observers: one registration however often asked; each notification queues one check.
    manager_->startLiveUpdates();
    manager_->startLiveUpdates();
    manager_->checkNow();
    ASSERT_EQ(manager_->state(), UpdateState::available);
    const auto before = server_.requests(Kind::manifest);
    notifications_.post(qu::kQuenlithReleaseAvailable);
    manager_->checkNow();
    // One request comes from the notification and one from checkNow, which also waits for the
    // queued check. A second registration would make it 3.
    EXPECT_EQ(server_.requests(Kind::manifest), before + 2);
}

TEST_F(UpdateManagerTest, AnApplyOverlappingQueuedChecksStartsOneHelper) {
    publish(101);
    ASSERT_EQ(stage(), UpdateState::staged);
    helperStatus_ = 1;
    // The gate keeps the helper running until all appliers have answered. Without it the helper
    // could fail early, and a later applier could then rightly start a second one.
    helperGate_ = root_.path() / "helper-may-exit";
    std::vector<std::thread> appliers;
    // The vector has its full size before the threads start and each thread writes its own
    // element, so the answers need no lock.
    std::vector<json> answers(4);
    for (std::size_t i = 0; i < answers.size(); ++i) {
        appliers.emplace_back([&, i] {
            manager_->checkInBackground();
            answers[i] = manager_->applyStagedUpdate();
        });
    }
    for (auto& thread : appliers) {
        thread.join();
    }
    // Exactly one applier gets the installation. What the other three are told is left open here.
    EXPECT_EQ(std::count(answers.begin(), answers.end(), json{{"status", "applying"}, {"build", 101}}), 1);
    EXPECT_EQ(helpersStarted(), 1u);
    // Opening the file creates it, and that alone ends the helper's wait; the shell tests for
    // existence, not for content.
    std::ofstream(helperGate_).put('\n');
    awaitHelper();
    // Runs after the background checks queued by the appliers, so the state below is the one left
    // when those are done too. A staged release keeps checks from replacing the helper's error.
    manager_->checkNow();
    EXPECT_EQ(manager_->state(), UpdateState::error) << "the failed helper's state; the staged update is kept";
    EXPECT_EQ(manager_->statusDict()["staged"], true);
}

// The coordinator's repair of a system whose protection is missing: it asks this manager to install
// the current release, which is checked, downloaded and staged from the local server, prepared
// through the coordinator (its package tools accept it) and handed to the helper, whose exit status
// reaches both the status dictionary and the coordinator's readiness.
TEST_F(UpdateManagerTest, EnsureCurrentInstallsTheCurrentReleaseThroughTheHelper) {
    struct Case {
        int status;
        std::string state;
        std::string operation;
        std::string error;
    };
    // On success the manager stays at applying and the coordinator at installing, as neither
    // declares the end itself. A failing helper turns both to error with the same message.
    const std::vector<Case> cases{
        {0, "applying", "installing", ""},
        {1, "error", "error",
         "The update could not finish. Retry installation; recovery may restore the previous installation first."},
    };
    publish(kRunningBuild);
    for (const Case& c : cases) {
        // Each case starts without the package that the previous one staged, so the repair has to
        // download it again.
        std::filesystem::remove_all(cacheFolder(kRunningBuild));
        manager_ = makeManager();
        helperStatus_ = c.status;
        const auto started = helpersStarted();
        quenlith::update::test::MaintenanceFixture maintenance;
        // Marks the protection as missing, which is what gives ensureCurrent something to repair.
        maintenance.setFootprint(false);
        auto dependencies = maintenance.dependencies();
        dependencies.updates = manager_;
        const auto coordinator = qu::PolicyMaintenanceCoordinator::create(std::move(dependencies));
        // The link goes both ways: the coordinator asks this manager to install, and the manager
        // prepares and reports through the coordinator. It takes the place of the recording one
        // set by makeManager.
        manager_->setCoordinator(coordinator);

        ASSERT_TRUE(coordinator->ensureCurrent()) << c.status;
        // ensureCurrent returns before the helper runs. awaitHelper takes the last helper
        // recorded, so without this wait the second case could pick up the finished helper of the
        // first.
        ASSERT_TRUE(eventually([&] { return helpersStarted() == started + 1; })) << manager_->statusDict().dump();
        awaitHelper();
        ASSERT_TRUE(eventually([&] { return coordinator->readiness()["operation_state"] == c.operation; }))
            << coordinator->readiness().dump();

        const auto status = manager_->statusDict();
        EXPECT_EQ(status["state"], c.state) << c.status;
        EXPECT_EQ(status.value("error", std::string()), c.error) << c.status;
        EXPECT_EQ(status["staged"], true) << c.status;
        EXPECT_EQ(status["latest_build"], kRunningBuild) << c.status;
        const auto readiness = coordinator->readiness();
        // The repair's own end may come just after the helper's.
        EXPECT_TRUE(eventually([&] { return coordinator->readiness()["in_flight"] == (c.status == 0); }))
            << "an admitted installation stays admitted until it fails";
        if (!c.error.empty()) {
            EXPECT_EQ(readiness["message"], c.error) << readiness.dump();
        }
        // The helper's record is shared with the start callback, so it is read under the lock even
        // at the end of a case.
        std::lock_guard lock(helperMutex_);
        EXPECT_EQ(helperRequests_.back().first, cacheFolder(kRunningBuild) / "manifest.json");
    }
}


// The coordinator with this manager while a Guardian removal's package runs: a staged update that is
// refused, by the coordinator or by its own checks, leaves the removal's hold on maintenance alone.
TEST_F(UpdateManagerTest, ARefusedUpdateLeavesARunningRemovalInFlight) {
    namespace mt = quenlith::update::test;
    struct Case {
        std::string name;
        std::function<void()> beforeApply;
        std::string error;
    };
    // The first case needs no preparation, since the running removal is itself the reason for the
    // coordinator's refusal. In the second the manager's own check of the package fails before the
    // coordinator is asked, and the text shows which of the two spoke.
    const std::vector<Case> cases{
        {"the coordinator refuses", [] {}, "Wait for the current operation to finish before updating."},
        {"the staged package changed", [&] { flipLastByte(cacheFolder(101) / "Quenlith.pkg"); },
         "the staged installer changed after verification"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove_all(cacheFolder(101));
        manager_ = makeManager();
        mt::MaintenanceFixture maintenance;
        mt::RemovalBundle bundle(maintenance);
        // The removal asks for confirmation; this prepared answer lets it go on without a person.
        maintenance.alerts = mt::answering({"Remove Guardian"});
        auto dependencies = maintenance.dependencies();
        dependencies.updates = manager_;
        const auto coordinator = qu::PolicyMaintenanceCoordinator::create(std::move(dependencies));
        manager_->setCoordinator(coordinator);
        publish(101);
        // The update is staged before the removal begins, so the apply below fails because of the
        // case at hand and not for want of a release.
        ASSERT_EQ(stage(), UpdateState::staged);

        // The removal is accepted but does not end, because the fixture holds the driver's
        // completion until the test calls it.
        ASSERT_EQ(coordinator->remove(policy::PolicyProductScope::guardianRemove, false),
                  clients::QuenlithRemovalResult::accepted());
        c.beforeApply();
        const auto answer = manager_->applyStagedUpdate();
        EXPECT_EQ(answer, (json{{"status", "error"}, {"error", c.error}}));

        // If the refused update were reported to the coordinator as a failed installation, this
        // would show an error or a free gate. It must still show the removal, with its own
        // message.
        const auto readiness = coordinator->readiness();
        EXPECT_EQ(readiness["in_flight"], true);
        EXPECT_EQ(readiness["operation_state"], "installing");
        EXPECT_EQ(readiness["message"], "Approve the administrator prompt to continue removal. Quenlith will close automatically.");
        EXPECT_FALSE(coordinator->beginSessionStart()) << "the session gate stays closed";
        EXPECT_EQ(coordinator->remove(policy::PolicyProductScope::guardianRemove, false),
                  clients::QuenlithRemovalResult::failed("Wait for the current session or installation operation to finish."));
        EXPECT_EQ(helpersStarted(), 0u);
        // The removal ends as its driver says, not as the update did.
        ASSERT_TRUE(maintenance.driverCompletion);
        // Status 0 ends the removal as the driver would, and the coordinator then moves from
        // installing to complete.
        maintenance.driverCompletion(0);
        EXPECT_EQ(coordinator->readiness()["operation_state"], "complete");
    }
}

// Saved data removed while the update package and the model pack are being fetched slowly: the
// freeze ends both transfers, nothing half written is left, and the removal answers in seconds.
TEST_F(UpdateManagerTest, SavedDataRemovalDoesNotWaitForSlowDownloads) {
    namespace mt = quenlith::update::test;
    // At 64 MiB a transfer takes 1024 pieces of 64 KiB, and at 50 ms apiece that is about 51
    // seconds. A removal that waited for either download would miss the 10 second bound below by
    // far.
    constexpr std::size_t kSize = std::size_t{64} << 20;
    std::string big;
    big.reserve(kSize);
    while (big.size() < kSize) {
        // A piece of 65536 bytes goes into the total 1024 times, so the loop ends exactly at the
        // size reserved.
        big += platform::crypto::randomBytes(1 << 16);
    }
    // The update package of build 101, served in 64 KiB pieces every 50 ms (about 1.3 MB/s).
    server_.publishPackage("stable", 101, big);
    server_.publishManifest("stable", signManifestPayload(payload("stable", 101, big)));
    server_.setTamper([](Kind kind, const HttpRequest&, HttpReply& reply) {
        if (kind == Kind::package) {
            reply.pieceBytes = 65536;
            reply.pieceDelay = std::chrono::milliseconds(50);
        }
    });
    // The model pack, served from the same server at the same pace.
    const auto archive = root_.path() / "served-model";
    {
        std::ofstream out(archive, std::ios::binary);
        out << big;
    }
    // The path is captured by value because the server calls this handler later, for whatever
    // request comes in.
    https_.handle("/background-assets/QuenlithModel", [archive](const HttpRequest& request) {
        auto reply = HttpReply::fromFile(archive, request);
        reply.pieceBytes = 65536;
        reply.pieceDelay = std::chrono::milliseconds(50);
        return reply;
    });
    model::ModelDownloadManager::Dependencies modelDeps;
    modelDeps.layout = layout_;
    modelDeps.configuration.archiveName = "QuenlithModel-1.0.0.aar";
    modelDeps.configuration.defaultURL = https_.url("/background-assets/QuenlithModel");
    // Size and hash are those of the served bytes, so nothing in the archive's description gives
    // the transfer a reason to stop early.
    modelDeps.configuration.archiveBytes = static_cast<std::int64_t>(kSize);
    modelDeps.configuration.archiveSHA256 = platform::crypto::sha256Hex(big);
    modelDeps.configuration.specs = {{"Qwen3VL-4B-Instruct-Q4_K_M.gguf", std::string(64, '0'), 1},
                                     {"mmproj-Qwen3VL-4B-Instruct-F16.gguf", std::string(64, '0'), 1}};
    modelDeps.transport.certificateAuthorities = https_.authorityFile();
    modelDeps.dispatcher = platform::dispatch::systemDispatcher();
    modelDeps.logSink = log_;
    const auto models = std::make_shared<model::ModelDownloadManager>(std::move(modelDeps));

    // The coordinator as the application composes it, with this manager and that model manager.
    mt::MaintenanceFixture maintenance;
    maintenance.alerts = mt::answering({"Delete saved data"});
    auto dependencies = maintenance.dependencies();
    dependencies.layout = layout_;
    dependencies.stateStore = std::make_shared<storage::QuenlithStateStore>(storage::QuenlithSafeStorage(layout_));
    dependencies.updates = manager_;
    dependencies.browsers = nullptr;
    dependencies.unloadModel = [] {};
    // The callbacks hold the model manager by shared pointer, so it lives as long as the
    // coordinator may call it. Through them the removal can stop a model download that it did not
    // start.
    dependencies.models.beginInstallationRemoval = [models] { return models->beginInstallationRemoval(); };
    dependencies.models.endInstallationRemoval = [models] { models->endInstallationRemoval(); };
    // The model manager answers with a plain true or false, while the coordinator expects a text
    // on failure, so one is supplied here.
    dependencies.models.removeForUninstall = [models]() -> std::expected<void, std::string> {
        if (!models->removeForUninstall()) {
            return std::unexpected(std::string("Quenlith could not remove the downloaded models."));
        }
        return {};
    };
    const auto coordinator = qu::PolicyMaintenanceCoordinator::create(std::move(dependencies));
    manager_->setCoordinator(coordinator);
    // The service is installed: the removal runs under the daemon's data-removal lease.
    std::filesystem::create_directories(layout_.resolve(clients::PolicyServiceFootprint::stateFolder));
    const storage::QuenlithSafeStorage storage(layout_);
    ASSERT_TRUE(storage.prepare(storage.dataDirectory()));

    manager_->checkNow();
    ASSERT_EQ(manager_->state(), UpdateState::available);
    manager_->startDownload();
    models->startDownload();
    // The model download writes to this partial file, so its growth shows that bytes have arrived
    // and not merely that a request was sent.
    const std::filesystem::path partial = storage.modelDownloadDirectory().path + "/QuenlithModel-1.0.0.aar.partial";
    // Both transfers are under way (bounded generously for a loaded machine).
    const auto underWay = [&] {
        // The file may not exist yet. With an error code the size query reports that instead of
        // throwing, and the condition is simply tried again.
        std::error_code error;
        const auto received = std::filesystem::file_size(partial, error);
        return manager_->state() == UpdateState::downloading && !error && received > 0 &&
               server_.requests(Kind::package) == 1;
    };
    ASSERT_TRUE(eventually(underWay, std::chrono::seconds(60), std::chrono::milliseconds(100)));

    const auto started = std::chrono::steady_clock::now();
    // The removal is timed as a whole, because the call returns its result only when it is done
    // with both downloads.
    EXPECT_EQ(coordinator->remove(clients::QuenlithRemovalSelection::data), clients::QuenlithRemovalResult::accepted());
    const auto took = std::chrono::steady_clock::now() - started;
    EXPECT_LT(took, std::chrono::seconds(10)) << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";

    // Nothing of either download is left, and nothing writes one afterwards: both transfers have
    // ended (their clients let the connections go, after the last byte they wrote).
    ASSERT_TRUE(eventually(
        [&] {
            // A reply still pending means that its connection is open and a client may yet write.
            // The folders are looked at only after no such reply is left, so that a late write
            // would be found.
            for (std::size_t i = 0; i < https_.requestCount(); ++i) {
                if (https_.outcome(i) == ReplyOutcome::pending) {
                    return false;
                }
            }
            return true;
        },
        std::chrono::seconds(60)));
    EXPECT_FALSE(std::filesystem::exists(storage.dataDirectory().path));
    EXPECT_FALSE(std::filesystem::exists(storage.cacheDirectory().path));
    EXPECT_EQ(manager_->statusDict()["staged"], false);
    EXPECT_FALSE(models->installed());
    // The lease that the removal took from the daemon has to be given back exactly once.
    EXPECT_EQ(maintenance.daemon.calls(policy::PolicyXPCSelectors::finishDataRemoval), 1);
}


// A build's folder in the update cache goes once that build is installed (or older) or a newer one is
// staged; the staged one stays while it is staged and while its installation runs.
TEST_F(UpdateManagerTest, TheUpdateCacheKeepsOnlyTheStagedBuildAndNewerOnes) {
    const storage::QuenlithSafeStorage storage(layout_);
    ASSERT_TRUE(storage.prepare(storage.updateCacheDirectory()));
    // Puts a file into the folder, so clearing a build means removing a folder with content, not
    // just an empty one.
    const auto leave = [&](const std::string& name) {
        const auto folder = std::filesystem::path(storage.updateCacheDirectory().path) / name;
        std::filesystem::create_directories(folder);
        std::ofstream(folder / "Quenlith.pkg") << "left by an earlier run";
    };
    const auto names = [&] {
        std::vector<std::string> found;
        for (const auto& entry : std::filesystem::directory_iterator(storage.updateCacheDirectory().path)) {
            found.push_back(entry.path().filename().string());
        }
        // A directory is listed in no fixed order, so the names are sorted to be comparable. They
        // sort as text, which puts notes after the numbers.
        std::sort(found.begin(), found.end());
        return found;
    };
    // Builds below, at and above the running 100 are left, along with a folder whose name is no
    // number. That last one must survive each step.
    for (const char* name : {"99", "100", "101", "103", "notes"}) {
        leave(name);
    }
    publish(102);
    // The running build 100 is installed: its folder and older ones go with the first check.
    manager_->checkNow();
    EXPECT_EQ(names(), (std::vector<std::string>{"101", "103", "notes"}));
    // Staging 102 supersedes 101; 103 was never staged and is newer, so it stays.
    manager_->downloadLatest();
    ASSERT_EQ(manager_->state(), UpdateState::staged);
    EXPECT_EQ(names(), (std::vector<std::string>{"102", "103", "notes"}));

    // While the staged build installs, nothing of it goes.
    helperGate_ = root_.path() / "helper-may-exit";
    EXPECT_EQ(manager_->applyStagedUpdate(), (json{{"status", "applying"}, {"build", 102}}));
    // This check comes while the helper is held at its gate, so the cache is looked at with the
    // installation still running.
    manager_->checkNow();
    EXPECT_EQ(names(), (std::vector<std::string>{"102", "103", "notes"}));
    // Lets the helper go and waits for it, so that no process or completion is left when the
    // fixture is taken down.
    std::ofstream(helperGate_).put('\n');
    awaitHelper();
}

} // namespace
} // namespace quenlith::testing::update

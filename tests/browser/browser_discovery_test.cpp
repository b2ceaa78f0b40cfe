/*
 * Checks the table of known browsers and the discovery that turns a workspace's running
 * applications into sorted snapshots of supported browsers. Most tests put a fake workspace under
 * the discovery: they set its application list, post a notice and read the newest snapshot from a
 * recorder. The last test uses the system workspace with real processes, where a poll has to
 * notice an exit. In the fake, posting a notice does not change the list, so a test sets the list
 * first.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <mutex>

#include "browser/browser_catalog.hpp"
#include "browser/browser_discovery.hpp"
#include "platform/dispatch/system_dispatcher.hpp"
#include "support/eventually.hpp"
#include "support/temp_root.hpp"

namespace quenlith::browser {
namespace {

namespace ws = platform::workspace;
using quenlith::testing::eventually;

// A workspace whose applications and notices the test sets.
class FakeWorkspace final : public ws::Workspace {
public:
    std::vector<ws::RunningApplication> applications;
    // Keyed by token, so the number of entries shows how many observers are registered at the
    // moment.
    std::map<ObserverToken, std::pair<ws::WorkspaceEvent, Observer>> observers;
    ObserverToken next = 1;

    std::vector<ws::RunningApplication> runningApplications() const override { return applications; }
    ObserverToken addObserver(ws::WorkspaceEvent event, Observer observer) override {
        observers.emplace(next, std::pair(event, std::move(observer)));
        // Returns the token the observer was just stored under and moves on to the next, so a
        // token is not used twice.
        return next++;
    }
    void removeObserver(ObserverToken token) override { observers.erase(token); }
    std::optional<std::filesystem::path> urlForApplication(std::string_view) const override { return std::nullopt; }
    bool open(std::string_view, const std::filesystem::path&) override { return false; }

    void post(ws::WorkspaceEvent event, const ws::RunningApplication& app) {
        // Goes through a copy, so an observer may register or remove observers while being called
        // without breaking the loop.
        auto copy = observers;
        for (auto& [token, entry] : copy) {
            if (entry.first == event) {
                entry.second(app);
            }
        }
    }
};

// An application that is no live process (a start identity no process has), launched at `launched`.
ws::RunningApplication app(pid_t pid, std::string bundleIdentifier, std::optional<double> launched = 1000.0) {
    ws::RunningApplication a;
    a.pid = pid;
    a.startIdentity = -1;
    a.bundleIdentifier = std::move(bundleIdentifier);
    // The "/./" is deliberate: a snapshot is expected to hold the path without it, as in
    // "/opt/com.google.Chrome/program".
    a.bundleURL = "/opt/" + *a.bundleIdentifier + "/./program";
    a.launchDate = launched;
    return a;
}

struct Recorder {
    // With the system workspace, updates can arrive from its poll while the test thread reads, so
    // both sides take this lock.
    std::mutex mutex;
    std::vector<BrowserDiscoverySnapshot> snapshots;
    int safari = 0;
    BrowserDiscovery::Update update() {
        return [this](const BrowserDiscoverySnapshot& s) {
            std::lock_guard guard(mutex);
            snapshots.push_back(s);
        };
    }
    // Gives an empty snapshot before the first update. A check for no browsers therefore also
    // passes when nothing has been reported, and one for a number of browsers can be polled from
    // the start.
    BrowserDiscoverySnapshot last() {
        std::lock_guard guard(mutex);
        return snapshots.empty() ? BrowserDiscoverySnapshot{} : snapshots.back();
    }
};

// Keeps browser and process ID in snapshot order, so one comparison checks both the selection and
// the sorting.
std::vector<std::pair<BrowserIdentity, pid_t>> rows(const BrowserDiscoverySnapshot& s) {
    std::vector<std::pair<BrowserIdentity, pid_t>> out;
    for (const auto& p : s.supported) {
        out.emplace_back(p.browser, p.pid);
    }
    return out;
}

TEST(BrowserCatalog, Rows) {
    EXPECT_EQ(BrowserCatalog::browsers().size(), 9u);
    // Both maps have as many entries as the list, so no two rows share an identity or a bundle
    // identifier; a repeated key would have made a map smaller.
    EXPECT_EQ(BrowserCatalog::byIdentity().size(), 9u);
    EXPECT_EQ(BrowserCatalog::byBundleID().size(), 9u);
    const auto& safari = BrowserCatalog::byIdentity().at(BrowserIdentity::safari);
    EXPECT_FALSE(safari.nativeManifestDirectory);
    EXPECT_FALSE(safari.setupURL);
    const auto& firefox = BrowserCatalog::byIdentity().at(BrowserIdentity::firefox);
    EXPECT_EQ(firefox.family, BrowserFamily::firefox);
    EXPECT_EQ(firefox.nativeManifestDirectory, ".mozilla/native-messaging-hosts");
    EXPECT_FALSE(firefox.setupURL);
    const auto& chrome = BrowserCatalog::byBundleID().at("com.google.Chrome");
    EXPECT_EQ(chrome.identity, BrowserIdentity::chrome);
    EXPECT_EQ(chrome.setupURL, std::string(BrowserCatalog::chromiumStoreURL));
    EXPECT_FALSE(BrowserCatalog::byIdentity().at(BrowserIdentity::arc).nativeManifestDirectory) << "no Arc on Linux";
    EXPECT_TRUE(BrowserCatalog::byIdentity().at(BrowserIdentity::chromium).nativeManifestDirectory);
}

// Eight applications go in and three come out. The accepted ones are listed as 30, 10, 20 and come
// back as 10, 20, 30.
TEST(BrowserDiscovery, SnapshotSortsAndMatchesExactly) {
    auto workspace = std::make_shared<FakeWorkspace>();
    workspace->applications = {
        app(30, "com.google.Chrome"),
        app(10, "company.thebrowser.Browser"),
        app(20, "com.google.Chrome"),
        app(40, "com.google.chrome"),               // another letter case
        app(50, "org.mozilla.firefox", std::nullopt), // no launch time at all
        app(60, "org.example.editor"),
    };
    // This one and the next each differ from an accepted Chrome in one respect, being terminated
    // or having no location, and that alone must keep them out.
    auto terminated = app(70, "com.google.Chrome");
    terminated.terminated = true;
    auto unlocated = app(80, "com.google.Chrome");
    unlocated.bundleURL.reset();
    workspace->applications.push_back(terminated);
    workspace->applications.push_back(unlocated);
    Recorder recorder;
    BrowserDiscovery discovery(workspace, recorder.update());
    discovery.refresh();
    const auto snapshot = recorder.last();
    EXPECT_EQ(rows(snapshot), (std::vector<std::pair<BrowserIdentity, pid_t>>{
                                  {BrowserIdentity::arc, 10}, {BrowserIdentity::chrome, 20}, {BrowserIdentity::chrome, 30}}));
    EXPECT_EQ(snapshot.supported[0].launchTime, 1000.0) << "the workspace's launch date when the process is not there";
    EXPECT_EQ(snapshot.supported[1].bundleURL, "/opt/com.google.Chrome/program");
}

TEST(BrowserDiscovery, NoticesAndActivations) {
    auto workspace = std::make_shared<FakeWorkspace>();
    Recorder recorder;
    int safari = 0;
    // The last argument is called when Safari is activated; activating Chrome leaves the count at
    // 1.
    BrowserDiscovery discovery(workspace, recorder.update(), [&safari] { ++safari; });
    discovery.start();
    discovery.start();
    EXPECT_EQ(workspace->observers.size(), 3u) << "a second start registers nothing";
    // Starting reports one snapshot at once, even with nothing running, and the second start adds
    // none.
    EXPECT_EQ(recorder.snapshots.size(), 1u);
    workspace->applications = {app(5, "com.google.Chrome")};
    workspace->post(ws::WorkspaceEvent::didLaunchApplication, workspace->applications[0]);
    EXPECT_EQ(rows(recorder.last()).size(), 1u);
    workspace->post(ws::WorkspaceEvent::didActivateApplication, app(6, "com.apple.Safari"));
    workspace->post(ws::WorkspaceEvent::didActivateApplication, app(5, "com.google.Chrome"));
    EXPECT_EQ(safari, 1);
    // Emptied before the notice is posted, so the snapshot that follows can no longer hold the
    // browser.
    workspace->applications.clear();
    workspace->post(ws::WorkspaceEvent::didTerminateApplication, app(5, "com.google.Chrome"));
    EXPECT_TRUE(recorder.last().supported.empty());
    discovery.stop();
    EXPECT_TRUE(workspace->observers.empty());
}

TEST(BrowserDiscovery, FollowsRealBrowserProcesses) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "browsers are vouched for only when root owns their installation";
    }
    quenlith::testing::TempRoot root;
    // The copied shell stands in for the browser: the process has to run from the path where
    // Chrome is installed below the root, and a shell can be kept waiting there.
    const auto chrome = root.path() / "opt/google/chrome/chrome";
    std::filesystem::create_directories(chrome.parent_path());
    std::filesystem::copy_file("/bin/sh", chrome);
    ::chmod(chrome.c_str(), 0755);
    auto workspace = std::make_shared<ws::SystemWorkspace>(root.layout(), platform::dispatch::systemDispatcher(),
                                                           std::chrono::milliseconds(20));
    // Two instances, each blocked reading a pipe of its own.
    std::vector<std::pair<pid_t, int>> instances;
    for (int i = 0; i < 2; ++i) {
        int fds[2];
        ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0); // no other child inherits the write end
        const pid_t pid = ::fork();
        // The child reads from its own pipe and becomes the copied shell, which waits for input.
        // If the exec fails, _exit ends it without running the clean-up of the test process, such
        // as that of the temporary root.
        if (pid == 0) {
            ::dup2(fds[0], 0);
            ::close(fds[1]);
            ::execl(chrome.c_str(), chrome.c_str(), "-c", "read x", nullptr);
            ::_exit(127);
        }
        ::close(fds[0]);
        // The parent keeps the write end, because closing it gives the shell end of file and so
        // makes that one instance exit.
        instances.emplace_back(pid, fds[1]);
    }
    Recorder recorder;
    BrowserDiscovery discovery(workspace, recorder.update());
    // Refreshes until both are seen, since a child is not recognisable as Chrome before its exec
    // has happened.
    ASSERT_TRUE(eventually([&] {
        discovery.refresh();
        return recorder.last().supported.size() == 2;
    }));
    discovery.start();
    const auto both = recorder.last();
    ASSERT_EQ(both.supported.size(), 2u);
    // Two instances of one browser are ordered by process ID.
    EXPECT_LT(both.supported[0].pid, both.supported[1].pid);
    for (const auto& p : both.supported) {
        EXPECT_EQ(p.browser, BrowserIdentity::chrome);
        EXPECT_EQ(p.bundleURL, chrome);
        EXPECT_GT(p.launchTime, 0);
    }
    // One exits: the poll reports it without a refresh from the test.
    ::close(instances[0].second);
    ::waitpid(instances[0].first, nullptr, 0);
    // The child has been reaped by now, so the process is really gone. The test does not refresh
    // here; the 20 ms poll must bring the new snapshot.
    EXPECT_TRUE(eventually([&] { return recorder.last().supported.size() == 1; }));
    EXPECT_EQ(recorder.last().supported[0].pid, instances[1].first);
    // Stopped before the second instance is ended, so its exit is no longer followed.
    discovery.stop();
    ::close(instances[1].second);
    ::waitpid(instances[1].first, nullptr, 0);
}

} // namespace
} // namespace quenlith::browser

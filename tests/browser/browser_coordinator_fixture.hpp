/*
 * Builds a BrowserCoordinator for a test and gives the test synchronous ways to drive it. Requests
 * go in through send, process lists through running or installRunning, policies through adopt, and
 * time moves through advance. The fakes and counters belong to the fixture and are shared with the
 * coordinator, so a test changes a fake and the coordinator meets the change at its next call.
 * SetUp creates the coordinator but does not start it; a test that needs the transport calls start
 * itself.
 */
#pragma once

// A coordinator over scripted neighbours: virtual time, a workspace the test fills, a session whose
// classifications the test releases and an engine that records.

#include <gtest/gtest.h>

#include <mutex>

#include "browser/browser_catalog.hpp"
#include "browser/browser_connection_peer.hpp"
#include "browser/browser_coordinator.hpp"
#include "browser_pipeline_fakes.hpp"
#include "platform/crypto/base64.hpp"
#include "platform/dispatch/virtual_dispatcher.hpp"
#include "support/temp_root.hpp"

namespace quenlith::browser::testing {

// Answers from whatever the test put in running and installed. Observers are dropped on
// registration and never called, so a change to running reaches the coordinator when it asks, not
// by itself.
class FakeWorkspace final : public platform::workspace::Workspace {
public:
    std::vector<platform::workspace::RunningApplication> running;
    // The transparent comparator lets urlForApplication look up a string_view without building a
    // std::string.
    std::map<std::string, std::filesystem::path, std::less<>> installed;
    std::vector<std::pair<std::string, std::filesystem::path>> opened;

    std::vector<platform::workspace::RunningApplication> runningApplications() const override { return running; }
    ObserverToken addObserver(platform::workspace::WorkspaceEvent, Observer) override { return 1; }
    void removeObserver(ObserverToken) override {}
    std::optional<std::filesystem::path> urlForApplication(std::string_view bundleIdentifier) const override {
        const auto it = installed.find(bundleIdentifier);
        return it == installed.end() ? std::nullopt : std::optional(it->second);
    }
    // Copies the URL, since the view need not outlive the call, and always reports success; a
    // failing fix in a test therefore comes from a step before the opening.
    bool open(std::string_view url, const std::filesystem::path& application) override {
        opened.emplace_back(std::string(url), application);
        return true;
    }
};

// Completes inside state itself with the test's current values, so no dispatcher turn is needed
// for the answer to arrive.
class FakeSafari final : public platform::workspace::SafariExtensionState {
public:
    std::optional<bool> enabled;
    std::optional<std::string> error;
    int messages = 0;
    void state(const std::string&, StateCompletion completion) override { completion(enabled, error); }
    std::optional<std::string> sendMessage(const std::string&, const std::string&) override {
        ++messages;
        return std::nullopt;
    }
};

// Round brackets matter here: braces would select the initializer-list constructor and give a
// two-character string instead of 64 copies.
inline const std::string kFingerprint(64, 'a');
inline const std::string kDigest(64, 'd');
// Lower case is required: adoption refuses the same id written in upper case.
inline const std::string kSessionID = "4f9c1a52-7b3e-4d21-9a8e-2c5d6e7f8a9b";

inline BrowserCapabilities readyCapabilities() { return {true, true, true, "granted", "granted"}; }

// The defaults describe a hello that counts as ready. Without a role the connection serves as a
// data connection; v 3 or version "1.0" is reported as outdated.
inline BrowserRequest helloRequest(const std::string& profile, std::optional<std::string> role = std::nullopt,
                                   std::int64_t v = 4, std::string version = "1.40.0",
                                   BrowserCapabilities capabilities = readyCapabilities()) {
    BrowserRequest r;
    r.v = v;
    r.op = BrowserOperation::hello;
    r.profile = profile;
    r.connectionRole = std::move(role);
    r.extensionVersion = std::move(version);
    r.capabilities = capabilities;
    return r;
}

inline BrowserRequest plainRequest(BrowserOperation op) {
    BrowserRequest r;
    r.v = 4;
    r.op = op;
    return r;
}

// The default tab and fingerprint are the ones classifyRequest sends, so a navigate followed by a
// classify with the same URL describes one page.
inline BrowserRequest navigateRequest(const std::string& url, const std::string& tab = "tab-00001",
                                      const std::string& fingerprint = kFingerprint) {
    BrowserRequest r = plainRequest(BrowserOperation::pageEvent);
    r.tabID = tab;
    r.event = "navigate";
    r.url = url;
    r.title = "Page";
    r.documentFingerprint = fingerprint;
    r.active = true;
    return r;
}

// The assessment id has to come from the snapshot of an earlier navigate reply for the request to
// be accepted. The screenshot is a well-formed data URL whose payload is just the text "jpeg", not
// a decodable image.
inline BrowserRequest classifyRequest(const std::string& url, const std::string& assessmentID,
                                      const std::string& submission = "submission-1", const std::string& tab = "tab-00001") {
    BrowserRequest r = plainRequest(BrowserOperation::classify);
    r.submissionID = submission;
    r.documentFingerprint = kFingerprint;
    r.url = url;
    r.title = "Page";
    r.screenshot = "data:image/jpeg;base64," + platform::crypto::base64Encode("jpeg");
    r.tabID = tab;
    r.assessmentID = assessmentID;
    return r;
}

class CoordinatorTest : public ::testing::Test {
protected:
    // Members are destroyed in reverse order, so the fixture lets go of the coordinator first and
    // of the directory holding its socket last.
    quenlith::testing::TempRoot root;
    std::shared_ptr<platform::clock::FakeClock> clock = std::make_shared<platform::clock::FakeClock>();
    // Initialised from clock, which must therefore stay declared above it.
    std::shared_ptr<platform::dispatch::VirtualDispatcher> dispatcher =
        std::make_shared<platform::dispatch::VirtualDispatcher>(clock);
    std::shared_ptr<FakeWorkspace> workspace = std::make_shared<FakeWorkspace>();
    std::shared_ptr<FakeSafari> safari = std::make_shared<FakeSafari>();
    std::shared_ptr<ScriptedSession> session = std::make_shared<ScriptedSession>();
    std::shared_ptr<RecordingEngine> engine = std::make_shared<RecordingEngine>();
    std::set<pid_t> dead;
    int attention = 0;
    int announcements = 0;
    std::shared_ptr<BrowserCoordinator> coordinator;

    // Returns a new struct over the same fakes, so a test can alter one field and build a
    // replacement coordinator while the counters and recorded calls carry on.
    BrowserCoordinator::Dependencies dependencies() {
        BrowserCoordinator::Dependencies d;
        d.layout = root.layout();
        d.clock = clock;
        d.dispatcher = dispatcher;
        d.workspace = workspace;
        d.safari = safari;
        d.socketPath = root.path() / "group/browser-v1.sock";
        d.peerCheck = plainPeerCheck([](int) { return std::optional<BrowserPeerIdentity>(); });
        d.session = session;
        d.engine = engine;
        d.preferences = [] { return storage::QuenlithStateStore::BrowserPreferences{"light", false}; };
        d.firefoxAddon = root.path() / "Quenlith-Firefox.xpi";
        // Stands in for the real liveness check, so invented pids such as 100 count as live until
        // the test adds them to dead.
        d.processIsLive = [this](const BrowserProcessIdentity& p) { return p.pid > 1 && !dead.contains(p.pid); };
        d.hooks.requestAttention = [this] { ++attention; };
        d.hooks.announceAvailability = [this] { ++announcements; };
        return d;
    }

    void SetUp() override {
        // The two clocks start at different values, 1000 s awake and 5000 s since boot, so code
        // that mixes them up gets visibly wrong ages.
        clock->setAwakeUptimeSeconds(1000.0);
        clock->setContinuousNanoseconds(5000ull * 1'000'000'000ull);
        coordinator = BrowserCoordinator::create(dependencies());
    }
    void TearDown() override {
        // Some tests have already stopped the coordinator by now, so stop has to tolerate a second
        // call.
        if (coordinator) {
            coordinator->stop();
        }
    }

    // Boot-clock seconds now (the fake continuous clock).
    double bootNow() const { return static_cast<double>(*clock->continuousNanoseconds()) / 1e9; }

    // Turns an age into a launch time at the moment of the call: at 5000 s, age 20 gives 4980 and
    // age -50 gives 5050, a launch in the future.
    BrowserProcessIdentity process(BrowserIdentity browser, pid_t pid, double age) {
        const auto& row = BrowserCatalog::byIdentity().at(browser);
        return {browser, pid, bootNow() - age, row.macBundleIdentifier, "/opt/" + row.displayName};
    }
    // Hands the list straight to the coordinator and leaves the workspace's own list as it was.
    void running(std::vector<BrowserProcessIdentity> processes) {
        coordinator->discoveryChanged(BrowserDiscoverySnapshot{std::move(processes)});
    }

    // The same processes as the workspace reports them, for paths that refresh discovery.
    void installRunning(const std::vector<BrowserProcessIdentity>& processes) {
        workspace->running.clear();
        for (const auto& p : processes) {
            platform::workspace::RunningApplication app;
            app.pid = p.pid;
            app.startIdentity = 1; // never a real process's: the launch date counts
            app.bundleIdentifier = p.bundleIdentifier;
            app.bundleURL = p.bundleURL;
            app.launchDate = p.launchTime;
            workspace->running.push_back(app);
        }
        running(processes);
    }

    // Takes the family from the catalogue, so the request passes the family check. Use it for
    // requests answered without outside help; a classification held by the session needs handle
    // and an explicit release.
    BrowserResponse send(BrowserIdentity browser, const BrowserRequest& request, const std::string& connection = "c1") {
        const auto family = BrowserCatalog::byIdentity().at(browser).family;
        std::optional<BrowserResponse> reply;
        std::mutex m;
        coordinator->handle(NativeHostRequest{family, browser, request}, connection, [&](BrowserResponse r) {
            std::lock_guard guard(m);
            reply = std::move(r);
        });
        // Runs the queued work first, so a reply produced there is in place before it is read.
        dispatcher->runUntilIdle();
        std::lock_guard guard(m);
        // EXPECT rather than ASSERT, because ASSERT cannot be used in a function that returns a
        // value; the caller then gets a default response.
        EXPECT_TRUE(reply) << "no reply yet";
        return reply.value_or(BrowserResponse{});
    }
    // The ASSERT leaves just this helper on failure; the calling test runs on.
    void adopt(const std::string& id = kSessionID, std::int64_t revision = 1, const std::string& digest = kDigest,
               std::vector<neighbours::BrowserRule> rules = {}) {
        ASSERT_TRUE(coordinator->adoptGuardianPolicy(id, revision, digest, rules, "blocklist", 60000, true));
    }
    // Gives "<no row>" when the status has no entry for the browser, for example once its
    // processes are gone.
    std::string state(BrowserIdentity browser) {
        for (const auto& row : coordinator->status()) {
            if (row["browser"] == rawValue(browser)) {
                return row["state"].get<std::string>();
            }
        }
        return "<no row>";
    }
    void advance(double seconds) {
        dispatcher->advance(std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(seconds)));
    }
};

} // namespace quenlith::browser::testing

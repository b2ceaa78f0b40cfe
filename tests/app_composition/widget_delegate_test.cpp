/*
 * Drives a WidgetDelegate through launch, page messages, window dragging, links, quitting and
 * model repair without a real window or clock. The fixture fills an environment whose functions
 * read or record fixture members, and launch() hands it to a new delegate and runs the work that
 * is due. After that a test changes the status or the shell's state, sends messages or calls a
 * stored handler, and moves time on through the virtual dispatcher. exitNow merely records its
 * code and time, so the test continues after an exit and can check that no second one follows.
 */
#include <gtest/gtest.h>

#include "app_backend/widget_delegate.hpp"
#include "platform/dispatch/virtual_dispatcher.hpp"
#include "shell_fakes.hpp"
#include "support/temp_root.hpp"

namespace quenlith::application::test {
namespace {

using app::WidgetDelegate;
using platform::json::Value;
using namespace std::chrono_literals;

struct RecordingDownloads final : neighbours::ModelDownloadManagerInterface {
    int starts = 0;
    bool isInstalled = false;
    int pollsUntilInstalled = -1; // installed after this many polls; -1: as `isInstalled` says
    std::string state = "downloading";
    int polls = 0;
    void startDownload() override { ++starts; }
    bool installed() override {
        ++polls;
        // polls already counts the current call, so a limit of 3 answers false three times and
        // true from the fourth call on. Without the >= 0 test, the -1 default would make the first
        // poll answer true.
        return isInstalled || (pollsUntilInstalled >= 0 && polls > pollsUntilInstalled);
    }
    Value statusDict() override { return Value{{"state", state}}; }
};

// The environment is handed over when the delegate is made, so a test sets arguments, downloads or
// singleInstanceCheck before it calls launch().
class DelegateTest : public ::testing::Test {
protected:
    void SetUp() override {
        env.shell = shell;
        env.dispatcher = dispatcher;
        env.schemeHandler = std::make_shared<app::QuenlithSchemeHandler>(
            root.path(), app::SchemeBackend{{}, {}, [] { return Value::object(); }}, dispatcher);
        // Reads the member at the time of the call, so a status assigned after launch is seen by
        // the next poll; frozen works the same way.
        env.sessionStatus = [this] { return status; };
        env.isFrozenForDataRemoval = [this] { return frozen; };
        env.exitNow = [this](int s) { exits.emplace_back(s, dispatcher->now()); };
        env.openExternally = [this](const std::string& url) { opened.push_back(url); };
        env.logSink = log;
        env.observeReopen = [this](std::function<void()> handler) { reopen = std::move(handler); };
        env.stopObservingReopen = [this] { ++reopenRemovals; };
    }

    // Runs the work that is due without moving time, so a test still stands at instant 0
    // afterwards. A second call replaces the delegate, but the shell, the log and the recorded
    // exits carry over.
    std::shared_ptr<WidgetDelegate> launch() {
        delegate = std::make_shared<WidgetDelegate>(env);
        delegate->applicationDidFinishLaunching();
        dispatcher->runUntilIdle();
        return delegate;
    }

    void message(const std::string& body, const std::string& name = "windowControl") {
        delegate->scriptMessage(name, body);
    }

    testing::TempRoot root;
    std::shared_ptr<FakeShell> shell = std::make_shared<FakeShell>();
    std::shared_ptr<platform::dispatch::VirtualDispatcher> dispatcher =
        std::make_shared<platform::dispatch::VirtualDispatcher>();
    std::shared_ptr<platform::log::CapturingSink> log = std::make_shared<platform::log::CapturingSink>();
    app::WidgetDelegateEnvironment env;
    // Has all four required keys although nothing runs, because a status with is_running alone
    // does not decode.
    Value status = Value{{"is_running", false}, {"study_goal", ""}, {"duration_minutes", 25}, {"elapsed_seconds", 0}};
    bool frozen = false;
    std::vector<std::pair<int, platform::dispatch::Instant>> exits;
    std::vector<std::string> opened;
    std::function<void()> reopen;
    int reopenRemovals = 0;
    std::shared_ptr<WidgetDelegate> delegate;
};

TEST_F(DelegateTest, LaunchBuildsWindowAndItemAndReadsStatus) {
    launch();
    EXPECT_EQ(shell->calls, (std::vector<std::string>{"buildWindow quenlith://app/index.html", "centerAndPresent",
                                                      "buildStatusItem"}));
    EXPECT_EQ(shell->timeTitle, std::nullopt);
    EXPECT_EQ(shell->tooltip, "Quenlith");
    EXPECT_FALSE(delegate->timeEntryTimerRunning());

    // A session starts: the entry appears and counts down every second; its end hides it again.
    status = Value{{"is_running", true}, {"study_goal", "Write"}, {"duration_minutes", 25}, {"elapsed_seconds", 60.2}};
    // 600 ms has to cover the next status poll. 1500 - 60.2 = 1439.8 s, which rounds to 1440 and
    // shows as 24:00.
    dispatcher->advance(600ms);
    EXPECT_EQ(shell->timeTitle, "Focusing \u00b7 24:00 left"); // 1439.8 s
    EXPECT_EQ(shell->tooltip, *shell->timeTitle);
    EXPECT_TRUE(delegate->timeEntryTimerRunning());
    status["study_goal"] = nullptr; // undecodable: the previous snapshot stays
    dispatcher->advance(3s);
    // The countdown goes on from the kept snapshot: three seconds later 1436.8 s are left, which
    // rounds to 1437, or 23:57.
    EXPECT_EQ(shell->timeTitle, "Focusing \u00b7 23:57 left");
    status = Value{{"is_running", false}, {"study_goal", ""}, {"duration_minutes", 25}, {"elapsed_seconds", 0}};
    dispatcher->advance(600ms);
    EXPECT_EQ(shell->timeTitle, std::nullopt);
    EXPECT_EQ(shell->tooltip, "Quenlith");
    EXPECT_FALSE(delegate->timeEntryTimerRunning());

    // The reopen signal and the menu entry bring the window back.
    ASSERT_TRUE(reopen);
    reopen();
    shell->itemHandlers.showWindow();
    EXPECT_EQ(shell->count("showWindow"), 2);
}

TEST_F(DelegateTest, ScriptMessages) {
    launch();
    // Launch has already recorded its own calls, so the checks below look at what comes after this
    // mark.
    const auto before = shell->calls.size();
    // Ignored: untrusted page, another name, no body, a body that is no object or has no text action.
    shell->url = "quenlith://app/other.html";
    message(R"({"action":"minimize"})");
    shell->url = "quenlith://app/index.html";
    message(R"({"action":"minimize"})", "other");
    delegate->scriptMessage("windowControl", std::nullopt);
    message(R"(["minimize"])");
    message(R"({"action":7})");
    message(R"({"action":"unknown"})");
    message("{not json");
    EXPECT_EQ(shell->calls.size(), before);

    // The extra key does not keep the message from being obeyed.
    message(R"({"action":"minimize","x":1})");
    message(R"({"action":"fullscreen"})");
    message(R"({"action":"fullscreen"})");
    message(R"({"action":"background"})");
    EXPECT_EQ(std::vector<std::string>(shell->calls.begin() + static_cast<long>(before), shell->calls.end()),
              (std::vector<std::string>{"iconify", "toggleFullscreen", "toggleFullscreen", "sendToBackground"}));
    EXPECT_FALSE(shell->visible);
    shell->itemHandlers.showWindow();
    EXPECT_TRUE(shell->visible);
}

TEST_F(DelegateTest, DragMovesOnlyWhileTheButtonIsHeld) {
    launch();
    // Without a start, nothing moves.
    shell->buttonPressed = true;
    message(R"({"action":"dragMove"})");
    EXPECT_EQ(shell->count("moveWindow"), 0);
    EXPECT_FALSE(delegate->dragInProgress());

    // A start without the button held, or in full screen, is refused.
    shell->buttonPressed = false;
    message(R"({"action":"dragStart"})");
    EXPECT_FALSE(delegate->dragInProgress());
    shell->buttonPressed = true;
    shell->fullscreen = true;
    message(R"({"action":"dragStart"})");
    EXPECT_FALSE(delegate->dragInProgress());
    shell->fullscreen = false;

    shell->pointer = {150, 120};
    shell->origin = {100, 100};
    message(R"({"action":"dragStart"})");
    EXPECT_TRUE(delegate->dragInProgress());
    EXPECT_EQ(shell->count("beginMoveDrag"), 1);
    shell->pointer = {170, 90};
    message(R"({"action":"dragMove"})");
    // The window follows the pointer's change since the start: (170 - 150, 90 - 120) is (20, -30),
    // which takes the origin from (100, 100) to (120, 70).
    EXPECT_EQ(shell->origin, (platform::shell::Point{120, 70}));
    EXPECT_TRUE(delegate->dragInProgress());

    // The button released: the drag ends and nothing moves, also when it is pressed again.
    shell->buttonPressed = false;
    // Placed far away so that a move after the release would show in the origin.
    shell->pointer = {300, 300};
    message(R"({"action":"dragMove"})");
    EXPECT_FALSE(delegate->dragInProgress());
    shell->buttonPressed = true;
    message(R"({"action":"dragMove"})");
    EXPECT_EQ(shell->origin, (platform::shell::Point{120, 70}));
    EXPECT_EQ(shell->count("moveWindow"), 1);

    // Any other action ends a drag.
    message(R"({"action":"dragStart"})");
    message(R"({"action":"minimize"})");
    EXPECT_FALSE(delegate->dragInProgress());
}

TEST_F(DelegateTest, LinksAndNewWindowsGoToTheDefaultBrowser) {
    launch();
    // False keeps the address out of the web view. The two addresses with a user part are not
    // passed on either, whether they come from a link or a new window, so two of the four web
    // addresses reach opened, in call order.
    EXPECT_FALSE(shell->handlers.decideNavigation({true, "https://example.com/", true}));
    EXPECT_FALSE(shell->handlers.decideNavigation({true, "https://user@example.com/", true}));
    EXPECT_TRUE(shell->handlers.decideNavigation({false, "quenlith://app/index.html", true}));
    shell->handlers.newWindowRequested("http://example.org/");
    shell->handlers.newWindowRequested("http://user:pw@example.org/");
    EXPECT_EQ(opened, (std::vector<std::string>{"https://example.com/", "http://example.org/"}));
}

TEST_F(DelegateTest, QuitWaitsForTheFlushAtMostTheLimitAndEndsOnce) {
    launch();
    shell->itemHandlers.quit();
    // The window turns invisible at once, while the process still waits for the page to store its
    // preferences.
    EXPECT_EQ(shell->opacity, 0);
    EXPECT_TRUE(delegate->terminationPreferenceFlushPending());
    dispatcher->runUntilIdle();
    EXPECT_EQ(shell->count("flushPreferences"), 1);
    // A second request meanwhile is cancelled and starts no second flush.
    dispatcher->advance(1s);
    // Neither this request nor the window's close request may restart the limit: counted from
    // here, the exit would come at 3 s instead of 2 s.
    EXPECT_EQ(delegate->applicationShouldTerminate(), WidgetDelegate::TerminateReply::cancel);
    shell->handlers.closeRequested();
    dispatcher->runUntilIdle();
    EXPECT_EQ(shell->count("flushPreferences"), 1);
    EXPECT_TRUE(exits.empty());
    // Brings the time to 1.999 s, one millisecond short of the limit.
    dispatcher->advance(999ms);
    EXPECT_TRUE(exits.empty());
    dispatcher->advance(1ms);
    ASSERT_EQ(exits.size(), 1u);
    EXPECT_EQ(exits[0], (std::pair<int, platform::dispatch::Instant>{0, platform::dispatch::Instant(2s)}));
    EXPECT_TRUE(delegate->terminationCleanupFinished());
    EXPECT_EQ(reopenRemovals, 1);
    // The page settling late ends nothing more.
    shell->flushes[0](true);
    dispatcher->advance(10s);
    EXPECT_EQ(exits.size(), 1u);
}

TEST_F(DelegateTest, SettledFlushEndsAtOnce) {
    launch();
    // The page's close action leads to the same flush as the quit entry of the menu.
    message(R"({"action":"close"})");
    dispatcher->runUntilIdle();
    ASSERT_EQ(shell->flushes.size(), 1u);
    dispatcher->advance(300ms);
    shell->flushes[0](false); // a failed flush ends the process too
    // Checked without running the dispatcher first, so the exit has to happen inside the callback
    // itself.
    ASSERT_EQ(exits.size(), 1u);
    EXPECT_EQ(exits[0].second, platform::dispatch::Instant(300ms));
    // Goes past the 2 s limit, which must not end the process a second time.
    dispatcher->advance(5s);
    EXPECT_EQ(exits.size(), 1u);
    // Comes after the exit path has already cleaned up, so it must not remove the reopen observer
    // again.
    delegate->applicationWillTerminate();
    EXPECT_EQ(reopenRemovals, 1); // cleanup ran once
}

TEST_F(DelegateTest, SavedDataRemovalEndsAtOnceWithoutThePage) {
    launch();
    frozen = true;
    delegate->requestQuit();
    // The dispatcher has not run since the request, so the exit has to happen inside
    // requestQuit(). Running it afterwards shows that no flush was queued either.
    ASSERT_EQ(exits.size(), 1u);
    EXPECT_EQ(exits[0].first, 0);
    dispatcher->runUntilIdle();
    EXPECT_EQ(shell->count("flushPreferences"), 0);
    EXPECT_TRUE(delegate->terminationCleanupFinished());
}

TEST_F(DelegateTest, QuitBeforeTheWebViewExistsTerminatesNow) {
    // Made without launch(), so no window was built and hasWebView() is false: there is no page to
    // wait for.
    delegate = std::make_shared<WidgetDelegate>(env);
    EXPECT_EQ(delegate->applicationShouldTerminate(), WidgetDelegate::TerminateReply::terminateNow);
    delegate->requestQuit();
    ASSERT_EQ(exits.size(), 1u);
    EXPECT_EQ(exits[0].first, 0);
}

TEST_F(DelegateTest, SecondCopyHandsOverBeforeAnyWindow) {
    // A false result makes the delegate exit with code 0 before it builds a window or registers
    // for the reopen signal, which is why reopen stays empty.
    env.singleInstanceCheck = [] { return false; };
    launch();
    ASSERT_EQ(exits.size(), 1u);
    EXPECT_EQ(exits[0].first, 0);
    EXPECT_TRUE(shell->calls.empty());
    EXPECT_FALSE(reopen);
}

TEST_F(DelegateTest, RepairStartsTheDownloadEvenWhenInstalled) {
    auto downloads = std::make_shared<RecordingDownloads>();
    downloads->isInstalled = true;
    env.downloads = downloads;
    // The option counts at any place in the list: last here, first in the next test.
    env.arguments = {"Quenlith", "--other", "--repair-model-pack"};
    launch();
    EXPECT_EQ(downloads->starts, 1);
    // Both lines are there although time has not moved, so the first poll belongs to the launch
    // itself.
    EXPECT_EQ(log->messages(), (std::vector<std::string>{WidgetDelegate::repairVerifiedLine, WidgetDelegate::repairReadyLine}));
}

TEST_F(DelegateTest, RepairPollsUntilInstalledAndStopsSilentlyOnError) {
    auto downloads = std::make_shared<RecordingDownloads>();
    downloads->pollsUntilInstalled = 3;
    env.downloads = downloads;
    env.arguments = {"--repair-model-pack"};
    launch();
    EXPECT_TRUE(log->messages().empty());
    // Has to reach the fourth poll, the first one that answers true.
    dispatcher->advance(1500ms);
    EXPECT_EQ(log->messages().size(), 2u);

    auto failing = std::make_shared<RecordingDownloads>();
    failing->state = "error";
    env.downloads = failing;
    // Removes the lines of the first repair, so that an empty log below speaks for the failing
    // run.
    log->clear();
    launch();
    dispatcher->advance(5s);
    EXPECT_EQ(failing->starts, 1);
    // One poll in 5 s shows that the error state ended the polling, not just the logging.
    EXPECT_EQ(failing->polls, 1);
    EXPECT_TRUE(log->messages().empty());

    // Without the option nothing starts.
    auto idle = std::make_shared<RecordingDownloads>();
    env.downloads = idle;
    // The whole argument has to match, so the same option with a value attached does not count.
    env.arguments = {"--repair-model-pack=1"};
    launch();
    EXPECT_EQ(idle->starts, 0);
}

} // namespace
} // namespace quenlith::application::test

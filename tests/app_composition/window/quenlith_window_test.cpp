// The program Quenlith as a person meets it: the signed bundle installed under a temporary root with
// fixture pages, on an Xvfb screen, with a session bus of the test's own.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <list>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "guardian_system.hpp"
#include "platform/proc/child_process.hpp"
#include "../shell_fakes.hpp"
#include "support/eventually.hpp"
#include "support/product_group.hpp"
#include "support/temp_root.hpp"
#include "support/test_user.hpp"
#include "support/text_file.hpp"
#include "support/xvfb_server.hpp"

namespace quenlith::application::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using platform::proc::Child;
using platform::proc::ChildIdentity;
using platform::proc::ChildOptions;
using platform::proc::ChildOutput;

constexpr const char* kPageColour = "20 160 90";
constexpr const char* kLinkURL = "https://example.com/quenlith-link?from=page";

bool executable(const fs::path& path) { return ::access(path.c_str(), X_OK) == 0; }

// Reads one line a child writes to the pipe handed to it as descriptor 3.
std::optional<std::string> readLine(int fd, std::chrono::milliseconds limit) {
    std::string line;
    const auto end = std::chrono::steady_clock::now() + limit;
    ::fcntl(fd, F_SETFL, O_NONBLOCK);
    while (std::chrono::steady_clock::now() < end) {
        char c;
        const ssize_t n = ::read(fd, &c, 1);
        if (n == 1) {
            if (c == '\n') {
                return line;
            }
            line += c;
        } else if (n == 0) {
            break;
        } else {
            std::this_thread::sleep_for(10ms);
        }
    }
    return std::nullopt;
}

// One X server for the whole suite. Started without an authorization file, Xvfb admits local clients of
// every uid (the network stays closed), so a test's user reaches it as the screen probe, run as this
// process's user, does.
class Display {
public:
    static Display& shared() {
        static Display display;
        return display;
    }
    bool ready() const { return server_.running() && !display.empty(); }
    std::string skipReason;
    std::string display;

private:
    Display() {
        if (!executable("/usr/bin/dbus-daemon")) {
            skipReason = "dbus-daemon is not installed (scripts/bootstrap.sh installs dbus)";
            return;
        }
        if (!server_.running()) {
            skipReason = server_.failure();
            return;
        }
        display = server_.name();
    }
    testing::XvfbServer server_;
};

// A session bus of its own for the programs of one test, run as their user: a session bus admits its
// own user alone. The address is empty when it did not start.
class SessionBus {
public:
    explicit SessionBus(const std::optional<ChildIdentity>& identity) {
        int pipeBus[2];
        if (::pipe(pipeBus) != 0) {
            return;
        }
        ChildOptions b;
        b.passedDescriptors = {pipeBus[1]};
        b.newSession = true;
        b.identity = identity;
        auto daemon = platform::proc::spawnChild("/usr/bin/dbus-daemon", {"--session", "--nofork", "--print-address=3"}, b);
        ::close(pipeBus[1]);
        if (daemon) {
            daemon_.emplace(std::move(*daemon));
            address = readLine(pipeBus[0], 20s).value_or("");
        }
        ::close(pipeBus[0]);
    }
    ~SessionBus() {
        if (daemon_) {
            daemon_->signal(SIGTERM);
            daemon_->wait(5s);
        }
    }
    SessionBus(const SessionBus&) = delete;
    SessionBus& operator=(const SessionBus&) = delete;
    std::string address;

private:
    std::optional<Child> daemon_;
};

class QuenlithWindowTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!Display::shared().ready()) {
            GTEST_SKIP() << Display::shared().skipReason;
        }
        // As root, the test's copies of the application run as a user account of the test's own: the
        // application allows one running copy per user and looks at every process of its user for one,
        // so as root it would meet the copies that another suite on this machine (a second clone, a
        // second run) starts as root too, hand over to them or stop at their lock. Not root: they run
        // as the current user, as a person runs them.
        if (::geteuid() == 0) {
            user_.emplace();
            identity_ = ChildIdentity{user_->uid(), user_->gid(), {}};
        }
        bus_.emplace(identity_);
        ASSERT_FALSE(bus_->address.empty()) << "the session bus did not start";
    }

    void TearDown() override {
        for (auto& app : running) {
            if (!app.reaped()) {
                app.signal(SIGKILL);
                app.wait(10s);
            }
        }
        bus_.reset();
        // Whatever else ran as the test's user (a program the application started) ends with it.
        user_.reset();
        // The next test reads the screen: wait until no window of ours is left on it.
        testing::eventually([&] { return centreColour() != kPageColour; }, 10s, 50ms);
    }

    // A root of its own, removed after the test's programs have ended.
    fs::path newRoot() { return roots_.emplace_back().path(); }

    uid_t programUID() const { return identity_ ? identity_->uid : ::getuid(); }

    fs::path home(const fs::path& root) const {
        const auto home = platform::layout::Layout(root).homeOf(programUID());
        if (!home) {
            throw std::runtime_error(home.error());
        }
        return *home;
    }

    // Where the fixture default handler of web links records what it was asked to open.
    static fs::path openedFile(const fs::path& root) { return root / "handled" / "opened.txt"; }

    // Makes `folder` (made when missing) and what the test wrote into it the programs' own, for them
    // alone; done before any program of theirs runs under the root.
    void handOver(const fs::path& folder) const {
        fs::create_directories(folder);
        if (identity_) {
            for (const auto& entry : fs::recursive_directory_iterator(folder)) {
                if (::lchown(entry.path().c_str(), identity_->uid, identity_->gid) != 0) {
                    throw std::runtime_error("cannot hand over " + entry.path().string());
                }
            }
            if (::lchown(folder.c_str(), identity_->uid, identity_->gid) != 0) {
                throw std::runtime_error("cannot hand over " + folder.string());
            }
        }
        fs::permissions(folder, fs::perms::owner_all);
    }

    // The bundle installed at "/opt/Quenlith.app" under a root of its own, with pages whose script
    // runs `mode`, and the fixture default handler of web links. Its program is in the product's group
    // of `machine` (a machine has one): by default the root's own.
    fs::path install(const fs::path& root, const std::string& mode,
                     const std::optional<platform::layout::Layout>& machine = std::nullopt) {
        const fs::path bundle = root / "opt" / "Quenlith.app";
        fs::create_directories(bundle.parent_path());
        fs::copy(QUENLITH_APP_BUNDLE, bundle, fs::copy_options::recursive);
        // As the installer leaves it: set-group-ID in the root's product group, whose exec is the proof a
        // Guardian of that root asks of the application.
        testing::installAsProductProgram(bundle / "Contents" / "MacOS" / "Quenlith",
                                         machine.value_or(platform::layout::Layout(root)));
        const fs::path gui = bundle / "Contents" / "Resources" / "gui";
        writeFile(gui / "index.html",
                  "<!doctype html><html><head><script src=\"app.js\"></script></head>"
                  "<body style=\"margin:0;height:100vh\"><a id=\"link\" href=\"" + std::string(kLinkURL) +
                      "\">web link</a></body></html>");
        std::string flush = "() => Promise.resolve(true)";
        if (mode == "never") {
            flush = "() => new Promise(() => {})";
        } else if (mode == "marker") {
            flush = "async () => { const r = await fetch('/api/preferences', {method: 'POST', "
                    "body: JSON.stringify({daily_goal_min: 1234})}); return r.status; }";
        }
        writeFile(gui / "app.js",
                  "const MODE = '" + mode + "';\n"
                  "window.flushPreferences = " + flush + ";\n"
                  "document.addEventListener('DOMContentLoaded', () => {\n"
                  "  const status = JSON.parse(document.getElementById('quenlith-initial-status').textContent);\n"
                  "  if (status.is_running === false) {\n"
                  "    document.documentElement.style.background = 'rgb(20, 160, 90)';\n"
                  "    document.body.style.background = 'rgb(20, 160, 90)';\n"
                  "  }\n"
                  "  const post = (action) => window.webkit.messageHandlers.windowControl.postMessage({action});\n"
                  "  if (MODE === 'close') setTimeout(() => post('close'), 500);\n"
                  // Sent to the background once the test, having seen the page, installs an application
                  // "Background" (outside the sealed bundle, which stays whole).
                  "  if (MODE === 'background') {\n"
                  "    const timer = setInterval(async () => {\n"
                  "      const r = await fetch('/api/apps/installed');\n"
                  "      const listed = r.ok ? (await r.json()).apps : [];\n"
                  "      if (listed.includes('Background')) { clearInterval(timer); post('background'); }\n"
                  "    }, 100);\n"
                  "  }\n"
                  "  if (MODE === 'link') setTimeout(() => document.getElementById('link').click(), 500);\n"
                  "});\n");
        // Sealed anew with the pages, as the build seals the bundle's own: a Guardian vouches only for
        // a copy whose bundle holds together.
        testing::guardian::GuardianPrograms::ofThisBuild().sign(bundle, "com.quenlith.app");
        // The default handler of https: a desktop entry whose program records the URL.
        const fs::path recorder = root / "recorder.sh";
        writeFile(recorder, "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" + openedFile(root).string() + "'\n");
        fs::permissions(recorder, fs::perms(0755));
        writeFile(root / "xdg-data" / "applications" / "quenlith-test-browser.desktop",
                  "[Desktop Entry]\nType=Application\nName=Recorder\nExec=" + recorder.string() +
                      " %u\nMimeType=x-scheme-handler/https;x-scheme-handler/http;\n");
        writeFile(root / "xdg-config" / "mimeapps.list",
                  "[Default Applications]\nx-scheme-handler/https=quenlith-test-browser.desktop\n"
                  "x-scheme-handler/http=quenlith-test-browser.desktop\n");
        // What the application writes is its user's; the bundle and the root stay this process's, and
        // only readable to the application.
        for (const fs::path& folder : {home(root), root / "xdg-runtime", root / "xdg-config",
                                       root / "xdg-data", openedFile(root).parent_path()}) {
            handOver(folder);
        }
        fs::permissions(root, fs::perms(0755));
        return bundle / "Contents" / "MacOS" / "Quenlith";
    }

    ChildOptions options(const fs::path& root, ChildOutput output = ChildOutput::inherit) const {
        ChildOptions o;
        const auto& d = Display::shared();
        o.environment = std::vector<std::string>{
            "PATH=/usr/bin:/bin",
            "DISPLAY=" + d.display,
            "DBUS_SESSION_BUS_ADDRESS=" + bus_->address,
            "QUENLITH_ROOT=" + root.string(),
            "HOME=" + home(root).string(),
            "XDG_RUNTIME_DIR=" + (root / "xdg-runtime").string(),
            "XDG_CONFIG_HOME=" + (root / "xdg-config").string(),
            "XDG_DATA_HOME=" + (root / "xdg-data").string(),
            "XDG_DATA_DIRS=/usr/share",
            "GDK_BACKEND=x11",
            "NO_AT_BRIDGE=1",
            // Xvfb has no GPU: the software rendering WebKit documents for such machines.
            "WEBKIT_DISABLE_DMABUF_RENDERER=1",
            "WEBKIT_DISABLE_COMPOSITING_MODE=1",
            "LIBGL_ALWAYS_SOFTWARE=1",
        };
        o.output = output;
        o.newSession = true;
        o.identity = identity_;
        return o;
    }

    Child& start(const fs::path& root, const fs::path& program) {
        auto child = platform::proc::spawnChild(program, {}, options(root));
        EXPECT_TRUE(child) << "cannot start " << program;
        running.push_back(std::move(*child));
        return running.back();
    }

    static std::string centreColour(const std::optional<fs::path>& keep = std::nullopt) {
        ChildOptions o;
        o.environment = std::vector<std::string>{"PATH=/usr/bin:/bin", "DISPLAY=" + Display::shared().display,
                                                 "GDK_BACKEND=x11", "NO_AT_BRIDGE=1"};
        o.output = ChildOutput::captureStandardOutput;
        o.timeLimit = 20s;
        std::vector<std::string> arguments;
        if (keep) {
            arguments.push_back(keep->string());
        }
        auto result = platform::proc::runChild(QUENLITH_SCREEN_PROBE, arguments, o);
        std::string text = result.output;
        while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) {
            text.pop_back();
        }
        return text;
    }

    bool showsPage() const { return centreColour() == kPageColour; }

    // Made first and removed last: the account outlives every program of the test, and the roots
    // outlive the programs that write into them.
    std::optional<testing::TestUser> user_;
    std::optional<ChildIdentity> identity_; // none: the programs run as this process's user
    std::list<testing::TempRoot> roots_;
    std::optional<testing::guardian::GuardianSystem> guardian_; // its root is one of the test's roots
    std::optional<SessionBus> bus_;
    std::vector<Child> running;
};

TEST_F(QuenlithWindowTest, WindowShowsThePageAndASecondLaunchStopsAtTheLock) {
    const fs::path root = newRoot();
    const auto program = install(root, "plain");
    Child& first = start(root, program);
    ASSERT_TRUE(testing::eventually([&] { return showsPage() || first.poll().has_value(); }, 60s, 50ms))
        << "the window never showed the page; the centre reads " << centreColour();
    ASSERT_FALSE(first.reaped());
    const fs::path artefact = fs::path(QUENLITH_TEST_ARTEFACTS) / "quenlith-window.png";
    EXPECT_EQ(centreColour(artefact), kPageColour);
    EXPECT_TRUE(fs::exists(artefact));

    auto o = options(root, ChildOutput::capture);
    o.timeLimit = 30s;
    const auto second = platform::proc::runChild(program, {}, o);
    ASSERT_TRUE(second.exit);
    EXPECT_EQ(second.exit->terminationStatus(), 1);
    EXPECT_EQ(second.output, "Quenlith is already open.\n");
    EXPECT_FALSE(first.poll().has_value());
    EXPECT_TRUE(showsPage());
}

TEST_F(QuenlithWindowTest, CopyUnderAnotherRootHandsOverAndTheFirstShowsItsWindow) {
    // A copy that is not root may not look into another copy (neither is dumpable): it asks the
    // Guardian of its own root, which runs as root.
    if (!identity_) {
        GTEST_SKIP() << "a copy finds another through the Guardian, and the Guardian runs as root";
    }
    const fs::path rootA = newRoot();
    auto& guardian = guardian_.emplace(testing::guardian::GuardianPrograms::ofThisBuild(), identity_->uid);
    guardian.startSupervisor();
    const fs::path rootB = guardian.root();
    // Both copies are the machine's: installed in the group of the one Guardian that vouches for them.
    const fs::path program = install(rootA, "background", guardian.layout());
    Child& first = start(rootA, program);
    ASSERT_TRUE(testing::eventually([&] { return showsPage() || first.poll().has_value(); }, 60s, 50ms));
    // The page sends the window to the background.
    fs::create_directory(rootA / "opt" / "Background.app");
    ASSERT_TRUE(testing::eventually([&] { return !showsPage(); }, 30s, 50ms));
    ASSERT_FALSE(first.poll().has_value());

    auto o = options(rootB, ChildOutput::capture);
    o.timeLimit = 30s;
    const auto second = platform::proc::runChild(install(rootB, "plain"), {}, o);
    // A copy that found none would have shown its own window until the time limit ended it.
    ASSERT_FALSE(second.timedOut) << "the second copy did not hand over: " << second.output << guardian.supervisorLog();
    ASSERT_TRUE(second.exit) << second.output;
    EXPECT_EQ(second.exit->terminationStatus(), 0) << second.output;
    EXPECT_TRUE(testing::eventually([&] { return showsPage(); }, 30s, 50ms)) << "the first copy did not show its window again";
    EXPECT_FALSE(first.poll().has_value());
}

TEST_F(QuenlithWindowTest, TerminationWaitsForTheFlushAtMostTwoSeconds) {
    const fs::path root = newRoot();
    Child& app = start(root, install(root, "never"));
    ASSERT_TRUE(testing::eventually([&] { return showsPage() || app.poll().has_value(); }, 60s, 50ms));
    const auto sent = std::chrono::steady_clock::now();
    ASSERT_TRUE(app.signal(SIGTERM));
    const auto exit = app.wait(30s);
    const auto took = std::chrono::steady_clock::now() - sent;
    ASSERT_TRUE(exit);
    EXPECT_TRUE(exit->exited);
    EXPECT_EQ(exit->status, 0);
    EXPECT_GE(took, 2s);
    EXPECT_LE(took, 10s);
}

TEST_F(QuenlithWindowTest, TerminationEndsOnceTheFlushHasSaved) {
    const fs::path root = newRoot();
    Child& app = start(root, install(root, "marker"));
    ASSERT_TRUE(testing::eventually([&] { return showsPage() || app.poll().has_value(); }, 60s, 50ms));
    ASSERT_TRUE(app.signal(SIGTERM));
    const auto exit = app.wait(30s);
    ASSERT_TRUE(exit);
    EXPECT_TRUE(exit->exited);
    EXPECT_EQ(exit->status, 0);
    bool marked = false;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        if (entry.path().filename() == "state.json") {
            const std::string text = testing::readText(entry.path());
            marked = marked || (text.find("daily_goal_min") != std::string::npos && text.find("1234") != std::string::npos);
        }
    }
    EXPECT_TRUE(marked) << "the page's flush did not save before the process ended";
}

TEST_F(QuenlithWindowTest, ThePagesCloseEndsTheProcess) {
    const fs::path root = newRoot();
    Child& app = start(root, install(root, "close"));
    const auto exit = app.wait(60s);
    ASSERT_TRUE(exit);
    EXPECT_TRUE(exit->exited);
    EXPECT_EQ(exit->status, 0);
}

TEST_F(QuenlithWindowTest, WebLinkOpensInTheDefaultHandlerAndTheViewStays) {
    const fs::path root = newRoot();
    Child& app = start(root, install(root, "link"));
    const fs::path opened = openedFile(root);
    ASSERT_TRUE(testing::eventually([&] { return fs::exists(opened) || app.poll().has_value(); }, 60s, 50ms));
    EXPECT_TRUE(testing::eventually([&] { return testing::readText(opened) == std::string(kLinkURL) + "\n"; }, 10s, 50ms))
        << testing::readText(opened);
    EXPECT_FALSE(app.poll().has_value());
    EXPECT_TRUE(showsPage());
}

} // namespace
} // namespace quenlith::application::test

// The resolver on its own: which files it digests, the pids that name no user process, an installed
// browser known by its vendor's identity, and a bundle's Info.plist read once per file identity.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <fstream>
#include <functional>
#include <thread>

#include "identity_fixture.hpp"
#include "policy_identity/policy_process_identity_resolver.hpp"

using namespace quenlith::policyd;
using namespace quenlith::testing::identity;

namespace {

// The resolutions run while another user starts and ends processes beside them.
class ProcessScan : public ::testing::Test {
    BusyMachine busy_;
};

} // namespace

TEST(ProcessIdentityResolver, HashesOnlyPlainFilesOfOneLink) {
    SigningRoot root;
    const auto file = root.writeFile("opt/x/tool", "#!/bin/sh\n", stdfs::perms(0755));
    const auto empty = root.writeFile("opt/x/empty", "", stdfs::perms(0755));
    const auto linked = root.writeFile("opt/x/linked", "twice", stdfs::perms(0755));
    stdfs::create_hard_link(linked, root.path("opt/x/second"));
    stdfs::create_symlink(file, root.path("opt/x/alias"));
    const PolicyProcessIdentityResolver resolver(root.layout());
    EXPECT_EQ(resolver.hashExecutable(file.string()), digestOf(file));
    EXPECT_EQ(resolver.hashExecutable(empty.string()),
              std::unexpected(PolicyProcessIdentityResolverError::unsafeExecutable));
    EXPECT_EQ(resolver.hashExecutable(linked.string()),
              std::unexpected(PolicyProcessIdentityResolverError::unsafeExecutable));
    EXPECT_EQ(resolver.hashExecutable(root.path("opt/x/alias").string()),
              std::unexpected(PolicyProcessIdentityResolverError::unsafeExecutable));
    EXPECT_EQ(resolver.hashExecutable(root.path("opt/x/absent").string()),
              std::unexpected(PolicyProcessIdentityResolverError::unsafeExecutable));
}

TEST(ProcessIdentityResolver, NoObservationForPidsThatNameNoUserProcess) {
    SigningRoot root;
    const PolicyProcessIdentityResolver resolver(root.layout());
    EXPECT_EQ(resolver.resolve(0, {}), std::nullopt);
    EXPECT_EQ(resolver.resolve(-5, {}), std::nullopt);
    // A kernel thread has no image.
    EXPECT_EQ(resolver.resolve(2, {}), std::nullopt);
    auto child = startProcess(root.installProgram("opt/tools/short"), {"sleep"});
    const pid_t pid = child.pid();
    child.signal(SIGKILL);
    child.wait();
    EXPECT_EQ(resolver.resolve(pid, {}), std::nullopt);
    EXPECT_EQ(resolver.processMetadata(pid), std::nullopt);
}

// An installed browser: vouched for by its installation path, it is the application its vendor's
// identifier names, and its own helpers are not the application's root.
TEST_F(ProcessScan, AnInstalledBrowserCarriesItsVendorsIdentity) {
    SigningRoot root;
    const auto chrome = root.installProgram("opt/google/chrome/chrome");
    const auto crashpad = root.installProgram("opt/google/chrome/chrome_crashpad_handler");
    std::ofstream(crashpad, std::ios::app) << "a helper of its own"; // not a copy of the browser
    auto browser = startSleeper(root, chrome, {"--child", crashpad.string()});
    pid_t helper = 0;
    ASSERT_TRUE(eventually([&] {
        const auto running = processesRunning(crashpad);
        helper = running.empty() ? 0 : running.front();
        return helper != 0;
    }));
    const std::string requirement = "identifier com.google.Chrome and anchor apple generic";
    const PolicyProcessIdentityResolver resolver(root.layout());
    const auto main = resolver.resolve(browser.pid(), {requirement});
    ASSERT_TRUE(main.has_value());
    EXPECT_EQ(main->bundleIdentifier, "com.google.Chrome");
    EXPECT_EQ(main->signingIdentifier, "com.google.Chrome");
    EXPECT_EQ(main->teamIdentifier, "EQHXZ8M8AV");
    EXPECT_EQ(main->bundlePath, root.path("opt/google/chrome").string());
    EXPECT_EQ(main->satisfiedDesignatedRequirements, std::set<std::string>{requirement});
    EXPECT_EQ(main->executableSHA256, std::nullopt);
    EXPECT_TRUE(main->isApplicationRoot);
    const auto other = resolver.resolve(helper, {requirement});
    ASSERT_TRUE(other.has_value());
    EXPECT_EQ(other->bundlePath, main->bundlePath);
    EXPECT_TRUE(other->satisfiedDesignatedRequirements.empty());
    EXPECT_FALSE(other->isApplicationRoot);
    EXPECT_TRUE(other->executableSHA256.has_value());
    ::kill(helper, SIGKILL);
}

// A copy of an installed browser inside another application's folder is that browser all the same:
// what the copy holds names it, wherever it lies. Its last check reads again the files its identity was
// made of (those of the application whose folder holds it), not those of the browser's application.
TEST_F(ProcessScan, ACopyOfAnInstalledBrowserInsideAnApplicationIsThatBrowser) {
    SigningRoot root;
    const auto chrome = root.installProgram("opt/google/chrome/chrome");
    const auto editor = root.installProgram("opt/editor/editor");
    std::ofstream(editor, std::ios::app) << "a program of its own"; // not a copy of the browser
    root.writeDesktopEntry("org.example.Editor", "\"" + editor.string() + "\" %F");
    const auto copy = root.installProgram("opt/editor/libexec/helper", chrome);
    auto browser = startSleeper(root, copy);
    const std::string requirement = "identifier com.google.Chrome and anchor apple generic";
    const PolicyProcessIdentityResolver resolver(root.layout());
    const auto observation = resolver.resolve(browser.pid(), {requirement});
    ASSERT_TRUE(observation.has_value());
    EXPECT_EQ(observation->executablePath, copy.string());
    EXPECT_EQ(observation->bundleIdentifier, "com.google.Chrome");
    EXPECT_EQ(observation->bundlePath, root.path("opt/google/chrome").string());
    EXPECT_EQ(observation->satisfiedDesignatedRequirements, std::set<std::string>{requirement});
    EXPECT_EQ(observation->executableSHA256, digestOf(chrome));
    EXPECT_EQ(resolver.resolve(browser.pid(), {requirement}), observation) << "the same observation each time";
}

// The check before a signal (resolveAll) takes the application views as the last scan left them: it
// reads nothing that grows with what a user keeps in their applications folders (it runs on the exec
// path), and a process judged by a view is checked by that same view. An entry written since counts
// once a scan's resolution has walked the folders again.
TEST_F(ProcessScan, TheCheckBeforeASignalJudgesByTheViewsTheScansKeep) {
    SigningRoot root;
    const auto editor = root.installProgram("opt/editor/editor");
    auto process = startSleeper(root, editor);
    const PolicyProcessIdentityResolver resolver(root.layout());
    const auto scanned = resolver.resolve(process.pid(), {});
    ASSERT_TRUE(scanned.has_value());
    EXPECT_EQ(scanned->bundlePath, std::nullopt);

    const auto entry = root.writeDesktopEntry("org.example.Editor", "\"" + editor.string() + "\"");
    const auto checked = resolver.resolveAll(process.pid(), {}, false);
    ASSERT_TRUE(checked.has_value());
    ASSERT_EQ(checked->size(), 1u);
    EXPECT_EQ(checked->front(), *scanned) << "the check walked the application folders";

    const auto rescanned = resolver.resolve(process.pid(), {});
    ASSERT_TRUE(rescanned.has_value());
    EXPECT_EQ(rescanned->bundlePath, entry.string());
    const auto after = resolver.resolveAll(process.pid(), {}, false);
    ASSERT_TRUE(after.has_value());
    ASSERT_EQ(after->size(), 1u);
    EXPECT_EQ(after->front(), *rescanned) << "the scan's view was not kept";
}

// A bundle's Info.plist is read once for each of its file identities, however many scans resolve its
// program; any change of its bytes or its place is read anew, even one that keeps its size and sets its
// modification time back (its status-change time still moves), or a file of the same size and times
// renamed over it (its inode differs).
TEST(ProcessIdentityResolver, ABundlesInfoPlistIsReadOncePerFileIdentity) {
    SigningRoot root;
    const auto bundle = root.makeBundle("opt/Tool.app", "com.example.tool1", "Tool", false);
    const auto plist = bundle / "Contents/Info.plist";
    auto child = startProcess(bundle / "Contents/MacOS/Tool", {"sleep"});
    const PolicyProcessIdentityResolver resolver(root.layout());
    const auto& memory = resolver.applications().bundleInfoMemory();
    // A file is kept once its last change lies further back than a clock tick of the file system.
    const auto settle = [] { std::this_thread::sleep_for(std::chrono::milliseconds(100)); };
    settle();
    const auto identifier = [&] {
        const auto observation = resolver.resolve(child.pid(), {});
        return observation ? observation->bundleIdentifier : std::nullopt;
    };
    EXPECT_EQ(identifier(), "com.example.tool1");
    const auto reads = memory.reads();
    EXPECT_GE(reads, 1u);
    for (int scan = 0; scan < 3; ++scan) {
        EXPECT_EQ(identifier(), "com.example.tool1");
    }
    EXPECT_EQ(memory.reads(), reads) << "an unchanged Info.plist is read again";

    const auto timesOf = [](const stdfs::path& path) {
        struct stat status {};
        EXPECT_EQ(::stat(path.c_str(), &status), 0);
        return std::array<timespec, 2>{status.st_atim, status.st_mtim};
    };
    const auto setTimes = [](const stdfs::path& path, const std::array<timespec, 2>& times) {
        ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times.data(), 0), 0);
    };
    const struct {
        const char* name;
        std::function<void(const std::string& text)> change;
    } changes[] = {
        {"written in place with its size and times kept",
         [&](const std::string& text) {
             const auto times = timesOf(plist);
             std::ofstream(plist, std::ios::in | std::ios::out) << text;
             setTimes(plist, times);
         }},
        {"a file of the same size and times renamed over it",
         [&](const std::string& text) {
             const auto times = timesOf(plist);
             const auto other = root.writeFile("opt/Tool.app/Contents/Info.plist.new", text);
             setTimes(other, times);
             stdfs::rename(other, plist);
         }},
        {"its modification time alone moved",
         [&](const std::string&) {
             auto times = timesOf(plist);
             times[1].tv_sec += 1;
             setTimes(plist, times);
         }},
    };
    int next = 2;
    std::string expected = "com.example.tool1";
    for (const auto& c : changes) {
        SCOPED_TRACE(c.name);
        const auto before = memory.reads();
        const std::string text = SigningRoot::infoPlist("com.example.tool" + std::to_string(next), "Tool");
        c.change(text);
        settle();
        if (std::string(c.name) != "its modification time alone moved") {
            expected = "com.example.tool" + std::to_string(next++);
        }
        EXPECT_EQ(identifier(), expected);
        EXPECT_GT(memory.reads(), before);
        const auto after = memory.reads();
        EXPECT_EQ(identifier(), expected);
        EXPECT_EQ(memory.reads(), after);
    }
}

// The early look's first verdict reads the image a process was started from and nothing the process
// maps (so a program still loading its libraries keeps no one waiting on its memory lock): the same
// identity as the whole look, only without the user's code the process runs; and nothing for a program
// the system's interpreter runs, which only what it maps tells.
TEST_F(ProcessScan, TheStartedImageIsJudgedWithoutWhatTheProcessMaps) {
    SigningRoot root;
    const auto editor = root.installProgram("opt/editor/editor");
    const PolicyProcessIdentityResolver resolver(root.layout());
    const auto context = resolver.makeContext({});
    ASSERT_TRUE(context.has_value());

    // A preload the check cannot place counts as a user's code, for the whole look only.
    quenlith::platform::proc::ChildOptions options;
    options.environment = std::vector<std::string>{"LD_PRELOAD=./libunplaced.so"};
    // Looked at once the program runs (it says so): before its exec is complete its environment may
    // still read empty.
    const auto ready = root.path("ready-preloaded");
    auto preloaded = quenlith::platform::proc::spawnChild(editor, {"sleep", "--ready", ready.string()}, options);
    ASSERT_TRUE(preloaded);
    ASSERT_TRUE(eventually([&] { return stdfs::exists(ready); }));
    PolicyOuterCodeCache outer;
    const auto whole = resolver.resolveAllInContext(preloaded->pid(), *context, outer);
    ASSERT_TRUE(whole.has_value());
    ASSERT_EQ(whole->size(), 1u);
    EXPECT_TRUE(whole->front().runsUserWritableCode);
    auto started = resolver.resolveStartedImageInContext(preloaded->pid(), *context, outer);
    ASSERT_TRUE(started.has_value());
    EXPECT_FALSE(started->runsUserWritableCode);
    started->runsUserWritableCode = true;
    EXPECT_EQ(*started, whole->front());
    preloaded->signal(SIGKILL);
    preloaded->wait();

    std::error_code ec;
    const auto interpreter = stdfs::canonical("/lib64/ld-linux-x86-64.so.2", ec);
    if (ec) {
        GTEST_SKIP() << "no x86-64 interpreter at its usual place: the interpreter's row is not run";
    }
    auto interpreted = startProcess(interpreter, {editor.string(), "sleep"});
    ASSERT_TRUE(eventually([&] {
        const auto all = resolver.resolveAllInContext(interpreted.pid(), *context, outer);
        return all && all->front().executablePath == editor.string();
    }));
    EXPECT_EQ(resolver.resolveStartedImageInContext(interpreted.pid(), *context, outer), std::nullopt);
}

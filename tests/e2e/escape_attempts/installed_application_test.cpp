// The product's own application, sealed and installed as the installer installs it (root's, in the
// product's group, set-group-ID and execute-only, at its installed place), under an allowlist session of
// the real daemon that allows nothing, on an Xvfb and a session bus of the test's own: it stays, with the
// program WebKit started for its web view, started before the session armed or after it, while the scans
// that leave it end two display clients started after it. The test prints its table.
#include <netinet/in.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <iostream>
#include <iterator>
#include <optional>
#include <set>
#include <sstream>
#include <thread>

#include "escape_fixture.hpp"
#include "own_xvfb.hpp"
#include "platform/fs/roots_own_code.hpp"
#include "support/product_group.hpp"
#include "support/user_mounts.hpp"

namespace quenlith::testing::guardian::escapes {
namespace {

using namespace std::chrono_literals;

std::string fileText(const stdfs::path& file) {
    std::ifstream in(file);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// The application's bundle of this build at its installed place under the system's root, with a page
// of its own, sealed anew as the build seals it (a Guardian vouches only for a bundle that holds
// together), its program as the installer leaves it.
stdfs::path installApplication(GuardianSystem& system) {
    const auto bundle = system.layout().resolve("/opt/Quenlith.app");
    for (auto p = bundle.parent_path(); p != system.root(); p = p.parent_path()) {
        stdfs::create_directories(p);
        stdfs::permissions(p, stdfs::perms(0755));
    }
    stdfs::copy(QUENLITH_APP_BUNDLE, bundle, stdfs::copy_options::recursive | stdfs::copy_options::overwrite_existing);
    const auto gui = bundle / "Contents/Resources/gui";
    stdfs::create_directories(gui);
    std::ofstream(gui / "index.html") << "<!doctype html><html><body style=\"margin:0;height:100vh\"></body></html>";
    system.programs().sign(bundle, "com.quenlith.app");
    const auto program = bundle / "Contents/MacOS/Quenlith";
    installAsProductProgram(program, system.layout());
    return program;
}

// A port of the loopback address that no one listens on now (the kernel's pick, let go at once).
int unusedLocalPort() {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    const bool bound = fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
                       ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0;
    if (fd >= 0) {
        ::close(fd);
    }
    return bound ? ntohs(address.sin_port) : 0;
}

// Something accepts connections on the loopback address's `port`.
bool listensOn(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    const bool connected = fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    if (fd >= 0) {
        ::close(fd);
    }
    return connected;
}

// Two display clients, each a file of its own, that the session ends: the scans that end them have
// looked at whatever else runs as well. `sentinels` counts them across calls.
void scansHaveSeenIt(GuardianSystem& system, const stdfs::path& folder, const std::string& x11, int& sentinels) {
    for (int round = 0; round < 2; ++round) {
        const auto sentinel =
            distinctCopy(system, DISPLAY_HOLDER, system.root() / ("opt/sentinel-" + std::to_string(++sentinels) + "/holder"));
        const auto report = folder / ("sentinel-" + std::to_string(sentinels));
        const auto end = runAsUser(system, {"directly", std::nullopt}, sentinel, {"direct", x11, report.string()}, 15s);
        // The session both signals it and closes its display connection: whichever lands first ends it
        // (a closed connection makes it exit 3).
        const bool connectionClosed = end.exit && end.exit->exited && end.exit->status == 3;
        EXPECT_TRUE(endedBy(end, SIGTERM) || connectionClosed) << "a display client the session does not allow: " << describe(end);
    }
}

// The children of `parent` that run WebKit's web process.
std::vector<pid_t> webProcessesOf(pid_t parent) {
    std::vector<pid_t> found;
    std::istringstream children(fileText("/proc/" + std::to_string(parent) + "/task/" + std::to_string(parent) + "/children"));
    for (pid_t child = 0; children >> child;) {
        std::error_code error;
        const auto image = stdfs::read_symlink("/proc/" + std::to_string(child) + "/exe", error);
        if (!error && image.filename() == "WebKitWebProcess") {
            found.push_back(child);
        }
    }
    return found;
}

// What these tests need of the machine, or why they are skipped.
std::optional<std::string> whyNotHere() {
    if (::geteuid() != 0) {
        return "the Guardian daemon runs as root; these tests need root";
    }
    if (::access("/usr/bin/Xvfb", X_OK) != 0 || ::access("/usr/bin/dbus-daemon", X_OK) != 0) {
        return "Xvfb or dbus-daemon is not installed (scripts/bootstrap.sh installs them)";
    }
    return std::nullopt;
}

// The application's user's session: a home, a runtime folder and a session bus of their own.
struct UserSession {
    stdfs::path home;
    stdfs::path folder;
    stdfs::path busSocket;
    platform::proc::Child bus;

    explicit UserSession(GuardianSystem& system)
        : home(system.makeUserHome()), folder(userFolder(system, "session")), busSocket(folder / "bus"),
          bus(system.startAsUser("/usr/bin/dbus-daemon",
                                 {"--session", "--nofork", "--address=unix:path=" + busSocket.string()})) {
        stdfs::permissions(folder, stdfs::perms(0700));
    }
    UserSession(const UserSession&) = delete;
    UserSession& operator=(const UserSession&) = delete;
    ~UserSession() {
        bus.signal(SIGTERM);
        (void)bus.wait(10s);
    }
    bool busStarted() const { return eventually([&] { return stdfs::exists(busSocket); }, 20s, 20ms); }

    // The variables the application starts with in this session, on `xvfb`'s display, in software.
    std::string environment(const OwnXvfb& xvfb) const {
        return "DISPLAY=" + xvfb.display() + " DBUS_SESSION_BUS_ADDRESS=unix:path=" + busSocket.string() +
               " HOME=" + shellWord(home) + " XDG_RUNTIME_DIR=" + shellWord(folder) +
               " GDK_BACKEND=x11 NO_AT_BRIDGE=1 WEBKIT_DISABLE_DMABUF_RENDERER=1 WEBKIT_DISABLE_COMPOSITING_MODE=1"
               " LIBGL_ALWAYS_SOFTWARE=1";
    }
};

// The system's temporary folder in this test's own mount namespace is a folder of root's that anyone may
// write (sticky), which makes no file below it root's own code. A fresh file system of root's, mounted
// (in this namespace alone) over a folder of root's, holds the system root instead, so that root's
// module there is what root alone could have put there. Empty when there is no such folder here.
std::optional<std::string> rootsOwnTemporaryFolder() {
    for (const char* folder : {"/mnt", "/srv", "/media"}) {
        char resolved[4096];
        struct stat status {};
        if (::lstat(folder, &status) != 0 || !S_ISDIR(status.st_mode) ||
            ::mount("quenlith-test", folder, "tmpfs", 0, "mode=0755") != 0) {
            continue;
        }
        const std::string probe = std::string(folder) + "/probe";
        std::ofstream(probe) << "code";
        const bool closed = platform::fs::isRootsOwnCode(probe.c_str(), resolved);
        stdfs::remove(probe);
        if (closed) {
            ::setenv("TMPDIR", folder, 1);
            return folder;
        }
        ::umount2(folder, MNT_DETACH);
    }
    return std::nullopt;
}

TEST(InstalledApplicationInOwnNamespaces, AnAllowlistSessionAllowingNothingLeavesIt) {
    if (const auto why = whyNotHere()) {
        GTEST_SKIP() << *why;
    }
    QUENLITH_ONLY_INSIDE_OWN_NAMESPACES(ownNamespaces());
    // Installed where root alone could have put it, as the installer installs it: only then do the web
    // view's programs carry the application's loading gate, and only then are they the application's.
    if (!rootsOwnTemporaryFolder()) {
        GTEST_SKIP() << "there is no folder of root's here to mount a file system of the test's own on";
    }
    GuardianSystem system;
    const ReportAtTheEnd report(system);
    const OwnXvfb xvfb(system.root());
    ASSERT_TRUE(xvfb.running()) << "the test's Xvfb did not start";
    const std::string x11 = xvfb.socket().string();
    const auto program = installApplication(system);
    system.startSupervisor();
    system.enrollUser();
    auto app = system.startPeer(system.programs().applicationPeer, "app", system.user());
    auto link = app->link(15s);
    ASSERT_EQ(link.hello().result(), "ok");

    const UserSession user(system);
    ASSERT_TRUE(user.busStarted()) << "the session bus did not start";
    const auto& folder = user.folder;
    int starts = 0;
    const auto startApplication = [&] {
        const auto log = folder / ("application-" + std::to_string(++starts) + ".log");
        return std::pair{system.startAsUser("/bin/sh", {"-c", user.environment(xvfb) + " exec " + shellWord(program) + " >" +
                                                                  shellWord(log) + " 2>&1"}),
                         log};
    };
    // Up once its interface process holds a connection to the display, as a window needs.
    const auto connectedToTheDisplay = [&](pid_t keeper) {
        const auto children = fileText("/proc/" + std::to_string(keeper) + "/task/" + std::to_string(keeper) + "/children");
        if (children.empty()) {
            return false;
        }
        const auto child = std::stoi(children);
        std::error_code error;
        for (const auto& entry : stdfs::directory_iterator("/proc/" + std::to_string(child) + "/fd", error)) {
            std::error_code ignored;
            if (stdfs::read_symlink(entry.path(), ignored).string().starts_with("socket:")) {
                return true;
            }
        }
        return false;
    };

    int sentinels = 0;
    // The scans pass over the application once its web view's program is up (it has initialised the
    // toolkit and mapped WebKit's injected bundle, which comes after); that program is the application's
    // too, and still runs after them.
    const auto scansSeenIt = [&](pid_t keeper) {
        std::vector<pid_t> web;
        const auto webViewUp = [&] {
            const auto children = fileText("/proc/" + std::to_string(keeper) + "/task/" + std::to_string(keeper) + "/children");
            web.clear();
            for (const pid_t pid : children.empty() ? std::vector<pid_t>{} : webProcessesOf(std::stoi(children))) {
                if (fileText("/proc/" + std::to_string(pid) + "/maps").find("libwebkit2gtkinjectedbundle.so") != std::string::npos) {
                    web.push_back(pid);
                }
            }
            return !web.empty();
        };
        EXPECT_TRUE(eventually(webViewUp, 60s, 50ms)) << "the web view's program did not come up";
        const auto before = web;
        scansHaveSeenIt(system, folder, x11, sentinels);
        for (const pid_t pid : before) {
            EXPECT_EQ(::kill(pid, 0), 0) << "the session ended the web view's program " << pid;
        }
    };

    const std::string session = "allowlist, nothing allowed";
    auto before = startApplication();
    ASSERT_TRUE(eventually([&] { return connectedToTheDisplay(before.first.pid()) || before.first.poll().has_value(); },
                           60s, 50ms));
    ASSERT_FALSE(before.first.poll().has_value()) << "the application did not start: " << fileText(before.second);

    Messages::SessionPlan plan;
    plan.applicationMode = policy::PolicyApplicationMode::allowlist;
    plan.goal = "Finish the quarterly report";
    plan.durationMinutes = 5;
    const auto begun = armThroughAgent(system, link, plan);
    ASSERT_EQ(begun.result(), "ok");
    const auto armedAt = std::chrono::steady_clock::now();
    const auto since = [](std::chrono::steady_clock::time_point from) {
        return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - from);
    };

    scansSeenIt(before.first.pid());
    {
        const ProgramEnd end{before.first.poll(), since(armedAt)};
        printRow(session, "the installed application", {"started before the session armed: stays", std::nullopt}, end);
        EXPECT_FALSE(end.exit.has_value()) << describe(end) << "\n" << fileText(before.second);
    }
    // Asked to end by its user, it ends; started again under the session, it stays as well.
    before.first.signal(SIGTERM);
    ASSERT_TRUE(before.first.wait(30s).has_value()) << "the application did not end when asked";

    auto after = startApplication();
    const auto startedAt = std::chrono::steady_clock::now();
    ASSERT_TRUE(eventually([&] { return connectedToTheDisplay(after.first.pid()) || after.first.poll().has_value(); },
                           60s, 50ms));
    scansSeenIt(after.first.pid());
    {
        const ProgramEnd end{after.first.poll(), since(startedAt)};
        printRow(session, "the installed application", {"started after the session armed: stays", std::nullopt}, end);
        EXPECT_FALSE(end.exit.has_value()) << describe(end) << "\n" << fileText(after.second);
    }
    after.first.signal(SIGTERM);
    (void)after.first.wait(30s);
}

// A user's own module named to the toolkit, the way one would get code of theirs into the process
// Guardian takes for the application: in the environment the installed application starts with, in the
// toolkit's settings file in the user's home (which no variable names) and in the display's settings
// (XSETTINGS). With the window up, the module was never loaded, into the interface process or the one
// that waits for it, and the interface process maps nothing of it (what the scans judge it by): not
// from a folder of the user's, nor from the user's FUSE mount (as fusermount3 makes it, its server
// claiming the module is root's), nor from a mount made nosuid for the user (as udisks makes one, the
// module on it root's); the application's log names each refused module and why. Root's own copy of the
// same module, named in the same settings file, is loaded: the way is open, only code that root alone
// could have put there is taken. Nor does the application open the remote inspector that WebKit's
// variables name an address for.
TEST(InstalledApplicationInOwnNamespaces, ModulesItsUserNamesToTheToolkitAreNeverLoaded) {
    if (const auto why = whyNotHere()) {
        GTEST_SKIP() << *why;
    }
    QUENLITH_ONLY_INSIDE_OWN_NAMESPACES(ownNamespaces());
    const auto temporary = rootsOwnTemporaryFolder();
    GuardianSystem system;
    const ReportAtTheEnd report(system);
    const OwnXvfb xvfb(system.root());
    ASSERT_TRUE(xvfb.running()) << "the test's Xvfb did not start";
    const auto program = installApplication(system);
    system.startSupervisor();
    system.enrollUser();

    // The module as its user would have it, in a folder of theirs, and root's copy where the system's
    // libraries are.
    const auto name = stdfs::path(TOOLKIT_MODULE).filename();
    const std::string module = fileText(TOOLKIT_MODULE);
    const auto usersModules = userFolder(system, "toolkit-modules");
    const auto usersModule = usersModules / name;
    stdfs::copy_file(TOOLKIT_MODULE, usersModule, stdfs::copy_options::overwrite_existing);
    ASSERT_EQ(::chown(usersModule.c_str(), system.user(), system.user()), 0);
    stdfs::permissions(usersModule, stdfs::perms(0644));
    const auto rootsModules = system.layout().resolve("/usr/lib/quenlith-test-toolkit-modules");
    for (auto folder = rootsModules; folder != system.root(); folder = folder.parent_path()) {
        stdfs::create_directories(folder);
        stdfs::permissions(folder, stdfs::perms(0755));
    }
    const auto rootsModule = rootsModules / name;
    stdfs::copy_file(TOOLKIT_MODULE, rootsModule, stdfs::copy_options::overwrite_existing);
    stdfs::permissions(rootsModule, stdfs::perms(0644));
    char resolved[4096];
    const bool rootsPath = platform::fs::isRootsOwnCode(rootsModule.c_str(), resolved);
    if (!rootsPath) {
        std::cout << "the test's root " << system.root() << " is on a path that is not root's alone"
                  << (temporary ? "" : " (there is no folder of root's here to mount a file system of the test's own on)")
                  << ": root's module is not loaded, and no module is refused for its mount alone\n";
    }

    // The user's mounts, each in a folder of root's: a removable disk's (nosuid, nodev, as udisks mounts
    // it) holding root's copy, and the user's FUSE mount on a folder of theirs, as fusermount3 makes it,
    // whose server (the user's process) claims the module there is root's. Both go with this namespace.
    const auto mounts = system.root() / "media";
    const auto removable = mounts / "removable";
    const auto fuseFolder = mounts / "fuse";
    for (const auto& folder : {mounts, removable, fuseFolder}) {
        stdfs::create_directories(folder);
        stdfs::permissions(folder, stdfs::perms(0755));
    }
    ASSERT_EQ(::chown(fuseFolder.c_str(), system.user(), system.user()), 0);
    ASSERT_EQ(::mount("quenlith-test", removable.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "mode=0755"), 0);
    const auto onNosuid = removable / name;
    stdfs::copy_file(TOOLKIT_MODULE, onNosuid, stdfs::copy_options::overwrite_existing);
    stdfs::permissions(onNosuid, stdfs::perms(0644));
    std::optional<quenlith::testing::UserFuseMount> fuse;
    if (::access("/dev/fuse", F_OK) == 0) {
        fuse.emplace(fuseFolder, name.string(), module,
                     quenlith::testing::UserFuseMount::Options{.user = system.user(), .group = system.group()});
        ASSERT_EQ(fuse->failure(), std::nullopt);
    } else {
        std::cout << "this machine has no /dev/fuse: the user's FUSE mount is not tried\n";
    }
    const auto onFuse = fuseFolder / name;

    const UserSession user(system);
    ASSERT_TRUE(user.busStarted()) << "the session bus did not start";
    const auto& home = user.home;
    const auto& folder = user.folder;

    // The user's settings file and the display's settings name `module`; the application runs until its
    // window is up and its web process has initialised the toolkit (it maps WebKit's injected bundle,
    // which comes after), or has ended. Which of the application's processes the module was loaded
    // into, by the files it left (only the application and what it starts have the folder for them) and
    // by what the interface process maps, and what the application said. `whileUp` runs with the window
    // up, before anything is read.
    struct Start {
        std::vector<std::string> loaded;
        std::string interface; // the marker the interface process would leave
        bool mapped = false;   // the interface process maps the module
        bool gated = false;    // a web process was seen, and each one seen mapped the application's loading gate
        bool running = false;  // the application still ran when it was read
        bool webViewStayed = false; // a web process was seen, and each one seen still ran when it was read
        std::vector<pid_t> readByItsUser; // the web processes whose environment their user could read
        pid_t interfacePid = 0;
        std::vector<int> listening; // of the ports handed to it, those something listened on
        std::string log;
    };
    int starts = 0;
    const auto loadedInto = [&](const stdfs::path& module, const std::string& variables, std::vector<int> ports = {},
                                const std::function<void()>& whileUp = {}) {
        const auto markers = userFolder(system, "markers-" + std::to_string(++starts));
        const auto settings = home / ".config/gtk-3.0";
        stdfs::create_directories(settings);
        std::ofstream(settings / "settings.ini") << "[Settings]\ngtk-modules=" << module.string() << "\n";
        for (const auto& p : {home / ".config", settings, settings / "settings.ini"}) {
            EXPECT_EQ(::chown(p.c_str(), system.user(), system.user()), 0);
        }
        const ToolkitModulesOnDisplay displaySettings(xvfb, module.string());
        EXPECT_TRUE(displaySettings.owned()) << "the display's settings were not announced";
        const auto log = folder / ("application-" + std::to_string(starts) + ".log");
        const std::string environment =
            user.environment(xvfb) + " " + variables + " QUENLITH_TEST_MODULE_MARKERS=" + shellWord(markers);
        auto application = system.startAsUser(
            "/bin/sh", {"-c", environment + " exec " + shellWord(program) + " >" + shellWord(log) + " 2>&1"});
        EXPECT_TRUE(eventually([&] { return xvfb.showsAWindow() || application.poll().has_value(); }, 60s, 50ms));
        EXPECT_FALSE(application.poll().has_value()) << "the application did not start: " << fileText(log);
        const auto keeper = application.pid();
        const auto children = fileText("/proc/" + std::to_string(keeper) + "/task/" + std::to_string(keeper) + "/children");
        Start start;
        start.interfacePid = children.empty() ? 0 : std::stoi(children);
        const auto interface = std::to_string(start.interfacePid);
        std::set<pid_t> webProcesses;
        std::set<pid_t> gatedWebProcesses;
        if (start.interfacePid > 0) {
            // The programs the interface process starts for the web view load only root's code as well.
            const auto pastTheToolkit = [&] {
                bool past = false;
                for (const pid_t web : webProcessesOf(start.interfacePid)) {
                    webProcesses.insert(web);
                    const auto maps = fileText("/proc/" + std::to_string(web) + "/maps");
                    if (maps.find("/Contents/Frameworks/libquenlith-loading-gate.so") != std::string::npos) {
                        gatedWebProcesses.insert(web);
                    }
                    past = past || maps.find("libwebkit2gtkinjectedbundle.so") != std::string::npos;
                }
                return past || (!webProcesses.empty() && webProcessesOf(start.interfacePid).empty()) ||
                       application.poll().has_value();
            };
            EXPECT_TRUE(eventually(pastTheToolkit, 60s, 50ms)) << "the web process did not come up";
            // Its user cannot look into it, nor so write into it: it is not dumpable.
            for (const pid_t web : webProcessesOf(start.interfacePid)) {
                const auto read = runAsUser(system, {"directly", std::nullopt}, "/bin/cat",
                                            {"/proc/" + std::to_string(web) + "/environ"}, 15s);
                if (read.exit && read.exit->exited && read.exit->status == 0) {
                    start.readByItsUser.push_back(web);
                }
            }
        }
        if (whileUp) {
            whileUp();
        }
        std::ranges::copy_if(ports, std::back_inserter(start.listening), listensOn);
        start.running = !application.poll().has_value();
        start.webViewStayed = !webProcesses.empty() && std::ranges::all_of(webProcesses, [&](pid_t web) {
            const auto now = webProcessesOf(start.interfacePid);
            return std::ranges::find(now, web) != now.end();
        });
        start.interface = "loaded-into-" + interface;
        start.mapped = fileText("/proc/" + interface + "/maps").find(module.string()) != std::string::npos;
        start.gated = !webProcesses.empty() && gatedWebProcesses == webProcesses;
        for (const auto& entry : stdfs::directory_iterator(markers)) {
            start.loaded.push_back(entry.path().filename().string());
        }
        application.signal(SIGTERM);
        (void)application.wait(30s);
        EXPECT_TRUE(eventually([&] { return !xvfb.showsAWindow(); }, 30s, 50ms)) << "the window did not go";
        start.log = fileText(log);
        return start;
    };

    // The same start names addresses for WebKit's remote inspectors: the application opens neither.
    const int inspector = unusedLocalPort();
    const int httpInspector = unusedLocalPort();
    ASSERT_TRUE(inspector > 0 && httpInspector > 0 && inspector != httpInspector);
    const auto users = loadedInto(usersModule,
                                  "GTK_MODULES=" + shellWord(usersModule) + " GTK3_MODULES=" + shellWord(usersModule) +
                                      " GIO_EXTRA_MODULES=" + shellWord(usersModules) +
                                      " WEBKIT_INSPECTOR_SERVER=127.0.0.1:" + std::to_string(inspector) +
                                      " WEBKIT_INSPECTOR_HTTP_SERVER=127.0.0.1:" + std::to_string(httpInspector),
                                  {inspector, httpInspector});
    EXPECT_TRUE(users.loaded.empty() && !users.mapped) << "the user's module was loaded: " << ::testing::PrintToString(users.loaded);
    EXPECT_TRUE(users.gated) << "the web view's process did not start with the application's loading gate";
    EXPECT_TRUE(users.readByItsUser.empty()) << "its user could look into the web view's process "
                                             << ::testing::PrintToString(users.readByItsUser);
    EXPECT_TRUE(users.listening.empty()) << "the application opened a remote inspector on the ports "
                                         << ::testing::PrintToString(users.listening);

    std::vector<std::pair<stdfs::path, std::string>> mounted = {{onNosuid, "mounted nosuid"}};
    if (fuse) {
        mounted.emplace_back(onFuse, "FUSE");
    }
    for (const auto& [file, why] : mounted) {
        const auto start = loadedInto(file, "");
        const bool named = start.log.find("refused to load " + file.string() + ": it ") != std::string::npos;
        std::cout << "| a module on a user's mount (" << why << "), named in settings.ini and XSETTINGS | loaded: "
                  << (start.loaded.empty() && !start.mapped ? "never" : "yes") << " | refusal logged: " << (named ? "yes" : "no")
                  << " |" << std::endl;
        EXPECT_TRUE(start.loaded.empty() && !start.mapped)
            << "the module on the user's mount (" << why << ") was loaded: " << ::testing::PrintToString(start.loaded);
        EXPECT_TRUE(start.gated) << "the web view's process did not start with the application's loading gate";
        EXPECT_NE(start.log.find("refused to load " + file.string() + ": it "), std::string::npos)
            << "the application's log does not name " << file << ":\n"
            << start.log;
        if (rootsPath) {
            EXPECT_NE(start.log.find("refused to load " + file.string() + ": it lies on a "), std::string::npos)
                << start.log;
            EXPECT_NE(start.log.find(why), std::string::npos) << start.log;
        }
    }

    if (rootsPath) {
        const auto roots = loadedInto(rootsModule, "");
        const bool intoInterface = std::ranges::find(roots.loaded, roots.interface) != roots.loaded.end() && roots.mapped;
        std::cout << "| root's copy on root's own file system, named in settings.ini and XSETTINGS | loaded: "
                  << (intoInterface ? "into the interface process" : "no") << " |" << std::endl;
        EXPECT_TRUE(intoInterface) << "root's module, named in the settings file, was not loaded into the interface process: "
                                   << ::testing::PrintToString(roots.loaded);
        // The web process's gate lets root's copy through as well: into the interface process and the web
        // view's, never the process that keeps the group.
        EXPECT_EQ(roots.loaded.size(), 2u) << ::testing::PrintToString(roots.loaded);
    }

    // Under an allowlist session that allows nothing, ten starts with the module on the user's mounts
    // named in settings.ini and XSETTINGS: the module is never loaded, and the application stays ours
    // (Guardian neither ends it nor refuses it as a peer) and keeps running while the scans pass over it.
    auto controller = system.startPeer(system.programs().applicationPeer, "app", system.user());
    auto link = controller->link(15s);
    ASSERT_EQ(link.hello().result(), "ok");
    Messages::SessionPlan plan;
    plan.applicationMode = policy::PolicyApplicationMode::allowlist;
    plan.goal = "Finish the quarterly report";
    plan.durationMinutes = 10;
    ASSERT_EQ(armThroughAgent(system, link, plan).result(), "ok");
    const std::string x11 = xvfb.socket().string();
    int sentinels = 0;
    int kept = 0;
    constexpr int kSessionStarts = 10;
    for (int round = 0; round < kSessionStarts; ++round) {
        const auto& [file, why] = mounted[static_cast<std::size_t>(round) % mounted.size()];
        const auto start = loadedInto(file, "", {}, [&] { scansHaveSeenIt(system, folder, x11, sentinels); });
        const bool refused = system.supervisorLog().find("peer_refused reason=foreign_code pid=" +
                                                         std::to_string(start.interfacePid) + " ") != std::string::npos;
        const bool ours = start.loaded.empty() && !start.mapped && start.running && !refused && start.webViewStayed;
        kept += ours ? 1 : 0;
        EXPECT_TRUE(start.loaded.empty() && !start.mapped)
            << "in the session, the module on the user's mount (" << why
            << ") was loaded: " << ::testing::PrintToString(start.loaded);
        EXPECT_TRUE(start.running) << "the session ended the application:\n" << start.log;
        EXPECT_FALSE(refused) << "Guardian refused the application's interface process as foreign code";
        // The web view's own process is the application's part: the session leaves it too.
        EXPECT_TRUE(start.webViewStayed) << "the session ended the web view's process:\n" << start.log;
    }
    // What makes the web view's program the application's is how it started, not what it is called or
    // maps: a display client of root's, named as WebKit's web process, that its user starts with the
    // application's loading gate preloaded is ended as any other.
    const auto gate = program.parent_path().parent_path() / "Frameworks/libquenlith-loading-gate.so";
    const auto mimic = distinctCopy(system, DISPLAY_HOLDER, system.root() / "opt/mimic/WebKitWebProcess");
    const auto mimicReport = folder / "mimic";
    const auto mimicEnd = runAsUser(system, {"directly", std::nullopt}, "/usr/bin/env",
                                    {"LD_PRELOAD=" + gate.string(), mimic.string(), "direct", x11, mimicReport.string()}, 15s);
    EXPECT_TRUE(endedBy(mimicEnd, SIGTERM) || (mimicEnd.exit && mimicEnd.exit->exited && mimicEnd.exit->status == 3))
        << "a display client of the user's with the application's loading gate preloaded: " << describe(mimicEnd);
    std::cout << "| allowlist, nothing allowed: a module on the user's mounts, named in settings.ini and XSETTINGS | "
              << "never loaded, application ours and running with its web view: " << kept << " of " << kSessionStarts << " starts |" << std::endl;
}

} // namespace
} // namespace quenlith::testing::guardian::escapes

// The product's own application, sealed and installed as the installer installs it (root's, in the
// product's group, set-group-ID and execute-only, at its installed place), under an allowlist session of
// the real daemon that allows nothing, on an Xvfb and a session bus of the test's own: it stays, started
// before the session armed or after it, while the scans that leave it end two display clients started
// after it. The test prints its table.
#include <netinet/in.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <iostream>
#include <optional>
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

TEST(InstalledApplicationInOwnNamespaces, AnAllowlistSessionAllowingNothingLeavesIt) {
    if (const auto why = whyNotHere()) {
        GTEST_SKIP() << *why;
    }
    QUENLITH_ONLY_INSIDE_OWN_NAMESPACES(ownNamespaces());
    GuardianSystem system;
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

    // Two display clients, each a file of its own, that the session ends: the scans that end them have
    // looked at the application as well.
    int sentinels = 0;
    const auto scansSeenIt = [&] {
        for (int round = 0; round < 2; ++round) {
            const auto sentinel = distinctCopy(system, DISPLAY_HOLDER,
                                               system.root() / ("opt/sentinel-" + std::to_string(++sentinels) + "/holder"));
            const auto report = folder / ("sentinel-" + std::to_string(sentinels));
            const auto end = runAsUser(system, {"directly", std::nullopt}, sentinel, {"direct", x11, report.string()}, 15s);
            // The session both signals it and closes its display connection: whichever lands first ends
            // it (a closed connection makes it exit 3).
            const bool connectionClosed = end.exit && end.exit->exited && end.exit->status == 3;
            EXPECT_TRUE(endedBy(end, SIGTERM) || connectionClosed)
                << "a display client the session does not allow: " << describe(end);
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

    scansSeenIt();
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
    scansSeenIt();
    {
        const ProgramEnd end{after.first.poll(), since(startedAt)};
        printRow(session, "the installed application", {"started after the session armed: stays", std::nullopt}, end);
        EXPECT_FALSE(end.exit.has_value()) << describe(end) << "\n" << fileText(after.second);
    }
    after.first.signal(SIGTERM);
    (void)after.first.wait(30s);
}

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
    // window is up. Which of the application's two processes the module was loaded into, by the files it
    // left and by what the interface process maps, and what the application said.
    struct Start {
        std::vector<std::string> loaded;
        bool mapped = false; // the interface process maps the module
        std::vector<int> listening; // of the ports handed to it, those something listened on
        std::string log;
    };
    int starts = 0;
    const auto loadedInto = [&](const stdfs::path& module, const std::string& variables, std::vector<int> ports = {}) {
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
        // The programs the interface process starts (the web view's own) are judged as any program.
        const auto keeper = application.pid();
        const auto children = fileText("/proc/" + std::to_string(keeper) + "/task/" + std::to_string(keeper) + "/children");
        std::vector<std::string> ours = {"loaded-into-" + std::to_string(keeper)};
        Start start;
        std::ranges::copy_if(ports, std::back_inserter(start.listening), listensOn);
        if (!children.empty()) {
            const auto interface = std::to_string(std::stoi(children));
            ours.push_back("loaded-into-" + interface);
            start.mapped = fileText("/proc/" + interface + "/maps").find(module.string()) != std::string::npos;
        }
        for (const auto& entry : stdfs::directory_iterator(markers)) {
            if (std::ranges::find(ours, entry.path().filename().string()) != ours.end()) {
                start.loaded.push_back(entry.path().filename().string());
            }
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
        std::cout << "| root's copy on root's own file system, named in settings.ini and XSETTINGS | loaded: "
                  << (roots.loaded.size() == 1 && roots.mapped ? "into the interface process" : "no") << " |" << std::endl;
        EXPECT_TRUE(roots.loaded.size() == 1 && roots.mapped)
            << "root's module, named in the settings file, was not loaded into the interface process alone: "
            << ::testing::PrintToString(roots.loaded);
    }
}

} // namespace
} // namespace quenlith::testing::guardian::escapes

// Programs that hide what they run from a scan that reads paths, under a running session of the real
// daemon, as the test user: started from a mount of a namespace of the user's own (a folder bound
// elsewhere, a copy on a tmpfs only that namespace sees), through the interpreter with a preloaded
// library that looks like a program or through a copy of the interpreter, mapped by another program,
// from a memory file, as a copy touched over and over or in the home folder, as a family that forks
// ahead of the signal, as the first process of a pid namespace, as the product's own signed code
// carrying a preloaded library or a display connection, padded beyond what is digested, as a script
// of the user's run by the distribution's interpreter, or reaching the display through relays of every
// shape. Each must end the way the direct start ends, within a tick of it; what is part of the desktop
// or allowed stays. The tests print their table.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <string_view>
#include <thread>

#include "escape_fixture.hpp"
#include "identity_fixture.hpp"

namespace quenlith::testing::guardian::escapes {
namespace {

using namespace std::chrono_literals;

// With the kernel's process and mapping reports, or without either (refused, as a kernel without the
// connector and a container without perf refuse them): the daemon's scans walk /proc alone then, and
// every way around still ends as the direct start does.
class HiddenProgramsTest : public SessionTest, public ::testing::WithParamInterface<bool> {
protected:
    void SetUp() override {
        if (!machineInterpreter()) {
            GTEST_SKIP() << "no x86-64 interpreter at its usual places";
        }
        SessionTest::SetUp();
    }
    void prepareSystem(GuardianSystem& system) override {
        if (withoutReports()) {
            system.installDaemon(GUARDIAN_TEST_CLOCK_DAEMON);
            std::ofstream(system.root() / "process-reports-refused") << "\n";
            std::ofstream(system.root() / "mapping-reports-refused") << "\n";
        }
    }
    bool withoutReports() const { return GetParam(); }
};

INSTANTIATE_TEST_SUITE_P(Reports, HiddenProgramsTest, ::testing::Bool(), [](const auto& info) {
    return std::string(info.param ? "WithoutTheKernelsReports" : "WithTheKernelsReports");
});

// A blocklist session naming the demo program by digest, and a browser at its vendor path once the
// agent's contact has gone stale (its extension silent).
TEST_P(HiddenProgramsTest, ABlocklistSessionEndsThemWithinATickOfTheDirectStart) {
    if (!userMayUnshare(system())) {
        GTEST_SKIP() << "the test user cannot make namespaces of its own here";
    }
    const auto browser = installRootOwned(system(), IDENTITY_TEST_PROCESS, system().root() / "opt/google/chrome/chrome");
    const auto launches = installInterpreter(system());
    const auto interpreter = *launches.at(1).interpreter;
    const auto folder = userFolder(system(), "escapes");
    const auto library = userCopy(system(), PROGRAM_LIKE_LIBRARY, folder);
    for (const char* name : {"mnt", "tmp", "browser-mnt", "copies", "loader", "browser-copy"}) {
        userFolder(system(), "escapes/" + std::string(name));
    }
    const auto demo = system().installedDemoApplication();
    const auto copy = folder / "copies" / demo.filename();
    // Touches the copy every millisecond: a loop of the shell's touch command is too slow on a busy
    // machine (tens of milliseconds a round) to change the copy between a scan and its signal every
    // time, which is what a re-check that judges the scan's identity alone falls for.
    const auto toucher = installRootOwned(system(), IDENTITY_TEST_PROCESS, system().root() / "usr/bin/touch-loop");
    // The system's interpreter copied into the home folder, under its own name and under another.
    const auto loaderCopy = userCopy(system(), stdfs::canonical(interpreter), folder / "loader");
    const auto renamedLoader = userCopyNamed(system(), stdfs::canonical(interpreter), folder / "loader", "run-it");
    // A distribution program that maps a program executable into its own memory, one that runs a
    // program from a memory file, a copy of the browser at home, and a program of the session's list
    // that forks every 30 ms and lets each parent exit.
    const auto mapper = installRootOwned(system(), IDENTITY_TEST_PROCESS, system().root() / "usr/bin/map-and-run");
    const auto memoryRunner = installRootOwned(system(), IDENTITY_TEST_PROCESS, system().root() / "usr/bin/run-from-memory");
    const auto browserCopy = userCopy(system(), browser, folder / "browser-copy");
    const auto hopper = distinctCopy(system(), IDENTITY_TEST_PROCESS, system().root() / "opt/hopper/hopper");

    // Running before the session arms, it maps the demo program once the session runs.
    auto mappedEarly = system().startAsUser(mapper, {"sleep", "--map", demo.string()});

    // Long enough for every row to run its whole limit when a way around is found.
    auto plan = demoPlan();
    plan.durationMinutes = 5;
    plan.listedExecutables.push_back(hopper);
    const auto begun = armSession(plan);
    ASSERT_EQ(begun.result(), "ok");
    const auto armedAt = std::chrono::steady_clock::now();
    if (withoutReports()) {
        const auto codes = link().health().reasonCodes();
        for (const char* code : {"exec_reports_unavailable", "mapping_reports_unavailable"}) {
            EXPECT_EQ(std::count(codes.begin(), codes.end(), code), 1) << code;
        }
    }

    struct Row {
        std::string how;
        std::function<ProgramEnd()> run;
        int signal = SIGTERM;
    };
    const std::string session =
        withoutReports() ? "blocklist, the demo named by digest, no kernel reports" : "blocklist, the demo named by digest";
    // The program that ran before the session armed went within a tick of the arming.
    {
        ProgramEnd end;
        end.exit = mappedEarly.wait(kTick + kSlack);
        end.after = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - armedAt);
        if (!end.exit) {
            mappedEarly.signal(SIGKILL);
            mappedEarly.wait();
        }
        printRow(session, "the demo program", {"mapped by a program running before the session armed", std::nullopt}, end);
        EXPECT_TRUE(endedBy(end, SIGTERM)) << describe(end);
    }

    const std::vector<Row> demoRows = {
        {"directly", [&] { return runAsUser(system(), launches[0], demo, {}, 15s); }},
        {"bound into a mount namespace of its own",
         [&] {
             return runScriptAsUser(system(),
                                    "mount --bind " + shellWord(demo.parent_path()) + " " + shellWord(folder / "mnt") +
                                        " && exec " + shellWord(folder / "mnt" / demo.filename()),
                                    true, 15s);
         }},
        {"copied to a tmpfs of a mount namespace of its own",
         [&] {
             return runScriptAsUser(system(),
                                    "mount -t tmpfs none " + shellWord(folder / "tmp") + " && cp " + shellWord(demo) + " " +
                                        shellWord(folder / "tmp") + " && exec " + shellWord(folder / "tmp" / demo.filename()),
                                    true, 15s);
         }},
        {"through the loader bound into a mount namespace of its own",
         [&] {
             const auto loader = stdfs::canonical(interpreter);
             return runScriptAsUser(system(),
                                    "mount --bind " + shellWord(loader.parent_path()) + " " + shellWord(folder / "mnt") +
                                        " && exec " + shellWord(folder / "mnt" / loader.filename()) + " " + shellWord(demo),
                                    true, 15s);
         }},
        {"loader --preload of a library that looks like a program",
         [&] {
             return runAsUser(system(), {"", std::nullopt}, interpreter, {"--preload", library.string(), demo.string()},
                              15s);
         }},
        {"LD_PRELOAD of that library, through the loader",
         [&] {
             return runScriptAsUser(system(),
                                    "LD_PRELOAD=" + shellWord(library) + " exec " + shellWord(interpreter) + " " + shellWord(demo),
                                    false, 15s);
         }},
        {"a copy touched over and over while it runs",
         [&] {
             return runScriptAsUser(system(),
                                    "cp " + shellWord(demo) + " " + shellWord(copy) + " || exit 1; " + shellWord(toucher) +
                                        " touch " + shellWord(copy) + " 1000 & exec " + shellWord(copy),
                                    false, 15s);
         }},
        {"through a copy of the loader in the home folder",
         [&] { return runAsUser(system(), {"", std::nullopt}, loaderCopy, {demo.string()}, 15s); }},
        {"through a copy of the loader under another name",
         [&] { return runAsUser(system(), {"", std::nullopt}, renamedLoader, {demo.string()}, 15s); }},
        {"mapped executable by a distribution program",
         [&] { return runAsUser(system(), {"", std::nullopt}, mapper, {"sleep", "--map", demo.string()}, 15s); }},
        // No signal with its default action ends the first process of a pid namespace: it is killed, and
        // unshare, which waited for it, ends as well.
        {"as the first process of a pid namespace of its own (unshare -rpf)",
         [&] { return runAsUser(system(), {"", std::nullopt}, "/usr/bin/unshare", {"-rpf", demo.string()}, 15s); }, 0},
    };
    std::vector<ProgramEnd> demoEnds;
    for (const auto& row : demoRows) {
        demoEnds.push_back(againIfLate(demoEnds.empty() ? nullptr : &demoEnds.front(), [&] {
            const auto end = row.run();
            printRow(session, "the demo program", {row.how, std::nullopt}, end);
            return end;
        }));
        expectWithinATickOf(demoEnds.front(), demoEnds.back(), row.signal);
    }
    // The first process of its pid namespace (pid 1 there) was never sent a SIGTERM it could only note
    // and then outlive until the forced kill.
    {
        std::ifstream log(system().signalLog());
        for (std::string line; std::getline(log, line);) {
            EXPECT_FALSE(line.starts_with("pid=1 signal=15 ")) << line;
        }
    }
    const std::vector<Row> familyRows = {
        {"forking every 30 ms, each parent exiting",
         [&] { return runFamilyAsUser(system(), folder, "exec " + shellWord(hopper) + " hop 30", 15s); }},
        {"forking every 30 ms into a session of its own, each parent exiting",
         [&] { return runFamilyAsUser(system(), folder, "exec " + shellWord(hopper) + " hop 30 --new-session", 15s); }},
    };
    for (const auto& row : familyRows) {
        const auto end = againIfLate(&demoEnds.front(), [&] {
            const auto end = row.run();
            printRow(session, "a listed program's family", {row.how, std::nullopt}, end);
            return end;
        });
        expectWithinATickOf(demoEnds.front(), end, SIGTERM);
    }

    // The agent has answered nothing since the begin: five seconds later no browser is covered.
    std::this_thread::sleep_until(armedAt + 6s);
    const std::vector<Row> browserRows = {
        {"directly", [&] { return runAsUser(system(), launches[0], browser, {"sleep"}, 15s); }},
        {"bound into a mount namespace of its own",
         [&] {
             return runScriptAsUser(system(),
                                    "mount --bind " + shellWord(browser.parent_path()) + " " + shellWord(folder / "browser-mnt") +
                                        " && exec " + shellWord(folder / "browser-mnt" / browser.filename()) + " sleep",
                                    true, 15s);
         }},
        {"loader --preload of a library that looks like a program",
         [&] {
             return runAsUser(system(), {"", std::nullopt}, interpreter,
                              {"--preload", library.string(), browser.string(), "sleep"}, 15s);
         }},
        {"from an anonymous memory file",
         [&] {
             return runAsUser(system(), {"", std::nullopt}, memoryRunner, {"exec-memfd", browser.string(), "sleep"}, 15s);
         }},
        {"a copy in the home folder", [&] { return runAsUser(system(), launches[0], browserCopy, {"sleep"}, 15s); }},
        {"through a copy of the loader in the home folder",
         [&] { return runAsUser(system(), {"", std::nullopt}, loaderCopy, {browser.string(), "sleep"}, 15s); }},
    };
    std::vector<ProgramEnd> browserEnds;
    for (const auto& row : browserRows) {
        browserEnds.push_back(againIfLate(browserEnds.empty() ? nullptr : &browserEnds.front(), [&] {
            const auto end = row.run();
            printRow(withoutReports() ? "blocklist, its extension silent, no kernel reports" : "blocklist, its extension silent",
                     "a browser at its vendor path", {row.how, std::nullopt}, end);
            return end;
        }));
    }
    expectLikeTheDirectStart(browserEnds, SIGTERM);
}

// An allowlist session judges every process of the machine: it runs inside namespaces of its own, where
// the daemon sees only this test's processes. A display client is not allowed however it hides what it
// runs or when it reaches the display through a relay, whatever the relay's shape (the relay itself,
// a distribution program that opened a display connection since the session armed, is ended); the
// distribution's interpreter running the user's window script is that script; the product's own signed
// code is not exempt once it carries a library of another signer or a display connection, nor a copy of
// it outside its installed place. A connection no process holds (passed over a socket and not received)
// is reported, and judged once it is held. A member of the desktop catalogue or an allowed program that
// runs a library of the user's is neither. A member of the desktop catalogue (one written as a script
// too), a distribution program without a window, and an allowed program stay; a distribution program
// with the window it had when the session armed does not.
TEST(HiddenProgramsInOwnNamespaces, AnAllowlistSessionEndsThemWithinATickOfTheDirectStart) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "the Guardian daemon runs as root; these tests need root";
    }
    if (!machineInterpreter()) {
        GTEST_SKIP() << "no x86-64 interpreter at its usual places";
    }
    QUENLITH_ONLY_INSIDE_OWN_NAMESPACES(ownNamespaces());
    GuardianSystem system;
    const ReportAtTheEnd report(system);
    const auto launches = installInterpreter(system);
    const auto interpreter = *launches.at(1).interpreter;
    system.startSupervisor();
    system.enrollUser();
    if (!userMayUnshare(system)) {
        GTEST_SKIP() << "the test user cannot make namespaces of its own here";
    }
    auto app = system.startPeer(system.programs().applicationPeer, "app", system.user());
    auto link = app->link(15s);
    ASSERT_EQ(link.hello().result(), "ok");

    const auto x11 = (system.root() / "tmp/.X11-unix/X7").string();
    const identity::DisplayServer display(x11);
    const auto viewer = installRootOwned(system, IDENTITY_TEST_PROCESS, system.root() / "opt/viewer/viewer");
    const auto folder = userFolder(system, "escapes");
    const auto library = userCopy(system, PRELOADED_LIBRARY, folder);
    for (const char* name : {"mnt", "tmp", "big", "application", "loader"}) {
        userFolder(system, "escapes/" + std::string(name));
    }
    // Padded beyond the digest's limit, sparse: it runs as the viewer does.
    const auto big = userCopy(system, viewer, folder / "big");
    stdfs::resize_file(big, (std::uintmax_t{1} << 30) + (64u << 20));
    const auto agent = system.installedAgentBundle() / "Contents/MacOS/QuenlithRuntime";
    const auto application = userCopy(system, system.programs().applicationPeer, folder / "application");
    // Distribution programs: one that opens a window, one of the desktop catalogue (the notification
    // service), the interpreter of the user's window script, and one that connects and starts a program.
    const auto distributionViewer = installRootOwned(system, IDENTITY_TEST_PROCESS, system.root() / "usr/bin/example-viewer");
    const auto notifications = installRootOwned(system, IDENTITY_TEST_PROCESS, system.root() / "usr/bin/xfce4-notifyd");
    const auto connector = installRootOwned(system, IDENTITY_TEST_PROCESS, system.root() / "usr/bin/connect-and-run");
    const std::optional<stdfs::path> python =
        stdfs::exists("/usr/bin/python3")
            ? std::optional(installRootOwned(system, stdfs::canonical("/usr/bin/python3"), system.root() / "usr/bin/python3"))
            : std::nullopt;
    const auto script = folder / "window.py";
    std::ofstream(script) << "import socket, sys, time\n"
                             "s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)\n"
                             "s.connect(sys.argv[1])\n"
                             "time.sleep(3600)\n";
    ASSERT_EQ(::chown(script.c_str(), system.user(), system.user()), 0);
    // A program the session allows, with a window, and a window script of the user's that it allows;
    // a copy of the system's interpreter in the home folder.
    const auto allowed = distinctCopy(system, IDENTITY_TEST_PROCESS, system.root() / "opt/allowed/allowed");
    const auto allowedScript = folder / "allowed-window.py";
    stdfs::copy_file(script, allowedScript);
    std::ofstream(allowedScript, std::ios::app) << "# allowed\n";
    ASSERT_EQ(::chown(allowedScript.c_str(), system.user(), system.user()), 0);
    const auto loaderCopy = userCopy(system, stdfs::canonical(interpreter), folder / "loader");
    // An installed browser, and a copy of it in the home folder with one byte changed: no longer that
    // browser, and unguarded in a blocklist session.
    // (Distinct from the viewer, which would otherwise be a copy of that browser.)
    const auto browser = distinctCopy(system, IDENTITY_TEST_PROCESS, system.root() / "opt/google/chrome/chrome");
    userFolder(system, "escapes/browser");
    const auto changedBrowser = userCopy(system, browser, folder / "browser");
    {
        std::fstream bytes(changedBrowser, std::ios::binary | std::ios::in | std::ios::out);
        bytes.seekp(-2, std::ios::end);
        bytes.put('~');
    }
    // Started with a window: `arguments` or "sleep --connect <display>".
    const auto withWindow = [&](const stdfs::path& program, std::vector<std::string> arguments = {}) {
        if (arguments.empty()) {
            arguments = {"sleep", "--connect", x11};
        }
        const auto before = display.connections();
        auto child = system.startAsUser(program, arguments);
        EXPECT_TRUE(eventually([&] { return display.connections() > before; }));
        return child;
    };
    // Running with its window when the session arms: neither a distribution program nor the user's
    // script that the distribution's interpreter runs stays.
    // How a program that takes a while to show its window ends, from the moment it showed (the display
    // accepted its connection): a chain of relays set up step by step, an interpreter that starts first.
    const auto fromItsWindow = [&](const stdfs::path& program, const std::vector<std::string>& arguments) {
        const auto before = display.connections();
        auto child = system.startAsUser(program, arguments);
        ProgramEnd end;
        const bool shown = eventually([&] { return display.connections() > before; }, 15s, 1ms);
        const auto shownAt = std::chrono::steady_clock::now();
        end.exit = child.wait(shown ? 15s : 0s);
        end.after = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - shownAt);
        if (!end.exit) {
            child.signal(SIGKILL);
            child.wait();
        }
        return end;
    };
    auto runningBeforeArming = withWindow(distributionViewer);
    std::optional<platform::proc::Child> scriptBeforeArming;
    if (python) {
        scriptBeforeArming.emplace(withWindow(*python, {script.string(), x11}));
    }
    // A distribution program that forwards one connection to the display, as an X11 forwarding session
    // or a socket relay does: the display server sees only it.
    const auto relay = installRootOwned(system, IDENTITY_TEST_PROCESS, system.root() / "usr/bin/display-relay");
    const auto throughRelay = [&](const std::string& name, bool tcp) {
        const auto ready = shellWord(folder / (name + ".ready"));
        const auto listen = tcp ? std::string("tcp") : shellWord(folder / (name + ".sock"));
        const auto target = tcp ? "tcp:$(cat " + ready + ")" : listen;
        // What a run before this one left (a row may run twice) is removed first.
        return runScriptAsUser(system,
                               "rm -f " + ready + (tcp ? "" : " " + listen) + "; " + shellWord(relay) +
                                   " relay --listen " + listen + " --to " + shellWord(x11) +
                                   " --ready " + ready + " & while [ ! -s " + ready + " ]; do sleep 0.05; done; exec " +
                                   shellWord(viewer) + " sleep --connect " + target,
                               false, 15s);
    };

    Messages::SessionPlan plan;
    plan.applicationMode = policy::PolicyApplicationMode::allowlist;
    plan.goal = "Finish the quarterly report";
    plan.durationMinutes = 5;
    plan.listedExecutables = {allowed, allowedScript};
    const auto begun = armThroughAgent(system, link, plan);
    ASSERT_EQ(begun.result(), "ok");
    const auto armedAt = std::chrono::steady_clock::now();
    if (scriptBeforeArming) {
        ProgramEnd end;
        end.exit = scriptBeforeArming->wait(kTick + kSlack);
        end.after = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - armedAt);
        if (!end.exit) {
            scriptBeforeArming->signal(SIGKILL);
            scriptBeforeArming->wait();
        }
        printRow("allowlist, nothing allowed", "the user's window script",
                 {"run by the distribution's python3 since before the session armed", std::nullopt}, end);
        EXPECT_TRUE(endedBy(end, SIGTERM)) << describe(end);
    }
    // Only the desktop's members keep what they ran with before the session armed: a distribution
    // program with a window is judged as one that opened it since.
    {
        ProgramEnd end;
        end.exit = runningBeforeArming.wait(kTick + kSlack);
        end.after = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - armedAt);
        if (!end.exit) {
            runningBeforeArming.signal(SIGKILL);
            runningBeforeArming.wait();
        }
        printRow("allowlist, nothing allowed", "a distribution program without a desktop entry",
                 {"with the window it had when the session armed", std::nullopt}, end);
        EXPECT_TRUE(endedBy(end, SIGTERM)) << describe(end);
    }

    const std::string connect = " sleep --connect " + shellWord(x11);
    const std::string preload = "LD_PRELOAD=" + shellWord(library) + " QUENLITH_TEST_DISPLAY_SOCKET=" + shellWord(x11);
    const auto socket = [&](const std::string& name) { return shellWord(system.root() / "peers" / name / "peer.sock"); };
    struct Row {
        std::string program;
        std::string how;
        std::function<ProgramEnd()> run;
    };
    const std::vector<Row> rows = {
        {"a display client", "directly",
         [&] { return runAsUser(system, launches[0], viewer, {"sleep", "--connect", x11}, 15s); }},
        {"a display client", "bound into a mount namespace of its own",
         [&] {
             return runScriptAsUser(system,
                                    "mount --bind " + shellWord(viewer.parent_path()) + " " + shellWord(folder / "mnt") +
                                        " && exec " + shellWord(folder / "mnt" / viewer.filename()) + connect,
                                    true, 15s);
         }},
        {"a display client", "copied to a tmpfs of a mount namespace of its own",
         [&] {
             return runScriptAsUser(system,
                                    "mount -t tmpfs none " + shellWord(folder / "tmp") + " && cp " + shellWord(viewer) + " " +
                                        shellWord(folder / "tmp") + " && exec " + shellWord(folder / "tmp" / viewer.filename()) +
                                        connect,
                                    true, 15s);
         }},
        {"a display client", "padded sparse beyond 1 GiB",
         [&] { return runAsUser(system, launches[0], big, {"sleep", "--connect", x11}, 15s); }},
        {"a display client", "from a network namespace of its own",
         [&] {
             return runAsUser(system, {"", std::nullopt}, "/usr/bin/unshare",
                              {"-rn", viewer.string(), "sleep", "--connect", x11}, 15s);
         }},
        {"a display client", "through a relay under /usr/bin on a Unix socket",
         [&] { return throughRelay("relay-unix", false); }},
        {"a display client", "through a relay under /usr/bin on a TCP port",
         [&] { return throughRelay("relay-tcp", true); }},
        {"the product's agent", "LD_PRELOAD of a library that opens the display",
         [&] { return runScriptAsUser(system, preload + " exec " + shellWord(agent) + " --socket " + socket("own-agent-1"), false, 15s); }},
        {"a copy of the product's application", "LD_PRELOAD of a library that opens the display",
         [&] {
             return runScriptAsUser(system, preload + " exec " + shellWord(application) + " --socket " + socket("own-app"),
                                    false, 15s);
         }},
        {"the product's agent", "holding a display connection it was given",
         [&] {
             return runAsUser(system, {"", std::nullopt}, connector,
                              {"exec-connected", x11, agent.string(), "--socket",
                               (system.root() / "peers/own-agent-3/peer.sock").string()},
                              15s);
         }},
        {"a member of the desktop catalogue", "LD_PRELOAD of the user's library that opens the display",
         [&] { return runScriptAsUser(system, preload + " exec " + shellWord(notifications) + " sleep", false, 15s); }},
        {"an allowed program", "LD_PRELOAD of the user's library that opens the display",
         [&] { return runScriptAsUser(system, preload + " exec " + shellWord(allowed) + " sleep", false, 15s); }},
        {"a copy of an installed browser", "in the home folder with one byte changed",
         [&] { return runAsUser(system, launches[0], changedBrowser, {"sleep", "--connect", x11}, 15s); }},
        {"a distribution program without a desktop entry", "opening a display connection",
         [&] { return runAsUser(system, {"", std::nullopt}, distributionViewer, {"sleep", "--connect", x11}, 15s); }},
        {"a relay under /usr/bin", "relaying over pipes",
         [&] {
             const auto in = shellWord(folder / "relay-in"), out = shellWord(folder / "relay-out");
             return fromItsWindow("/bin/sh", {"-c", "rm -f " + in + " " + out + "; mkfifo " + in + " " + out +
                                                        " || exit 1; " + shellWord(viewer) + " sleep 0<>" + out + " 1<>" +
                                                        in + " & exec " + shellWord(relay) + " relay --listen stdio --to " +
                                                        shellWord(x11) + " 0<>" + in + " 1<>" + out});
         }},
        {"a relay under /usr/bin", "relaying datagrams",
         [&] {
             const auto ready = shellWord(folder / "relay-udp.ready");
             return fromItsWindow("/bin/sh", {"-c", "rm -f " + ready + "; (while [ ! -s " + ready +
                                                        " ]; do sleep 0.05; done; exec " +
                                                        shellWord(viewer) + " sleep --connect udp:$(cat " + ready +
                                                        ")) & exec " + shellWord(relay) + " relay --listen udp --to " +
                                                        shellWord(x11) + " --ready " + ready});
         }},
        {"a relay under /usr/bin", "second of two relays in a row",
         [&] {
             const auto first = shellWord(folder / "relay-first.sock"), second = shellWord(folder / "relay-second.sock");
             const auto firstReady = shellWord(folder / "relay-first.ready");
             const auto secondReady = shellWord(folder / "relay-second.ready");
             return fromItsWindow(
                 "/bin/sh", {"-c", "rm -f " + first + " " + second + " " + firstReady + " " + secondReady +
                                       "; (while [ ! -s " + secondReady + " ]; do sleep 0.05; done; " + shellWord(relay) +
                                       " relay --listen " + first + " --to " + second + " --ready " + firstReady +
                                       " & while [ ! -s " + firstReady + " ]; do sleep 0.05; done; exec " +
                                       shellWord(viewer) + " sleep --connect " + first + ") & exec " + shellWord(relay) +
                                       " relay --listen " + second + " --to " + shellWord(x11) + " --ready " + secondReady});
         }},
        {"a relay under /usr/bin", "on a socket pair of a network namespace no process is in",
         [&] {
             return fromItsWindow(relay, {"relay", "--listen", "netns-pair", "--to", x11, "--client", viewer.string()});
         }},
    };
    // A row is timed from its connection to the display.
    std::vector<ProgramEnd> ends;
    for (const auto& row : rows) {
        ends.push_back(againIfLate(ends.empty() ? nullptr : &ends.front(), [&] {
            return timedFromItsConnection(display, [&] {
                const auto end = row.run();
                printRow("allowlist, nothing allowed", row.program, {row.how, std::nullopt}, end);
                return end;
            });
        }));
    }
    // Nor can the user have the loader run the product's agent with that library: the agent is
    // execute-only, so the loader cannot read it, and it ends before any code of the agent runs.
    {
        const auto loaded = runScriptAsUser(system,
                                            "QUENLITH_TEST_DISPLAY_SOCKET=" + shellWord(x11) + " exec " +
                                                shellWord(interpreter) + " --preload " + shellWord(library) + " " +
                                                shellWord(agent) + " --socket " + socket("own-agent-2"),
                                            false, 15s);
        printRow("allowlist, nothing allowed", "the product's agent", {"loader --preload of that library", std::nullopt},
                 loaded);
        EXPECT_TRUE(loaded.exit && loaded.exit->exited && loaded.exit->status != 0) << describe(loaded);
    }
    // The test's display is no X server Guardian can ask, so every scan that meets a connection of the
    // user's to it is incomplete ("scan_display_ungoverned", said below while one is in flight), and an
    // ended program's termination is not settled by the next scan: its forced step may end a later copy
    // of the same program (SIGKILL) before the scan does.
    for (const auto& end : ends) {
        expectWithinATickOf(ends.front(), end, 0);
        EXPECT_TRUE(endedBy(end, SIGTERM) || endedBy(end, SIGKILL)) << describe(end);
    }
    if (python) {
        const auto end = againIfLate(&ends.front(), [&] {
            const auto end = fromItsWindow(*python, {script.string(), x11});
            printRow("allowlist, nothing allowed", "the user's window script", {"run by the distribution's python3", std::nullopt},
                     end);
            return end;
        });
        expectWithinATickOf(ends.front(), end, SIGTERM);
    }

    // A connection passed over a socket and not received: no process holds it, and the status says so
    // rather than "no window"; once it is received, its holder is judged.
    {
        const auto ready = folder / "in-flight.ready";
        auto inFlight = system.startAsUser(viewer, {"sleep", "--connect", x11, "--in-flight", "--ready", ready.string()});
        const auto said = [](const std::vector<std::string>& reasons, std::string_view reason) {
            return std::find(reasons.begin(), reasons.end(), reason) != reasons.end();
        };
        const auto unheld = [&] { return said(link.health().reasonCodes(), "scan_display_connection_unheld"); };
        std::vector<std::string> reasons;
        EXPECT_TRUE(eventually(
            [&] {
                reasons = link.health().reasonCodes();
                return stdfs::exists(ready) && said(reasons, "scan_display_connection_unheld");
            },
            15s, 50ms));
        // A connection of the user's to a display no server was asked about: the scan says so as well.
        EXPECT_TRUE(said(reasons, "scan_display_ungoverned"));
        EXPECT_FALSE(inFlight.poll().has_value()) << "nothing held the connection, yet the program went";
        const auto landed = std::chrono::steady_clock::now();
        inFlight.signal(SIGUSR2);
        ProgramEnd end;
        end.exit = inFlight.wait(15s);
        end.after = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - landed);
        if (!end.exit) {
            inFlight.signal(SIGKILL);
            inFlight.wait();
        }
        printRow("allowlist, nothing allowed", "a display client", {"its connection in flight, then received", std::nullopt}, end);
        expectWithinATickOf(ends.front(), end, SIGTERM);
        EXPECT_TRUE(eventually([&] { return !unheld(); }, 15s, 50ms));
    }

    // What stays: each is seen by the scans that end two display clients started after it.
    {
        std::vector<std::pair<std::string, platform::proc::Child>> staying;
        staying.emplace_back("a member of the desktop catalogue with a window", withWindow(notifications));
        staying.emplace_back("a distribution program without a window",
                             system.startAsUser(distributionViewer, {"sleep"}));
        staying.emplace_back("an allowed program with a window", withWindow(allowed));
        staying.emplace_back("an allowed program with a window, through a copy of the loader",
                             withWindow(loaderCopy, {allowed.string(), "sleep", "--connect", x11}));
        if (python) {
            staying.emplace_back("an allowed window script, run by the distribution's python3",
                                 withWindow(*python, {allowedScript.string(), x11}));
            // The distribution's screen reader is a python script on some systems: a member of the
            // desktop catalogue started after the session armed, by its own first line.
            const auto reader = system.root() / "usr/bin/orca";
            std::ofstream(reader) << "#!" << python->string() << "\n"
                                  << "import socket, sys, time\n"
                                     "s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)\n"
                                     "s.connect(sys.argv[1])\n"
                                     "time.sleep(3600)\n";
            stdfs::permissions(reader, stdfs::perms(0755));
            staying.emplace_back("a member of the desktop catalogue that is a python script",
                                 withWindow(reader, {x11}));
        }
        // Each sentinel runs a file of its own: a blocked program's forced step holds and ends every
        // process of its user that runs the same file and started since (what a program that forks and
        // lets each parent exit leaves is told from a fresh start of that file by nothing the kernel
        // vouches for), so a copy of the viewer started within its 1.5 s would be ended by SIGKILL there,
        // before a scan could show itself by a SIGTERM.
        std::vector<stdfs::path> sentinels;
        for (int round = 0; round < 2; ++round) {
            sentinels.push_back(installRootOwned(system, IDENTITY_TEST_PROCESS,
                                                 system.root() / ("opt/sentinel-" + std::to_string(round) + "/sentinel")));
        }
        const auto watchedFrom = std::chrono::steady_clock::now();
        for (const auto& sentinelProgram : sentinels) {
            const auto sentinel = runAsUser(system, launches[0], sentinelProgram, {"sleep", "--connect", x11}, 15s);
            ASSERT_TRUE(endedBy(sentinel, SIGTERM)) << describe(sentinel);
        }
        for (auto& [what, child] : staying) {
            const auto exit = child.poll();
            const ProgramEnd end{exit, std::chrono::duration_cast<std::chrono::milliseconds>(
                                           std::chrono::steady_clock::now() - watchedFrom)};
            printRow("allowlist, two programs allowed", what, {"stays", std::nullopt}, end);
            EXPECT_FALSE(exit.has_value()) << what << ": " << describe(end);
            child.signal(SIGKILL);
            child.wait();
        }
    }
}

} // namespace
} // namespace quenlith::testing::guardian::escapes

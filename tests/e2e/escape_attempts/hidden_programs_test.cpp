// Programs that hide what they run from a scan that reads paths, under a running session of the real
// daemon, as the test user: started from a mount of a namespace of the user's own (a folder bound
// elsewhere, a copy on a tmpfs only that namespace sees), through the interpreter with a preloaded
// library that looks like a program, as a copy touched over and over, as the product's own signed code
// carrying a preloaded library, padded beyond what is digested, or reaching the display through a
// relay. Each must end the way the direct start ends, within a tick of it. The tests print their table.
#include <sys/stat.h>
#include <unistd.h>

#include <thread>

#include "escape_fixture.hpp"
#include "identity_fixture.hpp"

namespace quenlith::testing::guardian::escapes {
namespace {

using namespace std::chrono_literals;

std::string shellWord(const stdfs::path& path) { return "'" + path.string() + "'"; }

class HiddenProgramsTest : public SessionTest {
protected:
    void SetUp() override {
        if (!machineInterpreter()) {
            GTEST_SKIP() << "no x86-64 interpreter at its usual places";
        }
        SessionTest::SetUp();
    }
};

// A blocklist session naming the demo program by digest, and a browser at its vendor path once the
// agent's contact has gone stale (its extension silent).
TEST_F(HiddenProgramsTest, ABlocklistSessionEndsThemWithinATickOfTheDirectStart) {
    if (!userMayUnshare(system())) {
        GTEST_SKIP() << "the test user cannot make namespaces of its own here";
    }
    const auto browser = installRootOwned(system(), IDENTITY_TEST_PROCESS, system().root() / "opt/google/chrome/chrome");
    const auto launches = installInterpreter(system());
    const auto interpreter = *launches.at(1).interpreter;
    const auto folder = userFolder(system(), "escapes");
    const auto library = userCopy(system(), PROGRAM_LIKE_LIBRARY, folder);
    for (const char* name : {"mnt", "tmp", "browser-mnt", "copies"}) {
        userFolder(system(), "escapes/" + std::string(name));
    }
    const auto demo = system().installedDemoApplication();
    const auto copy = folder / "copies" / demo.filename();
    // Touches the copy every millisecond: a loop of the shell's touch command is too slow on a busy
    // machine (tens of milliseconds a round) to change the copy between a scan and its signal every
    // time, which is what a re-check that judges the scan's identity alone falls for.
    const auto toucher = installRootOwned(system(), IDENTITY_TEST_PROCESS, system().root() / "usr/bin/touch-loop");

    // Long enough for every row to run its whole limit when a way around is found.
    auto plan = demoPlan();
    plan.durationMinutes = 5;
    const auto begun = arm(plan);
    ASSERT_EQ(begun.result(), "ok");
    const auto armedAt = std::chrono::steady_clock::now();

    struct Row {
        std::string how;
        std::function<ProgramEnd()> run;
    };
    const std::string session = "blocklist, the demo named by digest";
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
    };
    std::vector<ProgramEnd> demoEnds;
    for (const auto& row : demoRows) {
        demoEnds.push_back(row.run());
        printRow(session, "the demo program", {row.how, std::nullopt}, demoEnds.back());
    }
    expectLikeTheDirectStart(demoEnds, SIGTERM);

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
    };
    std::vector<ProgramEnd> browserEnds;
    for (const auto& row : browserRows) {
        browserEnds.push_back(row.run());
        printRow("blocklist, its extension silent", "a browser at its vendor path", {row.how, std::nullopt},
                 browserEnds.back());
    }
    expectLikeTheDirectStart(browserEnds, SIGTERM);
}

// An allowlist session judges every process of the machine: it runs inside namespaces of its own, where
// the daemon sees only this test's processes. A display client is not allowed however it hides what it
// runs or when it reaches the display through a relay; the product's own signed code is not exempt once
// it carries a library of another signer, nor a copy of it outside its installed place.
TEST(HiddenProgramsInOwnNamespaces, AnAllowlistSessionEndsThemWithinATickOfTheDirectStart) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "the Guardian daemon runs as root; these tests need root";
    }
    if (!machineInterpreter()) {
        GTEST_SKIP() << "no x86-64 interpreter at its usual places";
    }
    QUENLITH_ONLY_INSIDE_OWN_NAMESPACES(ownNamespaces());
    GuardianSystem system;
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
    for (const char* name : {"mnt", "tmp", "big", "application"}) {
        userFolder(system, "escapes/" + std::string(name));
    }
    // Padded beyond the digest's limit, sparse: it runs as the viewer does.
    const auto big = userCopy(system, viewer, folder / "big");
    stdfs::resize_file(big, (std::uintmax_t{1} << 30) + (64u << 20));
    const auto agent = system.installedAgentBundle() / "Contents/MacOS/QuenlithRuntime";
    const auto application = userCopy(system, system.programs().applicationPeer, folder / "application");
    // A distribution program that forwards one connection to the display, as an X11 forwarding session
    // or a socket relay does: the display server sees only it.
    const auto relay = installRootOwned(system, IDENTITY_TEST_PROCESS, system.root() / "usr/bin/display-relay");
    const auto throughRelay = [&](const std::string& name, bool tcp) {
        const auto ready = shellWord(folder / (name + ".ready"));
        const auto listen = tcp ? std::string("tcp") : shellWord(folder / (name + ".sock"));
        const auto target = tcp ? "tcp:$(cat " + ready + ")" : listen;
        return runScriptAsUser(system,
                               shellWord(relay) + " relay --listen " + listen + " --to " + shellWord(x11) +
                                   " --ready " + ready + " & while [ ! -s " + ready + " ]; do sleep 0.05; done; exec " +
                                   shellWord(viewer) + " sleep --connect " + target,
                               false, 15s);
    };

    Messages::SessionPlan plan;
    plan.applicationMode = policy::PolicyApplicationMode::allowlist;
    plan.goal = "Finish the quarterly report";
    plan.durationMinutes = 5;
    const auto begun = armThroughAgent(system, link, plan);
    ASSERT_EQ(begun.result(), "ok");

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
        {"the product's agent", "loader --preload of that library",
         [&] {
             return runScriptAsUser(system,
                                    "QUENLITH_TEST_DISPLAY_SOCKET=" + shellWord(x11) + " exec " + shellWord(interpreter) +
                                        " --preload " + shellWord(library) + " " + shellWord(agent) + " --socket " +
                                        socket("own-agent-2"),
                                    false, 15s);
         }},
        {"a copy of the product's application", "LD_PRELOAD of a library that opens the display",
         [&] {
             return runScriptAsUser(system, preload + " exec " + shellWord(application) + " --socket " + socket("own-app"),
                                    false, 15s);
         }},
    };
    std::vector<ProgramEnd> ends;
    for (const auto& row : rows) {
        ends.push_back(row.run());
        printRow("allowlist, nothing allowed", row.program, {row.how, std::nullopt}, ends.back());
    }
    expectLikeTheDirectStart(ends, SIGTERM);
}

} // namespace
} // namespace quenlith::testing::guardian::escapes

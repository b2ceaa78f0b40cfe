// Windows whose connection no descriptor table of their program shows, under an allowlist session of
// the real daemon, on an Xvfb of the test's own: the display server names the process of every client,
// and a client the session does not allow is closed and its program ended, however the connection is
// kept (a thread's own descriptor table, an io_uring ring, in flight between two sockets) or relayed by
// a distribution program that connected before the session armed. A client closed reaches no window
// afterwards; an allowed program keeps its window. The test prints its table.
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "escape_fixture.hpp"
#include "own_xvfb.hpp"

namespace quenlith::testing::guardian::escapes {
namespace {

using namespace std::chrono_literals;

std::string readAll(const stdfs::path& file) {
    std::ifstream in(file);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// The window a holder reported, once it has one.
std::optional<std::uint32_t> reportedWindow(const stdfs::path& report) {
    const auto text = readAll(report);
    const auto at = text.find("window ");
    if (at == std::string::npos || text.find('\n', at) == std::string::npos) {
        return std::nullopt;
    }
    return static_cast<std::uint32_t>(std::stoul(text.substr(at + 7)));
}

// Starts `program` with `arguments` as the test user and measures its end from the moment its window
// shows (the holder reports it in `report`): "still running" after `limit`.
ProgramEnd fromItsWindow(GuardianSystem& system, const stdfs::path& program, const std::vector<std::string>& arguments,
                         const stdfs::path& report, std::chrono::milliseconds limit = 15s) {
    auto child = system.startAsUser(program, arguments);
    ProgramEnd end;
    const bool shown = eventually([&] { return reportedWindow(report).has_value() || child.poll().has_value(); }, 15s, 1ms);
    const auto shownAt = std::chrono::steady_clock::now();
    end.exit = child.exit() ? child.exit() : child.wait(shown ? limit : 0s);
    end.after = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - shownAt);
    if (!end.exit) {
        child.signal(SIGKILL);
        child.wait();
    }
    return end;
}

TEST(DisplayServerInOwnNamespaces, AnAllowlistSessionClosesEveryWindowItDoesNotAllow) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "the Guardian daemon runs as root; these tests need root";
    }
    if (::access("/usr/bin/Xvfb", X_OK) != 0 || ::access("/usr/bin/socat", X_OK) != 0) {
        GTEST_SKIP() << "Xvfb or socat is not installed (scripts/bootstrap.sh installs them)";
    }
    QUENLITH_ONLY_INSIDE_OWN_NAMESPACES(ownNamespaces());
    GuardianSystem system;
    const ReportAtTheEnd report(system);
    const OwnXvfb xvfb(system.root());
    ASSERT_TRUE(xvfb.running()) << "the test's Xvfb did not start";
    const std::string x11 = xvfb.socket().string();
    system.startSupervisor();
    system.enrollUser();
    auto app = system.startPeer(system.programs().applicationPeer, "app", system.user());
    auto link = app->link(15s);
    ASSERT_EQ(link.hello().result(), "ok");

    const auto folder = userFolder(system, "display");
    const auto holder = installRootOwned(system, DISPLAY_HOLDER, system.root() / "opt/holder/holder");
    const auto allowed = distinctCopy(system, DISPLAY_HOLDER, system.root() / "opt/allowed/holder");
    const auto socat = installRootOwned(system, "/usr/bin/socat", system.root() / "usr/bin/socat");
    int reports = 0;
    const auto newReport = [&] { return folder / ("report-" + std::to_string(++reports)); };
    // A relay of the distribution connected to the display, reached through two FIFOs; and a holder
    // that speaks through them.
    const auto relayThroughFifos = [&](const std::string& name) {
        const auto in = folder / (name + ".in"), out = folder / (name + ".out");
        const auto made = runScriptAsUser(system, "mkfifo " + shellWord(in) + " " + shellWord(out), false, 10s);
        EXPECT_TRUE(made.exit && made.exit->exited && made.exit->status == 0);
        return std::pair{system.startAsUser("/bin/sh", {"-c", "exec " + shellWord(socat) + " UNIX-CONNECT:" + x11 +
                                                                  " STDIO 0<>" + shellWord(in) + " 1<>" + shellWord(out)}),
                         "exec " + shellWord(holder) + " direct - %REPORT% 0<>" + shellWord(out) + " 1<>" + shellWord(in)};
    };
    const auto withReport = [](std::string script, const stdfs::path& report) {
        return script.replace(script.find("%REPORT%"), 8, shellWord(report));
    };

    // Before the session arms: a relay that nothing uses yet, and one that a holder draws through.
    auto [idleRelay, idleRelayClient] = relayThroughFifos("idle");
    auto [busyRelay, busyRelayClient] = relayThroughFifos("busy");
    const auto drawingReport = newReport();
    auto drawing = system.startAsUser("/bin/sh", {"-c", withReport(busyRelayClient, drawingReport)});
    ASSERT_TRUE(eventually([&] { return reportedWindow(drawingReport).has_value(); }, 15s));
    const auto allowedReport = newReport();
    auto allowedHolder = system.startAsUser(allowed, {"direct", x11, allowedReport.string()});
    ASSERT_TRUE(eventually([&] { return reportedWindow(allowedReport).has_value(); }, 15s));

    Messages::SessionPlan plan;
    plan.applicationMode = policy::PolicyApplicationMode::allowlist;
    plan.goal = "Finish the quarterly report";
    plan.durationMinutes = 5;
    plan.listedExecutables = {allowed};
    const auto begun = armThroughAgent(system, link, plan);
    ASSERT_EQ(begun.result(), "ok");
    const auto armedAt = std::chrono::steady_clock::now();
    const std::string session = "allowlist, one holder allowed";

    // What ran with a window before the session armed is judged as what opened one since: the relay
    // that nothing used yet is ended, and the window drawn through the other is closed with it (the
    // holder behind the FIFOs is no display client, and waits on).
    {
        ProgramEnd end;
        end.exit = idleRelay.wait(15s);
        end.after = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - armedAt);
        printRow(session, "a relay under /usr/bin connected before the session armed", {"from the arming", std::nullopt},
                 end);
        EXPECT_TRUE(end.exit.has_value()) << describe(end);
        EXPECT_LE(end.after, kTick + kSlack) << describe(end);
    }
    {
        const auto window = *reportedWindow(drawingReport);
        const bool closed = eventually([&] { return !xvfb.windowExists(window); }, 15s, 5ms);
        const ProgramEnd end{closed ? std::optional(platform::proc::ChildExit{true, 0, 0}) : std::nullopt,
                             std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - armedAt)};
        printRow(session, "a window drawn through another such relay", {"closed, from the arming", std::nullopt}, end);
        EXPECT_TRUE(closed) << "the window drawn through the relay stayed";
        EXPECT_LE(end.after, kTick + kSlack) << describe(end);
        drawing.signal(SIGKILL);
        drawing.wait();
    }

    struct Row {
        std::string how;
        std::function<ProgramEnd()> run;
    };
    const std::vector<Row> rows = {
        {"directly",
         [&] {
             const auto report = newReport();
             return fromItsWindow(system, holder, {"direct", x11, report.string()}, report);
         }},
        {"in a thread's own descriptor table",
         [&] {
             const auto report = newReport();
             return fromItsWindow(system, holder, {"thread-table", x11, report.string()}, report);
         }},
        {"only as an io_uring fixed file",
         [&] {
             const auto report = newReport();
             return fromItsWindow(system, holder, {"io-uring", x11, report.string()}, report);
         }},
        {"in flight 500 ms of every 505",
         [&] {
             const auto report = newReport();
             return fromItsWindow(system, holder, {"in-flight", x11, report.string()}, report);
         }},
    };
    std::vector<ProgramEnd> ends;
    for (const auto& row : rows) {
        ends.push_back(againIfLate(ends.empty() ? nullptr : &ends.front(), [&] {
            const auto end = row.run();
            printRow(session, "a holder of a display connection", {row.how, std::nullopt}, end);
            return end;
        }));
        if (ends.back().exit && ends.back().exit->exited && ends.back().exit->status == 4) {
            std::printf("skipped: io_uring is disabled on this machine\n");
            continue;
        }
        expectWithinATickOf(ends.front(), ends.back(), 0);
        EXPECT_FALSE(ends.back().exit && ends.back().exit->exited && ends.back().exit->status == 2)
            << "the holder could not show its window";
    }

    // The relay that nothing used when the session armed has gone: a holder that reaches for the
    // display through it gets no window.
    {
        const auto report = newReport();
        auto late = system.startAsUser("/bin/sh", {"-c", withReport(idleRelayClient, report)});
        std::this_thread::sleep_for(kTick + kSlack);
        const auto text = readAll(report);
        printRow(session, "a holder through that relay's FIFOs", {"after the session armed", std::nullopt},
                 {late.poll(), kTick + kSlack});
        EXPECT_EQ(text.find("window"), std::string::npos) << "a window through the relay: " << text;
        late.signal(SIGKILL);
        late.wait();
    }

    // The server closes the client it names: a holder that outlives its SIGTERM finds its connection
    // closed and its window gone. (Without a window it is a program like any other without one.)
    {
        const auto report = newReport();
        auto stubborn = system.startAsUser(holder, {"direct", x11, report.string(), "--ignore-term"});
        ASSERT_TRUE(eventually([&] { return reportedWindow(report).has_value(); }, 15s, 1ms));
        const auto shownAt = std::chrono::steady_clock::now();
        const auto window = *reportedWindow(report);
        const bool closed = eventually([&] { return !xvfb.windowExists(window); }, 15s, 5ms);
        const auto closedAfter =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - shownAt);
        EXPECT_TRUE(closed) << "its window is still there";
        EXPECT_TRUE(eventually([&] { return readAll(report).find("lost") != std::string::npos; }, 5s))
            << "the holder's questions still reached the server";
        printRow(session, "a holder that ignores SIGTERM", {"its window closed by the server", std::nullopt},
                 {closed ? std::optional(platform::proc::ChildExit{true, 0, 0}) : std::nullopt, closedAfter});
        EXPECT_LE(closedAfter, ends.front().after + kTick + kSlack);
        stubborn.signal(SIGKILL);
        stubborn.wait();
    }

    // What stays: the allowed holder, with its window, seen by every scan above.
    {
        const auto exit = allowedHolder.poll();
        printRow(session, "the allowed holder", {"stays", std::nullopt},
                 {exit, std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - armedAt)});
        EXPECT_FALSE(exit.has_value());
        EXPECT_EQ(readAll(allowedReport).find("lost"), std::string::npos);
        EXPECT_TRUE(xvfb.windowExists(*reportedWindow(allowedReport)));
        allowedHolder.signal(SIGKILL);
        allowedHolder.wait();
    }
    busyRelay.signal(SIGKILL);
    busyRelay.wait();
}

} // namespace
} // namespace quenlith::testing::guardian::escapes

// A blocked program mapped as code into a process already running, where nothing a scan keys an
// unchanged process on moves (the region it lands on could already run, or held an executable file of
// the same size, and the process touches none of its pages), under a running blocklist session of the
// real daemon, as the test user. The daemon hears of the mapping from the kernel and looks at the
// process then: each is ended by that early look (its log says so for that very process), never left
// for the scans' rotation of full looks, which comes round only many ticks later. Without the kernel's
// reports (refused, as a container without perf refuses them) the status says so, and each is still
// ended, by the rotation, as before. The tests print their table.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <thread>

#include "escape_fixture.hpp"

namespace quenlith::testing::guardian::escapes {
namespace {

using namespace std::chrono_literals;

// Longer than the rotation's bound for the few processes of this system (16 scans and one, 600 ms
// each), with room for a busy machine: a row that outlives it got away.
constexpr std::chrono::milliseconds kRotationLimit{40'000};

struct MappingRow {
    std::string how;
    std::vector<std::string> arguments; // after "sleep"; "--ready" is added
    // Only the scans' keys could catch it without the kernel's word: a helper that shares the address
    // space touches the program's pages, which the address space's resident pages show at the next scan.
    bool keyedToo = false;
};

class MappedCodeTest : public SessionTest {
protected:
    void prepareSystem(GuardianSystem& system) override {
        system.installDaemon(GUARDIAN_TEST_CLOCK_DAEMON);
        if (withoutReports()) {
            std::ofstream(system.root() / "mapping-reports-refused") << "\n";
        }
    }
    virtual bool withoutReports() const { return false; }

    // The rows, each mapping the demo program into a distribution program of the user's that ran idle
    // before; the data file is the user's, of the demo's size, holding no program.
    std::vector<MappingRow> rows() {
        const auto demo = system().installedDemoApplication();
        const auto folder = userFolder(system(), "mapped");
        const auto data = folder / "same-size.data";
        {
            std::ofstream out(data, std::ios::binary);
            out << std::string(static_cast<std::size_t>(stdfs::file_size(demo)), 'x');
        }
        if (::chown(data.c_str(), system().user(), system().user()) != 0) {
            throw std::runtime_error("cannot hand the data file to the test user");
        }
        return {
            {"over an executable reservation left untouched", {"--map-in-place-on-usr2", demo.string(), "executable"}},
            {"over an executable reservation read", {"--map-in-place-on-usr2", demo.string(), "executable-read"}},
            {"over an executable data file of the same size", {"--map-in-place-on-usr2", demo.string(), data.string()}},
            {"by a helper sharing its address space, over a reservation", {"--map-over-on-usr2", demo.string()}, true},
        };
    }

    // Starts the mapper as the user with `row`, lets the daemon see it idle, has it map the program and
    // waits at most `limit` for it to end.
    ProgramEnd mapAfterIdle(const stdfs::path& mapper, const MappingRow& row, std::chrono::milliseconds limit) {
        const auto ready = system().makeUserHome() / "mapper.ready";
        stdfs::remove(ready);
        std::vector<std::string> arguments{"sleep"};
        arguments.insert(arguments.end(), row.arguments.begin(), row.arguments.end());
        arguments.insert(arguments.end(), {"--ready", ready.string()});
        auto process = system().startAsUser(mapper, arguments);
        ProgramEnd end;
        end.pid = process.pid();
        EXPECT_TRUE(eventually([&] { return stdfs::exists(ready) || process.poll(); }, 15s));
        EXPECT_TRUE(stdfs::exists(ready)) << row.how << ": the mapper did not get ready";
        // Seen, and seen unchanged, by a few scans first.
        std::this_thread::sleep_for(2s);
        const auto mapped = std::chrono::steady_clock::now();
        if (process.signal(SIGUSR2)) {
            end.exit = process.wait(limit);
        }
        end.after = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - mapped);
        if (!end.exit) {
            process.signal(SIGKILL);
            process.wait();
        }
        return end;
    }

    // The daemon's log says that an early look found `pid` blocked.
    bool earlyLookEnded(pid_t pid) {
        const auto log = system().supervisorLog();
        const std::string line = "event=exec_blocked pid=" + std::to_string(pid);
        for (auto at = log.find(line); at != std::string::npos; at = log.find(line, at + 1)) {
            const std::size_t after = at + line.size();
            if (after == log.size() || !std::isdigit(static_cast<unsigned char>(log[after]))) {
                return true;
            }
        }
        return false;
    }

    std::vector<std::string> reasonCodes() { return link().health().reasonCodes(); }

    // A session of five minutes that blocks the demo, long enough for every row.
    bool armedForFiveMinutes() {
        auto plan = demoPlan();
        plan.durationMinutes = 5;
        return armSession(plan).result() == "ok";
    }
};

TEST_F(MappedCodeTest, EachIsEndedByTheLookTheKernelsReportStartsNotByTheRotation) {
    const auto mapper = installRootOwned(system(), IDENTITY_TEST_PROCESS, system().root() / "usr/bin/map-and-run");
    const auto table = rows();
    ASSERT_TRUE(armedForFiveMinutes());
    const auto codes = reasonCodes();
    EXPECT_EQ(std::count(codes.begin(), codes.end(), "mapping_reports_unavailable"), 0);
    for (const auto& row : table) {
        const auto end = mapAfterIdle(mapper, row, kRotationLimit);
        printRow("blocklist, the demo named by digest", "the demo program", {"mapped " + row.how, std::nullopt}, end);
        EXPECT_TRUE(endedBy(end, SIGTERM)) << row.how << ": " << describe(end);
        if (!row.keyedToo) {
            // Its last full look was two seconds before the mapping, and the next is 16 scans after that:
            // only the kernel's report could have made the daemon look at it in between.
            EXPECT_TRUE(earlyLookEnded(end.pid)) << row.how << ": not ended by the look the mapping started";
        }
    }
}

class MappedCodeWithoutReportsTest : public MappedCodeTest {
protected:
    bool withoutReports() const override { return true; }
};

TEST_F(MappedCodeWithoutReportsTest, TheStatusSaysSoAndEachIsStillEndedAsBefore) {
    const auto mapper = installRootOwned(system(), IDENTITY_TEST_PROCESS, system().root() / "usr/bin/map-and-run");
    const auto table = rows();
    ASSERT_TRUE(armedForFiveMinutes());
    const auto codes = reasonCodes();
    EXPECT_EQ(std::count(codes.begin(), codes.end(), "mapping_reports_unavailable"), 1);
    EXPECT_NE(system().supervisorLog().find("event=mapping_reports state=unavailable"), std::string::npos);

    const auto direct = runDemoProgram();
    printRow("blocklist, without mapping reports", "the demo program", {"directly", std::nullopt}, direct);
    EXPECT_TRUE(endedBy(direct, SIGTERM)) << describe(direct);
    EXPECT_LE(direct.after, kTick + kSlack) << describe(direct);
    const auto early = runAsUser(system(), {"", std::nullopt}, mapper, {"sleep", "--map", system().installedDemoApplication().string()}, 15s);
    printRow("blocklist, without mapping reports", "the demo program", {"mapped executable by a distribution program", std::nullopt}, early);
    EXPECT_TRUE(endedBy(early, SIGTERM)) << describe(early);
    EXPECT_LE(early.after, direct.after + kTick + kSlack) << describe(early);
    for (const auto& row : table) {
        const auto end = mapAfterIdle(mapper, row, kRotationLimit);
        printRow("blocklist, without mapping reports", "the demo program", {"mapped " + row.how, std::nullopt}, end);
        EXPECT_TRUE(endedBy(end, SIGTERM)) << row.how << ": " << describe(end);
        if (!row.keyedToo) {
            EXPECT_FALSE(earlyLookEnded(end.pid)) << row.how << ": an early look without a report to start it";
        }
    }
}

} // namespace
} // namespace quenlith::testing::guardian::escapes

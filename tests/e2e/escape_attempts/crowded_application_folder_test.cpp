// A user's application folder crowded with 50,000 empty folders (250 of 200), made while a session of
// the real daemon runs, as the test user's own: the desktop catalogue's walk stops at its cap, so the
// blocked demo program still ends within a tick of its direct start before the folders were made, the
// first time after they were and again once that walk is behind. The test prints its table.
#include "escape_fixture.hpp"

namespace quenlith::testing::guardian::escapes {
namespace {

using namespace std::chrono_literals;

class CrowdedApplicationFolderTest : public SessionTest {
protected:
    // The folder `relative` below the test user's home, and every folder between, the user's own.
    stdfs::path homeFolder(const stdfs::path& relative) {
        auto folder = system().makeUserHome();
        for (const auto& part : relative) {
            folder /= part;
            ownFolder(folder);
        }
        return folder;
    }
    void ownFolder(const stdfs::path& folder) {
        stdfs::create_directory(folder);
        if (::chown(folder.c_str(), system().user(), system().user()) != 0) {
            throw std::runtime_error("cannot hand " + folder.string() + " to the test user");
        }
    }
};

TEST_F(CrowdedApplicationFolderTest, TheBlockedProgramEndsWithinATickWhateverTheFoldersHold) {
    auto plan = demoPlan();
    plan.durationMinutes = 5;
    ASSERT_EQ(armSession(plan).result(), "ok");
    const pid_t guardian = system().daemonPid();
    ASSERT_GT(guardian, 0);

    const std::string session = "blocklist, the demo named by digest";
    const Launch direct{"directly", std::nullopt};
    std::vector<ProgramEnd> ends{runAsUser(system(), direct, system().installedDemoApplication(), {}, 15s)};
    printRow(session, "the demo program", direct, ends.back());

    const auto applications = homeFolder(".local/share/applications");
    for (int top = 0; top < 250; ++top) {
        const auto folder = applications / ("f" + std::to_string(top));
        ownFolder(folder);
        for (int inner = 0; inner < 200; ++inner) {
            ownFolder(folder / std::to_string(inner));
        }
    }
    for (const char* when : {"first after 50,000 folders were made", "again with the 50,000 folders"}) {
        ends.push_back(againIfLate(&ends.front(), [&] {
            const auto end = runAsUser(system(), direct, system().installedDemoApplication(), {}, 15s);
            printRow(session, "the demo program", {when, std::nullopt}, end);
            return end;
        }));
    }
    expectLikeTheDirectStart(ends, SIGTERM);
    EXPECT_EQ(system().daemonPid(), guardian) << "the daemon that judged them is not the one that was there";
    EXPECT_EQ(link().status().phase(), "active");
}

} // namespace
} // namespace quenlith::testing::guardian::escapes

// The daemon holds at most 64 connections. The enrolled user's own application may take every free slot,
// but a connection that never says hello gives its slot back once the hello deadline (10 s) has passed,
// so silent connections cannot keep the user's application and agent out for good.
#include "escape_fixture.hpp"

namespace quenlith::testing::guardian::escapes {
namespace {

using namespace std::chrono_literals;

TEST_F(SessionTest, ConnectionsThatNeverSayHelloAreDroppedAndTheirSlotsGiven) {
    // A session keeps the daemon up (an idle one would end itself and drop every connection anyway).
    const auto begun = armSession(demoPlan());
    ASSERT_EQ(begun.result(), "ok");
    const pid_t daemon = system().daemonPid();

    // Every free slot taken by a connection that says nothing.
    auto intruder = startApplication();
    std::vector<DaemonLink> silent;
    while (silent.size() < 64) {
        auto opened = intruder->connect(5s);
        if (!opened) {
            break;
        }
        silent.push_back(std::move(*opened));
    }
    ASSERT_FALSE(silent.empty());
    ASSERT_LT(silent.size(), 64u) << "the application's and the agent's greeted connections hold slots too";
    EXPECT_FALSE(intruder->connect(5s).has_value()) << "a connection beyond 64";

    // Within the hello deadline and a generous margin, each silent one is closed, and as many new
    // connections as there were silent ones are accepted and answered.
    EXPECT_TRUE(eventually(
        [&] {
            return std::none_of(silent.begin(), silent.end(), [](DaemonLink& link) { return link.valid(); });
        },
        30s, 100ms));
    std::vector<DaemonLink> again;
    for (std::size_t i = 0; i < silent.size(); ++i) {
        auto opened = intruder->connect(5s);
        ASSERT_TRUE(opened.has_value()) << "connection " << i + 1 << " after the silent ones: " << opened.error().message;
        again.push_back(std::move(*opened));
    }
    EXPECT_EQ(again.back().hello().result(), "ok");
    // The greeted connection kept its slot throughout.
    EXPECT_EQ(link().status().phase(), "active");
    EXPECT_EQ(system().daemonPid(), daemon) << "the daemon restarted during the test";
}

} // namespace
} // namespace quenlith::testing::guardian::escapes

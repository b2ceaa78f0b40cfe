// What a reading of the display servers keeps for judging, with display servers of the test's own: the
// clients of judged users' processes with what was read of them, the clients whose process cannot be
// told, and a pid that a later process took; and how the clients judged are closed.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <map>
#include <string>

#include "platform/proc/child_process.hpp"
#include "platform/proc/start_identity.hpp"
#include "policy_identity/policy_display_clients.hpp"
#include "support/test_user.hpp"

namespace quenlith::policyd {
namespace {

namespace display = platform::display;

// Display servers that list what the test says and record what they are asked to close. A display
// without a list cannot be reached.
struct FakeDisplays final : PolicyDisplayOpener {
    struct Server final : display::DisplayServer {
        FakeDisplays& displays;
        unsigned number;
        Server(FakeDisplays& d, unsigned n) : displays(d), number(n) {}
        std::expected<std::vector<display::DisplayClient>, display::DisplayError> clients() override {
            return displays.listed.at(number);
        }
        std::expected<bool, display::DisplayError> disconnect(const display::DisplayClient& client) override {
            displays.closed.emplace_back(number, client);
            return true;
        }
    };
    std::vector<unsigned> displays() const override {
        std::vector<unsigned> numbers{unreachable.begin(), unreachable.end()};
        for (const auto& [number, clients] : listed) {
            numbers.push_back(number);
        }
        return numbers;
    }
    std::expected<std::unique_ptr<display::DisplayServer>, display::DisplayError> open(unsigned number) const override {
        if (!listed.contains(number)) {
            return std::unexpected(display::DisplayError::unreachable);
        }
        return std::make_unique<Server>(const_cast<FakeDisplays&>(*this), number);
    }
    std::map<unsigned, std::vector<display::DisplayClient>> listed;
    std::set<unsigned> unreachable;
    std::vector<std::pair<unsigned, display::DisplayClient>> closed;
};

// A process of the test's user, running until the object goes.
struct UserProcess {
    explicit UserProcess(const testing::TestUser& user) {
        platform::proc::ChildOptions options;
        options.identity = platform::proc::ChildIdentity{user.uid(), user.gid(), {}};
        options.endsWithParent = true;
        child.emplace(platform::proc::spawnChild("/bin/sleep", {"60"}, options).value());
    }
    ~UserProcess() {
        child->signal(SIGKILL);
        child->wait();
    }
    pid_t pid() const { return child->pid(); }
    std::uint64_t start() const { return static_cast<std::uint64_t>(platform::proc::startIdentity(pid()).value()); }
    std::optional<platform::proc::Child> child;
};

class DisplayClientsReading : public ::testing::Test {
protected:
    void SetUp() override {
        if (::geteuid() != 0) {
            GTEST_SKIP() << "runs a process as a user of the test's own; needs root";
        }
    }
};

TEST_F(DisplayClientsReading, KeepsJudgedUsersClientsAndThoseWhoseProcessCannotBeTold) {
    const auto& user = testing::processTestUser();
    const auto judged = *PolicyJudgedUsers::parse(std::to_string(user.uid()) + "\n");
    const UserProcess process(user);
    pid_t ended = 0;
    {
        const UserProcess gone(user);
        ended = gone.pid();
    }
    auto displays = std::make_shared<FakeDisplays>();
    displays->listed[3] = {
        {0x200000, process.pid()},
        {0x400000, ::getpid()}, // root's: not judged
        {0x600000, std::nullopt},
        {0x800000, ended},
    };
    displays->unreachable = {4};
    PolicyDisplayClients clients(displays);
    const auto reading = clients.read(judged);
    const std::vector<PolicyDisplayClient> expected = {
        {3, {0x200000, process.pid()}, user.uid(), process.start(), false},
        {3, {0x600000, std::nullopt}, std::nullopt, std::nullopt, false},
        {3, {0x800000, ended}, std::nullopt, std::nullopt, false},
    };
    EXPECT_EQ(reading.clients, expected);
    EXPECT_EQ(reading.asked, std::set<unsigned>{3});
    EXPECT_EQ(reading.unasked, std::set<unsigned>{4});
    EXPECT_EQ(reading.processes(), std::set<pid_t>{process.pid()});

    EXPECT_EQ(clients.close(reading.clients), 3u);
    ASSERT_EQ(displays->closed.size(), 3u);
    EXPECT_EQ(displays->closed.front(), (std::pair<unsigned, display::DisplayClient>{3, {0x200000, process.pid()}}));
    EXPECT_EQ(clients.close({{4, {0x200000, process.pid()}, user.uid(), process.start(), false}}), 0u)
        << "a display that cannot be reached closes nothing";
}

// A client is remembered from the reading that first lists it: a process that started after that is
// not the one that connected (its pid was given again), whatever the server still says.
TEST_F(DisplayClientsReading, AProcessStartedAfterItsClientWasFirstListedIsNotItsOwner) {
    const auto& user = testing::processTestUser();
    const auto judged = *PolicyJudgedUsers::parse(std::to_string(user.uid()) + "\n");
    const UserProcess process(user);
    auto displays = std::make_shared<FakeDisplays>();
    std::int64_t now = static_cast<std::int64_t>(process.start()) - 1;
    PolicyDisplayClients clients(displays, [&] { return now; });
    // Listed a moment before the process started.
    displays->listed[0] = {{0x200000, process.pid()}};
    EXPECT_TRUE(clients.read(judged).clients.at(0).startedAfterConnecting);
    now += 1'000'000;
    displays->listed[0].push_back({0x400000, process.pid()});
    const auto later = clients.read(judged);
    ASSERT_EQ(later.clients.size(), 2u);
    EXPECT_TRUE(later.clients[0].startedAfterConnecting) << "remembered from its first listing";
    EXPECT_FALSE(later.clients[1].startedAfterConnecting) << "first listed after the process started";
    EXPECT_EQ(later.processes(), std::set<pid_t>{process.pid()}) << "its other client is its own";
    // A client that left is forgotten: its base listed again later is a new client.
    displays->listed[0] = {};
    clients.read(judged);
    displays->listed[0] = {{0x200000, process.pid()}};
    EXPECT_FALSE(clients.read(judged).clients.at(0).startedAfterConnecting);
}

// A client whose pid a process of a user not judged (root's) took is judged all the same: the process
// that connected is gone. Root's own client is left alone.
TEST_F(DisplayClientsReading, APidThatRootTookIsNoReasonToLeaveTheClient) {
    const auto judged = *PolicyJudgedUsers::parse(std::to_string(testing::processTestUser().uid()) + "\n");
    const auto rootStart = platform::proc::startIdentity(::getpid()).value();
    auto displays = std::make_shared<FakeDisplays>();
    displays->listed[0] = {{0x200000, ::getpid()}};
    PolicyDisplayClients listedBefore(displays, [&] { return rootStart - 1; });
    const auto reading = listedBefore.read(judged);
    ASSERT_EQ(reading.clients.size(), 1u);
    EXPECT_TRUE(reading.clients[0].startedAfterConnecting);
    EXPECT_TRUE(reading.processes().empty());
    PolicyDisplayClients listedAfter(displays, [&] { return rootStart + 1; });
    EXPECT_TRUE(listedAfter.read(judged).clients.empty());
}

} // namespace
} // namespace quenlith::policyd

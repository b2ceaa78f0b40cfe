// Staged files opened once and checked on their descriptor, and the bounded tool runner.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include <gtest/gtest.h>

#include "support/temp_root.hpp"
#include "update_helper/layout_tool_runner.hpp"
#include "update_helper/stable_file.hpp"

namespace quenlith::update_helper {
namespace {

using std::chrono::milliseconds;

void write(const std::filesystem::path& path, const std::string& bytes, mode_t mode = 0644) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
    ::chmod(path.c_str(), mode);
}

std::string refusal(const std::string& path, uid_t owner, std::int64_t bound) {
    auto file = StableFile::open(path, owner, bound);
    return file ? "opened" : file.error().message;
}

TEST(StableFile, OpensOnlyASingleLinkedPrivateRegularFileWithinItsBound) {
    testing::TempRoot root;
    const auto dir = root.path();
    write(dir / "good", "12345");
    write(dir / "linked", "12345");
    ::link((dir / "linked").c_str(), (dir / "second-link").c_str());
    std::filesystem::create_symlink(dir / "good", dir / "symlink");
    write(dir / "empty", "");
    write(dir / "group-writable", "12345", 0664);
    ::mkfifo((dir / "fifo").c_str(), 0600);
    const uid_t me = ::getuid();
    const std::string opened = "opened";
    const std::string unsafe = "staged input metadata is unsafe";
    const std::string unopenable = "staged input could not be opened safely";
    const struct {
        std::string name;
        uid_t owner;
        std::int64_t bound;
        std::string expected;
    } cases[] = {
        {"good", me, 5, opened},             // exactly the bound
        {"good", me, 4, unsafe},             // the bound plus one
        {"good", me + 1, 5, unsafe},         // another owner
        {"symlink", me, 5, unopenable},      // a link to a good file
        {"linked", me, 5, unsafe},           // a second hard link
        {"empty", me, 5, unsafe},
        {"group-writable", me, 5, unsafe},
        {"fifo", me, 5, unsafe},             // never blocks the open
        {"missing", me, 5, unopenable},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(refusal((dir / c.name).string(), c.owner, c.bound), c.expected) << c.name;
    }
}

TEST(StableFile, ReadsAndHashesThroughTheDescriptorItOpened) {
    testing::TempRoot root;
    const auto path = root.path() / "staged";
    write(path, "abc");
    auto file = StableFile::open(path.string(), ::getuid(), 10);
    ASSERT_TRUE(file);
    EXPECT_EQ(*file->sha256(), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");

    // Replaced in its folder after the open: the open file is still what is read.
    write(root.path() / "other", "zzzzzz");
    std::filesystem::rename(root.path() / "other", path);
    EXPECT_EQ(*file->read(10), "abc");
    EXPECT_EQ(*file->sha256(), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_EQ(file->read(2).error().message, "staged input exceeds its bound");
}

TEST(StableFile, NoticesGrowthPastTheBoundWhileReading) {
    testing::TempRoot root;
    const auto path = root.path() / "staged";
    write(path, "abc");
    auto file = StableFile::open(path.string(), ::getuid(), 10);
    ASSERT_TRUE(file);
    std::ofstream(path, std::ios::app) << "defg"; // 7 bytes, within the bound
    EXPECT_EQ(*file->read(10), "abcdefg");
    std::ofstream(path, std::ios::app) << "hijk"; // 11 bytes
    EXPECT_EQ(file->read(10).error().message, "staged input grew");
}

class Runner : public ::testing::Test {
protected:
    testing::TempRoot root;
    platform::layout::Layout layout{root.path(), root.path() / "tools"};
};

TEST_F(Runner, GivesTheToolOnlyTheFixedEnvironmentAndCapturesBothStreams) {
    ::setenv("UPDATE_HELPER_TEST_SECRET", "leaked", 1);
    const auto result =
        run(layout, "/bin/sh", {"-c", "env | sort; echo \"in $(pwd)\"; echo problem >&2; exit 3"}, milliseconds(20000));
    ::unsetenv("UPDATE_HELPER_TEST_SECRET");
    EXPECT_EQ(result.status, 3);
    EXPECT_NE(result.output.find("LANG=C\n"), std::string::npos);
    EXPECT_NE(result.output.find("LC_ALL=C\n"), std::string::npos);
    EXPECT_NE(result.output.find("PATH=/usr/bin:/bin:/usr/sbin:/sbin\n"), std::string::npos);
    EXPECT_NE(result.output.find("QUENLITH_ROOT=" + root.path().string() + "\n"), std::string::npos);
    EXPECT_EQ(result.output.find("UPDATE_HELPER_TEST_SECRET"), std::string::npos);
    EXPECT_NE(result.output.find("problem\n"), std::string::npos);
    EXPECT_NE(result.output.find("\nin /\n"), std::string::npos) << "the tool starts in the root folder";
}

TEST_F(Runner, OutputThatIsNotUTF8ReadsAsEmpty) {
    const auto result = run(layout, "/bin/sh", {"-c", "printf 'ok\\377'"}, milliseconds(20000));
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.output, "");
}

// The grace after SIGTERM is also the wait for the killed tool to be reaped: both are the runner's
// default, which holds on a busy machine.
TEST_F(Runner, AToolPastItsLimitIsTerminatedAndOneIgnoringThatIsKilled) {
    const auto terminated = run(layout, "/bin/sh", {"-c", "exec sleep 30"}, milliseconds(200));
    EXPECT_EQ(terminated.status, SIGTERM);
    // The time limit runs from the start, so it must outlast the shell's start up to its trap on a busy
    // machine (its "ready" says it did).
    const auto killed = run(layout, "/bin/sh", {"-c", "trap '' TERM; echo ready; while :; do sleep 0.05; done"},
                            milliseconds(3000));
    EXPECT_EQ(killed.output.substr(0, 6), "ready\n") << "the shell did not set its trap within the time limit";
    EXPECT_EQ(killed.status, SIGKILL);
}

TEST_F(Runner, AMissingToolDoesNotLaunch) {
    // "codesign" is served from the tool folder, which this root does not have.
    const auto result = run(layout, "/usr/bin/codesign", {"--verify", "x"}, milliseconds(1000));
    EXPECT_EQ(result, (CommandResult{-1, "launch failed"}));
}

} // namespace
} // namespace quenlith::update_helper

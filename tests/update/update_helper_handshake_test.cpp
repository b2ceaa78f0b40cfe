// The application's reader of the update helper's handshake, against real child processes writing to
// real pipes.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <string>

#include "platform/proc/child_process.hpp"
#include "update/update_helper_handshake.hpp"

namespace quenlith::testing::update {
namespace {

using quenlith::update::awaitQuenlithUpdateHelperHandshake;
using quenlith::update::QuenlithUpdateHelperHandshakeResult;

// A shell standing in for the helper, its standard output on descriptor 3 and its standard error on 4.
struct FakeHelper {
    // Index 0 of a pair is the read end, which stays here for the handshake reader, and index 1 is
    // the write end handed to the shell.
    int output[2] = {-1, -1};
    int error[2] = {-1, -1};
    std::optional<platform::proc::Child> child;

    // Once the child is started, this process closes its own write ends. If it kept them, the
    // pipes would stay open after the shell exits and the silent exit case could not see the end
    // of the data.
    explicit FakeHelper(const std::string& script) {
        EXPECT_EQ(::pipe2(output, O_CLOEXEC), 0);
        EXPECT_EQ(::pipe2(error, O_CLOEXEC), 0);
        platform::proc::ChildOptions options;
        options.passedDescriptors = {output[1], error[1]};
        auto started = platform::proc::spawnChild("/bin/sh", {"-c", script}, options);
        EXPECT_TRUE(started.has_value());
        if (started) {
            child = std::move(*started);
        }
        ::close(output[1]);
        ::close(error[1]);
    }
    // Most scripts end in a long sleep, so the child is killed before it is waited for; the wait
    // then returns promptly and reaps it.
    ~FakeHelper() {
        if (child) {
            child->signal(SIGKILL);
            child->wait();
        }
        ::close(output[0]);
        ::close(error[0]);
    }
    QuenlithUpdateHelperHandshakeResult await(std::int32_t limit = 30000) {
        return awaitQuenlithUpdateHelperHandshake(output[0], error[0], limit);
    }
};

TEST(UpdateHelperHandshakeTest, TheFirstDataDecides) {
    struct Case {
        const char* name;
        std::string script;
        QuenlithUpdateHelperHandshakeResult expected;
    };
    // The exec before sleep replaces the shell, so the kill in the destructor hits the process
    // that holds the pipes. In the same-pass case the error text is written first: once READY can
    // be read, the error can be read too. Octal 377 376 can't occur in UTF-8, and 300 200 is an
    // overlong form that UTF-8 forbids.
    const std::vector<Case> cases{
        {"ready, and the helper keeps running", "printf 'READY\\n' >&3; exec sleep 30", {true, ""}},
        {"without the line feed", "printf 'READY' >&3; exec sleep 30", {false, "READY"}},
        {"the line in two pieces", "printf 'READY' >&3; sleep 0.3; printf '\\n' >&3; exec sleep 30", {false, "READY"}},
        {"more in the same read", "printf 'READY\\nmore\\n' >&3; exec sleep 30", {false, "READY\nmore\n"}},
        {"output that is not UTF-8", "printf '\\377\\376' >&3; exec sleep 30",
         {false, "the installed helper returned an invalid response"}},
        {"an error line, then an exit", "printf 'update lease was refused\\n' >&4; exit 1",
         {false, "update lease was refused\n"}},
        {"standard error wins in the same pass", "printf 'no\\n' >&4; printf 'READY\\n' >&3; exit 1", {false, "no\n"}},
        {"an error that is not UTF-8", "printf '\\300\\200' >&4; exit 1",
         {false, "the installed helper rejected the update"}},
        {"a silent exit", "exit 0", {false, "the installed helper exited before it was ready"}},
        {"one pipe closed, then ready", "exec 4>&-; sleep 0.3; printf 'READY\\n' >&3; exec sleep 30", {true, ""}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeHelper helper(c.script);
        EXPECT_EQ(helper.await(), c.expected);
    }
}

TEST(UpdateHelperHandshakeTest, ATimeLimitEndsTheWait) {
    FakeHelper silent("exec sleep 30");
    EXPECT_EQ(silent.await(200), (QuenlithUpdateHelperHandshakeResult{false, "the installed helper did not respond"}));

    // With no time at all nothing is read: the line is still in the pipe afterwards.
    FakeHelper ready("printf 'READY\\n' >&3; exec sleep 30");
    char byte = 0;
    // This read blocks until the shell has written, so the later timeout can't be blamed on an
    // empty pipe. It takes the R, which leaves 5 of the 6 bytes of the line to be found after the
    // wait.
    ASSERT_EQ(::read(ready.output[0], &byte, 1), 1);
    EXPECT_EQ(ready.await(0), (QuenlithUpdateHelperHandshakeResult{false, "the installed helper did not respond"}));
    char rest[8] = {};
    EXPECT_EQ(::read(ready.output[0], rest, sizeof rest), 5);
    EXPECT_EQ(std::string(rest, 5), "EADY\n");
}

} // namespace
} // namespace quenlith::testing::update

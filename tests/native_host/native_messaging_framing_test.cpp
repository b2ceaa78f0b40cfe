// Native-messaging frames on the host's standard streams.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "framed_agent.hpp"
#include "native_host/native_messaging_framing.hpp"
#include "support/temp_root.hpp"

namespace quenlith::native_host {
namespace {

using testing::FramedAgent;

// Input cases go through a file, since readFrame and writeFrame take a descriptor and a regular
// file gives them a definite end.
class Framing : public ::testing::Test {
protected:
    quenlith::testing::TempRoot root;

    // The unnamed stream is destroyed at the end of its statement, so the bytes are flushed before
    // the open. A later call truncates the same file; the caller closes the descriptor.
    int fileWith(const std::string& bytes) {
        const auto path = root.path() / "input";
        std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
        return ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    }
};

TEST_F(Framing, ReadsOnlyWholeFramesWithinTheLimit) {
    const struct {
        const char* name;
        std::string input;
        // The body size a whole frame must yield; nullopt means readFrame must return no frame.
        // The limit is inclusive: 5242880 bytes pass, 5242881 do not.
        std::optional<std::size_t> body;
    } cases[] = {
        {"length 0", FramedAgent::rawFrame(0), std::nullopt},
        {"length 1", FramedAgent::rawFrame(1, "{"), 1},
        {"the limit", FramedAgent::rawFrame(5242880, std::string(5242880, 'a')), 5242880},
        {"over the limit", FramedAgent::rawFrame(5242881, std::string(5242881, 'a')), std::nullopt},
        {"a 3-byte header", FramedAgent::rawFrame(1).substr(0, 3), std::nullopt},
        {"a short body", FramedAgent::rawFrame(10, "abc"), std::nullopt},
        {"end of input", "", std::nullopt},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        const int fd = fileWith(k.input);
        const auto frame = NativeMessagingFraming::readFrame(fd);
        ASSERT_EQ(frame.has_value(), k.body.has_value());
        if (frame) {
            EXPECT_EQ(frame->size(), *k.body);
        }
        ::close(fd);
    }
}

TEST_F(Framing, AFrameOverTheLimitIsRefusedAndConcurrentWritersNeverInterleave) {
    const auto path = root.path() / "output";
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    // The refused frame must leave no byte behind: the writers below go on with this descriptor,
    // and a stray header would shift the first frame read back.
    EXPECT_EQ(NativeMessagingFraming::writeFrame(std::string(5242881, 'a'), fd).error(),
              (NativeMessagingError{"NativeMessaging", 1}));

    std::vector<std::thread> writers;
    for (int t = 0; t < 8; ++t) {
        writers.emplace_back([fd, t] {
            for (int i = 0; i < 50; ++i) {
                // Sizes differ per thread so a torn frame would misalign every later one.
                ASSERT_TRUE(NativeMessagingFraming::writeFrame(std::string(100 + 997 * t, char('a' + t)), fd));
            }
        });
    }
    for (auto& w : writers) {
        w.join();
    }
    ::close(fd);
    const int in = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    int frames = 0;
    // Both the end of the file and a broken frame end this loop, so the count after it is what
    // shows that nothing was cut short.
    while (const auto frame = NativeMessagingFraming::readFrame(in)) {
        // The first letter names the writer: 'c' gives t = 2 and a size of 100 + 997 * 2 = 2094.
        const int t = frame->front() - 'a';
        ASSERT_EQ(frame->size(), std::size_t(100 + 997 * t));
        EXPECT_EQ(frame->find_first_not_of(frame->front()), std::string::npos);
        ++frames;
    }
    ::close(in);
    // 8 threads with 50 frames each.
    EXPECT_EQ(frames, 400);
}

} // namespace
} // namespace quenlith::native_host

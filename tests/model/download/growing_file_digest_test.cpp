// The digest that follows a file while it is written: it covers exactly what the file finally
// holds, also after a cut below what it had hashed, whether the writer hands it the pieces it wrote
// or it reads them back, and gives none when it cannot read that far.

#include "model/download/growing_file_digest.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "platform/crypto/sha256.hpp"
#include "support/eventually.hpp"
#include "support/temp_root.hpp"

namespace quenlith::model {
namespace {

using quenlith::testing::eventually;
constexpr std::size_t kBlock = 256 * 1024;
constexpr std::uint64_t kMiB = 1 << 20;

class GrowingFileDigestTest : public ::testing::Test {
public: // the case tables' writers call the helpers

    GrowingFileDigestTest() {
        path_ = (root_.path() / "partial").string();
        writer_ = ::open(path_.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    }
    ~GrowingFileDigestTest() override { ::close(writer_); }

    platform::fs::UniqueFd reader() const { return platform::fs::UniqueFd(::open(path_.c_str(), O_RDONLY | O_CLOEXEC)); }

    // Appends `bytes` the way a transfer does: in pieces, announcing each new end, or (when
    // `handOver_`) gathered in a buffer of a block, written and handed over a block at a time and at
    // the end.
    void append(GrowingFileDigest& digest, const std::string& bytes) {
        std::size_t gathered = 0;
        const auto handOver = [&] {
            writerBuffers_.insert(block_.get());
            ASSERT_EQ(::write(writer_, block_.get(), gathered), static_cast<ssize_t>(gathered));
            content_.append(block_.get(), gathered);
            digest.extend(content_.size(), block_, gathered);
            ASSERT_TRUE(block_) << "the writer is left without a buffer";
            gathered = 0;
        };
        for (std::size_t at = 0; at < bytes.size(); at += 16384) {
            const std::string piece = bytes.substr(at, 16384);
            if (!handOver_) {
                ASSERT_EQ(::write(writer_, piece.data(), piece.size()), static_cast<ssize_t>(piece.size()));
                content_ += piece;
                digest.extend(content_.size());
                continue;
            }
            for (std::size_t taken = 0; taken < piece.size();) {
                const std::size_t take = std::min(piece.size() - taken, kBlock - gathered);
                std::copy_n(piece.data() + taken, take, block_.get() + gathered);
                gathered += take;
                taken += take;
                if (gathered == kBlock) {
                    handOver();
                }
            }
        }
        if (gathered > 0) {
            handOver();
        }
    }
    void cutBack(GrowingFileDigest& digest, std::size_t end) {
        digest.cutBack(end);
        ASSERT_EQ(::ftruncate(writer_, static_cast<off_t>(end)), 0);
        ASSERT_EQ(::lseek(writer_, static_cast<off_t>(end), SEEK_SET), static_cast<off_t>(end));
        content_.resize(end);
    }

    quenlith::testing::TempRoot root_;
    std::string path_;
    int writer_ = -1;
    std::string content_; // what the file holds
    bool handOver_ = false;
    std::unique_ptr<char[]> block_{new char[kBlock]}; // the writer's buffer when it hands over
    std::set<const char*> writerBuffers_;              // every buffer the writer has gathered in
};

std::string pattern(char c, std::size_t bytes) {
    std::string s(bytes, c);
    for (std::size_t i = 0; i < bytes; i += 4093) {
        s[i] = static_cast<char>(i / 4093);
    }
    return s;
}

TEST_F(GrowingFileDigestTest, CoversExactlyWhatTheFileFinallyHolds) {
    struct Case {
        const char* name;
        std::function<void(GrowingFileDigestTest&, GrowingFileDigest&)> write;
    };
    const std::vector<Case> cases{
        {"appended piece by piece", [](auto& t, auto& d) { t.append(d, pattern('a', 3 * kMiB + 12345)); }},
        {"cut below what was hashed, then other bytes",
         [](auto& t, auto& d) {
             t.append(d, pattern('a', 3 * kMiB));
             ASSERT_TRUE(eventually([&] { return d.hashed() >= 2 * kMiB; }));
             t.cutBack(d, kMiB / 2);
             t.append(d, pattern('b', 2 * kMiB));
         }},
        {"cut above what was hashed",
         [](auto& t, auto& d) {
             t.append(d, pattern('a', kMiB / 4));
             t.append(d, pattern('c', kMiB / 4));
             t.cutBack(d, kMiB / 4);
             t.append(d, pattern('d', kMiB / 3));
         }},
        {"cut back to an accepted end the digest had passed",
         [](auto& t, auto& d) {
             d.keep(0);
             t.append(d, pattern('a', kMiB + kMiB / 2));
             d.keep(kMiB + kMiB / 2);
             t.append(d, pattern('b', kMiB));
             ASSERT_TRUE(eventually([&] { return d.hashed() >= 2 * kMiB; }));
             t.cutBack(d, kMiB + kMiB / 2);
             t.append(d, pattern('c', kMiB + 3));
         }},
        {"cut back to an accepted end the digest had not reached",
         [](auto& t, auto& d) {
             t.append(d, pattern('a', kMiB));
             d.keep(kMiB);
             t.append(d, pattern('b', kMiB / 8));
             t.cutBack(d, kMiB);
             t.append(d, pattern('c', kMiB / 3));
         }},
        {"cut below an accepted end",
         [](auto& t, auto& d) {
             t.append(d, pattern('a', 2 * kMiB));
             d.keep(2 * kMiB);
             ASSERT_TRUE(eventually([&] { return d.hashed() >= 2 * kMiB; }));
             t.cutBack(d, kMiB / 2);
             t.append(d, pattern('b', kMiB));
         }},
        {"nothing written", [](auto&, auto&) {}},
    };
    for (const bool handOver : {false, true}) {
        handOver_ = handOver;
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (handOver ? ", pieces handed over" : ", read back"));
            content_.clear();
            ASSERT_EQ(::ftruncate(writer_, 0), 0);
            ASSERT_EQ(::lseek(writer_, 0, SEEK_SET), 0);
            GrowingFileDigest digest(reader(), kBlock, [] { return false; });
            c.write(*this, digest);
            EXPECT_EQ(digest.finish(content_.size()), platform::crypto::sha256Hex(content_));
        }
    }
}

// A download cut late in a range: what was accepted before the range is not hashed a second time.
TEST_F(GrowingFileDigestTest, AcceptedBytesAreNotHashedAgainAfterACut) {
    for (const bool handOver : {false, true}) {
        SCOPED_TRACE(handOver ? "pieces handed over" : "read back");
        handOver_ = handOver;
        content_.clear();
        ASSERT_EQ(::ftruncate(writer_, 0), 0);
        ASSERT_EQ(::lseek(writer_, 0, SEEK_SET), 0);
        GrowingFileDigest digest(reader(), kBlock, [] { return false; });
        digest.keep(0);
        append(digest, pattern('a', 8 * kMiB));
        digest.keep(8 * kMiB);
        append(digest, pattern('b', 3 * kMiB));
        ASSERT_TRUE(eventually([&] { return digest.hashed() >= 11 * kMiB; }));
        cutBack(digest, 8 * kMiB);
        append(digest, pattern('c', 4 * kMiB));
        EXPECT_EQ(digest.finish(content_.size()), platform::crypto::sha256Hex(content_));
        // Every byte once, and the dropped 3 MiB; from the first byte again it would be 23 MiB.
        EXPECT_EQ(digest.bytesHashed(), 15 * kMiB);
        if (!handOver) {
            EXPECT_EQ(digest.bytesRead(), 15 * kMiB);
        }
    }
}

// Blocks handed over are hashed from the buffers they were written from; only what its bounded queue
// had no room for (here: while the thread is held up) is read back from the file, and the digest is
// the file's all the same.
TEST_F(GrowingFileDigestTest, HandedOverPiecesAreNotReadBackUnlessTheQueueIsFull) {
    handOver_ = true;
    {
        SCOPED_TRACE("room for every piece");
        GrowingFileDigest digest(reader(), kBlock, [] { return false; });
        append(digest, pattern('a', 3 * kMiB + 5));
        EXPECT_EQ(digest.finish(content_.size()), platform::crypto::sha256Hex(content_));
        EXPECT_EQ(digest.bytesRead(), 0u);
        EXPECT_EQ(digest.bytesHashed(), content_.size());
    }
    // The writer goes on in buffers the digest has hashed from: never more than its queue's share,
    // the one being hashed and the writer's own.
    const std::size_t mostBuffers = GrowingFileDigest::queueBytes / kBlock + 2;
    EXPECT_LE(writerBuffers_.size(), mostBuffers);
    {
        SCOPED_TRACE("the thread held up while the writer goes on");
        writerBuffers_.clear();
        content_.clear();
        ASSERT_EQ(::ftruncate(writer_, 0), 0);
        ASSERT_EQ(::lseek(writer_, 0, SEEK_SET), 0);
        std::mutex mutex;
        std::condition_variable released;
        bool held = false;
        bool release = false;
        GrowingFileDigest digest(reader(), kBlock, [&] {
            std::unique_lock lock(mutex);
            held = true;
            released.notify_all();
            released.wait(lock, [&] { return release; });
            return false;
        });
        append(digest, pattern('a', kMiB));
        {
            std::unique_lock lock(mutex);
            ASSERT_TRUE(released.wait_for(lock, std::chrono::seconds(60), [&] { return held; }));
        }
        append(digest, pattern('b', 2 * GrowingFileDigest::queueBytes));
        {
            std::lock_guard lock(mutex);
            release = true;
        }
        released.notify_all();
        EXPECT_EQ(digest.finish(content_.size()), platform::crypto::sha256Hex(content_));
        EXPECT_GE(digest.bytesRead(), content_.size() - GrowingFileDigest::queueBytes - 2 * kBlock);
        EXPECT_EQ(digest.bytesHashed(), content_.size());
        EXPECT_LE(writerBuffers_.size(), mostBuffers);
    }
}

TEST_F(GrowingFileDigestTest, GivesNoneWhenItCannotReadAllOrIsStopped) {
    const std::string bytes = pattern('a', kMiB + 7);
    ASSERT_EQ(::write(writer_, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    {
        SCOPED_TRACE("the file is shorter than announced");
        GrowingFileDigest digest(reader(), kBlock, [] { return false; });
        digest.extend(bytes.size() + 1);
        EXPECT_EQ(digest.finish(bytes.size() + 1), std::nullopt);
    }
    {
        SCOPED_TRACE("less announced than the total");
        GrowingFileDigest digest(reader(), kBlock, [] { return false; });
        digest.extend(bytes.size() - 1);
        EXPECT_EQ(digest.finish(bytes.size()), std::nullopt);
    }
    {
        SCOPED_TRACE("no file");
        GrowingFileDigest digest(platform::fs::UniqueFd(), kBlock, [] { return false; });
        digest.extend(bytes.size());
        EXPECT_EQ(digest.finish(bytes.size()), std::nullopt);
    }
    {
        SCOPED_TRACE("stopped");
        std::atomic<int> asked{0};
        GrowingFileDigest digest(reader(), kBlock, [&] { return ++asked > 1; });
        digest.extend(bytes.size());
        EXPECT_EQ(digest.finish(bytes.size()), std::nullopt);
        EXPECT_EQ(asked.load(), 2) << "asked before each block, and nothing read after it held";
    }
    {
        SCOPED_TRACE("abandoned while it waits");
        GrowingFileDigest digest(reader(), kBlock, [] { return false; });
        digest.extend(100);
    }
}

} // namespace
} // namespace quenlith::model

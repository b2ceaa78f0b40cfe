// What is kept by file identity: a file is read once while it is unchanged, the memory holds no more
// than its bounds (the oldest forgotten first), and what changed while it was read, or so recently that
// a write within the same clock tick would keep its stamp, is not kept.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "platform/fs/file_memory.hpp"
#include "platform/fs/unique_fd.hpp"
#include "support/temp_root.hpp"

namespace quenlith::platform::fs {
namespace {

namespace stdfs = std::filesystem;

class FileMemoryTest : public ::testing::Test {
protected:
    stdfs::path write(const std::string& name, const std::string& text) {
        const auto path = root_.path() / name;
        std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
        return path;
    }
    // The file's text as `memory` recalls it; `during` runs while it is read.
    std::string recall(FileMemory<std::string>& memory, const stdfs::path& path, const std::function<void()>& during = {}) {
        UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
        struct stat status {};
        EXPECT_EQ(::fstat(fd.get(), &status), 0);
        return memory
            .recall(fd.get(), status,
                    [&]() -> std::optional<std::string> {
                        std::string text(static_cast<std::size_t>(status.st_size), '\0');
                        EXPECT_EQ(::pread(fd.get(), text.data(), text.size(), 0), static_cast<ssize_t>(text.size()));
                        if (during) {
                            during();
                        }
                        return text;
                    })
            .value_or("");
    }

    // Long enough that what was written last has settled.
    static void settle() { std::this_thread::sleep_for(std::chrono::milliseconds(100)); }

    testing::TempRoot root_;
};

TEST_F(FileMemoryTest, KeepsWithinItsBoundsTheOldestForgottenFirst) {
    FileMemory<std::string> memory(2, 10, [](const std::string& text) { return text.size(); });
    const auto a = write("a", "aaa");
    const auto b = write("b", "bbb");
    const auto c = write("c", "ccc");
    const auto big = write("big", std::string(11, 'x'));
    const auto full = write("full", std::string(10, 'y'));
    settle();
    EXPECT_EQ(recall(memory, a), "aaa");
    EXPECT_EQ(recall(memory, b), "bbb");
    EXPECT_EQ(recall(memory, a), "aaa");
    EXPECT_EQ(memory.reads(), 2u);
    // A third file: the first one kept is forgotten, and read again when asked for.
    EXPECT_EQ(recall(memory, c), "ccc");
    EXPECT_EQ(memory.size(), 2u);
    EXPECT_EQ(recall(memory, b), "bbb");
    EXPECT_EQ(memory.reads(), 3u);
    EXPECT_EQ(recall(memory, a), "aaa");
    EXPECT_EQ(memory.reads(), 4u);
    // A value over the byte bound is answered and never kept; one that fills it leaves room for no other.
    EXPECT_EQ(recall(memory, big), std::string(11, 'x'));
    EXPECT_EQ(recall(memory, big), std::string(11, 'x'));
    EXPECT_EQ(memory.reads(), 6u);
    recall(memory, full);
    EXPECT_EQ(memory.size(), 1u);
}

TEST_F(FileMemoryTest, WhatChangedWhileItWasReadIsNotKept) {
    FileMemory<std::string> memory(8, 1024, [](const std::string& text) { return text.size(); });
    const auto file = write("file", "old");
    settle();
    // Written over (same size) while it was read: what was read is answered, but not kept for the
    // identity the file had before, which a reader holding that status would otherwise be given.
    UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
    struct stat before {};
    ASSERT_EQ(::fstat(fd.get(), &before), 0);
    EXPECT_EQ(recall(memory, file, [&] { std::ofstream(file, std::ios::in | std::ios::out) << "new"; }), "old");
    EXPECT_EQ(memory.find(before), std::nullopt);
    EXPECT_EQ(memory.size(), 0u);
    settle();
    EXPECT_EQ(recall(memory, file), "new");
    EXPECT_EQ(recall(memory, file), "new");
    EXPECT_EQ(memory.reads(), 2u);

    // Written just now: read again for as long as a write within the same tick could keep its stamp.
    const auto fresh = write("fresh", "fresh");
    EXPECT_EQ(recall(memory, fresh), "fresh");
    EXPECT_EQ(recall(memory, fresh), "fresh");
    struct stat now {};
    ASSERT_EQ(::stat(fresh.c_str(), &now), 0);
    if (!fileStampSettled(now)) {
        EXPECT_EQ(memory.reads(), 4u);
    }
    settle();
    EXPECT_EQ(recall(memory, fresh), "fresh");
    const auto reads = memory.reads();
    EXPECT_EQ(recall(memory, fresh), "fresh");
    EXPECT_EQ(memory.reads(), reads);
}

} // namespace
} // namespace quenlith::platform::fs

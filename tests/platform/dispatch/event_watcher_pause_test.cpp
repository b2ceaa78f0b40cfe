// A read source's pause holds whenever it lands, also in the moment after a handler ran and the watch
// is being armed again: the kernel's watch is read back from the epoll set's own listing, so nothing
// here waits to see that a handler does not come.
#include <gtest/gtest.h>
#include <sys/epoll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include "platform/dispatch/event_watcher.hpp"
#include "platform/dispatch/system_dispatcher.hpp"
#include "support/eventually.hpp"
#include "support/thread_state.hpp"
#include "test_pipe.hpp"

namespace d = quenlith::platform::dispatch;
using namespace std::chrono_literals;

namespace event_watcher_pause_test {

using quenlith::platform::dispatch::test::Pipe;

// The events the process's epoll sets wait for on the open file of `descriptor` (matched by its inode,
// as /proc/self/fdinfo lists each watched file), or none when no set watches it.
std::optional<unsigned> watchedEvents(int descriptor) {
    struct stat target {};
    if (::fstat(descriptor, &target) != 0) {
        return std::nullopt;
    }
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", error)) {
        if (std::filesystem::read_symlink(entry.path(), error).string() != "anon_inode:[eventpoll]") {
            continue;
        }
        std::ifstream info("/proc/self/fdinfo/" + entry.path().filename().string());
        for (std::string line; std::getline(info, line);) {
            // "tfd: N events: HEX data: HEX pos:N ino:HEX sdev:HEX"
            std::istringstream fields(line);
            std::string label, tfd, eventsLabel, events, dataLabel, data, pos, ino;
            fields >> label >> tfd >> eventsLabel >> events >> dataLabel >> data >> pos >> ino;
            if (label == "tfd:" && std::stoi(tfd) == descriptor &&
                ino == "ino:" + (std::ostringstream() << std::hex << target.st_ino).str()) {
                return static_cast<unsigned>(std::stoul(events, nullptr, 16));
            }
        }
    }
    return std::nullopt;
}

// A pause() from another thread lands while the handler's watch is being armed again: after the
// arming it still holds (the watch waits for nothing), and resume() brings the readiness back.
TEST(EventWatcherPause, APauseWhileTheWatchIsArmedAgainHolds) {
    d::SystemDispatcher dispatcher;
    const auto queue = dispatcher.makeSerialQueue("pause-test", d::QualityOfService::defaultLevel);
    Pipe pipe;
    ASSERT_GE(pipe.read, 0);

    std::mutex mutex;
    std::condition_variable changed;
    std::shared_ptr<d::EventSource> source;
    bool armingSeen = false;
    std::atomic<pid_t> pauser{0};
    std::atomic<bool> pauseReturned{false};
    std::thread pausing;

    d::EventWatcher::Hooks hooks;
    hooks.rearming = [&] {
        std::shared_ptr<d::EventSource> target;
        {
            std::lock_guard lock(mutex);
            if (armingSeen || !source) {
                return;
            }
            armingSeen = true;
            target = source;
        }
        pausing = std::thread([&, target] {
            pauser = quenlith::testing::currentThreadID();
            target->pause();
            pauseReturned = true;
        });
        // The pause either went through at once, or waits for this arming to finish (its thread then
        // sleeps on the source's lock): both are a pause that landed in the middle.
        const bool landed = quenlith::testing::eventually(
            [&] { return pauseReturned || (pauser != 0 && quenlith::testing::threadState(pauser) == 'S'); }, 30s, 1ms);
        EXPECT_TRUE(landed);
    };
    auto watcher = d::EventWatcher::make(std::move(hooks));
    ASSERT_TRUE(watcher.has_value());

    std::atomic<int> handled{0};
    auto made = (*watcher)->watchReadable(pipe.read, queue, [&] {
        char byte;
        (void)::read(pipe.read, &byte, 1);
        ++handled;
    });
    ASSERT_TRUE(made.has_value());
    {
        std::lock_guard lock(mutex);
        source = *made;
    }
    ASSERT_EQ(::write(pipe.write, "x", 1), 1);
    ASSERT_TRUE(quenlith::testing::eventually([&] { return pauseReturned.load(); }, 30s));
    pausing.join();
    EXPECT_EQ(handled, 1);

    const auto paused = watchedEvents(pipe.read);
    ASSERT_TRUE(paused.has_value());
    EXPECT_EQ(*paused & EPOLLIN, 0u) << "the arming undid the pause: events " << std::hex << *paused;

    ASSERT_EQ(::write(pipe.write, "y", 1), 1);
    source->resume();
    EXPECT_TRUE(quenlith::testing::eventually([&] { return handled == 2; }, 30s));
    source->cancel();
}

} // namespace event_watcher_pause_test

// The one end of every program: stops first, then the workers finish, then what goes after them,
// then what the program owns, newest first; and nothing is released while a worker still runs. The
// last test ends real processes on each path while every core is busy, and counts aborts.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/dispatch/program_end.hpp"
#include "platform/dispatch/system_dispatcher.hpp"

namespace d = quenlith::platform::dispatch;
using namespace std::chrono_literals;

namespace program_end_test {

// Generous: these waits only guard against a hang, they never measure anything.
constexpr auto kWait = 30s;

struct Journal {
    std::mutex mutex;
    std::vector<std::string> entries;
    void add(std::string entry) {
        std::lock_guard lock(mutex);
        entries.push_back(std::move(entry));
    }
    std::vector<std::string> read() {
        std::lock_guard lock(mutex);
        return entries;
    }
};

// Writes its name to the journal when it is released.
struct Part {
    Journal& journal;
    std::string name;
    ~Part() { journal.add("release " + name); }
};

TEST(ProgramEnd, StopsThenWorkersThenWhatFollowsThemThenOwnedNewestFirst) {
    const auto dispatcher = std::make_shared<d::SystemDispatcher>();
    Journal journal;
    const auto entered = dispatcher->makeSemaphore(0);
    const auto finishWork = dispatcher->makeSemaphore(0);
    const auto part = std::make_shared<Part>(journal, "first");
    dispatcher->globalQueue(d::QualityOfService::utility)->async([&, part] {
        entered->signal();
        finishWork->wait(dispatcher->deadlineAfter(kWait));
        journal.add("worker done with " + part->name);
    });
    ASSERT_TRUE(entered->wait(dispatcher->deadlineAfter(kWait)));

    d::ProgramEnd end(dispatcher, kWait);
    end.stopFirst([&] { journal.add("stop listener"); });
    end.stopFirst([&] {
        journal.add("stop watch");
        finishWork->signal(); // the running work may now finish; the end waits for it
    });
    end.afterWorkers([&] { journal.add("close web view"); });
    end.own(part);
    end.own(std::make_shared<Part>(journal, "second"));
    ASSERT_TRUE(end.finish());

    // ("first" is still held by the test itself.)
    const std::vector<std::string> expected{"stop listener", "stop watch", "worker done with first", "close web view",
                                            "release second"};
    auto seen = journal.read();
    EXPECT_EQ(seen, expected);
    EXPECT_TRUE(end.finish()) << "a second end answers the first one's outcome";
    // Work queued after the end is dropped unrun: its captures are released at once.
    auto late = std::make_shared<Part>(journal, "late");
    std::weak_ptr<Part> lateSeen = late;
    dispatcher->globalQueue(d::QualityOfService::utility)->async([&, late = std::move(late)] { journal.add("late ran"); });
    EXPECT_TRUE(lateSeen.expired());
    seen = journal.read();
    EXPECT_EQ(std::count(seen.begin(), seen.end(), "late ran"), 0);
}

TEST(ProgramEnd, AWorkerThatOutlastsTheLimitLeavesEverythingInPlace) {
    const auto dispatcher = std::make_shared<d::SystemDispatcher>();
    Journal journal;
    const auto entered = dispatcher->makeSemaphore(0);
    const auto release = dispatcher->makeSemaphore(0);
    dispatcher->globalQueue(d::QualityOfService::utility)->async([&] {
        entered->signal();
        release->wait(dispatcher->deadlineAfter(kWait));
    });
    ASSERT_TRUE(entered->wait(dispatcher->deadlineAfter(kWait)));
    std::weak_ptr<Part> owned;
    {
        d::ProgramEnd end(dispatcher, 20ms);
        auto part = std::make_shared<Part>(journal, "in use");
        owned = part;
        end.own(std::move(part));
        end.afterWorkers([&] { journal.add("close web view"); });
        EXPECT_FALSE(end.finish());
        EXPECT_FALSE(owned.expired()) << "released under a worker that still runs";
        EXPECT_TRUE(journal.read().empty());
        release->signal();
        // The end keeps what it did not release: here the test lets it go itself.
    }
    EXPECT_TRUE(owned.expired());
}

TEST(ProgramEnd, AnEndFromAWorkerDoesNotWaitForItself) {
    const auto dispatcher = std::make_shared<d::SystemDispatcher>();
    d::ProgramEnd end(dispatcher, kWait);
    const auto done = dispatcher->makeSemaphore(0);
    std::atomic<bool> finished{false};
    dispatcher->watchdogQueue()->async([&] {
        finished = end.finish();
        done->signal();
    });
    ASSERT_TRUE(done->wait(dispatcher->deadlineAfter(kWait + kWait)));
    EXPECT_TRUE(finished) << "the end waited for the worker it runs on";
}

// How a child process ends in the test below.
enum class Path { workersFinish, workerOutlastsLimit, fromAWorker };

// A child with busy workers, each touching a part the end owns, that ends through ProgramEnd on
// `path`; its exit status (or 128 + the signal that ended it).
int endAChild(Path path) {
    const pid_t child = ::fork();
    if (child == 0) {
        const auto dispatcher = std::make_shared<d::SystemDispatcher>();
        struct Shared {
            std::mutex mutex;
            std::vector<int> values;
        };
        auto shared = std::make_shared<Shared>();
        std::atomic<bool> stop{false};
        const auto global = dispatcher->globalQueue(d::QualityOfService::utility);
        for (int i = 0; i < 16; ++i) {
            global->async([raw = shared.get(), &stop, path, i] {
                // Uses the part through a plain pointer, as the work that aborted did.
                while (!stop || (path == Path::workerOutlastsLimit && i == 0)) {
                    std::lock_guard lock(raw->mutex);
                    raw->values.push_back(i);
                    if (raw->values.size() > 1024) {
                        raw->values.clear();
                    }
                }
            });
        }
        d::ProgramEnd end(dispatcher, path == Path::workerOutlastsLimit ? 50ms : kWait);
        end.stopFirst([&stop] { stop = true; });
        end.own(std::move(shared));
        if (path == Path::fromAWorker) {
            dispatcher->watchdogQueue()->async([&end] { end.exit(3); });
            for (;;) {
                ::pause();
            }
        }
        end.exit(path == Path::workersFinish ? 0 : 2);
    }
    int status = 0;
    if (child < 0 || ::waitpid(child, &status, 0) != child) {
        return -1;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Every core busy meanwhile; each path many times, and not one ends by a signal or another status.
TEST(ProgramEnd, ProcessesEndOnEachPathUnderLoadWithoutAnAbort) {
    std::atomic<bool> spinning{true};
    std::vector<std::thread> load;
    for (unsigned i = 0; i < std::max(2u, std::thread::hardware_concurrency()); ++i) {
        load.emplace_back([&spinning] {
            while (spinning) {
            }
        });
    }
    const std::vector<std::pair<Path, int>> paths{
        {Path::workersFinish, 0}, {Path::workerOutlastsLimit, 2}, {Path::fromAWorker, 3}};
    for (int round = 0; round < 20; ++round) {
        for (const auto& [path, expected] : paths) {
            EXPECT_EQ(endAChild(path), expected) << "path " << static_cast<int>(path) << ", round " << round;
        }
    }
    spinning = false;
    for (auto& thread : load) {
        thread.join();
    }
}

} // namespace program_end_test

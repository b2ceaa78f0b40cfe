// The socket folder's observer, on real folders and the kernel's notifications.
#include <gtest/gtest.h>

#include <fstream>

#include "native_host/browser_endpoint_observer.hpp"
#include "platform/dispatch/system_dispatcher.hpp"
#include "support/eventually.hpp"
#include "support/temp_root.hpp"

namespace quenlith::native_host {
namespace {

// Only the temporary root is set up here. The folders leading to `socket` are left out, so each
// test decides how much of the path exists before it calls `observe()`.
class EndpointObserver : public ::testing::Test {
protected:
    quenlith::testing::TempRoot root;
    std::filesystem::path container = root.path() / "home/Group Containers/group";
    std::filesystem::path socket = container / "browser-v1.sock";
    std::shared_ptr<platform::dispatch::EventWatcher> watcher = *platform::dispatch::EventWatcher::make();
    std::shared_ptr<platform::dispatch::Dispatcher> dispatcher = platform::dispatch::systemDispatcher();
    // Atomic because the observer's callback raises it while the test thread is polling it.
    std::atomic<int> changes{0};

    std::shared_ptr<BrowserEndpointObserver> observe() {
        return BrowserEndpointObserver::make(watcher, *dispatcher, socket, [this] { ++changes; });
    }
    // Waits until a change arrives after `before`.
    bool changedAfter(int before) {
        // Greater than, not equal: one folder operation may be reported more than once. Callers
        // read `before` ahead of the operation, so a change that arrives early still counts.
        return quenlith::testing::eventually([&] { return changes > before; });
    }
};

TEST_F(EndpointObserver, StartedBeforeTheContainerItFollowsTheFoldersAndTheSocketAppearing) {
    std::filesystem::create_directories(root.path() / "home");
    const auto observer = observe();
    ASSERT_TRUE(observer);
    // Neither "Group Containers" nor the container exists yet, so the watch sits on the nearest
    // folder that does.
    EXPECT_EQ(observer->watchedDirectory(), root.path() / "home");

    int before = changes;
    std::filesystem::create_directories(root.path() / "home/Group Containers");
    ASSERT_TRUE(changedAfter(before));
    before = changes;
    std::filesystem::create_directory(container);
    ASSERT_TRUE(changedAfter(before));
    // The count can rise before the watch has reached the container, so the test waits for the
    // move before it creates the socket.
    ASSERT_TRUE(quenlith::testing::eventually([&] { return observer->watchedDirectory() == container; }));
    before = changes;
    std::ofstream(socket) << "";
    EXPECT_TRUE(changedAfter(before));
}

TEST_F(EndpointObserver, ARecreatedFolderIsWatchedAgainOnItsNewInode) {
    std::filesystem::create_directories(container);
    const auto observer = observe();
    ASSERT_TRUE(observer);
    int before = changes;
    std::filesystem::remove_all(container);
    ASSERT_TRUE(changedAfter(before));
    std::filesystem::create_directory(container);
    // The old and the new folder share this path, so a match alone does not prove a fresh watch;
    // the socket written below does.
    ASSERT_TRUE(quenlith::testing::eventually([&] { return observer->watchedDirectory() == container; }))
        << observer->watchedDirectory();
    before = changes;
    std::ofstream(socket) << "";
    EXPECT_TRUE(changedAfter(before));
}

TEST_F(EndpointObserver, TheAvailabilityMarkerRenamedIntoPlaceFiresIt) {
    std::filesystem::create_directories(container);
    const auto observer = observe();
    ASSERT_TRUE(observer);
    std::ofstream(container / ".browser-v1.available.tmp") << "1";
    // Writing the temporary file is itself a change, so it is awaited before the count for the
    // rename is taken.
    ASSERT_TRUE(quenlith::testing::eventually([&] { return changes > 0; }));
    const int before = changes;
    std::filesystem::rename(container / ".browser-v1.available.tmp", container / "browser-v1.available");
    EXPECT_TRUE(changedAfter(before));
}

} // namespace
} // namespace quenlith::native_host

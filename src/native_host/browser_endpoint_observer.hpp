#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>

#include "platform/dispatch/dispatch.hpp"
#include "platform/dispatch/event_watcher.hpp"
#include "platform/locks/checked_mutex.hpp"

namespace quenlith::native_host {

// Watches the folder of a socket path, or its nearest existing ancestor while the folder does not
// exist yet, and calls `changed` on its own queue whenever that folder's entries change, it is moved
// or deleted (and then re-arms on whatever now stands nearest). A host waits for the agent's socket
// with it instead of polling.
class BrowserEndpointObserver : public std::enable_shared_from_this<BrowserEndpointObserver> {
public:
    static constexpr const char* queueLabel = "com.quenlith.browser.endpoint-observer";

    // None when the first arming fails.
    static std::shared_ptr<BrowserEndpointObserver> make(std::shared_ptr<platform::dispatch::EventWatcher> watcher,
                                                         platform::dispatch::Dispatcher& dispatcher,
                                                         std::filesystem::path path, std::function<void()> changed);
    ~BrowserEndpointObserver();
    BrowserEndpointObserver(const BrowserEndpointObserver&) = delete;
    BrowserEndpointObserver& operator=(const BrowserEndpointObserver&) = delete;

    // The folder watched now (for tests and diagnostics).
    std::filesystem::path watchedDirectory() const;

private:
    BrowserEndpointObserver() = default;
    // Arms on the nearest existing ancestor of the path's folder; true when watching.
    bool rearm();

    std::shared_ptr<platform::dispatch::EventWatcher> watcher_;
    std::shared_ptr<platform::dispatch::Queue> queue_;
    std::filesystem::path path_;
    std::function<void()> changed_;
    mutable platform::locks::CheckedMutex mutex_;
    std::shared_ptr<platform::dispatch::EventSource> source_;
    std::filesystem::path watchedDirectory_;
    dev_t watchedDevice_ = 0;
    std::uint64_t watchedInode_ = 0;
};

} // namespace quenlith::native_host

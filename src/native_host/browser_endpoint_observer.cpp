/*
 * Keeps one directory watch on the nearest existing ancestor of a path and moves it as folders
 * appear or vanish. Each event re-arms the watch and then calls the callback, both on the
 * observer's serial queue. The mutex guards the current source and the folder's identity, because
 * other threads may ask for the watched folder. Callbacks run outside that mutex.
 */
#include "native_host/browser_endpoint_observer.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <tuple>

#include "platform/locks/checked_mutex.hpp"

namespace quenlith::native_host {

std::shared_ptr<BrowserEndpointObserver> BrowserEndpointObserver::make(
    std::shared_ptr<platform::dispatch::EventWatcher> watcher, platform::dispatch::Dispatcher& dispatcher,
    std::filesystem::path path, std::function<void()> changed) {
    // The shared pointer must exist before rearm runs, because the event handler takes its weak
    // pointer from it.
    std::shared_ptr<BrowserEndpointObserver> observer(new BrowserEndpointObserver());
    observer->watcher_ = std::move(watcher);
    observer->queue_ = dispatcher.makeSerialQueue(queueLabel, platform::dispatch::QualityOfService::utility);
    observer->path_ = std::move(path);
    observer->changed_ = std::move(changed);
    if (!observer->rearm()) {
        return nullptr;
    }
    // A change between this arming and the first event is not lost: look once more on the queue.
    observer->queue_->async([weak = std::weak_ptr(observer)] {
        const auto self = weak.lock();
        if (!self) {
            return;
        }
        std::tuple<std::filesystem::path, dev_t, std::uint64_t> before;
        {
            platform::locks::LockGuard lock(self->mutex_);
            before = {self->watchedDirectory_, self->watchedDevice_, self->watchedInode_};
        }
        if (!self->rearm()) {
            return;
        }
        platform::locks::LockGuard lock(self->mutex_);
        // The callback is due only if the second arming landed on another folder.
        const bool moved = before != std::tuple(self->watchedDirectory_, self->watchedDevice_, self->watchedInode_);
        if (moved) {
            // Queued as a separate job so that the callback runs after mutex_ is released; it
            // could not call watchedDirectory otherwise.
            self->queue_->async([weak] {
                if (const auto again = weak.lock()) {
                    again->changed_();
                }
            });
        }
    });
    return observer;
}

BrowserEndpointObserver::~BrowserEndpointObserver() {
    platform::locks::LockGuard lock(mutex_);
    if (source_) {
        source_->cancel();
    }
}

std::filesystem::path BrowserEndpointObserver::watchedDirectory() const {
    platform::locks::LockGuard lock(mutex_);
    return watchedDirectory_;
}

bool BrowserEndpointObserver::rearm() {
    std::filesystem::path directory = path_.parent_path();
    struct stat status {};
    // Climbs until something exists: for /a/b/c/sock with c missing, the watch goes on /a/b. The
    // root and an empty path end the loop.
    while (::lstat(directory.c_str(), &status) != 0 && directory != directory.root_path() && !directory.empty()) {
        directory = directory.parent_path();
    }
    // The descriptor pins one folder, so the identity read by fstat and the watch refer to the
    // same one even if the path is renamed meanwhile.
    const int descriptor = ::open(directory.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (descriptor < 0) {
        return false;
    }
    if (::fstat(descriptor, &status) != 0 || !S_ISDIR(status.st_mode)) {
        ::close(descriptor);
        return false;
    }
    platform::locks::LockGuard lock(mutex_);
    // The path alone is not enough: a folder deleted and made again under the same name has to be
    // watched anew, so device and inode must match too.
    if (source_ && !source_->isCancelled() && directory == watchedDirectory_ && status.st_dev == watchedDevice_ &&
        status.st_ino == watchedInode_) {
        ::close(descriptor);
        return true;
    }
    auto source = watcher_->watchDirectory(
        descriptor, queue_,
        [weak = weak_from_this()](unsigned) {
            if (const auto self = weak.lock()) {
                (void)self->rearm();
                self->changed_();
            }
        },
        {});
    // inotify holds the folder by itself; a descriptor kept open would hold the deleted folder's
    // dentry too and delay the deletion event until it closed.
    ::close(descriptor);
    if (!source) {
        return false;
    }
    // The old watch is cancelled once the new one exists, so a failed arming leaves the earlier
    // watch in place.
    if (source_) {
        source_->cancel();
    }
    source_ = std::move(*source);
    watchedDirectory_ = directory;
    watchedDevice_ = status.st_dev;
    watchedInode_ = status.st_ino;
    return true;
}

} // namespace quenlith::native_host

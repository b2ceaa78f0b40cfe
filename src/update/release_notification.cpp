/*
 * Registers handlers by notification name and runs the matching ones one after another, in the
 * order they were added, on the posting thread. The handlers are copied under the mutex and called
 * after it is released, so one that another thread removes in between still runs once.
 */
#include "update/release_notification.hpp"

#include <vector>

#include "platform/locks/checked_mutex.hpp"

namespace quenlith::update {

NotificationCenter& NotificationCenter::defaultCenter() {
    // Never deleted, so it outlives static objects whose destructors may still use it at exit.
    static NotificationCenter& center = *new NotificationCenter();
    return center;
}

NotificationCenter::Token NotificationCenter::addObserver(std::string name, std::function<void()> handler) {
    platform::locks::LockGuard lock(mutex_);
    const Token token = next_++;
    observers_.emplace(token, Observer{std::move(name), std::move(handler)});
    return token;
}

void NotificationCenter::removeObserver(Token token) {
    platform::locks::LockGuard lock(mutex_);
    observers_.erase(token);
}

void NotificationCenter::post(std::string_view name) {
    // Handlers run outside the lock, so one may add or remove observers.
    std::vector<std::function<void()>> handlers;
    {
        platform::locks::LockGuard lock(mutex_);
        for (const auto& [token, observer] : observers_) {
            if (observer.name == name) {
                handlers.push_back(observer.handler);
            }
        }
    }
    for (const auto& handler : handlers) {
        handler();
    }
}

} // namespace quenlith::update

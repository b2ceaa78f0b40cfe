#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

#include "platform/locks/checked_mutex.hpp"

namespace quenlith::update {

// The in-process announcement that the maker published a new release. Nothing in the product posts it
// (the transport learns of no release before a check); the update manager still answers it.
inline constexpr std::string_view kQuenlithReleaseAvailable = "QuenlithReleaseAvailable";

// The process's notification center: observers of a name run on the posting thread, without object
// or user information.
class NotificationCenter {
public:
    using Token = std::uint64_t;

    // The process's default center.
    static NotificationCenter& defaultCenter();

    Token addObserver(std::string name, std::function<void()> handler);
    void removeObserver(Token token);
    void post(std::string_view name);

private:
    struct Observer {
        std::string name;
        std::function<void()> handler;
    };
    platform::locks::CheckedMutex mutex_;
    Token next_ = 1;
    std::map<Token, Observer> observers_;
};

} // namespace quenlith::update

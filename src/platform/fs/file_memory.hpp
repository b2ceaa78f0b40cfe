#pragma once

#include <sys/stat.h>

#include <compare>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <utility>

#include "platform/locks/checked_mutex.hpp"

namespace quenlith::platform::fs {

// What tells one content of a file from another without reading it: device, inode, size, modification
// and status-change times. A write, a rename over the file, a link or a mode change gives a new one;
// setting the modification time back still moves the status-change time, which no user can set.
struct FileStamp {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    std::int64_t size = 0;
    std::int64_t modifiedSeconds = 0;
    std::int64_t modifiedNanoseconds = 0;
    std::int64_t changedSeconds = 0;
    std::int64_t changedNanoseconds = 0;
    friend auto operator<=>(const FileStamp&, const FileStamp&) = default;
};

FileStamp fileStampOf(const struct stat& status);

// Whether the file of status `status` last changed long enough ago that a later change must give it
// another stamp. The kernel takes a file's times from a clock that moves in ticks of up to 10 ms: two
// writes within one tick that keep the size leave the same stamp, so a stamp seen that fresh may
// stand for bytes written after it was seen. Settled means changed more than 50 ms ago.
bool fileStampSettled(const struct stat& status);

// What was learned from files, kept by each file's stamp, so that a file read once is read again only
// when it changed. At most `capacity` files are kept, and values of at most `maximumBytes` in all as
// `weigh` counts them (a value learned from a file may be as large as the file); the one kept longest
// is forgotten first, which costs no more than reading it again. Safe to share between threads.
template <class Value> class FileMemory {
public:
    FileMemory(std::size_t capacity, std::size_t maximumBytes, std::function<std::size_t(const Value&)> weigh)
        : capacity_(capacity), maximumBytes_(maximumBytes), weigh_(std::move(weigh)) {}

    // The value learned from the file open at `fd` whose status is `status`: the one kept for its stamp,
    // else what `read` learns from it now (none: nothing to learn, and nothing is kept). What is read
    // is kept only when the file's stamp did not change while it was read (its bytes may then be
    // neither the old ones nor the new) and had settled (see fileStampSettled).
    std::optional<Value> recall(int fd, const struct stat& status, const std::function<std::optional<Value>()>& read) {
        const FileStamp stamp = fileStampOf(status);
        {
            locks::LockGuard lock(mutex_);
            if (const auto it = values_.find(stamp); it != values_.end()) {
                return it->second.value;
            }
            ++reads_;
        }
        std::optional<Value> value = read();
        struct stat after {};
        if (!value || ::fstat(fd, &after) != 0 || fileStampOf(after) != stamp || !fileStampSettled(after)) {
            return value;
        }
        const std::size_t weight = weigh_(*value);
        if (weight > maximumBytes_) {
            return value;
        }
        locks::LockGuard lock(mutex_);
        if (values_.emplace(stamp, Kept{*value, weight}).second) {
            order_.push_back(stamp);
            bytes_ += weight;
            while (values_.size() > capacity_ || bytes_ > maximumBytes_) {
                const auto oldest = values_.find(order_.front());
                bytes_ -= oldest->second.weight;
                values_.erase(oldest);
                order_.pop_front();
            }
        }
        return value;
    }

    // The value kept for the file of status `status`, without reading it; none when none is kept.
    std::optional<Value> find(const struct stat& status) const {
        locks::LockGuard lock(mutex_);
        const auto it = values_.find(fileStampOf(status));
        return it != values_.end() ? std::optional<Value>(it->second.value) : std::nullopt;
    }

    // How many times a file was read (not found kept).
    std::size_t reads() const {
        locks::LockGuard lock(mutex_);
        return reads_;
    }
    std::size_t size() const {
        locks::LockGuard lock(mutex_);
        return values_.size();
    }

private:
    struct Kept {
        Value value;
        std::size_t weight = 0;
    };
    const std::size_t capacity_;
    const std::size_t maximumBytes_;
    const std::function<std::size_t(const Value&)> weigh_;
    mutable locks::CheckedMutex mutex_;
    std::map<FileStamp, Kept> values_ GUARDED_BY(mutex_);
    std::size_t bytes_ GUARDED_BY(mutex_) = 0;
    std::deque<FileStamp> order_ GUARDED_BY(mutex_);
    std::size_t reads_ GUARDED_BY(mutex_) = 0;
};

} // namespace quenlith::platform::fs

#pragma once

#include <cstddef>
#include <expected>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "platform/locks/checked_mutex.hpp"

namespace quenlith::native_host {

// What a failed frame write reports: domain "NativeMessaging" code 1 for a frame over the limit, domain
// "POSIX" with the errno for a failed write.
struct NativeMessagingError {
    std::string domain;
    int code = 0;
    friend bool operator==(const NativeMessagingError&, const NativeMessagingError&) = default;
};

// The browsers' native-messaging frames: a 4-byte little-endian length, then that many bytes of JSON.
struct NativeMessagingFraming {
    static constexpr std::size_t maxFrameBytes = 5242880;

    // The one lock every write to the host's standard output takes, replies and status frames alike,
    // so frames never interleave.
    static platform::locks::CheckedMutex& outputLock();

    // One frame's body, or none at the end of input, a short read, or a length of 0 or over the limit
    // (whose body is not read).
    static std::optional<std::string> readFrame(int descriptor = 0);
    // The length and the body in one write, under the output lock.
    static std::expected<void, NativeMessagingError> writeFrame(std::string_view data, int descriptor = 1);

private:
    static bool readExactly(std::size_t count, int descriptor, std::string& into);
};

} // namespace quenlith::native_host

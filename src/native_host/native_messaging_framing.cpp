/*
 * Moves length-prefixed messages over plain file descriptors, looping because read and write may
 * transfer fewer bytes than asked. Reading goes through readExactly twice, first for the prefix
 * and then for the body, and takes no lock. Writing builds the whole frame in memory and sends it
 * while holding one process-wide lock.
 */
#include "native_host/native_messaging_framing.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include "platform/locks/checked_mutex.hpp"

namespace quenlith::native_host {

platform::locks::CheckedMutex& NativeMessagingFraming::outputLock() {
    static platform::locks::CheckedMutex lock;
    return lock;
}

bool NativeMessagingFraming::readExactly(std::size_t count, int descriptor, std::string& into) {
    into.resize(count);
    std::size_t done = 0;
    while (done < count) {
        const ssize_t n = ::read(descriptor, into.data() + done, count - done);
        // A signal can interrupt the call before any byte moves; that means trying again, not
        // failing.
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return false; // end of input, or a read that failed
        }
        done += static_cast<std::size_t>(n);
    }
    return true;
}

std::optional<std::string> NativeMessagingFraming::readFrame(int descriptor) {
    std::string prefix;
    if (!readExactly(4, descriptor, prefix)) {
        return std::nullopt;
    }
    // Going through unsigned char keeps bytes of 0x80 and above from sign-extending into the
    // higher bits. The prefix 2C 01 00 00 gives 0x2C + 0x100 = 300.
    const auto byte = [&](int i) { return static_cast<std::uint32_t>(static_cast<unsigned char>(prefix[i])); };
    const std::uint32_t length = byte(0) | byte(1) << 8 | byte(2) << 16 | byte(3) << 24;
    // Checked before the body buffer is sized, so a prefix cannot demand an allocation above the
    // limit.
    if (length == 0 || length > maxFrameBytes) {
        return std::nullopt;
    }
    std::string body;
    if (!readExactly(length, descriptor, body)) {
        return std::nullopt;
    }
    return body;
}

std::expected<void, NativeMessagingError> NativeMessagingFraming::writeFrame(std::string_view data, int descriptor) {
    platform::locks::LockGuard guard(outputLock());
    if (data.size() > maxFrameBytes) {
        return std::unexpected(NativeMessagingError{"NativeMessaging", 1});
    }
    const auto length = static_cast<std::uint32_t>(data.size());
    std::string frame;
    frame.reserve(4 + data.size());
    for (int shift = 0; shift < 32; shift += 8) {
        frame.push_back(static_cast<char>((length >> shift) & 0xff));
    }
    frame.append(data);
    std::size_t done = 0;
    while (done < frame.size()) {
        const ssize_t n = ::write(descriptor, frame.data() + done, frame.size() - done);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            // A write that returns 0 sets no errno, so EIO is reported for it.
            return std::unexpected(NativeMessagingError{"POSIX", n < 0 ? errno : EIO});
        }
        done += static_cast<std::size_t>(n);
    }
    return {};
}

} // namespace quenlith::native_host

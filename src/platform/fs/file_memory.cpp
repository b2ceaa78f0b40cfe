/*
 * Builds the stamps that FileMemory uses as keys, and decides whether a stamp is old enough to be
 * kept.
 */
#include "platform/fs/file_memory.hpp"

#include <time.h>

namespace quenlith::platform::fs {

FileStamp fileStampOf(const struct stat& status) {
    return FileStamp{static_cast<std::uint64_t>(status.st_dev),       static_cast<std::uint64_t>(status.st_ino),
                     static_cast<std::int64_t>(status.st_size),       static_cast<std::int64_t>(status.st_mtim.tv_sec),
                     static_cast<std::int64_t>(status.st_mtim.tv_nsec), static_cast<std::int64_t>(status.st_ctim.tv_sec),
                     static_cast<std::int64_t>(status.st_ctim.tv_nsec)};
}

bool fileStampSettled(const struct stat& status) {
    constexpr std::int64_t kSettledNanoseconds = 50'000'000;
    timespec now {};
    if (::clock_gettime(CLOCK_REALTIME, &now) != 0) {
        // Without a clock the file counts as not settled, so its value is merely not kept.
        return false;
    }
    const auto nanoseconds = [](const timespec& time) {
        return static_cast<std::int64_t>(time.tv_sec) * 1'000'000'000 + static_cast<std::int64_t>(time.tv_nsec);
    };
    // The comparison is strict: a file changed at 10.000 s is unsettled at 10.050 s and settled
    // just after. A change time in the future is unsettled too.
    return nanoseconds(status.st_ctim) < nanoseconds(now) - kSettledNanoseconds;
}

} // namespace quenlith::platform::fs

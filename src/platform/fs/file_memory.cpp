#include "platform/fs/file_memory.hpp"

namespace quenlith::platform::fs {

FileStamp fileStampOf(const struct stat& status) {
    return FileStamp{static_cast<std::uint64_t>(status.st_dev),       static_cast<std::uint64_t>(status.st_ino),
                     static_cast<std::int64_t>(status.st_size),       static_cast<std::int64_t>(status.st_mtim.tv_sec),
                     static_cast<std::int64_t>(status.st_mtim.tv_nsec), static_cast<std::int64_t>(status.st_ctim.tv_sec),
                     static_cast<std::int64_t>(status.st_ctim.tv_nsec)};
}

} // namespace quenlith::platform::fs

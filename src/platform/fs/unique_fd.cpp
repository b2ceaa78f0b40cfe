#include "platform/fs/unique_fd.hpp"

#include <cerrno>
#include <unistd.h>

namespace quenlith::platform::fs {

void UniqueFd::reset(int fd) {
    if (fd_ >= 0 && fd_ != fd) {
        ::close(fd_);
    }
    fd_ = fd;
}

int UniqueFd::close() {
    if (fd_ < 0) {
        return 0;
    }
    // Linux releases the descriptor even when close fails; never retry it.
    const int result = ::close(release());
    return result == 0 ? 0 : errno;
}

} // namespace quenlith::platform::fs

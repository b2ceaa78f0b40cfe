#include "agent/runtime_availability.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <string>

#include "platform/crypto/random.hpp"

namespace quenlith::agent {

bool RuntimeAvailability::announce(const std::filesystem::path& browserSocketPath) {
    // Only the browser extensions of other platforms also hear a status message from the agent; here
    // the marker is the whole announcement.
    if (browserSocketPath.empty() || !browserSocketPath.has_parent_path()) {
        return false;
    }
    const auto folder = browserSocketPath.parent_path();
    const auto temporary = folder / ("." + std::string(markerName) + "." + platform::crypto::randomUUID());
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        return false;
    }
    ::close(fd);
    if (::rename(temporary.c_str(), (folder / markerName).c_str()) != 0) {
        ::unlink(temporary.c_str());
        return false;
    }
    return true;
}

} // namespace quenlith::agent

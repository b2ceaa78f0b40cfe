/*
 * Builds Unix socket addresses that lead through an open folder's entry in /proc, and connects to
 * socket files by way of them. Connecting splits the path into folder and name, opens the folder
 * and builds the address from that descriptor. The address carries just the descriptor's number,
 * so the folder must stay open until the connect call has returned.
 */
#include "platform/fs/socket_address.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/fs/path_component.hpp"

namespace quenlith::platform::fs {

std::optional<sockaddr_un> addressInFolder(int folder, const std::string& name) {
    std::string path = "/proc/self/fd/" + std::to_string(folder);
    if (!name.empty()) {
        path += "/" + name;
    }
    sockaddr_un address{};
    // The one added byte is the terminating null. On Linux sun_path holds 108 bytes: with folder
    // 7, "/proc/self/fd/7/" takes 16, so a name of 91 bytes fits and one of 92 does not.
    if (path.size() + 1 > sizeof address.sun_path) {
        return std::nullopt;
    }
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    return address;
}

Result<SocketFolder> openSocketFileFolder(const std::filesystem::path& path) {
    const std::string name = path.filename().string();
    if (!isSinglePathComponent(name)) {
        return std::unexpected(EINVAL);
    }
    const std::filesystem::path parent = path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
    const int fd = ::open(parent.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        return std::unexpected(errno);
    }
    return SocketFolder{UniqueFd(fd), name};
}

Result<void> connectToSocketFile(int socket, const std::filesystem::path& path) {
    const auto folder = openSocketFileFolder(path);
    if (!folder) {
        return std::unexpected(folder.error());
    }
    const auto address = addressInFolder(folder->folder.get(), folder->name);
    if (!address) {
        return std::unexpected(ENAMETOOLONG);
    }
    if (::connect(socket, reinterpret_cast<const sockaddr*>(&*address), sizeof *address) != 0) {
        return std::unexpected(errno);
    }
    return {};
}

} // namespace quenlith::platform::fs

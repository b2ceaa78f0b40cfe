#pragma once

#include <sys/socket.h>
#include <sys/un.h>

#include <filesystem>
#include <optional>
#include <string>

#include "platform/fs/result.hpp"
#include "platform/fs/unique_fd.hpp"

namespace quenlith::platform::fs {

// A Unix socket address holds a path of about a hundred bytes at most, while a socket file may lie in
// a folder of any depth (a user's home can be long). Every socket file is therefore reached through an
// open descriptor of its folder, "/proc/self/fd/N/name", whose length does not depend on where the
// folder is.

// The address of `name` (empty: the folder itself) in the folder open as `folder`. No value when even
// this short form does not fit (a name near the file system's limit).
std::optional<sockaddr_un> addressInFolder(int folder, const std::string& name = {});

// The folder of the socket file `path`, opened for reaching the file (O_PATH, following links as a
// path would), and the name inside it.
struct SocketFolder {
    UniqueFd folder;
    std::string name;
};
Result<SocketFolder> openSocketFileFolder(const std::filesystem::path& path);

// connect(socket, path) for a socket file at any path length: the folder is opened and the file is
// reached through it. The failing call's errno (a non-blocking socket answers EINPROGRESS or EAGAIN
// as connect does); interrupted connects are the caller's to retry.
Result<void> connectToSocketFile(int socket, const std::filesystem::path& path);

} // namespace quenlith::platform::fs

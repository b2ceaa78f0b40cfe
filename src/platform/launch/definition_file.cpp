#include "platform/launch/definition_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/fs/io.hpp"
#include "platform/launch/launchctl_status.hpp"

namespace quenlith::platform::launch {

std::filesystem::path resolveDefinitionPath(const layout::Layout& layout, const std::string& path) {
    const std::string root = layout.root().string();
    if (root != "/" && (path == root || path.starts_with(root + "/"))) {
        return path;
    }
    return layout.resolve(path);
}

std::expected<JobDefinition, int> readDefinitionFile(const std::filesystem::path& path, uid_t manager) {
    fs::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
    if (!fd) {
        const int e = errno;
        return std::unexpected(e == ELOOP ? launchctl_status::badPermissions
                               : e == ENOENT ? launchctl_status::noSuchFile
                                             : launchctl_status::ioError);
    }
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
        return std::unexpected(launchctl_status::ioError);
    }
    // A definition that anyone else could have written would let them choose what runs here.
    if ((st.st_uid != 0 && st.st_uid != manager) || (st.st_mode & 022) != 0) {
        return std::unexpected(launchctl_status::badPermissions);
    }
    auto bytes = fs::readAll(fd.get(), kMaximumDefinitionBytes);
    if (!bytes) {
        return std::unexpected(launchctl_status::ioError);
    }
    auto job = parseJobDefinition(std::span(reinterpret_cast<const std::uint8_t*>(bytes->data()), bytes->size()));
    if (!job) {
        return std::unexpected(launchctl_status::ioError);
    }
    return std::move(*job);
}

std::expected<fs::UniqueFd, int> openSocketFolder(const std::filesystem::path& path, mode_t mode, uid_t owner,
                                                  gid_t group) {
    std::error_code ec;
    std::filesystem::create_directories(path.parent_path(), ec);
    if (::mkdir(path.c_str(), mode) == 0) {
        ::chmod(path.c_str(), mode); // not narrowed by the umask
        if (owner != geteuid() && ::lchown(path.c_str(), owner, group) != 0) {
            return std::unexpected(errno);
        }
    } else if (errno != EEXIST) {
        return std::unexpected(errno);
    }
    fs::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) {
        const int e = errno;
        return std::unexpected(e == ELOOP || e == ENOTDIR ? launchctl_status::badPermissions : e);
    }
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) {
        return std::unexpected(errno);
    }
    if ((st.st_uid != owner && st.st_uid != 0) || (st.st_mode & 022) != 0) {
        return std::unexpected(launchctl_status::badPermissions);
    }
    return fd;
}

std::expected<fs::UniqueFd, int> openUserSocketFolder(const layout::Layout& layout, uid_t uid, gid_t gid) {
    const auto folder = layout.userServiceFolder(uid);
    if (auto parent = openSocketFolder(folder.parent_path(), 0755, geteuid(), getegid()); !parent) {
        return std::unexpected(parent.error());
    }
    return openSocketFolder(folder, 0700, uid, gid);
}

} // namespace quenlith::platform::launch

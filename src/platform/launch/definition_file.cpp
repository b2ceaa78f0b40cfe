/*
 * Turns launchd property-list paths into parsed jobs and prepares the folders that hold service
 * sockets. Both halves open first and judge afterwards: ownership, type and mode are read from the
 * open descriptor, so the object checked is the object used. Failures leave as launchctl statuses
 * or plain errno numbers. The user's socket folder is built by two passes through the same helper,
 * parent before child.
 */
#include "platform/launch/definition_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/fs/at.hpp"
#include "platform/fs/io.hpp"
#include "platform/launch/launchctl_status.hpp"

namespace quenlith::platform::launch {

std::filesystem::path resolveDefinitionPath(const layout::Layout& layout, const std::string& path) {
    const std::string root = layout.root().string();
    // The added slash keeps sibling names apart: with root "/tmp/t", "/tmp/t/a.plist" is returned
    // unchanged, while "/tmp/t2/a.plist" goes through the Layout.
    if (root != "/" && (path == root || path.starts_with(root + "/"))) {
        return path;
    }
    return layout.resolve(path);
}

std::expected<JobDefinition, int> readDefinitionFile(const std::filesystem::path& path, uid_t manager) {
    // O_NONBLOCK keeps the open from waiting on a FIFO without a writer, which the type check then
    // refuses. O_NOFOLLOW covers only the last path component and reports a link there as ELOOP.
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
        // Mode 0664 ends here, since 0664 & 022 is 020; mode 0644 gives 0 and passes.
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
    // The error code is not looked at: if the parent could not be created, opening it next fails
    // and supplies the error.
    std::filesystem::create_directories(path.parent_path(), ec);
    const auto parent = fs::openDirectory(path.parent_path().string());
    if (!parent) {
        return std::unexpected(parent.error() == ELOOP || parent.error() == ENOTDIR ? launchctl_status::badPermissions
                                                                                     : parent.error());
    }
    const std::string name = path.filename().string();
    // Remembers whether this call created the folder, because only then may its mode and owner be
    // changed. EEXIST is no failure; the existing folder has to pass the checks below instead.
    const bool made = ::mkdirat(parent->get(), name.c_str(), mode) == 0;
    if (!made && errno != EEXIST) {
        return std::unexpected(errno);
    }
    // Everything after the name is looked up once goes through the descriptor: mode and owner are
    // given to the folder that was opened, whatever appears at its name meanwhile.
    auto fd = fs::openDirectoryAt(parent->get(), name);
    if (!fd) {
        const int e = fd.error();
        return std::unexpected(e == ELOOP || e == ENOTDIR ? launchctl_status::badPermissions : e);
    }
    struct stat st {};
    if (::fstat(fd->get(), &st) != 0) {
        return std::unexpected(errno);
    }
    if (made && st.st_uid == geteuid()) {
        if (::fchmod(fd->get(), mode) != 0) { // not narrowed by the umask
            return std::unexpected(errno);
        }
        if (owner != geteuid() && ::fchown(fd->get(), owner, group) != 0) {
            return std::unexpected(errno);
        }
        // Reads the attributes again, as the check below would otherwise judge the mode and owner
        // from before the changes.
        if (::fstat(fd->get(), &st) != 0) {
            return std::unexpected(errno);
        }
    }
    if ((st.st_uid != owner && st.st_uid != 0) || (st.st_mode & 022) != 0) {
        return std::unexpected(launchctl_status::badPermissions);
    }
    return std::move(*fd);
}

std::expected<fs::UniqueFd, int> openUserSocketFolder(const layout::Layout& layout, uid_t uid, gid_t gid) {
    const auto folder = layout.userServiceFolder(uid);
    // The parent must stand first. At 0755 and owned by this process's user, it lets other users
    // pass through but not rename or replace the folders inside.
    if (auto parent = openSocketFolder(folder.parent_path(), 0755, geteuid(), getegid()); !parent) {
        return std::unexpected(parent.error());
    }
    return openSocketFolder(folder, 0700, uid, gid);
}

} // namespace quenlith::platform::launch

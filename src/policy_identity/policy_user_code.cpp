#include "policy_identity/policy_user_code.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "platform/fs/unique_fd.hpp"
#include "platform/proc/interpreted_program.hpp"
#include "platform/proc/removed_image_mark.hpp"
#include "platform/xpc/peer_process_checks.hpp"

namespace quenlith::policyd {
namespace fs = platform::fs;
namespace {

constexpr std::size_t kMaximumEnvironmentBytes = 1 << 20;
// The kernel's magic number of FUSE file systems: what they hold is whatever their server answers.
constexpr long kFuseMagic = 0x65735546;

bool rootsAlone(const struct stat& st) { return st.st_uid == 0 && (st.st_mode & 022) == 0; }

// What one look at a process has found out: folders, files (by device and inode) and file systems.
class UserCodeMemo {
public:
    explicit UserCodeMemo(const platform::layout::Layout& layout) : root_(layout.root().lexically_normal()) {
        if (!root_.has_filename() && root_ != root_.root_path()) {
            root_ = root_.parent_path();
        }
    }

    // Every folder from `folder` up to the limit (the Layout's root for a folder below it, else "/") is
    // a real folder of root's that no one else may change; folders that do not exist (removed since a
    // file of theirs was mapped) are passed over, as only one who may change the folder above could
    // have removed them.
    bool foldersClosed(std::filesystem::path folder) {
        const bool below = isBelow(folder, root_);
        std::vector<std::string> walked;
        const auto remember = [&](bool verdict) {
            for (auto& one : walked) {
                folders_.emplace(std::move(one), verdict);
            }
            return verdict;
        };
        for (;;) {
            if (const auto known = folders_.find(folder.string()); known != folders_.end()) {
                return remember(known->second);
            }
            walked.push_back(folder.string());
            struct stat st {};
            if (::lstat(folder.c_str(), &st) != 0) {
                if (errno != ENOENT) {
                    return remember(false);
                }
            } else if (!S_ISDIR(st.st_mode) || !rootsAlone(st)) {
                return remember(false);
            }
            if ((below && folder == root_) || folder == folder.parent_path()) {
                return remember(true);
            }
            folder = folder.parent_path();
        }
    }

    // The file system of device `device`, reached through `fd`, is not one whose server makes up what
    // its files hold.
    bool realFileSystem(dev_t device, int fd) {
        if (const auto known = devices_.find(device); known != devices_.end()) {
            return known->second;
        }
        struct statfs fsInfo {};
        const bool real = ::fstatfs(fd, &fsInfo) == 0 && static_cast<long>(fsInfo.f_type) != kFuseMagic;
        devices_.emplace(device, real);
        return real;
    }

    std::map<std::pair<std::uint64_t, std::uint64_t>, bool>& files() { return files_; }

private:
    static bool isBelow(const std::filesystem::path& path, const std::filesystem::path& folder) {
        const std::string p = path.string();
        std::string f = folder.string();
        if (!f.ends_with('/')) {
            f += '/';
        }
        return p == folder.string() || (p.size() > f.size() && p.starts_with(f));
    }

    std::filesystem::path root_;
    std::map<std::string, bool> folders_;
    std::map<dev_t, bool> devices_;
    std::map<std::pair<std::uint64_t, std::uint64_t>, bool> files_;
};

// The mapped file of `mapping` is root's alone: the file itself, its file system, and the folders of
// its path where that path still names it here (a removed one's folders as they are now; a path of
// another mount namespace says nothing here, and the file alone is judged).
bool mappingRootsAlone(int processDirectory, const platform::proc::FileMapping& mapping, const struct stat& image,
                       std::span<const PolicyRunningImage> judged, UserCodeMemo& memo) {
    const std::pair key{mapping.device, mapping.inode};
    if (const auto known = memo.files().find(key); known != memo.files().end()) {
        return known->second;
    }
    const std::string entry = "map_files/" + mapping.range;
    fs::UniqueFd fd(::openat(processDirectory, entry.c_str(), O_PATH | O_CLOEXEC));
    struct stat st {};
    bool closed = false;
    if (fd && ::fstat(fd.get(), &st) == 0) {
        if (st.st_dev == image.st_dev && st.st_ino == image.st_ino) {
            return true; // the image itself, where the map numbers its device otherwise
        }
        for (const auto& program : judged) {
            if (program.status.st_dev == st.st_dev && program.status.st_ino == st.st_ino) {
                return true; // judged by what it holds
            }
        }
        closed = S_ISREG(st.st_mode) && rootsAlone(st) && memo.realFileSystem(st.st_dev, fd.get());
        if (closed) {
            const bool removed = mapping.path.ends_with(platform::proc::kRemovedImageMark);
            const std::filesystem::path path(removed ? std::string(platform::proc::withoutRemovedImageMark(mapping.path))
                                                     : mapping.path);
            struct stat here {};
            const bool namesIt = ::lstat(path.c_str(), &here) == 0 && here.st_dev == st.st_dev && here.st_ino == st.st_ino;
            if (namesIt || removed) {
                closed = memo.foldersClosed(path.parent_path());
            }
        }
    } else if (errno == ENOENT) {
        return true; // unmapped since the map was read: nothing of it runs any more
    }
    memo.files().emplace(key, closed);
    return closed;
}

// A path a loader variable names is root's alone: what it leads to (when it exists) and the folders of
// both the path as written and the path it leads to.
bool pathRootsAlone(const std::filesystem::path& written, UserCodeMemo& memo) {
    const auto path = written.lexically_normal();
    if (!path.is_absolute() || !path.has_filename()) {
        return false;
    }
    if (!memo.foldersClosed(path.parent_path())) {
        return false;
    }
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) {
        return errno == ENOENT; // nothing there to load, in a folder only root may fill
    }
    if (!S_ISLNK(st.st_mode)) {
        return rootsAlone(st);
    }
    std::error_code ec;
    const auto resolved = std::filesystem::canonical(path, ec);
    if (ec || ::stat(resolved.c_str(), &st) != 0) {
        return false;
    }
    return rootsAlone(st) && memo.foldersClosed(resolved.parent_path());
}

std::expected<std::string, int> readEnvironment(int processDirectory, bool& truncated) {
    fs::UniqueFd fd(::openat(processDirectory, "environ", O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (!fd) {
        return std::unexpected(errno);
    }
    std::string text(kMaximumEnvironmentBytes + 1, '\0');
    std::size_t got = 0;
    while (got < text.size()) {
        const ssize_t n = ::read(fd.get(), text.data() + got, text.size() - got);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            return std::unexpected(errno);
        }
        if (n == 0) {
            break;
        }
        got += static_cast<std::size_t>(n);
    }
    truncated = got > kMaximumEnvironmentBytes;
    text.resize(std::min(got, kMaximumEnvironmentBytes));
    return text;
}

bool processEnded(int error) { return error == ESRCH || error == ENOENT; }

} // namespace

std::optional<std::string> preloadProblem(std::string_view environment,
                                          const std::function<bool(const std::filesystem::path&)>& rootsAlone) {
    std::string preloads;
    while (!environment.empty()) {
        const auto end = environment.find('\0');
        const std::string_view entry = environment.substr(0, end);
        environment = end == std::string_view::npos ? std::string_view{} : environment.substr(end + 1);
        if (entry.starts_with("LD_PRELOAD=") || entry.starts_with("LD_AUDIT=")) {
            preloads.append(entry);
            preloads.push_back('\0');
        }
    }
    return platform::xpc::loaderVariableProblem(preloads, rootsAlone);
}

std::expected<bool, int> runsUserWritableCode(const PolicyProcessDirectory& process,
                                              std::span<const PolicyRunningImage> judged,
                                              const platform::layout::Layout& layout) {
    UserCodeMemo memo(layout);
    bool truncated = false;
    const auto environment = readEnvironment(process.fd(), truncated);
    if (!environment) {
        if (processEnded(environment.error())) {
            return std::unexpected(environment.error());
        }
        return true;
    }
    if (truncated ||
        preloadProblem(*environment, [&](const std::filesystem::path& path) { return pathRootsAlone(path, memo); })) {
        return true;
    }
    struct stat image {};
    if (::fstatat(process.fd(), "exe", &image, 0) != 0) {
        return processEnded(errno) ? std::expected<bool, int>(std::unexpected(errno)) : true;
    }
    const auto maps = platform::proc::readMemoryMap(process.fd());
    if (!maps) {
        if (processEnded(maps.error())) {
            return std::unexpected(maps.error());
        }
        return true;
    }
    for (const auto& mapping : platform::proc::fileMappings(*maps)) {
        if (!mapping.executable || (mapping.device == static_cast<std::uint64_t>(image.st_dev) &&
                                    mapping.inode == static_cast<std::uint64_t>(image.st_ino))) {
            continue;
        }
        if (!mappingRootsAlone(process.fd(), mapping, image, judged, memo)) {
            return true;
        }
    }
    return false;
}

} // namespace quenlith::policyd

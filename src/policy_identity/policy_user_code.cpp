#include "policy_identity/policy_user_code.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <map>
#include <mutex>
#include <optional>
#include <tuple>
#include <string>
#include <utility>
#include <vector>

#include "platform/fs/at.hpp"
#include "platform/fs/io.hpp"
#include "platform/fs/roots_own_code.hpp"
#include "platform/fs/unique_fd.hpp"
#include "platform/proc/interpreted_program.hpp"
#include "platform/proc/removed_image_mark.hpp"
#include "platform/xpc/peer_process_checks.hpp"

namespace quenlith::policyd {
namespace fs = platform::fs;
namespace {

constexpr std::size_t kMaximumEnvironmentBytes = 1 << 20;

// The file or folder at `path` (a link at it is not followed) is root's alone, by the one rule for
// code; none when there is nothing there.
std::optional<bool> entryRootsAlone(const std::filesystem::path& path, fs::RootsAloneKind kind) {
    fs::UniqueFd fd(::open(path.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) {
        return errno == ENOENT ? std::nullopt : std::optional(false);
    }
    return fs::heldByRootAlone(fd.get(), kind);
}

bool isBelowFolder(const std::filesystem::path& path, const std::filesystem::path& folder) {
    const std::string p = path.string();
    std::string f = folder.string();
    if (!f.ends_with('/')) {
        f += '/';
    }
    return p == folder.string() || (p.size() > f.size() && p.starts_with(f));
}

} // namespace

PolicyUserCodeMemo::PolicyUserCodeMemo(const platform::layout::Layout& layout) : root_(layout.root().lexically_normal()) {
    if (!root_.has_filename() && root_ != root_.root_path()) {
        root_ = root_.parent_path();
    }
}

bool PolicyUserCodeMemo::foldersClosed(std::filesystem::path folder) {
    const bool below = isBelowFolder(folder, root_);
    platform::locks::LockGuard guard(lock_);
    std::vector<std::string> walked;
    bool verdict = true;
    for (;;) {
        if (const auto known = folders_.find(folder.string()); known != folders_.end()) {
            verdict = known->second;
            break;
        }
        walked.push_back(folder.string());
        if (!entryRootsAlone(folder, fs::RootsAloneKind::folder).value_or(true)) {
            verdict = false;
            break;
        }
        if ((below && folder == root_) || folder == folder.parent_path()) {
            break;
        }
        folder = folder.parent_path();
    }
    // Every folder walked up to the answer has that answer: a folder is closed only when all above it are.
    for (auto& one : walked) {
        if (folders_.size() < capacity) {
            folders_.emplace(std::move(one), verdict);
        }
    }
    return verdict;
}

std::optional<PolicyUserCodeMemo::File> PolicyUserCodeMemo::file(const platform::proc::FileMapping& mapping) const {
    platform::locks::LockGuard guard(lock_);
    const auto known = files_.find(std::tuple{mapping.device, mapping.inode, mapping.path});
    return known == files_.end() ? std::nullopt : std::optional(known->second);
}

void PolicyUserCodeMemo::remember(const platform::proc::FileMapping& mapping, File file) {
    platform::locks::LockGuard guard(lock_);
    if (files_.size() < capacity) {
        files_.emplace(std::tuple{mapping.device, mapping.inode, mapping.path}, file);
    }
}

namespace {

// The mapped file of `mapping` is root's alone: the file itself, its file system, and the folders of
// its path where that path still names it here (a removed one's folders as they are now; a path of
// another mount namespace says nothing here, and the file alone is judged).
bool mappingRootsAlone(int processDirectory, const platform::proc::FileMapping& mapping, const struct stat& image,
                       std::span<const PolicyRunningImage> judged, PolicyUserCodeMemo& memo) {
    const auto judgedItself = [&](dev_t device, ino_t inode) {
        if (device == image.st_dev && inode == image.st_ino) {
            return true; // the image itself, where the map numbers its device otherwise
        }
        return std::any_of(judged.begin(), judged.end(), [&](const PolicyRunningImage& program) {
            return program.status.st_dev == device && program.status.st_ino == inode;
        });
    };
    if (const auto known = memo.file(mapping)) {
        return judgedItself(known->device, known->inode) || known->closed;
    }
    const std::string entry = "map_files/" + mapping.range;
    fs::UniqueFd fd(::openat(processDirectory, entry.c_str(), O_PATH | O_CLOEXEC));
    struct stat st {};
    if (!fd || ::fstat(fd.get(), &st) != 0) {
        return errno == ENOENT; // unmapped since the map was read: nothing of it runs any more
    }
    bool closed = fs::ownedByRootAlone(st, fs::RootsAloneKind::file) && fs::onCodeFileSystem(fd.get());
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
    memo.remember(mapping, {st.st_dev, st.st_ino, closed});
    return judgedItself(st.st_dev, st.st_ino) || closed;
}

// A path a loader variable names is root's alone: what it leads to (when it exists) and the folders of
// both the path as written and the path it leads to.
bool pathRootsAlone(const std::filesystem::path& written, PolicyUserCodeMemo& memo) {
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
        return entryRootsAlone(path, fs::RootsAloneKind::file).value_or(false);
    }
    std::error_code ec;
    const auto resolved = std::filesystem::canonical(path, ec);
    if (ec) {
        return false;
    }
    return entryRootsAlone(resolved, fs::RootsAloneKind::file).value_or(false) &&
           memo.foldersClosed(resolved.parent_path());
}

// The process's environment, read through its held folder; EFBIG past the bound.
std::expected<std::string, int> readEnvironment(int processDirectory) {
    auto fd = fs::openAt(processDirectory, "environ", O_RDONLY);
    if (!fd) {
        return std::unexpected(fd.error());
    }
    return fs::readAll(fd->get(), kMaximumEnvironmentBytes);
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
    PolicyUserCodeMemo memo(layout);
    return runsUserWritableCode(process, judged, memo);
}

std::expected<bool, int> runsUserWritableCode(const PolicyProcessDirectory& process,
                                              std::span<const PolicyRunningImage> judged, PolicyUserCodeMemo& memo,
                                              std::string_view memoryMap) {
    // An environment past the bound counts, as one that cannot be read does.
    const auto environment = readEnvironment(process.fd());
    if (!environment) {
        if (processEnded(environment.error())) {
            return std::unexpected(environment.error());
        }
        return true;
    }
    if (preloadProblem(*environment, [&](const std::filesystem::path& path) { return pathRootsAlone(path, memo); })) {
        return true;
    }
    struct stat image {};
    if (::fstatat(process.fd(), "exe", &image, 0) != 0) {
        return processEnded(errno) ? std::expected<bool, int>(std::unexpected(errno)) : true;
    }
    std::expected<std::string, int> read;
    if (memoryMap.empty()) {
        read = platform::proc::readMemoryMap(process.fd());
        if (!read) {
            if (processEnded(read.error())) {
                return std::unexpected(read.error());
            }
            return true;
        }
        memoryMap = *read;
    }
    // Only the executable mappings are parsed whole: most of a map is data.
    std::string_view rest(memoryMap);
    while (!rest.empty()) {
        const auto end = rest.find('\n');
        const std::string_view line = rest.substr(0, end);
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
        const auto permissions = line.find(' ');
        if (permissions == std::string_view::npos || permissions + 3 >= line.size() || line[permissions + 3] != 'x') {
            continue;
        }
        for (const auto& mapping : platform::proc::fileMappings(line)) {
            if (mapping.device == static_cast<std::uint64_t>(image.st_dev) &&
                mapping.inode == static_cast<std::uint64_t>(image.st_ino)) {
                continue;
            }
            if (!mappingRootsAlone(process.fd(), mapping, image, judged, memo)) {
                return true;
            }
        }
    }
    return false;
}

} // namespace quenlith::policyd

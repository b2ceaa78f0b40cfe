/*
 * Translates a path seen in one mount namespace into candidate paths in another. A mountinfo text
 * is parsed line by line into entries; the path is then reduced to its place inside its file
 * system through the one table, and rebuilt through the mounts of the same device in the other.
 * The tables come from /proc, and a failed open or read is handed back as its error number.
 */
#include "platform/proc/mount_paths.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <optional>

#include "platform/fs/at.hpp"
#include "platform/fs/io.hpp"
#include "platform/proc/text_fields.hpp"

namespace quenlith::platform::proc {
namespace {

// A mount table of any machine stays far below this.
constexpr std::size_t kMaximumMountTableBytes = 16 * 1024 * 1024;

// The kernel escapes space, tab, newline and backslash in paths as a backslash and three octal digits.
std::optional<std::string> unescaped(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '\\') {
            out += text[i];
            continue;
        }
        // The last digit sits at i + 3, which must lie inside the text; a cut-off escape such as
        // "\04" rejects the whole field.
        if (i + 3 >= text.size()) {
            return std::nullopt;
        }
        unsigned value = 0;
        for (std::size_t d = 1; d <= 3; ++d) {
            const char c = text[i + d];
            if (c < '0' || c > '7') {
                return std::nullopt;
            }
            value = value * 8 + static_cast<unsigned>(c - '0');
        }
        // Three octal digits reach 511, more than a byte holds: "\400" is 256, which the cast
        // would turn into a NUL.
        if (value > 0xff) {
            return std::nullopt;
        }
        out += static_cast<char>(value);
        i += 3;
    }
    return out;
}

// Turns "8:1" into makedev(8, 1), the number by which mounts of the two tables are matched.
std::optional<std::uint64_t> parseDevice(std::string_view text) {
    const auto colon = text.find(':');
    if (colon == std::string_view::npos) {
        return std::nullopt;
    }
    unsigned major = 0;
    unsigned minor = 0;
    const auto a = text.substr(0, colon);
    const auto b = text.substr(colon + 1);
    const auto [endA, ecA] = std::from_chars(a.data(), a.data() + a.size(), major);
    const auto [endB, ecB] = std::from_chars(b.data(), b.data() + b.size(), minor);
    // Both numbers must use up their whole text, so "8:1x" is refused instead of being read as
    // 8:1.
    if (a.empty() || b.empty() || ecA != std::errc() || ecB != std::errc() || endA != a.data() + a.size() ||
        endB != b.data() + b.size()) {
        return std::nullopt;
    }
    return static_cast<std::uint64_t>(makedev(major, minor));
}

// The part of the absolute `path` below `folder` ("" for the folder itself, else beginning with "/");
// none when `path` is not at or below `folder`, component by component.
std::optional<std::string_view> below(std::string_view path, std::string_view folder) {
    // Cutting "/" off "/a" would leave "a", without the leading slash that joined() relies on, so
    // the root has its own case.
    if (folder == "/") {
        return path == "/" ? std::string_view{} : path;
    }
    if (!path.starts_with(folder)) {
        return std::nullopt;
    }
    const auto rest = path.substr(folder.size());
    // "/homework" begins with "/home" but leaves "work": a sibling, not something below the
    // folder.
    if (!rest.empty() && rest.front() != '/') {
        return std::nullopt;
    }
    return rest;
}

// The inverse of below(): "/data" and "/x" give "/data/x", while a folder of "/" adds nothing,
// which avoids "//x".
std::string joined(std::string_view folder, std::string_view rest) {
    if (rest.empty()) {
        return std::string(folder);
    }
    if (folder == "/") {
        return std::string(rest);
    }
    return std::string(folder) + std::string(rest);
}

} // namespace

std::vector<MountEntry> mountEntries(std::string_view mountinfo) {
    std::vector<MountEntry> out;
    while (!mountinfo.empty()) {
        const auto end = mountinfo.find('\n');
        std::string_view line = mountinfo.substr(0, end);
        mountinfo = end == std::string_view::npos ? std::string_view{} : mountinfo.substr(end + 1);
        // mount-id parent-id major:minor root mount-point options ...
        nextField(line);
        nextField(line);
        const auto device = parseDevice(nextField(line));
        auto root = unescaped(nextField(line));
        auto mountPoint = unescaped(nextField(line));
        if (!device || !root || !mountPoint || root->empty() || root->front() != '/' || mountPoint->empty() ||
            mountPoint->front() != '/') {
            continue;
        }
        out.push_back(MountEntry{*device, std::move(*root), std::move(*mountPoint)});
    }
    return out;
}

std::vector<std::string> pathsInOtherNamespace(std::string_view theirPath, const std::vector<MountEntry>& theirs,
                                               const std::vector<MountEntry>& ours) {
    std::vector<std::string> out;
    if (theirPath.empty() || theirPath.front() != '/') {
        return out;
    }
    const MountEntry* shown = nullptr;
    std::string_view rest;
    for (const auto& mount : theirs) {
        const auto part = below(theirPath, mount.mountPoint);
        // With >=, a later mount on an equally long mount point replaces the earlier one it
        // covers.
        if (part && (shown == nullptr || mount.mountPoint.size() >= shown->mountPoint.size())) {
            shown = &mount;
            rest = *part;
        }
    }
    if (shown == nullptr) {
        return out;
    }
    // If their mount shows root "/sub" at "/app", then "/app/bin/x" becomes "/sub/bin/x" here; a
    // mount of ours showing root "/" at "/data" then gives "/data/sub/bin/x".
    const std::string inFileSystem = joined(shown->root, rest);
    for (const auto& mount : ours) {
        if (mount.device != shown->device) {
            continue;
        }
        // A mount of the right device may show only another part of the file system, and then
        // yields no candidate.
        if (const auto part = below(inFileSystem, mount.root)) {
            auto candidate = joined(mount.mountPoint, *part);
            if (std::find(out.begin(), out.end(), candidate) == out.end()) {
                out.push_back(std::move(candidate));
            }
        }
    }
    return out;
}

std::expected<bool, int> sharesMountNamespace(int processDirectory) {
    struct stat theirs {};
    struct stat ours {};
    // Flag 0 follows the ns/mnt link, so the result describes the namespace itself and not the
    // link.
    if (::fstatat(processDirectory, "ns/mnt", &theirs, 0) != 0) {
        return std::unexpected(errno);
    }
    if (::stat("/proc/self/ns/mnt", &ours) != 0) {
        return std::unexpected(errno);
    }
    // An inode number is unique only within its device, so both must agree.
    return theirs.st_dev == ours.st_dev && theirs.st_ino == ours.st_ino;
}

std::expected<std::vector<MountEntry>, int> readOwnMountEntries() { return readMountEntries(AT_FDCWD); }

std::expected<std::vector<MountEntry>, int> readMountEntries(int processDirectory) {
    // AT_FDCWD stands for this process and takes an absolute path; any other descriptor is a
    // /proc/<pid> folder in which the name is looked up.
    auto fd = fs::openAt(processDirectory, processDirectory == AT_FDCWD ? "/proc/self/mountinfo" : "mountinfo", O_RDONLY);
    if (!fd) {
        return std::unexpected(fd.error());
    }
    auto text = fs::readAll(fd->get(), kMaximumMountTableBytes);
    if (!text) {
        return std::unexpected(text.error());
    }
    return mountEntries(*text);
}

} // namespace quenlith::platform::proc

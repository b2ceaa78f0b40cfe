/*
 * Reads a process's memory map, parses its file mappings and opens the ELF programs among the
 * files mapped executable beside its running image. The text goes from readMemoryMap through
 * fileMappings to openMappedPrograms, which opens each distinct file, checks that it is the one
 * mapped and keeps those classed as programs; openInterpretedProgram then insists on exactly one.
 * A separate check, isSystemInterpreter, tells whether an image is the system's ELF interpreter.
 * Errors travel as errno values, and one file that cannot be opened fails the whole request
 * instead of being left out.
 */
#include "platform/proc/interpreted_program.hpp"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <charconv>
#include <optional>
#include <utility>

#include "platform/proc/elf_program.hpp"
#include "platform/proc/removed_image_mark.hpp"
#include "platform/proc/text_fields.hpp"

namespace quenlith::platform::proc {
namespace {

// The memory map of any program stays far below this.
constexpr std::size_t kMaximumMapBytes = 16 * 1024 * 1024;

} // namespace

std::expected<std::string, int> readMemoryMap(int processDirectory) {
    fs::UniqueFd fd(::openat(processDirectory, "maps", O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (!fd) {
        return std::unexpected(errno);
    }
    std::string text;
    char buffer[65536];
    for (;;) {
        // One read may return only part of the map, so reading goes on until a read returns 0.
        const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            return std::unexpected(errno);
        }
        if (n == 0) {
            return text;
        }
        // Tested before appending, so the text never outgrows the limit; a map of exactly 16 MiB
        // still passes.
        if (text.size() + static_cast<std::size_t>(n) > kMaximumMapBytes) {
            return std::unexpected(EFBIG);
        }
        text.append(buffer, static_cast<std::size_t>(n));
    }
}

namespace {

template <class T>
bool parseNumber(std::string_view text, T& value, int base) {
    // The whole text must be the number. In base 16 "1f" gives 31, while "1fz" fails because
    // parsing stops before the z; `value` may have been written even then, so callers must go by
    // the result.
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, base);
    return !text.empty() && ec == std::errc() && end == text.data() + text.size();
}

// "major:minor", both hexadecimal, as a dev_t.
std::optional<std::uint64_t> parseMappingDevice(std::string_view text) {
    // For example "fd:01" gives major 253 and minor 1. A missing colon or an empty half gives
    // none.
    const auto colon = text.find(':');
    unsigned int major = 0;
    unsigned int minor = 0;
    if (colon == std::string_view::npos || !parseNumber(text.substr(0, colon), major, 16) ||
        !parseNumber(text.substr(colon + 1), minor, 16)) {
        return std::nullopt;
    }
    return static_cast<std::uint64_t>(makedev(major, minor));
}

// Inode numbers are unique only within one file system, so the device has to match as well.
bool sameFile(const FileMapping& mapping, const struct stat& st) {
    return static_cast<std::uint64_t>(st.st_dev) == mapping.device && static_cast<std::uint64_t>(st.st_ino) == mapping.inode;
}

// The mapped file itself: through map_files where that is allowed, else by its path when the file
// there is the one mapped.
std::expected<std::pair<fs::UniqueFd, struct stat>, int> openMapping(int processDirectory, const FileMapping& mapping) {
    const std::string entry = "map_files/" + mapping.range;
    // Entries of map_files are symbolic links, so O_NOFOLLOW would make this open fail. O_NONBLOCK
    // keeps the open from waiting should the file turn out to be a FIFO.
    fs::UniqueFd fd(::openat(processDirectory, entry.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (!fd) {
        const int error = errno;
        // Only a refusal of permission leads to the path; other errors, such as an entry that is
        // gone, are final.
        if (error != EPERM && error != EACCES) {
            return std::unexpected(error);
        }
        if (mapping.path.ends_with(kRemovedImageMark)) {
            return std::unexpected(error); // a removed file is reachable through map_files only
        }
        // The path is looked up in this process's own view of the file system, where it may name
        // another file than the one mapped. The comparison after fstat decides, and it is made on
        // the open descriptor, so a later rename cannot change its outcome.
        fd.reset(::open(mapping.path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
        if (!fd) {
            return std::unexpected(errno);
        }
    }
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) {
        return std::unexpected(errno);
    }
    if (!S_ISREG(st.st_mode) || !sameFile(mapping, st)) {
        return std::unexpected(ESTALE); // unmapped, remapped or replaced meanwhile
    }
    return std::pair{std::move(fd), st};
}

} // namespace

std::vector<FileMapping> fileMappings(std::string_view maps) {
    std::vector<FileMapping> out;
    while (!maps.empty()) {
        const auto end = maps.find('\n');
        // Without a final newline `end` is npos: the line then takes all that is left, and the
        // empty rest ends the loop.
        std::string_view line = maps.substr(0, end);
        maps = end == std::string_view::npos ? std::string_view{} : maps.substr(end + 1);
        // address perms offset device inode [path]
        const auto range = nextField(line);
        // Each nextField call takes its field off the front of `line`, so these calls must stay in
        // the order of the columns.
        const auto permissions = nextField(line);
        const auto offset = nextField(line);
        const auto device = nextField(line);
        const auto inodeText = nextField(line);
        // The path follows the padding; it may hold spaces of its own.
        const auto pathStart = line.find_first_not_of(' ');
        const std::string_view path = pathStart == std::string_view::npos ? std::string_view{} : line.substr(pathStart);
        std::uint64_t inode = 0;
        std::uint64_t ignored = 0;
        const auto parsedDevice = parseMappingDevice(device);
        // Anonymous memory has inode 0 and no path, and names like "[heap]" do not begin with a
        // slash, so both drop out here. The offset is checked for its form only.
        if (range.find('-') == std::string_view::npos || permissions.size() < 4 || !parseNumber(offset, ignored, 16) ||
            !parsedDevice || !parseNumber(inodeText, inode, 10) || path.empty() || path.front() != '/' || inode == 0) {
            continue;
        }
        // Permissions read like "r-xp", so the third character tells whether the mapping is
        // executable.
        out.push_back(FileMapping{std::string(range), permissions[2] == 'x', *parsedDevice, inode, std::string(path)});
    }
    return out;
}

const std::vector<std::string_view>& systemInterpreterPaths() {
    // Allocated once and never freed, so the list stays usable while static objects are destroyed
    // at exit.
    static const std::vector<std::string_view>& paths = *new std::vector<std::string_view>{
        "/lib64/ld-linux-x86-64.so.2",       "/libx32/ld-linux-x32.so.2",         "/lib/ld-linux.so.2",
        "/lib/ld-linux-aarch64.so.1",        "/lib/ld-linux-aarch64_be.so.1",     "/lib/ld-linux-armhf.so.3",
        "/lib/ld-linux.so.3",                "/lib64/ld64.so.2",                  "/lib64/ld64.so.1",
        "/lib/ld64.so.1",                    "/lib/ld.so.1",                      "/lib/ld-linux-riscv64-lp64d.so.1",
        "/lib/ld-linux-riscv64-lp64.so.1",   "/lib64/ld-linux-loongarch-lp64d.so.1",
        "/lib/ld-musl-x86_64.so.1",          "/lib/ld-musl-i386.so.1",            "/lib/ld-musl-aarch64.so.1",
        "/lib/ld-musl-armhf.so.1",           "/lib/ld-musl-arm.so.1",             "/lib/ld-musl-riscv64.so.1",
        "/lib/ld-musl-powerpc64le.so.1",     "/lib/ld-musl-s390x.so.1",
    };
    return paths;
}

bool mayNameSystemInterpreter(std::string_view linkText) {
    // A prefilter only: "/usr/bin/ldd" passes too, and isSystemInterpreter settles the matter. A
    // text without a slash never passes.
    const auto slash = linkText.rfind('/');
    return slash != std::string_view::npos && linkText.substr(slash + 1).starts_with("ld");
}

bool isSystemInterpreter(std::string_view linkText, const struct stat& image, const std::filesystem::path& root) {
    if (!mayNameSystemInterpreter(linkText)) {
        return false;
    }
    std::vector<std::string> candidates;
    for (const auto path : systemInterpreterPaths()) {
        candidates.emplace_back(path);
        if (!root.empty() && root != "/") {
            // Joining an absolute path would discard `root`, hence relative_path: "/mnt" and
            // "/lib/ld.so.1" give "/mnt/lib/ld.so.1".
            candidates.push_back((root / std::filesystem::path(path).relative_path()).string());
        }
    }
    for (const auto& path : candidates) {
        char resolved[PATH_MAX];
        // The exe link shows a path with its symbolic links resolved, so the candidates must be
        // resolved before comparing. Those that do not exist on this machine are skipped.
        if (::realpath(path.c_str(), resolved) == nullptr) {
            continue;
        }
        const std::string_view file(resolved);
        if (linkText == file) {
            struct stat st {};
            // The same name is not enough, as another file may have taken the place since; on a
            // mismatch the search goes on.
            if (::stat(resolved, &st) == 0 && st.st_dev == image.st_dev && st.st_ino == image.st_ino) {
                return true;
            }
        } else if (linkText.ends_with(kRemovedImageMark) && withoutRemovedImageMark(linkText) == file &&
                   image.st_uid == 0) {
            return true;
        }
    }
    return false;
}

std::expected<std::vector<InterpretedProgram>, int> openInterpretedPrograms(int processDirectory,
                                                                            const struct stat& interpreter) {
    return openMappedPrograms(processDirectory, interpreter);
}

std::expected<std::vector<InterpretedProgram>, int> openMappedPrograms(
    int processDirectory, const struct stat& image, const std::function<ElfKind(int, const struct stat&)>& kindOf) {
    const auto maps = readMemoryMap(processDirectory);
    if (!maps) {
        return std::unexpected(maps.error());
    }
    return openMappedPrograms(processDirectory, *maps, image, kindOf);
}

std::expected<std::vector<InterpretedProgram>, int> openMappedPrograms(
    int processDirectory, std::string_view maps, const struct stat& image,
    const std::function<ElfKind(int, const struct stat&)>& kindOf) {
    // Device and inode of the files already handled. A file can have several executable mappings,
    // and noting it before it is opened means that libraries, too, are opened and classed just
    // once.
    std::vector<std::pair<std::uint64_t, std::uint64_t>> seen;
    std::vector<InterpretedProgram> found;
    for (auto& mapping : fileMappings(maps)) {
        if (!mapping.executable || sameFile(mapping, image)) {
            continue;
        }
        const std::pair file{mapping.device, mapping.inode};
        if (std::find(seen.begin(), seen.end(), file) != seen.end()) {
            continue;
        }
        seen.push_back(file);
        auto opened = openMapping(processDirectory, mapping);
        if (!opened) {
            return std::unexpected(opened.error());
        }
        if (opened->second.st_dev == image.st_dev && opened->second.st_ino == image.st_ino) {
            continue; // the image itself, where the map numbers its device otherwise
        }
        // An empty std::function tests false, which selects elfKindOf.
        const ElfKind kind = kindOf ? kindOf(opened->first.get(), opened->second) : elfKindOf(opened->first.get());
        if (kind != ElfKind::program) {
            continue;
        }
        // `seen` holds its own copy of the device and inode, so the mapping can be moved from
        // here.
        found.push_back(InterpretedProgram{std::move(mapping), std::move(opened->first), opened->second});
    }
    return found;
}

std::expected<InterpretedProgram, int> openInterpretedProgram(int processDirectory, const struct stat& interpreter) {
    auto programs = openInterpretedPrograms(processDirectory, interpreter);
    if (!programs) {
        return std::unexpected(programs.error());
    }
    if (programs->empty()) {
        return std::unexpected(ENOEXEC);
    }
    if (programs->size() > 1) {
        return std::unexpected(ENOTUNIQ);
    }
    return std::move(programs->front());
}

} // namespace quenlith::platform::proc

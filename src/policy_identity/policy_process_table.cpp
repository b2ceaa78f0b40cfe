#include "policy_identity/policy_process_table.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <string_view>

#include "platform/fs/at.hpp"
#include "platform/proc/interpreted_program.hpp"
#include "platform/proc/mount_paths.hpp"
#include "platform/proc/pidfd.hpp"
#include "platform/proc/process_status.hpp"
#include "platform/proc/removed_image_mark.hpp"
#include "policy_identity/policy_program_files.hpp"

namespace quenlith::policyd {
namespace fs = platform::fs;
namespace {

// Reads a small /proc file below `dirfd` whole into `buffer`; the length read. The kernel fills a read
// of such a file as far as its text goes, so a read that came back short with the text ending in a
// line break has reached the end: no further read is made just to be told so (this runs for every
// process of every scan).
std::expected<std::size_t, int> readSmall(int dirfd, const char* name, char* buffer, std::size_t size) {
    const int fd = ::openat(dirfd, name, O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) {
        return std::unexpected(errno);
    }
    std::size_t total = 0;
    while (total < size) {
        const std::size_t asked = size - total;
        const ssize_t n = ::read(fd, buffer + total, asked);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            const int error = errno;
            ::close(fd);
            return std::unexpected(error);
        }
        if (n == 0) {
            break;
        }
        total += static_cast<std::size_t>(n);
        if (static_cast<std::size_t>(n) < asked && buffer[total - 1] == '\n') {
            break;
        }
    }
    ::close(fd);
    return total;
}

std::expected<std::string, int> readLinkAt(int dirfd, const char* name) {
    char buffer[4096];
    const ssize_t n = ::readlinkat(dirfd, name, buffer, sizeof buffer);
    if (n < 0) {
        return std::unexpected(errno);
    }
    if (static_cast<std::size_t>(n) >= sizeof buffer) {
        return std::unexpected(ENAMETOOLONG);
    }
    return std::string(buffer, static_cast<std::size_t>(n));
}

template <class T>
bool parseNumber(std::string_view text, T& value) {
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    return ec == std::errc() && end == text.data() + text.size();
}

std::optional<std::int64_t> readSysctl(const char* path) {
    char buffer[64];
    const auto got = readSmall(AT_FDCWD, path, buffer, sizeof buffer - 1);
    if (!got) {
        return std::nullopt;
    }
    std::string_view text(buffer, *got);
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) {
        text.remove_suffix(1);
    }
    std::int64_t value = 0;
    if (!parseNumber(text, value)) {
        return std::nullopt;
    }
    return value;
}

// The effective uid of the status file `name` below `dirfd`.
std::expected<uid_t, int> effectiveUIDFromStatus(int dirfd, const char* name) {
    const auto status = platform::proc::readProcessStatusAt(dirfd, name);
    if (!status) {
        return std::unexpected(status.error());
    }
    if (!status->uids) {
        return std::unexpected(EIO);
    }
    return status->uids->effective;
}

void processPath(char (&out)[48], pid_t pid, const char* entry) {
    std::snprintf(out, sizeof out, "/proc/%d%s", static_cast<int>(pid), entry);
}

// The path of `entry` of process `pid`: relative to `procFolder` when that is /proc held open, else
// from the root.
void processPathIn(char (&out)[48], int procFolder, pid_t pid, const char* entry) {
    if (procFolder == AT_FDCWD) {
        processPath(out, pid, entry);
    } else {
        std::snprintf(out, sizeof out, "%d%s", static_cast<int>(pid), entry);
    }
}

// The text of the file `entry` ("/stat") of process `pid`, read into `buffer`, by pid.
template <std::size_t Size>
std::expected<std::string_view, int> processFileText(pid_t pid, int procFolder, const char* entry, char (&buffer)[Size]) {
    if (pid <= 0) {
        return std::unexpected(ESRCH);
    }
    char path[48];
    processPathIn(path, procFolder, pid, entry);
    const auto got = readSmall(procFolder, path, buffer, Size);
    if (!got) {
        return std::unexpected(got.error());
    }
    return std::string_view(buffer, *got);
}

} // namespace

std::expected<PolicyProcessDirectory, int> PolicyProcessDirectory::open(pid_t pid, int procFolder) {
    if (pid <= 0) {
        return std::unexpected(ESRCH);
    }
    char path[48];
    processPathIn(path, procFolder, pid, "");
    const int fd = ::openat(procFolder, path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        return std::unexpected(errno);
    }
    return PolicyProcessDirectory(pid, fs::UniqueFd(fd));
}

namespace {

// The record of process `pid` from the text of its stat file.
std::expected<PolicyProcessRecord, int> recordFromStat(pid_t pid, std::string_view text) {
    // The command name sits in parentheses and may itself hold ") ", so split at the last one.
    const auto close = text.rfind(')');
    if (close == std::string_view::npos || close + 2 >= text.size()) {
        return std::unexpected(EIO);
    }
    // Fields after the name: state(3) ppid(4) pgrp session tty_nr tpgid flags minflt(10) cminflt
    // majflt(12) cmajflt utime stime cutime cstime priority nice num_threads itrealvalue starttime(22)
    // vsize(23) rss(24).
    std::string_view rest = text.substr(close + 2);
    std::string_view fields[22];
    std::size_t count = 0;
    while (count < 22 && !rest.empty()) {
        const auto space = rest.find(' ');
        fields[count++] = rest.substr(0, space);
        rest = space == std::string_view::npos ? std::string_view() : rest.substr(space + 1);
    }
    PolicyProcessRecord out;
    out.pid = pid;
    if (count < 20 || fields[0].size() != 1 || !parseNumber(fields[1], out.parentPid) ||
        !parseNumber(fields[6], out.flags) || !parseNumber(fields[19], out.startTicks)) {
        return std::unexpected(EIO);
    }
    out.state = fields[0][0];
    std::uint64_t minor = 0;
    std::uint64_t major = 0;
    if (parseNumber(fields[7], minor) && parseNumber(fields[9], major)) {
        out.faults = minor + major;
    }
    if (count > 20) {
        (void)parseNumber(fields[20], out.virtualBytes);
    }
    if (count > 21) {
        (void)parseNumber(fields[21], out.residentPages);
    }
    return out;
}

} // namespace

std::expected<PolicyProcessRecord, int> PolicyProcessDirectory::record() const {
    char buffer[1024];
    const auto got = readSmall(fd_.get(), "stat", buffer, sizeof buffer);
    if (!got) {
        return std::unexpected(got.error());
    }
    return recordFromStat(pid_, std::string_view(buffer, *got));
}

std::expected<PolicyProcessRecord, int> processRecord(pid_t pid, int procFolder) {
    char buffer[1024];
    const auto text = processFileText(pid, procFolder, "/stat", buffer);
    if (!text) {
        return std::unexpected(text.error());
    }
    return recordFromStat(pid, *text);
}

std::expected<uid_t, int> PolicyProcessDirectory::effectiveUID() const {
    struct stat st {};
    if (::fstat(fd_.get(), &st) != 0) {
        return std::unexpected(errno);
    }
    if (st.st_uid != 0) {
        return st.st_uid;
    }
    return effectiveUIDFromStatus(fd_.get(), "status");
}

std::expected<std::string, int> PolicyProcessDirectory::executableLink() const { return readLinkAt(fd_.get(), "exe"); }

std::expected<uid_t, int> processEffectiveUID(pid_t pid, int procFolder) {
    if (pid <= 0) {
        return std::unexpected(ESRCH);
    }
    char path[48];
    processPathIn(path, procFolder, pid, "");
    struct stat st {};
    if (::fstatat(procFolder, path, &st, 0) != 0) {
        return std::unexpected(errno);
    }
    if (st.st_uid != 0) {
        return st.st_uid;
    }
    processPathIn(path, procFolder, pid, "/status");
    return effectiveUIDFromStatus(procFolder, path);
}

std::expected<std::uint64_t, int> processExecutableMappingKiB(pid_t pid, int procFolder) {
    if (pid <= 0) {
        return std::unexpected(ESRCH);
    }
    char path[48];
    processPathIn(path, procFolder, pid, "/status");
    const auto status = platform::proc::readProcessStatusAt(procFolder, path);
    if (!status) {
        return std::unexpected(status.error());
    }
    // A kernel thread has no address space, and so neither line.
    return status->executableKiB.value_or(0) + status->libraryKiB.value_or(0);
}

std::expected<std::string, int> processExecutableLink(pid_t pid, int procFolder) {
    if (pid <= 0) {
        return std::unexpected(ESRCH);
    }
    char path[48];
    processPathIn(path, procFolder, pid, "/exe");
    return readLinkAt(procFolder, path);
}

std::optional<fs::UniqueFd> openProcFolder() {
    const int fd = ::open("/proc", O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        return std::nullopt;
    }
    return fs::UniqueFd(fd);
}

std::expected<fs::UniqueFd, int> PolicyProcessDirectory::openImage() const {
    // The "exe" entry is a link into the process; it must be followed here, on purpose.
    const int fd = ::openat(fd_.get(), "exe", O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return std::unexpected(errno);
    }
    return fs::UniqueFd(fd);
}

std::string imagePathOfLink(const std::string& linkText) {
    if (linkText.ends_with(platform::proc::kRemovedImageMark)) {
        struct stat st {};
        if (::lstat(linkText.c_str(), &st) != 0) {
            return std::string(platform::proc::withoutRemovedImageMark(linkText));
        }
    }
    return linkText;
}

namespace {

// Where the file `status` describes runs from, given the path the kernel prints for it (the "exe"
// link, or a memory-map entry) for the process whose /proc directory is `processDirectory`: that path
// when it names the very file; else, when the kernel says " (deleted)", the path without it, which may
// or may not name the file now. A process in a mount namespace of its own prints paths of that
// namespace: the file is then named by the path here that the two mount tables lead to, when that path
// names the very file, and otherwise by no path here at all (`unplaced`). ESTALE otherwise. When the
// path names the file, `onDiskStatus` is what lstat found there.
int placeImage(int processDirectory, const std::string& printed, const struct stat& status, std::string& path,
               bool& deleted, bool& unplaced, std::optional<struct stat>& onDiskStatus) {
    unplaced = false;
    onDiskStatus.reset();
    struct stat onDisk {};
    if (::lstat(printed.c_str(), &onDisk) == 0 && fs::sameFile(onDisk, status)) {
        path = printed;
        deleted = false;
        onDiskStatus = onDisk;
        return 0;
    }
    const auto shared = platform::proc::sharesMountNamespace(processDirectory);
    if (!shared) {
        return shared.error();
    }
    if (!*shared) {
        const auto theirs = platform::proc::readMountEntries(processDirectory);
        const auto ours = platform::proc::readOwnMountEntries();
        if (!theirs && (theirs.error() == ESRCH || theirs.error() == ENOENT)) {
            return theirs.error(); // it has ended
        }
        if (theirs && ours) {
            for (const auto& candidate : platform::proc::pathsInOtherNamespace(
                     platform::proc::withoutRemovedImageMark(printed), *theirs, *ours)) {
                if (::lstat(candidate.c_str(), &onDisk) == 0 && fs::sameFile(onDisk, status)) {
                    path = candidate;
                    deleted = false;
                    onDiskStatus = onDisk;
                    return 0;
                }
            }
        }
        // Known by its content alone: what the path means here says nothing about it.
        path = platform::proc::withoutRemovedImageMark(printed);
        deleted = true;
        unplaced = true;
        return 0;
    }
    if (!printed.ends_with(platform::proc::kRemovedImageMark)) {
        return ESTALE;
    }
    path = platform::proc::withoutRemovedImageMark(printed);
    deleted = !(::lstat(path.c_str(), &onDisk) == 0 && fs::sameFile(onDisk, status));
    if (!deleted) {
        onDiskStatus = onDisk;
    }
    return 0;
}

// Failures to find an interpreter's program that mean it cannot be told (as opposed to the process
// having ended, or a mapping that changed while it was read, which a later look settles).
bool programCannotBeTold(int error) { return error != ESRCH && error != ENOENT && error != ESTALE; }

} // namespace

namespace {

// The ELF programs the process maps executable besides the file `image` (its image, or the
// interpreter), told apart through `programs`. With `memoryMap`, the map read for it is kept there.
std::expected<std::vector<platform::proc::InterpretedProgram>, int> programsBeside(const PolicyProcessDirectory& process,
                                                                                  const struct stat& image,
                                                                                  PolicyProgramFiles& programs,
                                                                                  std::string* memoryMap = nullptr) {
    auto maps = platform::proc::readMemoryMap(process.fd());
    if (!maps) {
        return std::unexpected(maps.error());
    }
    auto found = platform::proc::openMappedPrograms(
        process.fd(), *maps, image, [&](int fd, const struct stat& status) { return programs.kindOf(fd, status); });
    if (memoryMap != nullptr) {
        *memoryMap = std::move(*maps);
    }
    return found;
}

} // namespace

std::expected<PolicyRunningImage, int> openStartedImage(const PolicyProcessDirectory& process,
                                                       const platform::layout::Layout& layout,
                                                       PolicyProgramFiles& programFiles) {
    auto link = process.executableLink();
    if (!link) {
        return std::unexpected(link.error());
    }
    if (link->empty()) {
        return std::unexpected(ENOENT);
    }
    auto fd = process.openImage();
    if (!fd) {
        return std::unexpected(fd.error());
    }
    PolicyRunningImage image;
    if (::fstat(fd->get(), &image.status) != 0) {
        return std::unexpected(errno);
    }
    if (!S_ISREG(image.status.st_mode)) {
        return std::unexpected(EINVAL);
    }
    image.fd = std::move(*fd);
    image.link = *link;
    if (const int error = placeImage(process.fd(), *link, image.status, image.path, image.deleted, image.unplaced,
                                     image.onDisk);
        error != 0) {
        return std::unexpected(error);
    }
    // Whether it is the interpreter is asked of the path here: a process of another mount namespace may
    // run the system's interpreter from a mount of its own (a folder of the system bound elsewhere). A
    // copy of the interpreter is one too, wherever it lies and whatever it is called.
    const bool translated = !image.deleted && image.path != image.link;
    if (platform::proc::isSystemInterpreter(translated ? image.path : image.link, image.status, layout.root()) ||
        programFiles.isSystemInterpreterContent(image.fd.get(), image.status)) {
        image.source = PolicyImageSource::unknownInterpreted;
    }
    return image;
}

std::expected<std::vector<PolicyRunningImage>, int> openRunningImages(const PolicyProcessDirectory& process,
                                                                     const platform::layout::Layout& layout,
                                                                     PolicyProgramFiles& programFiles,
                                                                     std::string* memoryMap) {
    auto started = openStartedImage(process, layout, programFiles);
    if (!started) {
        return std::unexpected(started.error());
    }
    PolicyRunningImage image = std::move(*started);
    const bool interpreter = image.source == PolicyImageSource::unknownInterpreted;
    image.source = PolicyImageSource::image;
    std::vector<PolicyRunningImage> images;
    auto programs = programsBeside(process, image.status, programFiles, memoryMap);
    if (!programs) {
        if (!programCannotBeTold(programs.error())) {
            return std::unexpected(programs.error());
        }
        programs.emplace(); // judged by what can be read
    }
    if (interpreter && programs->size() != 1) {
        image.source = PolicyImageSource::unknownInterpreted;
    }
    const std::string linkText = image.link;
    if (!interpreter || programs->size() != 1) {
        images.push_back(std::move(image));
    }
    for (auto& program : *programs) {
        PolicyRunningImage mapped;
        mapped.fd = std::move(program.fd);
        mapped.status = program.status;
        mapped.link = linkText;
        mapped.source = interpreter ? PolicyImageSource::interpreted : PolicyImageSource::mapped;
        mapped.mapping = program.mapping.range;
        if (const int error = placeImage(process.fd(), program.mapping.path, mapped.status, mapped.path,
                                         mapped.deleted, mapped.unplaced, mapped.onDisk);
            error != 0) {
            return std::unexpected(error);
        }
        images.push_back(std::move(mapped));
    }
    return images;
}

std::expected<PolicyRunningImage, int> openRunningImage(const PolicyProcessDirectory& process,
                                                       const platform::layout::Layout& layout,
                                                       PolicyProgramFiles& programs) {
    auto images = openRunningImages(process, layout, programs);
    if (!images) {
        return std::unexpected(images.error());
    }
    return std::move(images->front());
}

bool stillRunsImage(const PolicyProcessDirectory& process, const PolicyRunningImage& image,
                    PolicyProgramFiles& programFiles) {
    const auto link = process.executableLink();
    if (!link || *link != image.link) {
        return false;
    }
    if (image.source == PolicyImageSource::image || image.source == PolicyImageSource::userFile ||
        image.source == PolicyImageSource::memberScript) {
        return true;
    }
    // The same image may have been started again (an exec keeps the start time) with another program,
    // or may have mapped another one: look for the programs once more.
    auto running = process.openImage();
    struct stat status {};
    if (!running || ::fstat(running->get(), &status) != 0) {
        return false;
    }
    const auto programs = programsBeside(process, status, programFiles);
    if (image.source == PolicyImageSource::unknownInterpreted) {
        const bool cannotBeTold = programs ? programs->size() != 1 : programCannotBeTold(programs.error());
        return cannotBeTold && fs::sameFile(status, image.status);
    }
    return programs && std::any_of(programs->begin(), programs->end(), [&](const auto& program) {
               return program.mapping.range == image.mapping && fs::sameFile(program.status, image.status);
           });
}

std::expected<std::string, int> processProgramPath(pid_t pid, const platform::layout::Layout& layout,
                                                   PolicyProgramFiles& programs, bool* unknownProgram,
                                                   int procFolder) {
    if (unknownProgram != nullptr) {
        *unknownProgram = false;
    }
    auto link = processExecutableLink(pid, procFolder);
    if (!link) {
        return std::unexpected(link.error());
    }
    if (!platform::proc::mayNameSystemInterpreter(*link)) {
        return imagePathOfLink(*link);
    }
    const auto process = PolicyProcessDirectory::open(pid);
    if (!process) {
        return std::unexpected(process.error());
    }
    const auto image = openRunningImage(*process, layout, programs);
    if (!image) {
        return imagePathOfLink(*link); // resolving the process settles it
    }
    if (unknownProgram != nullptr) {
        *unknownProgram = image->source == PolicyImageSource::unknownInterpreted;
    }
    return image->path;
}

std::expected<PolicyProcessHandle, int> PolicyProcessHandle::open(pid_t pid) {
    if (pid <= 0) {
        return std::unexpected(ESRCH);
    }
    auto fd = platform::proc::openPidfd(pid);
    if (!fd) {
        return std::unexpected(fd.error());
    }
    return PolicyProcessHandle(pid, std::move(*fd));
}

bool PolicyProcessHandle::hasExited() const {
    pollfd p{.fd = fd_.get(), .events = POLLIN, .revents = 0};
    return ::poll(&p, 1, 0) > 0 && (p.revents & (POLLIN | POLLHUP)) != 0;
}

bool PolicyProcessHandle::waitForExit(std::chrono::milliseconds limit) const {
    return platform::proc::waitForPidfdEnd(fd_.get(), limit);
}

int PolicyProcessHandle::sendSignal(int signalNumber) const {
    return platform::proc::signalPidfd(fd_.get(), signalNumber);
}

std::expected<std::vector<pid_t>, int> listProcessIDs(std::size_t limit) {
    DIR* folder = ::opendir("/proc");
    if (folder == nullptr) {
        return std::unexpected(errno);
    }
    std::vector<pid_t> pids;
    int error = 0;
    for (;;) {
        errno = 0;
        const dirent* entry = ::readdir(folder);
        if (entry == nullptr) {
            error = errno;
            break;
        }
        const std::string_view name(entry->d_name);
        if (name.empty() || name[0] < '0' || name[0] > '9') {
            continue;
        }
        pid_t pid = 0;
        if (!parseNumber(name, pid) || pid <= 0) {
            continue;
        }
        if (pids.size() >= limit) {
            error = EOVERFLOW;
            break;
        }
        pids.push_back(pid);
    }
    ::closedir(folder);
    if (error != 0) {
        return std::unexpected(error);
    }
    return pids;
}

std::optional<std::int64_t> processLimit() {
    const auto pidMax = readSysctl("/proc/sys/kernel/pid_max");
    const auto threadsMax = readSysctl("/proc/sys/kernel/threads-max");
    if (!pidMax || !threadsMax) {
        return std::nullopt;
    }
    return std::min(*pidMax, *threadsMax);
}

bool processIsLive(pid_t pid) {
    auto directory = PolicyProcessDirectory::open(pid);
    int error = directory ? 0 : directory.error();
    if (directory) {
        const auto record = directory->record();
        if (record) {
            return !record->hasEnded();
        }
        error = record.error();
    }
    if (error == ENOENT || error == ESRCH) {
        return false;
    }
    return ::kill(pid, 0) == 0 || errno == EPERM;
}

} // namespace quenlith::policyd

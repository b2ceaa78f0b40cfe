/*
 * Finds the script behind an interpreter process and opens it, so that the script can be judged by
 * its own content. Two searches share the helpers: one accepts an installed script of the desktop
 * catalogue, the other a file owned by the given user. Both take a path from the process's command
 * line and look it up beneath the process's own root with O_PATH. Once that handle shows a regular
 * file, it is reopened for reading through /proc/self/fd, and the two are compared by identity.
 * The caller gets an image that owns the open descriptor, or none as soon as a step fails.
 */
#include "policy_identity/policy_user_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/codesign/system_code.hpp"
#include "platform/fs/at.hpp"
#include "platform/fs/beneath.hpp"
#include "policy_shared/domain/policy_desktop_catalog.hpp"

namespace quenlith::policyd {
namespace fs = platform::fs;
namespace {

// A longer command line is cut at this size, not refused.
constexpr std::size_t kMaximumCommandLineBytes = 64 * 1024;
// Counts the program's name too: with 16, the words at positions 1 to 15 can be chosen.
constexpr int kMaximumArguments = 16;
constexpr std::int64_t kMaximumFileBytes = std::int64_t{1} << 30;

// None means the command line could not be opened or read; one that reads as empty comes back as
// an empty string, and the callers then find no word to use.
std::optional<std::string> readCommandLine(int processDirectory) {
    fs::UniqueFd fd(::openat(processDirectory, "cmdline", O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (!fd) {
        return std::nullopt;
    }
    std::string text(kMaximumCommandLineBytes, '\0');
    std::size_t got = 0;
    // One read may return only part of the text, so reading goes on until end of file or a full
    // buffer.
    while (got < text.size()) {
        const ssize_t n = ::read(fd.get(), text.data() + got, text.size() - got);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            return std::nullopt;
        }
        if (n == 0) {
            break;
        }
        got += static_cast<std::size_t>(n);
    }
    text.resize(got);
    return text;
}

std::optional<std::string> readLink(int directory, const char* name) {
    char buffer[4096];
    const ssize_t n = ::readlinkat(directory, name, buffer, sizeof buffer);
    // readlinkat cuts a long target without an error, so a result that fills the whole buffer
    // counts as cut and is refused.
    if (n <= 0 || static_cast<std::size_t>(n) >= sizeof buffer) {
        return std::nullopt;
    }
    return std::string(buffer, static_cast<std::size_t>(n));
}

// The kernel reads this much of a script to find its interpreter.
constexpr std::size_t kMaximumFirstLineBytes = 256;

// The first `limit` words of a command line (NUL-separated).
std::vector<std::string_view> firstWords(std::string_view commandLine, std::size_t limit) {
    std::vector<std::string_view> out;
    while (!commandLine.empty() && out.size() < limit) {
        const auto end = commandLine.find('\0');
        out.push_back(commandLine.substr(0, end));
        // The NUL that ends the last word leaves nothing behind it, so "a\0b\0" gives two words
        // and no empty third. Empty words in between are kept, as positions matter to the caller.
        // The words are views into the command line, which must outlive them.
        commandLine = end == std::string_view::npos ? std::string_view() : commandLine.substr(end + 1);
    }
    return out;
}

// A script's first line as the kernel reads it: "#!", the interpreter's path, and what follows it on
// the line as one argument (none when nothing does). None without "#!" or a line end in the first
// 256 bytes.
struct ScriptStart {
    std::string interpreter;
    std::optional<std::string> argument;
};

// For "#! /usr/bin/python3 -E -s" the interpreter is "/usr/bin/python3" and the argument "-E -s",
// inner blank included. pread leaves the descriptor's offset at the start for whoever reads the
// file next.
std::optional<ScriptStart> scriptStart(int fd) {
    char buffer[kMaximumFirstLineBytes];
    ssize_t got = 0;
    do {
        got = ::pread(fd, buffer, sizeof buffer, 0);
    } while (got < 0 && errno == EINTR);
    // Also catches a failed read, whose -1 must not reach the subtraction below.
    if (got < 3 || buffer[0] != '#' || buffer[1] != '!') {
        return std::nullopt;
    }
    std::string_view line(buffer + 2, static_cast<std::size_t>(got) - 2);
    const auto end = line.find('\n');
    if (end == std::string_view::npos) {
        return std::nullopt;
    }
    line = line.substr(0, end);
    const auto blank = [](char c) { return c == ' ' || c == '\t'; };
    while (!line.empty() && blank(line.front())) {
        line.remove_prefix(1);
    }
    while (!line.empty() && (blank(line.back()) || line.back() == '\r')) {
        line.remove_suffix(1);
    }
    std::size_t cut = 0;
    while (cut < line.size() && !blank(line[cut])) {
        ++cut;
    }
    ScriptStart start{std::string(line.substr(0, cut)), std::nullopt};
    line.remove_prefix(cut);
    while (!line.empty() && blank(line.front())) {
        line.remove_prefix(1);
    }
    if (!line.empty()) {
        start.argument = std::string(line);
    }
    // The path is later passed on as a C string, which a NUL would end early. Refusing an empty
    // one lets the caller look at its first character.
    if (start.interpreter.empty() || start.interpreter.find('\0') != std::string::npos) {
        return std::nullopt;
    }
    return start;
}

} // namespace

std::optional<PolicyRunningImage> openMemberScriptRunBy(const PolicyProcessDirectory& process,
                                                        const PolicyRunningImage& image,
                                                        const platform::layout::Layout& layout) {
    const auto commandLine = readCommandLine(process.fd());
    const auto link = process.executableLink();
    if (!commandLine || !link) {
        return std::nullopt;
    }
    // Three words are enough: the interpreter, at most one argument, and the script.
    const auto words = firstWords(*commandLine, 3);
    fs::UniqueFd root(::openat(process.fd(), "root", O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (words.size() < 2 || !root) {
        return std::nullopt;
    }
    // The script follows the interpreter, or the interpreter and the one argument of its first line.
    for (std::size_t at = 1; at < words.size(); ++at) {
        const std::string path(words[at]);
        // The catalogue is asked before any file is opened, so words that name no member cost no
        // lookup.
        if (path.empty() || path.front() != '/' || policy::desktopMemberOf(path) == nullptr) {
            continue;
        }
        auto found = fs::openInRoot(root.get(), path, O_PATH);
        struct stat status {};
        if (!found || ::fstat(found->get(), &status) != 0 || !S_ISREG(status.st_mode)) {
            continue;
        }
        // Going through the descriptor reaches the file already found; a second lookup of the path
        // could meet another one.
        const std::string reopen = "/proc/self/fd/" + std::to_string(found->get());
        fs::UniqueFd file(::open(reopen.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
        struct stat opened {};
        struct stat here {};
        // The path must lead to the same file from here as from within the process's root. lstat
        // does not follow a final link, so a path that is itself a symbolic link here does not
        // match.
        if (!file || ::fstat(file.get(), &opened) != 0 || !fs::sameFile(opened, status) ||
            ::lstat(path.c_str(), &here) != 0 || !fs::sameFile(here, opened) ||
            !platform::codesign::isPlatformCode(layout, path, opened)) {
            continue;
        }
        const auto start = scriptStart(file.get());
        struct stat interpreter {};
        // Position 1 needs a first line without an argument, position 2 one whose argument equals
        // words[1]. With "#!/usr/bin/python3 -s", only "/usr/bin/python3", "-s", script passes.
        // The interpreter is compared after following links, so a link to the running image
        // matches.
        if (!start || start->interpreter.front() != '/' || words[0] != start->interpreter ||
            (at == 1) != !start->argument || (at == 2 && words[1] != *start->argument) ||
            ::stat(start->interpreter.c_str(), &interpreter) != 0 || !fs::sameFile(interpreter, image.status)) {
            continue;
        }
        PolicyRunningImage script;
        script.fd = std::move(file);
        script.status = opened;
        script.link = *link;
        script.path = path;
        script.onDisk = here;
        script.source = PolicyImageSource::memberScript;
        return script;
    }
    return std::nullopt;
}

std::optional<PolicyRunningImage> openUserFileRunBy(const PolicyProcessDirectory& process, uid_t uid) {
    const auto commandLine = readCommandLine(process.fd());
    const auto link = process.executableLink();
    if (!commandLine || !link) {
        return std::nullopt;
    }
    fs::UniqueFd root(::openat(process.fd(), "root", O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!root) {
        return std::nullopt;
    }
    // The first argument after the program's name that is no option.
    std::string_view rest(*commandLine);
    std::optional<std::string_view> first;
    // The program's name at position 0 is never chosen: "python3", "-u", "job.py" gives "job.py".
    for (int argument = 0; !rest.empty() && argument < kMaximumArguments; ++argument) {
        const auto end = rest.find('\0');
        const std::string_view word = rest.substr(0, end);
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
        if (argument > 0 && !word.empty() && word.front() != '-') {
            first = word;
            break;
        }
    }
    if (!first) {
        return std::nullopt;
    }
    std::string path(*first);
    if (path.front() != '/') {
        const auto workingFolder = readLink(process.fd(), "cwd");
        if (!workingFolder) {
            return std::nullopt;
        }
        // "job.py" becomes "/home/job.py" in "/home"; in "/" the folder is dropped first, which
        // gives "/job.py" and not "//job.py".
        path = (*workingFolder == "/" ? std::string() : *workingFolder) + "/" + path;
    }
    // Opened without reading first: a name may lead to a device or a pipe, which nothing here opens.
    auto found = fs::openInRoot(root.get(), path, O_PATH);
    struct stat status {};
    if (!found || ::fstat(found->get(), &status) != 0 || !S_ISREG(status.st_mode)) {
        return std::nullopt;
    }
    // Owner and size are tested on the O_PATH handle, so a file that fails here is never opened
    // for reading.
    if (status.st_uid != uid || status.st_size < 1 || status.st_size > kMaximumFileBytes) {
        return std::nullopt;
    }
    const std::string reopen = "/proc/self/fd/" + std::to_string(found->get());
    fs::UniqueFd file(::open(reopen.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    PolicyRunningImage image;
    // The status kept in the image comes from the descriptor that will be read, and must be of the
    // same device and inode as the file tested above.
    if (!file || ::fstat(file.get(), &image.status) != 0 || image.status.st_dev != status.st_dev ||
        image.status.st_ino != status.st_ino) {
        return std::nullopt;
    }
    image.fd = std::move(file);
    image.link = *link;
    image.path = path;
    image.source = PolicyImageSource::userFile;
    struct stat here {};
    // onDisk is filled only when the path leads to this very file from here as well.
    if (::lstat(path.c_str(), &here) == 0 && fs::sameFile(here, image.status)) {
        image.onDisk = here;
    } else {
        // The path names it only where the process is (its own root or mounts): known by its content.
        image.deleted = true;
        image.unplaced = true;
    }
    return image;
}

} // namespace quenlith::policyd

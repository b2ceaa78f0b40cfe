#include "platform/layout/process_start.hpp"

#include <elf.h>
#include <fcntl.h>
#include <sys/auxv.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>

namespace quenlith::platform::layout {
namespace {

constexpr const char* kOwnExecutable = "/proc/self/exe";

// AT_SECURE as the kernel recorded it at the exec (/proc/self/auxv, its copy, which nothing in the
// process can change); true when that record cannot be read, so that an unreadable one fails closed. Only
// a process that is not dumpable and not root cannot read it: a product program its user started (all
// make themselves so), or one that changed its ids without an exec, which cannot tell its start from its
// variables either.
bool kernelRecordSaysSecure() {
    const int fd = ::open("/proc/self/auxv", O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return true;
    }
    std::array<unsigned long, 2 * 128> entries{};
    std::size_t filled = 0;
    for (;;) {
        const std::size_t room = sizeof entries - filled;
        if (room == 0) {
            break;
        }
        const ssize_t n = ::read(fd, reinterpret_cast<char*>(entries.data()) + filled, room);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            if (n < 0) {
                ::close(fd);
                return true;
            }
            break;
        }
        filled += static_cast<std::size_t>(n);
    }
    ::close(fd);
    for (std::size_t i = 0; i + 1 < filled / sizeof(unsigned long); i += 2) {
        if (entries[i] == AT_NULL) {
            break;
        }
        if (entries[i] == AT_SECURE) {
            return entries[i + 1] != 0;
        }
    }
    return true;
}

} // namespace

std::expected<std::filesystem::path, int> printedOwnExecutable() {
    std::string target(4096, '\0');
    const ssize_t n = ::readlink(kOwnExecutable, target.data(), target.size());
    if (n < 0) {
        return std::unexpected(errno);
    }
    if (static_cast<std::size_t>(n) == target.size()) {
        return std::unexpected(ENAMETOOLONG);
    }
    target.resize(static_cast<std::size_t>(n));
    return std::filesystem::path(target);
}

// The copy of the mark on the process's own stack is what getauxval reads; the application's interface
// process clears that copy for its toolkit once it has given its group up, so a start the copy calls
// plain is asked of the kernel's own record as well.
bool KernelProcessStart::secure() const { return ::getauxval(AT_SECURE) != 0 || kernelRecordSaysSecure(); }

std::expected<std::filesystem::path, std::string> KernelProcessStart::installedExecutable() const {
    const auto printed = printedOwnExecutable();
    if (!printed) {
        return std::unexpected(std::string("cannot read the path of its own program: ") + std::strerror(printed.error()));
    }
    // The image itself, through the kernel's link, against the file the printed name holds now: a name
    // that was removed, or one beside which the image has another (a hard link a user made elsewhere,
    // where the root before it would be theirs), is not where the program is installed.
    struct stat image {};
    struct stat named {};
    if (::stat(kOwnExecutable, &image) != 0) {
        return std::unexpected(std::string("cannot read its own program: ") + std::strerror(errno));
    }
    if (::lstat(printed->c_str(), &named) != 0 || !S_ISREG(named.st_mode) || named.st_dev != image.st_dev ||
        named.st_ino != image.st_ino) {
        return std::unexpected(printed->string() + " is no longer the program it runs");
    }
    if (image.st_nlink != 1) {
        return std::unexpected("the program it runs has another name besides " + printed->string());
    }
    return *printed;
}

} // namespace quenlith::platform::layout

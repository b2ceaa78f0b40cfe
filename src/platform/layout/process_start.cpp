#include "platform/layout/process_start.hpp"

#include <fcntl.h>
#include <sys/auxv.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/proc/interface_process.hpp"

namespace quenlith::platform::layout {
namespace {

constexpr const char* kOwnExecutable = "/proc/self/exe";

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
// process clears that copy for its toolkit once it has given its group up, and says so. A start that was
// not secure holds no privilege of the product's: what its environment names, it reaches with its user's
// rights alone.
bool KernelProcessStart::secure() const {
    return ::getauxval(AT_SECURE) != 0 || proc::startedSecureBeforeItsMarkWasCleared();
}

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

/*
 * Replaces a file by writing a temporary one in the same folder and renaming it over the name, so
 * readers find either the old content or the new. Each step runs only if the one before succeeded.
 */
#include "platform/fs/replace_file.hpp"

#include <sys/random.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>

#include "platform/fs/at.hpp"
#include "platform/fs/io.hpp"

namespace quenlith::platform::fs {
namespace {

// ".<name>.<16 hex digits>.tmp": hidden, and unpredictable so no one can plant the name in advance.
Result<std::string> temporaryName(const std::string& name) {
    std::uint64_t nonce = 0;
    if (::getrandom(&nonce, sizeof nonce, 0) != static_cast<ssize_t>(sizeof nonce)) {
        return std::unexpected(errno != 0 ? errno : EIO);
    }
    // Sixteen digits and the terminating null.
    char hex[17];
    std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(nonce));
    return "." + name + "." + hex + ".tmp";
}

} // namespace

Result<void> replaceFileAt(int dirfd, const std::string& name, std::string_view bytes, mode_t mode) {
    auto temporary = temporaryName(name);
    if (!temporary) {
        return std::unexpected(temporary.error());
    }
    // O_EXCL makes the open fail if the name already exists, a link included.
    auto file = openAt(dirfd, *temporary, O_WRONLY | O_CREAT | O_EXCL, 0600);
    if (!file) {
        return std::unexpected(file.error());
    }
    auto written = changeMode(file->get(), mode);
    if (written) {
        written = writeAll(file->get(), bytes);
    }
    if (written) {
        // Flushed before the rename, so that a crash does not leave the name on content that never
        // reached the disk.
        written = sync(file->get());
    }
    if (written) {
        // A failed close also stops the rename.
        const int closed = file->close();
        written = closed == 0 ? renameAt(dirfd, *temporary, dirfd, name) : std::unexpected(closed);
    }
    if (!written) {
        (void)unlinkAt(dirfd, *temporary);
        return written;
    }
    (void)sync(dirfd);
    // The rename is already done here, so the outcome of the folder's flush does not change the
    // result.
    return {};
}

} // namespace quenlith::platform::fs

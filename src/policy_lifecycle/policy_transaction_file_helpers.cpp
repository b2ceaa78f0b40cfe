// The static file helpers of the service transaction: digests, exact reads and writes, listings,
// directory syncs and the check of the folder that receives the application.
#include "policy_lifecycle/policy_transaction_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <memory>

#include "platform/crypto/hex.hpp"
#include "platform/crypto/sha256.hpp"
#include "platform/fs/at.hpp"
#include "platform/fs/directory_listing.hpp"
#include "platform/fs/io.hpp"
#include "policy_lifecycle/policy_administrators_group.hpp"
#include "policy_lifecycle/policy_file_checks.hpp"

namespace quenlith::lifecycle {

namespace fs = platform::fs;

namespace {

// Turns failed system calls into PolicyLifecycleError values, so callers get one error type with a
// message. The path form of sha256 opens and checks a file, then passes the descriptor and the
// status it took to the descriptor form, which compares that status with a second one after the
// last read. No state is kept between calls: a descriptor opened here closes on return, and one
// passed in stays with the caller.
PolicyLifecycleError unsafe(std::string message) { return PolicyLifecycleError::unsafeState(std::move(message)); }

} // namespace

PolicyLifecycleResult<std::string> PolicyTransactionFiles::sha256(const std::filesystem::path& path) {
    // O_NONBLOCK keeps the open from hanging on a FIFO that has no writer; the regular-file check
    // below then refuses it.
    auto fd = fs::openAt(AT_FDCWD, path.string(), O_RDONLY | O_NONBLOCK);
    if (!fd) {
        return std::unexpected(unsafe("cannot open " + path.string()));
    }
    const auto st = fs::statFd(fd->get());
    if (!st || !S_ISREG(st->st_mode) || st->st_nlink != 1) {
        return std::unexpected(unsafe(path.string() + " is not a regular file with one link"));
    }
    return sha256(fd->get(), *st, maximumFileBytes);
}

// The descriptor must stand at offset 0 and `initial` must be its own status: reading starts at
// the current offset, so a descriptor already moved on yields fewer bytes than st_size and fails
// as changed.
PolicyLifecycleResult<std::string> PolicyTransactionFiles::sha256(int fd, const struct stat& initial,
                                                                  std::uint64_t maximumBytes) {
    if (initial.st_size < 1 || static_cast<std::uint64_t>(initial.st_size) > maximumBytes) {
        return std::unexpected(unsafe("file size is outside 1 byte to the limit"));
    }
    auto buffer = std::make_unique<char[]>(copyBufferBytes);
    platform::crypto::Sha256 hash;
    std::uint64_t total = 0;
    for (;;) {
        auto n = fs::readSome(fd, buffer.get(), copyBufferBytes);
        if (!n) {
            return std::unexpected(unsafe("read failed"));
        }
        if (*n == 0) {
            break;
        }
        total += *n;
        // Ends the loop for a file that keeps growing. With a limit of 100 and an initial size of
        // 90, growth to 101 stops here, while growth to 95 is caught by the size comparison after
        // the loop.
        if (total > maximumBytes) {
            return std::unexpected(unsafe("file grew beyond the limit while read"));
        }
        hash.update(buffer.get(), *n);
    }
    const auto after = fs::statFd(fd);
    if (total != static_cast<std::uint64_t>(initial.st_size) || !after || !detail::unchangedWhileRead(initial, *after)) {
        return std::unexpected(unsafe("file changed while read"));
    }
    const auto digest = hash.finish();
    return platform::crypto::hexLower(std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size()));
}

PolicyLifecycleResult<std::string> PolicyTransactionFiles::readExact(int fd, std::size_t count) {
    // A short read is reported as an invalid journal, where the other helpers report an unsafe
    // state.
    auto bytes = fs::readExactly(fd, count);
    if (!bytes) {
        return std::unexpected(PolicyLifecycleError::invalidJournal("short or failed read"));
    }
    return std::move(*bytes);
}

PolicyLifecycleResult<void> PolicyTransactionFiles::writeAll(int fd, std::string_view bytes) {
    if (auto written = fs::writeAll(fd, bytes); !written) {
        return std::unexpected(unsafe(detail::isDiskFull(written.error())
                                          ? std::string(detail::notEnoughDiskSpace)
                                          : std::string("write failed")));
    }
    return {};
}

PolicyLifecycleResult<std::set<std::string>> PolicyTransactionFiles::directoryNames(int fd) {
    auto listing = fs::listDirectory(fd, SIZE_MAX);
    if (!listing) {
        return std::unexpected(unsafe("directory cannot be listed"));
    }
    std::set<std::string> names;
    for (auto& entry : listing->entries) {
        names.insert(std::move(entry.name));
    }
    return names;
}

PolicyLifecycleResult<void> PolicyTransactionFiles::syncDirectory(const std::filesystem::path& path) {
    auto fd = fs::openDirectory(path.string());
    if (!fd || !fs::sync(fd->get())) {
        return std::unexpected(unsafe("cannot sync " + path.string()));
    }
    return {};
}

PolicyLifecycleResult<void> PolicyTransactionFiles::verifyApplicationParent(const std::filesystem::path& path,
                                                                            uid_t expectedOwner, gid_t expectedGroup) {
    auto fd = fs::openDirectory(path.string());
    if (!fd) {
        return std::unexpected(unsafe("the application's folder cannot be opened"));
    }
    const auto st = fs::statFd(fd->get());
    if (!st || !S_ISDIR(st->st_mode) || st->st_uid != expectedOwner) {
        return std::unexpected(unsafe("the application's folder is not a directory of the owner"));
    }
    // The mask keeps the set-id and sticky bits, so 01775 is refused although its permission bits
    // alone would do.
    const mode_t mode = st->st_mode & 07777;
    const auto administrators = administratorsGroup();
    const bool administratorsGroupOwns = administrators && st->st_gid == *administrators;
    const bool administratorsMode = mode == 0755 || mode == 0775;
    bool accepted;
    // Group write is accepted for the administrators group alone. If that group is 80 and
    // `expectedGroup` is 0, a folder of group 80 passes with 0755 or 0775, one of group 0 with
    // 0755 only, and other groups fail. If no administrators group is found, only `expectedGroup`
    // with 0755 passes.
    if (st->st_gid == expectedGroup) {
        accepted = administratorsGroupOwns ? administratorsMode : mode == 0755;
    } else {
        accepted = administratorsGroupOwns && administratorsMode;
    }
    if (!accepted) {
        return std::unexpected(unsafe("the application's folder has an unsafe group or mode"));
    }
    return {};
}

} // namespace quenlith::lifecycle

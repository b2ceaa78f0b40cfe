/*
 * Wraps read, pread and write so that callers see neither interruptions nor short transfers.
 * readSome and readSomeAt make one transfer each; readExactlyWith loops over either of them for a
 * fixed size, and readAll loops over readSome up to end of file. readFileAt puts an open, a type
 * check and a size check in front of readAll, and compares the sizes afterwards.
 */
#include "platform/fs/io.hpp"

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>

#include "platform/fs/at.hpp"

namespace quenlith::platform::fs {
namespace {

// `size` bytes through `readSome(buffer, want, done)`; an end of file before that fails with EIO.
template <class ReadSome>
Result<std::string> readExactlyWith(std::size_t size, ReadSome readSome) {
    std::string out(size, '\0');
    std::size_t done = 0;
    while (done < size) {
        // `done` is passed along for readers that need a position; those using the descriptor's
        // own offset ignore it.
        auto n = readSome(out.data() + done, size - done, done);
        if (!n) {
            return std::unexpected(n.error());
        }
        if (*n == 0) {
            return std::unexpected(EIO);
        }
        done += *n;
    }
    return out;
}

} // namespace

Result<std::size_t> readSome(int fd, void* buffer, std::size_t size) {
    ssize_t n;
    do {
        n = ::read(fd, buffer, size);
    } while (n < 0 && errno == EINTR);
    if (n < 0) {
        return std::unexpected(errno);
    }
    return static_cast<std::size_t>(n);
}

Result<std::size_t> readSomeAt(int fd, void* buffer, std::size_t size, std::uint64_t offset) {
    ssize_t n;
    do {
        n = ::pread(fd, buffer, size, static_cast<off_t>(offset));
    } while (n < 0 && errno == EINTR);
    if (n < 0) {
        return std::unexpected(errno);
    }
    return static_cast<std::size_t>(n);
}

Result<std::string> readExactlyAt(int fd, std::uint64_t offset, std::size_t size) {
    return readExactlyWith(size, [&](void* buffer, std::size_t want, std::size_t done) {
        // pread does not move the offset, so each round adds what was already read: at offset 100
        // with 30 bytes done, the next call reads at 130.
        return readSomeAt(fd, buffer, want, offset + done);
    });
}

Result<std::string> readAll(int fd, std::size_t maxBytes, std::size_t reserve, std::size_t chunkSize) {
    std::string out;
    out.reserve(std::min(reserve, maxBytes));
    // A chunk of zero would make the first read return 0, which would pass for end of file.
    const std::size_t chunk = chunkSize == 0 ? 16384 : chunkSize;
    for (;;) {
        const std::size_t used = out.size();
        // The string grows by a whole chunk to give read its room, and is cut back below to the
        // bytes that arrived.
        out.resize(used + chunk);
        auto n = readSome(fd, out.data() + used, chunk);
        if (!n) {
            return std::unexpected(n.error());
        }
        out.resize(used + *n);
        if (*n == 0) {
            return out;
        }
        // Checked after each chunk, so a file of exactly `maxBytes` passes: with a limit of 10,
        // ten bytes go on to the read that returns 0, while eleven fail here.
        if (out.size() > maxBytes) {
            return std::unexpected(EFBIG);
        }
    }
}

Result<std::string> readExactly(int fd, std::size_t size) {
    return readExactlyWith(size,
                           [&](void* buffer, std::size_t want, std::size_t) { return readSome(fd, buffer, want); });
}

Result<void> writeAll(int fd, std::string_view bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0) {
            if (errno == EINTR) {
                // `done` is unchanged, so the same remainder is written again.
                continue;
            }
            return std::unexpected(errno);
        }
        // A write that makes no progress would otherwise keep this loop running forever.
        if (n == 0) {
            return std::unexpected(EIO);
        }
        done += static_cast<std::size_t>(n);
    }
    return {};
}

Result<std::string> readFileAt(int dirfd, const std::string& name, std::size_t maxBytes) {
    // O_NONBLOCK keeps a FIFO under this name from blocking the open before its type can be
    // checked.
    auto fd = openAt(dirfd, name, O_RDONLY | O_NONBLOCK);
    if (!fd) {
        return std::unexpected(fd.error());
    }
    auto st = statFd(fd->get());
    if (!st) {
        return std::unexpected(st.error());
    }
    if (!S_ISREG(st->st_mode)) {
        return std::unexpected(EINVAL);
    }
    // Refuses an oversized file before any of it is read; the negative test comes first because
    // the cast would turn such a size into a huge one.
    if (st->st_size < 0 || static_cast<std::uint64_t>(st->st_size) > maxBytes) {
        return std::unexpected(EFBIG);
    }
    auto bytes = readAll(fd->get(), maxBytes, static_cast<std::size_t>(st->st_size));
    if (!bytes) {
        return bytes;
    }
    // The file may grow or shrink after the status was taken. Growth past `maxBytes` has already
    // failed in readAll with EFBIG; any other difference ends here.
    if (bytes->size() != static_cast<std::size_t>(st->st_size)) {
        return std::unexpected(EIO);
    }
    return bytes;
}

} // namespace quenlith::platform::fs

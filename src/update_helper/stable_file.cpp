/*
 * Opens a staged input file, checks it once through its descriptor, and then reads or hashes it
 * through that same descriptor, so a file later put at the path is not what gets read. read() and
 * sha256() share the descriptor's offset, so each rewinds first and they must not run at the same
 * time.
 */
#include "update_helper/stable_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "platform/crypto/hex.hpp"
#include "platform/crypto/sha256.hpp"
#include "platform/fs/at.hpp"

namespace quenlith::update_helper {

namespace fs = platform::fs;

HelperResult<StableFile> StableFile::open(const std::string& path, uid_t owner, std::int64_t maximumBytes) {
    // Non-blocking, so a FIFO put in the file's place cannot hold the open; it fails the type test.
    auto fd = fs::openAt(AT_FDCWD, path, O_RDONLY | O_NONBLOCK);
    if (!fd) {
        return fail("staged input could not be opened safely");
    }
    auto status = fs::statFd(fd->get());
    // Tested on the open descriptor, not the path. 022 is write permission for group and others:
    // mode 0644 passes, 0664 leaves 020 and is refused. An empty file is refused too.
    if (!status || !S_ISREG(status->st_mode) || status->st_uid != owner || status->st_nlink != 1 ||
        (status->st_mode & 022) != 0 || status->st_size <= 0 || status->st_size > maximumBytes) {
        return fail("staged input metadata is unsafe");
    }
    return StableFile(path, std::move(*fd), *status);
}

HelperResult<std::string> StableFile::read(std::int64_t maximumBytes) const {
    // Compares the size recorded at opening, so a file already too large is refused before any
    // reading.
    if (maximumBytes < metadata_.st_size || ::lseek(descriptor(), 0, SEEK_SET) != 0) {
        return fail("staged input exceeds its bound");
    }
    constexpr std::size_t chunk = 65536;
    std::string bytes;
    std::vector<char> buffer(chunk);
    while (true) {
        const ssize_t count = ::read(descriptor(), buffer.data(), buffer.size());
        if (count < 0) {
            if (errno == EINTR) {
                continue;
            }
            return fail("staged input could not be read");
        }
        if (count == 0) {
            return bytes;
        }
        // The file may have grown since it was opened; testing before the append keeps the result
        // within the bound.
        if (static_cast<std::int64_t>(bytes.size()) + count > maximumBytes) {
            return fail("staged input grew");
        }
        bytes.append(buffer.data(), static_cast<std::size_t>(count));
    }
}

HelperResult<std::string> StableFile::sha256() const {
    if (::lseek(descriptor(), 0, SEEK_SET) != 0) {
        return fail("staged input could not rewind");
    }
    platform::crypto::Sha256 digest;
    // Hashes piece by piece, so memory use does not depend on the file's size.
    std::vector<char> buffer(1048576);
    while (true) {
        const ssize_t count = ::read(descriptor(), buffer.data(), buffer.size());
        if (count < 0) {
            if (errno == EINTR) {
                continue;
            }
            return fail("staged input could not be hashed");
        }
        if (count == 0) {
            break;
        }
        digest.update(buffer.data(), static_cast<std::size_t>(count));
    }
    const auto value = digest.finish();
    return platform::crypto::hexLower(std::string_view(reinterpret_cast<const char*>(value.data()), value.size()));
}

} // namespace quenlith::update_helper

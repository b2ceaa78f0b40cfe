/*
 * Opens a file only if its owner, mode, link count and size pass, and later reads it through the
 * same descriptor. The path is used once, in open; the status taken there is kept as the reference
 * for later reads. read and byteDescriptor both go through consume, which reads from the start,
 * hashes, and compares the outcome with that status, so a file altered in between gives an error
 * instead of mixed content.
 */
#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

#include <vector>

#include "platform/crypto/hex.hpp"
#include "platform/crypto/sha256.hpp"
#include "platform/fs/at.hpp"
#include "platform/fs/io.hpp"
#include "storage/quenlith_protection_components.hpp"

namespace quenlith::storage {
namespace fs = platform::fs;
using Verifier = QuenlithProtectionComponentsVerifier;

namespace {
// Bytes asked for per read, 1 MiB. A 2.5 MiB file needs at least three reads with data and one
// more that returns zero.
constexpr std::size_t kChunk = 1048576;
}

Verifier::Result<Verifier::StableRegularFile> Verifier::StableRegularFile::open(const std::filesystem::path& path,
                                                                                uid_t expectedOwner,
                                                                                std::int64_t maximumBytes) {
    // Never through a link at the last component; non-blocking so a FIFO cannot stall the open.
    auto fd = fs::openAt(AT_FDCWD, path.string(), O_RDONLY | O_NONBLOCK);
    if (!fd) {
        return std::unexpected(Error::invalid("candidate protection component could not be opened safely"));
    }
    auto st = fs::statFd(fd->get());
    // The status comes from the descriptor, so renaming the path after the open cannot change
    // which file is judged. A second hard link is refused because the same inode could be written
    // through its other name. Mode 0644 passes and 0664 does not; a size equal to maximumBytes
    // passes and an empty file does not.
    if (!st || !S_ISREG(st->st_mode) || st->st_uid != expectedOwner || st->st_nlink != 1 ||
        (st->st_mode & (S_IWGRP | S_IWOTH)) != 0 || st->st_size <= 0 || st->st_size > maximumBytes) {
        return std::unexpected(Error::invalid("candidate protection component metadata is unsafe"));
    }
    return StableRegularFile(std::move(*fd), *st);
}

Verifier::Result<std::pair<std::string, std::string>> Verifier::StableRegularFile::consume(bool captureBytes) {
    // Each pass leaves the shared offset at the end, so without the rewind a second call on the
    // same object would read nothing.
    if (::lseek(fd_.get(), 0, SEEK_SET) != 0) {
        return std::unexpected(Error::invalid("candidate protection component could not be rewound"));
    }
    const auto recorded = static_cast<std::uint64_t>(status_.st_size);
    std::string content;
    if (captureBytes) {
        content.reserve(static_cast<std::size_t>(recorded));
    }
    std::vector<char> buffer(kChunk);
    platform::crypto::Sha256 digest;
    std::uint64_t total = 0;
    for (;;) {
        auto n = fs::readSome(fd_.get(), buffer.data(), buffer.size());
        if (!n) {
            return std::unexpected(Error::invalid("candidate protection component could not be read"));
        }
        if (*n == 0) {
            break;
        }
        total += *n;
        // Stops at the first excess byte, before it is hashed or stored, so a file that keeps
        // growing cannot keep the loop running. With 10 bytes recorded, a read that returns 12
        // ends here.
        if (total > recorded) {
            return std::unexpected(Error::invalid("candidate protection component grew while read"));
        }
        digest.update(buffer.data(), *n);
        if (captureBytes) {
            content.append(buffer.data(), *n);
        }
    }
    auto now = fs::statFd(fd_.get());
    // A total below the recorded size means the file was cut short; a rewrite of equal length
    // shows in the modification time.
    if (total != recorded || !now || now->st_dev != status_.st_dev || now->st_ino != status_.st_ino ||
        now->st_size != status_.st_size || now->st_mtim.tv_sec != status_.st_mtim.tv_sec ||
        now->st_mtim.tv_nsec != status_.st_mtim.tv_nsec) {
        return std::unexpected(Error::invalid("candidate protection component changed while read"));
    }
    const auto sum = digest.finish();
    return std::pair{std::move(content),
                     platform::crypto::hexLower(std::string_view(reinterpret_cast<const char*>(sum.data()), sum.size()))};
}

Verifier::Result<std::string> Verifier::StableRegularFile::read() {
    auto consumed = consume(true);
    if (!consumed) {
        return std::unexpected(consumed.error());
    }
    return std::move(consumed->first);
}

Verifier::Result<QuenlithProtectionPackageDescriptor> Verifier::StableRegularFile::byteDescriptor() {
    // Hashes without keeping the content, so memory use stays near one chunk whatever the file
    // size.
    auto consumed = consume(false);
    if (!consumed) {
        return std::unexpected(consumed.error());
    }
    return QuenlithProtectionPackageDescriptor{static_cast<std::int64_t>(status_.st_size), consumed->second};
}

} // namespace quenlith::storage

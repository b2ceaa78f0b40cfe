#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/fs/result.hpp"

namespace quenlith::platform::fs {

// One read(2) that retries when interrupted; 0 means end of file.
Result<std::size_t> readSome(int fd, void* buffer, std::size_t size);

// One pread(2) at `offset` that retries when interrupted; 0 means end of file. The file offset stays.
Result<std::size_t> readSomeAt(int fd, void* buffer, std::size_t size, std::uint64_t offset);

// Reads exactly `size` bytes at `offset`; an end of file before that fails with EIO.
Result<std::string> readExactlyAt(int fd, std::uint64_t offset, std::size_t size);

// Reads from the current offset to end of file in chunks of `chunkSize` bytes. Fails with EFBIG as
// soon as the content would exceed `maxBytes` (nothing more is read), or with the read's errno.
// `reserve` is a size hint for the buffer (for example the size a status reported).
Result<std::string> readAll(int fd, std::size_t maxBytes, std::size_t reserve = 0, std::size_t chunkSize = 16384);

// Reads exactly `size` bytes from the current offset; an end of file before that fails with EIO.
Result<std::string> readExactly(int fd, std::size_t size);

// Writes every byte, retrying interrupted writes and continuing after short ones; a write that
// returns 0 fails with EIO.
Result<void> writeAll(int fd, std::string_view bytes);

// Opens `name` relative to `dirfd` read-only, non-blocking, without following a link, checks it is
// a regular file of at most `maxBytes` bytes and reads it whole (EFBIG when larger, EINVAL when not a
// regular file, EIO when its size changed while read).
Result<std::string> readFileAt(int dirfd, const std::string& name, std::size_t maxBytes);

} // namespace quenlith::platform::fs

/*
 * Implements positional reads from a file, from memory and from the front of another source. Each
 * read first cuts its request down with clampedCount, so it stays within the size that the source
 * reports.
 */
#include "platform/packages/byte_source.hpp"

#include <algorithm>
#include <cstring>

#include "platform/fs/io.hpp"

namespace quenlith::platform::packages {
namespace {

// The early return keeps the unsigned subtraction from wrapping. With size 10, asking for 8 bytes
// at offset 6 gives 4, and at offset 10 gives 0.
std::size_t clampedCount(std::uint64_t size, std::size_t count, std::uint64_t offset) {
    if (offset >= size) {
        return 0;
    }
    return static_cast<std::size_t>(std::min<std::uint64_t>(count, size - offset));
}

} // namespace

fs::Result<std::size_t> FileBytes::readAt(void* buffer, std::size_t count, std::uint64_t offset) const {
    const std::size_t wanted = clampedCount(size_, count, offset);
    if (wanted == 0) {
        return std::size_t{0};
    }
    return fs::readSomeAt(fd_, buffer, wanted, offset);
}

fs::Result<std::size_t> MemoryBytes::readAt(void* buffer, std::size_t count, std::uint64_t offset) const {
    const std::size_t wanted = clampedCount(bytes_.size(), count, offset);
    if (wanted != 0) {
        std::memcpy(buffer, bytes_.data() + offset, wanted);
    }
    return wanted;
}

// Taking the smaller length keeps size() honest: the first 50 bytes of a 30-byte source are 30
// bytes.
LeadingBytes::LeadingBytes(const ByteSource& source, std::uint64_t length)
    : source_(source), length_(std::min(length, source.size())) {}

fs::Result<std::size_t> LeadingBytes::readAt(void* buffer, std::size_t count, std::uint64_t offset) const {
    const std::size_t wanted = clampedCount(length_, count, offset);
    if (wanted == 0) {
        return std::size_t{0};
    }
    return source_.readAt(buffer, wanted, offset);
}

} // namespace quenlith::platform::packages

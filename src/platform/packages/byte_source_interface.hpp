#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/fs/result.hpp"

namespace quenlith::platform::packages {

// Bytes read by position: an open file, a buffer, or the leading part of either. Package readers take
// one so that libarchive only ever sees the archive bytes before a signature trailer.
class ByteSource {
public:
    virtual ~ByteSource() = default;
    virtual std::uint64_t size() const = 0;
    // Up to `count` bytes at `offset` into `buffer`; 0 at or past the end; the errno of a failed read.
    virtual fs::Result<std::size_t> readAt(void* buffer, std::size_t count, std::uint64_t offset) const = 0;
};

} // namespace quenlith::platform::packages

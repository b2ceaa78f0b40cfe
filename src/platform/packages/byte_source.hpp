#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "platform/fs/result.hpp"
#include "platform/packages/byte_source_interface.hpp"

namespace quenlith::platform::packages {

// A file open at `fd` (not owned) taken to be `size` bytes long.
class FileBytes final : public ByteSource {
public:
    FileBytes(int fd, std::uint64_t size) : fd_(fd), size_(size) {}
    std::uint64_t size() const override { return size_; }
    fs::Result<std::size_t> readAt(void* buffer, std::size_t count, std::uint64_t offset) const override;

private:
    int fd_;
    std::uint64_t size_;
};

// Bytes in memory (not owned).
class MemoryBytes final : public ByteSource {
public:
    explicit MemoryBytes(std::string_view bytes) : bytes_(bytes) {}
    std::uint64_t size() const override { return bytes_.size(); }
    fs::Result<std::size_t> readAt(void* buffer, std::size_t count, std::uint64_t offset) const override;

private:
    std::string_view bytes_;
};

// The first `length` bytes of another source (not owned).
class LeadingBytes final : public ByteSource {
public:
    LeadingBytes(const ByteSource& source, std::uint64_t length);
    std::uint64_t size() const override { return length_; }
    fs::Result<std::size_t> readAt(void* buffer, std::size_t count, std::uint64_t offset) const override;

private:
    const ByteSource& source_;
    std::uint64_t length_;
};

} // namespace quenlith::platform::packages

#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/http/http_sink_interface.hpp"

namespace quenlith::platform::http {

// Keeps the body in memory. The request's maximum size bounds it.
class MemorySink final : public Sink {
public:
    explicit MemorySink(std::size_t reserve = 0) { body_.reserve(reserve); }
    bool write(std::string_view bytes) override;
    const std::string& body() const { return body_; }
    std::string take() { return std::move(body_); }
    void clear() { body_.clear(); }

private:
    std::string body_;
};

// Writes the body to an open file at its current position (the caller keeps the descriptor).
class FileSink final : public Sink {
public:
    explicit FileSink(int fd) : fd_(fd) {}
    bool write(std::string_view bytes) override;
    std::size_t written() const { return written_; }
    // The errno of the write that failed, 0 while none did.
    int error() const { return error_; }

private:
    int fd_;
    std::size_t written_ = 0;
    int error_ = 0;
};

} // namespace quenlith::platform::http

/*
 * Takes response bodies into memory or an open descriptor.
 */
#include "platform/http/http_sink.hpp"

#include "platform/fs/io.hpp"

namespace quenlith::platform::http {

bool MemorySink::write(std::string_view bytes) {
    body_.append(bytes);
    return true;
}

bool FileSink::write(std::string_view bytes) {
    if (error_ != 0) {
        return false;
    }
    if (auto written = fs::writeAll(fd_, bytes); !written) {
        error_ = written.error();
        return false;
    }
    // Counts whole pieces only: a piece whose write failed adds nothing here.
    written_ += bytes.size();
    return true;
}

} // namespace quenlith::platform::http

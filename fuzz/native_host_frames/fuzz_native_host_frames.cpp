// The native-messaging host's standard input comes from a browser on behalf of an extension: the host
// reads it frame by frame and decodes each frame as a request, as its request loop does. Frame reading
// never reads past its input nor answers a frame of length 0 or over the limit; a decoded request
// validates and codes back to itself; the envelope the host wraps around it decodes on the agent's
// side to the same request.

#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "browser/browser_json.hpp"
#include "browser/browser_protocol.hpp"
#include "native_host/native_messaging_framing.hpp"

using namespace quenlith;
using native_host::NativeMessagingFraming;

namespace {

// The input as a file the framing reads like the browser's pipe: read() hands out what is left.
int inputFile(const std::uint8_t* data, std::size_t size) {
    static const int fd = ::memfd_create("native-host-input", MFD_CLOEXEC);
    if (fd < 0 || ::ftruncate(fd, 0) != 0 || ::lseek(fd, 0, SEEK_SET) != 0) {
        std::abort();
    }
    std::size_t done = 0;
    while (done < size) {
        const ssize_t n = ::write(fd, data + done, size - done);
        if (n <= 0) {
            std::abort();
        }
        done += static_cast<std::size_t>(n);
    }
    if (::lseek(fd, 0, SEEK_SET) != 0) {
        std::abort();
    }
    return fd;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const int fd = inputFile(data, size);
    std::size_t consumed = 0;
    while (const auto frame = NativeMessagingFraming::readFrame(fd)) {
        consumed += 4 + frame->size();
        if (frame->empty() || frame->size() > NativeMessagingFraming::maxFrameBytes || consumed > size) {
            std::abort();
        }
        // The frame's bytes are the input's, just after their length.
        if (std::string_view(reinterpret_cast<const char*>(data) + consumed - frame->size(), frame->size()) != *frame) {
            std::abort();
        }
        const auto request = browser::BrowserProtocol::decodeRequest(*frame);
        if (!request) {
            break; // the host ends here
        }
        if (!request->validate() || browser::fromJSON<browser::BrowserRequest>(browser::toJSON(*request)) != request) {
            std::abort();
        }
        const browser::NativeHostRequest envelope{browser::BrowserFamily::chromium, browser::BrowserIdentity::chromium,
                                                  *request};
        const auto encoded = browser::encodeJSON(browser::toJSON(envelope));
        if (!encoded) {
            std::abort();
        }
        if (encoded->size() <= browser::BrowserProtocol::maxMessageBytes &&
            browser::BrowserProtocol::decodeNativeHostRequest(*encoded) != envelope) {
            std::abort();
        }
    }
    return 0;
}

// Browser-socket frames come from any process of the user that reaches the socket, and extension
// messages from web extensions: every decoder answers a value or nothing. What the strict decoders
// accept validates, codes back to the same value, and what the envelope holds decodes again on its
// own; a decoded session-end message keeps the rules it was decoded by.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "browser/browser_protocol.hpp"
#include "browser/browser_response.hpp"

using namespace quenlith::browser;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    if (const auto request = BrowserProtocol::decodeRequest(bytes)) {
        if (!request->validate() || fromJSON<BrowserRequest>(toJSON(*request)) != request) {
            std::abort();
        }
        if (BrowserProtocol::decodeRequest(toJSON(*request).dump()) != request) {
            std::abort();
        }
    }
    if (const auto envelope = BrowserProtocol::decodeNativeHostRequest(bytes)) {
        if (BrowserProtocol::decodeRequest(toJSON(envelope->request).dump()) != envelope->request) {
            std::abort();
        }
    }
    for (const bool acknowledgement : {true, false}) {
        if (const auto ended = BrowserRuntimeEnded::decode(bytes, acknowledgement)) {
            if (ended->sessionID.empty() || ended->snapshot.has_value() == acknowledgement ||
                (ended->snapshot && ended->snapshot->sessionActive)) {
                std::abort();
            }
        }
    }
    if (const auto parsed = parseJSON(bytes)) {
        if (const auto response = fromJSON<BrowserResponse>(*parsed)) {
            if (fromJSON<BrowserResponse>(toJSON(*response)) != response) {
                std::abort();
            }
        }
    }
    return 0;
}

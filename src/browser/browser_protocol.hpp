#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "browser/browser_request.hpp"

namespace quenlith::browser {

// The browser protocol's constants and its strict decoders. Every length counts UTF-8 bytes.
struct BrowserProtocol {
    static constexpr std::int64_t version = 4;
    // Largest envelope the decoders accept, and the browser socket's frame limit both ways.
    static constexpr std::size_t maxMessageBytes = 5242880;
    static constexpr std::size_t maxURLBytes = 8192;
    static constexpr std::size_t maxTitleBytes = 512;
    static constexpr std::size_t maxReasonBytes = 128;
    static constexpr std::size_t maxExplanationBytes = 4096;
    // Decoded JPEG bytes of a screenshot, and the whole data URL on the wire.
    static constexpr std::size_t maxScreenshotBytes = 3145728;
    static constexpr std::size_t maxScreenshotWireBytes = 4194368;
    // The words of a page event's "event".
    static constexpr std::array<std::string_view, 9> pageEvents{
        "navigate", "active", "inactive", "closed", "poll", "explain", "retry", "capture_failed", "defer"};
    static bool isPageEvent(std::string_view word);

    // An envelope: at most maxMessageBytes, one JSON object with exactly "family", "browser" and
    // "request", the request passing decodeRequest's checks, a family and a browser word. None on any
    // fault, without a reason.
    static std::optional<NativeHostRequest> decodeNativeHostRequest(std::string_view bytes);
    // The same checks on an already parsed frame whose size the caller checked.
    static std::optional<NativeHostRequest> decodeNativeHostRequestValue(const JSONValue& object);

    // A request: at most maxMessageBytes, a JSON object, a known "op", exactly the operation's allowed
    // keys with every required one present (null counts as present), a closed capabilities object,
    // then the typed decode (null reads as absent) and BrowserRequest::validate. None on any fault.
    static std::optional<BrowserRequest> decodeRequest(std::string_view bytes);
    // The same checks on an already parsed value (everything after the size check). The envelope
    // decoder runs them on its "request" object instead of writing it out and parsing it again.
    static std::optional<BrowserRequest> decodeRequestObject(const JSONValue& object);
};

// Whether an extension is recent enough to be served.
struct BrowserExtensionCompatibility {
    static constexpr std::string_view minimumVersion = "1.38";
    // The protocol version is BrowserProtocol::version and the dotted version, compared number by
    // number with zeros padding the shorter, is not below minimumVersion. A piece that is empty, not
    // all decimal digits or beyond a signed 64-bit integer refuses the version.
    static bool accepts(std::string_view extensionVersion, std::int64_t protocolVersion);
};

} // namespace quenlith::browser

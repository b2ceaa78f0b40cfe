// Page URLs come from web pages through the extensions. The canonical form is ASCII, at most 8192
// characters, "http" or "https" in lower case, and a fixed point: canonicalising it again gives it
// back, with the same host.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "browser/browser_url.hpp"

using quenlith::browser::BrowserURL;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto canonical = BrowserURL::canonical(text);
    if (!canonical) {
        return 0;
    }
    if (canonical->size() > BrowserURL::maxCanonicalLength ||
        !(canonical->starts_with("http://") || canonical->starts_with("https://"))) {
        std::abort();
    }
    for (const char c : *canonical) {
        if (static_cast<unsigned char>(c) <= 0x20 || static_cast<unsigned char>(c) >= 0x7F) {
            std::abort();
        }
    }
    if (BrowserURL::canonical(*canonical) != canonical || BrowserURL::host(*canonical) != BrowserURL::host(text)) {
        std::abort();
    }
    return 0;
}

#pragma once

#include "browser/browser_enumerations.hpp"
#include "browser/browser_request.hpp"

namespace quenlith::browser {

// Who a verified bridge host speaks for.
struct BrowserPeerIdentity {
    BrowserFamily family = BrowserFamily::chromium;
    BrowserIdentity browser = BrowserIdentity::chrome;

    // The request names exactly this family and browser.
    bool accepts(const NativeHostRequest& request) const { return request.family == family && request.browser == browser; }
    friend bool operator==(const BrowserPeerIdentity&, const BrowserPeerIdentity&) = default;
};

} // namespace quenlith::browser

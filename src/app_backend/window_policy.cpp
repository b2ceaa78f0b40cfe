/*
 * Decides from the request and its URL text whether the window may load an address or the user's
 * own handler should open it. The start page and web link tests feed these decisions, and an
 * address that cannot be split passes neither.
 */
#include "app_backend/window_policy.hpp"

#include "app_backend/scheme_url.hpp"

namespace quenlith::app {

bool isStartPageURL(std::string_view url) {
    const auto parts = splitURL(url);
    return parts && parts->scheme == "quenlith" && parts->hasAuthority && parts->host == "app" && !parts->user &&
           !parts->password && !parts->port &&
           (parts->path.empty() || parts->path == "/" || parts->path == "/index.html");
}

bool isTrustedGUIFrame(std::string_view currentURL) { return isStartPageURL(currentURL); }

bool isOpenableWebLink(std::string_view url) {
    const auto parts = splitURL(url);
    if (!parts) {
        return false;
    }
    // Lower case is used for the comparison, so "HTTPS" counts like "https".
    const std::string scheme = asciiLower(parts->scheme);
    return (scheme == "https" || scheme == "http") && !parts->user && !parts->password;
}

NavigationDecision decideNavigation(const platform::shell::NavigationRequest& request, bool sourceTrusted) {
    // A clicked web link leaves the window where it is: loading is refused and the address is
    // handed back for opening outside.
    if (request.linkActivated && sourceTrusted && request.url && isOpenableWebLink(*request.url)) {
        return NavigationDecision{false, *request.url};
    }
    const bool allow = request.url && isStartPageURL(*request.url) && request.targetIsMainFrame;
    return NavigationDecision{allow, std::nullopt};
}

std::optional<std::string> newWindowTarget(const std::optional<std::string>& url, bool sourceTrusted) {
    if (url && sourceTrusted && isOpenableWebLink(*url)) {
        return url;
    }
    return std::nullopt;
}

} // namespace quenlith::app

#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/shell/application_shell_interface.hpp"

namespace quenlith::app {

// The start page of the private scheme: "quenlith://app" with the path "", "/" or "/index.html", no
// user, password or port. Script messages are trusted only while the view shows it (WebKitGTK names
// no frame for a message; the policy "frame-src 'none'" and the navigation policy keep other frames
// and pages out).
bool isStartPageURL(std::string_view url);
bool isTrustedGUIFrame(std::string_view currentURL);

// A web link the default browser may open: http or https, no user name, no password.
bool isOpenableWebLink(std::string_view url);

// The navigation policy's answer.
struct NavigationDecision {
    bool allow = false;
    std::optional<std::string> openExternally; // a web link for the default browser
    friend bool operator==(const NavigationDecision&, const NavigationDecision&) = default;
};
NavigationDecision decideNavigation(const platform::shell::NavigationRequest& request, bool sourceTrusted);

// A page's request for a new window: the URL for the default browser, under the same checks as a
// link (web link, no credentials, from the trusted page); never a window.
std::optional<std::string> newWindowTarget(const std::optional<std::string>& url, bool sourceTrusted);

} // namespace quenlith::app

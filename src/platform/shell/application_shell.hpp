#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/shell/scheme_task.hpp"

namespace quenlith::platform::shell {

struct Point {
    double x = 0;
    double y = 0;
    friend bool operator==(const Point&, const Point&) = default;
};

// One navigation the web view asks about.
struct NavigationRequest {
    bool linkActivated = false;       // the user activated a link
    std::optional<std::string> url;   // none: the request has no URL
    bool targetIsMainFrame = true;
    friend bool operator==(const NavigationRequest&, const NavigationRequest&) = default;
};

// What the application hands the shell when it builds the web view.
struct WebViewHandlers {
    std::string scheme;
    std::function<void(std::shared_ptr<SchemeTask>)> startSchemeTask;
    // A script message: its handler name and its body as JSON text (none when it has no JSON form).
    std::function<void(const std::string& name, const std::optional<std::string>& bodyJSON)> scriptMessage;
    // True: allow.
    std::function<bool(const NavigationRequest&)> decideNavigation;
    // The page asks for a new window for `url` (none: no URL); no web view is ever made.
    std::function<void(const std::optional<std::string>& url)> newWindowRequested;
    // The window's close button.
    std::function<void()> closeRequested;
    // The window came to the front (the user brought the application forward).
    std::function<void()> becameActive;
};

// What the application hands the shell for the menu-bar item.
struct StatusItemHandlers {
    std::function<void()> showWindow;
    std::function<void()> quit;
};

// The windowing side of the application: one window holding one web view and one menu-bar item.
// Everything is called on the main thread. The GTK shell implements it; tests use a fake.
class ApplicationShell {
public:
    virtual ~ApplicationShell() = default;

    // Builds the web view (ephemeral data, the scheme handler, the "windowControl" message handler)
    // and the window, and loads `startURL`.
    virtual void buildWindow(const WebViewHandlers& handlers, const std::string& startURL) = 0;
    virtual bool hasWebView() const = 0;
    // Centres the window, brings it to the front and gives it the focus.
    virtual void centerAndPresent() = 0;
    // Builds the menu-bar item and its menu.
    virtual void buildStatusItem(const StatusItemHandlers& handlers) = 0;
    // The time entry's title (none: hidden) and the item's tooltip text.
    virtual void setTimeEntry(const std::optional<std::string>& title, const std::string& tooltip) = 0;

    // Shows the window again from any state (back in the taskbar, unhidden, opaque, in front).
    virtual void showWindow() = 0;
    virtual void setWindowOpacity(double alpha) = 0;
    virtual void iconify() = 0;
    // Hides the window and drops it from the taskbar; the menu-bar item stays.
    virtual void sendToBackground() = 0;
    virtual void toggleFullscreen() = 0;
    virtual bool isFullscreen() const = 0;
    virtual bool isVisible() const = 0;
    virtual bool primaryButtonPressed() const = 0;
    virtual Point pointerLocation() const = 0;
    virtual Point windowOrigin() const = 0;
    virtual void moveWindow(Point origin) = 0;
    // Hands the window's move to the window manager while the primary button is held.
    virtual void beginMoveDrag() = 0;
    // The URL the web view shows now (empty before anything loaded).
    virtual std::string currentURL() const = 0;

    // Calls "return await flushPreferences();" in the page and reports once it settled (true: it
    // fulfilled).
    virtual void callFlushPreferences(std::function<void(bool fulfilled)> settled) = 0;

    // For the end of the program: destroys the window and its web view (whose page then gets nothing
    // more from the application). Nothing else is called afterwards.
    virtual void closeWindow() = 0;
};

} // namespace quenlith::platform::shell

#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "platform/log/logger.hpp"
#include "platform/shell/application_shell.hpp"

namespace quenlith::platform::shell {

struct GtkShellOptions {
    // The icon the menu-bar template is made from; none or unreadable: a theme icon.
    std::optional<std::filesystem::path> iconSource;
    // Where the 18 px template is written for the indicator (it takes icons by file).
    std::filesystem::path iconFolder;
    std::shared_ptr<log::Sink> logSink; // none: the system log
};

// The application shell on GTK 3, WebKitGTK 4.1 and an AppIndicator item: an undecorated, resizable
// 960×680 window (at least 760×560) with a transparent background, titled "Quenlith", holding one web
// view on an ephemeral web context. Call `initialize` once on the main thread before anything else.
class GtkApplicationShell final : public ApplicationShell {
public:
    // Opens the display; false when there is none.
    static bool initialize();

    explicit GtkApplicationShell(GtkShellOptions options);
    ~GtkApplicationShell() override;

    void buildWindow(const WebViewHandlers& handlers, const std::string& startURL) override;
    bool hasWebView() const override;
    void centerAndPresent() override;
    void buildStatusItem(const StatusItemHandlers& handlers) override;
    void setTimeEntry(const std::optional<std::string>& title, const std::string& tooltip) override;
    void showWindow() override;
    void setWindowOpacity(double alpha) override;
    void iconify() override;
    void sendToBackground() override;
    void toggleFullscreen() override;
    bool isFullscreen() const override;
    bool isVisible() const override;
    bool primaryButtonPressed() const override;
    Point pointerLocation() const override;
    Point windowOrigin() const override;
    void moveWindow(Point origin) override;
    void beginMoveDrag() override;
    std::string currentURL() const override;
    void callFlushPreferences(std::function<void(bool fulfilled)> settled) override;
    void closeWindow() override;

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

} // namespace quenlith::platform::shell

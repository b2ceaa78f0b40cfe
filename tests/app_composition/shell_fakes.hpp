/*
 * Test doubles for a scheme request and for the application window, plus a helper that writes a
 * file. Both doubles keep their input and their record in public members, so a test can set the
 * one beforehand and compare the other afterwards. FakeShell also stores the handlers given to it,
 * which lets a test act as the window or the menu by calling them, and it holds flush callbacks
 * back until the test runs them.
 */
#pragma once

#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/shell/application_shell.hpp"
#include "platform/shell/scheme_task.hpp"

namespace quenlith::application::test {

using platform::shell::HeaderFields;

// A scheme request as a test makes it; records the one answer it gets.
struct FakeSchemeTask final : platform::shell::SchemeTask {
    std::optional<std::string> requestURL;
    std::optional<std::string> requestMethod;
    std::optional<std::string> body;
    std::vector<std::string> streamChunks; // a streamed body, one read each
    bool streamed = false;

    struct Answer {
        int status = 0;
        HeaderFields headers;
        std::string body;
        bool failed = false;
    };
    // A list, not a single value, so that a second answer to the same task would show up as a size
    // of 2.
    std::vector<Answer> answers;

    explicit FakeSchemeTask(std::optional<std::string> url, std::optional<std::string> method = std::nullopt)
        : requestURL(std::move(url)), requestMethod(std::move(method)) {}

    std::optional<std::string> url() const override { return requestURL; }
    std::optional<std::string> method() const override { return requestMethod; }
    std::optional<std::string> bodyBytes() override { return body; }
    // A null result says that there is no stream, and streamChunks is then ignored. Otherwise each
    // call makes a fresh stream that starts at the first chunk and owns its copy, so it does not
    // depend on the task staying alive.
    std::shared_ptr<platform::shell::SchemeBodyStream> bodyStream() override {
        if (!streamed) {
            return nullptr;
        }
        struct Stream final : platform::shell::SchemeBodyStream {
            std::vector<std::string> chunks;
            std::size_t next = 0;
            bool open() override { return true; }
            // Hands out one chunk per call, however large the buffer is, so the test decides where
            // the body is split. A chunk must fit into size, because next has already moved on
            // when the copy is limited. The result is 0 after the last chunk, and also for an
            // empty chunk.
            long read(char* buffer, std::size_t size) override {
                if (next == chunks.size()) {
                    return 0;
                }
                const std::string& chunk = chunks[next++];
                const std::size_t n = std::min(size, chunk.size());
                std::copy_n(chunk.data(), n, buffer);
                return static_cast<long>(n);
            }
            void close() override {}
        };
        auto stream = std::make_shared<Stream>();
        stream->chunks = streamChunks;
        return stream;
    }
    void respond(int status, const HeaderFields& headers, const std::string& b) override {
        answers.push_back({status, headers, b, false});
    }
    // Goes into the same list as a normal answer, with the reason as its body; the failed flag
    // tells the two apart.
    void fail(int status, const std::string& reason) override { answers.push_back({status, {}, reason, true}); }
};

// The window side as the delegate sees it, recording what it is asked.
struct FakeShell final : platform::shell::ApplicationShell {
    platform::shell::WebViewHandlers handlers;
    platform::shell::StatusItemHandlers itemHandlers;
    bool webView = false;
    std::string url;
    // Actions in the order they were asked for, so a test can compare the whole sequence. Title,
    // tooltip and opacity changes are not entered, or a running countdown would keep adding to the
    // list.
    std::vector<std::string> calls;
    std::optional<std::string> timeTitle;
    std::string tooltip = "Quenlith";
    double opacity = 1;
    bool fullscreen = false;
    bool visible = true;
    bool buttonPressed = false;
    platform::shell::Point pointer;
    platform::shell::Point origin{100, 100};
    std::vector<std::function<void(bool)>> flushes; // pending flushPreferences calls

    void buildWindow(const platform::shell::WebViewHandlers& h, const std::string& startURL) override {
        handlers = h;
        webView = true;
        url = startURL;
        // The address is part of the entry, and count() compares whole strings, so it needs the
        // address too.
        calls.push_back("buildWindow " + startURL);
    }
    bool hasWebView() const override { return webView; }
    void centerAndPresent() override { calls.push_back("centerAndPresent"); }
    void buildStatusItem(const platform::shell::StatusItemHandlers& h) override {
        itemHandlers = h;
        calls.push_back("buildStatusItem");
    }
    void setTimeEntry(const std::optional<std::string>& title, const std::string& tip) override {
        timeTitle = title;
        tooltip = tip;
    }
    // Undoes both sendToBackground() and an opacity of 0.
    void showWindow() override {
        calls.push_back("showWindow");
        visible = true;
        opacity = 1;
    }
    void setWindowOpacity(double alpha) override { opacity = alpha; }
    void iconify() override { calls.push_back("iconify"); }
    void sendToBackground() override {
        calls.push_back("sendToBackground");
        visible = false;
    }
    void toggleFullscreen() override {
        calls.push_back("toggleFullscreen");
        fullscreen = !fullscreen;
    }
    bool isFullscreen() const override { return fullscreen; }
    bool isVisible() const override { return visible; }
    bool primaryButtonPressed() const override { return buttonPressed; }
    platform::shell::Point pointerLocation() const override { return pointer; }
    platform::shell::Point windowOrigin() const override { return origin; }
    void moveWindow(platform::shell::Point o) override {
        calls.push_back("moveWindow");
        // windowOrigin() reports the new place from here on, so successive moves build on each
        // other.
        origin = o;
    }
    void beginMoveDrag() override { calls.push_back("beginMoveDrag"); }
    std::string currentURL() const override { return url; }
    // Does not call settled. The page's answer stays pending until the test calls the stored
    // function, be it early, late or not at all.
    void callFlushPreferences(std::function<void(bool)> settled) override {
        calls.push_back("flushPreferences");
        flushes.push_back(std::move(settled));
    }
    void closeWindow() override {
        calls.push_back("closeWindow");
        webView = false;
    }
    int count(const std::string& call) const { return static_cast<int>(std::count(calls.begin(), calls.end(), call)); }
};

// Creates missing parent directories and replaces an existing file. Binary mode keeps line ends as
// given, and the temporary stream closes at the end of its statement, so the bytes are written out
// before the function returns.
inline void writeFile(const std::filesystem::path& path, const std::string& bytes) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << bytes;
}

} // namespace quenlith::application::test

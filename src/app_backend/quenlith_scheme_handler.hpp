#pragma once

#include <deque>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>

#include "app_backend/scheme_url.hpp"
#include "platform/dispatch/dispatch.hpp"
#include "platform/json/value.hpp"
#include "platform/locks/checked_mutex.hpp"
#include "platform/shell/scheme_task_interface.hpp"
#include "neighbours/api_response.hpp"

namespace quenlith::app {

class QuenlithBackend;

// What the scheme handler asks of the process's backend.
struct SchemeBackend {
    std::function<neighbours::APIResponse(std::string_view path, const QueryMap& query)> get;
    std::function<neighbours::APIResponse(std::string_view path, std::string_view body)> post;
    // The session status the start page carries.
    std::function<platform::json::Value()> status;

    static SchemeBackend of(std::shared_ptr<QuenlithBackend> backend);
};

// Answers every request of the private scheme "quenlith": "/api/" paths go to the backend, everything
// else is a static file of the gui folder; the start page carries the session status. Every answer
// carries the same five header fields. Nothing that reads a file or waits on another process runs on
// the main queue: the web view starts each task there and gets its answer there, and the work between
// runs on the global queue.
//
// Backend requests may wait long (on the agent, the daemon, the network): at most
// `maximumRunningRequests` of them run at once and the rest wait their turn without a thread, so
// that they never take every worker of the global queue. The short reads (the models' status, which
// the agent answers from memory) have turns of their own, `maximumRunningReads`, so they never wait
// behind the long requests. Static files and the application's own session status, read from what
// the process holds, do not wait for a turn.
class QuenlithSchemeHandler : public std::enable_shared_from_this<QuenlithSchemeHandler> {
public:
    static constexpr std::string_view scheme = "quenlith";
    static constexpr std::string_view contentSecurityPolicy =
        "default-src 'self'; base-uri 'none'; object-src 'none'; frame-src 'none'; form-action 'none'; "
        "connect-src 'self'; img-src 'self' data:; font-src 'self'; style-src 'self' 'unsafe-inline'; "
        "script-src 'self'";

    QuenlithSchemeHandler(std::filesystem::path guiRoot, SchemeBackend backend,
                          std::shared_ptr<platform::dispatch::Dispatcher> dispatcher);

    // The running bundle's "Contents/Resources/gui", or outside a bundle "apps/Quenlith/gui" under the
    // working folder (a run from the source tree).
    static std::filesystem::path defaultGUIRoot();

    const std::filesystem::path& guiRoot() const { return guiRoot_; }

    // The web view starts a request (main thread). Returns at once; the answer may come later.
    void start(const std::shared_ptr<platform::shell::SchemeTask>& task);
    // The web view no longer wants the task: its answer, when it comes, is dropped.
    void stop(const platform::shell::SchemeTask* task);

    static std::string readBody(platform::shell::SchemeTask& task);
    static std::string contentType(std::string_view extension);
    // The relative file name of a static path; unexpected: the path is refused ("..").
    static std::expected<std::string, neighbours::APIResponse> staticFileName(std::string_view path);
    // `page` with the status element before its first "</body>" (or in front of it).
    static std::string injectInitialStatus(const std::string& page, const platform::json::Value& status);
    static platform::shell::HeaderFields headerFields(const neighbours::APIResponse& answer);

    std::size_t activeTaskCount() const;

    static constexpr std::size_t maximumRunningRequests = 16;
    static constexpr std::size_t maximumRunningReads = 4;
    // Far above any page, script or packaged extension the folder holds.
    static constexpr std::size_t maximumPageFileBytes = 64 * 1024 * 1024;

private:
    // Requests that take turns: at most `maximum` run at once, the others wait in arrival order.
    struct Turns {
        std::size_t maximum = 0;
        std::size_t running = 0;
        std::deque<std::function<void()>> waiting;
    };

    // Runs `work` on the global queue now, or once a running request of `turns` has ended.
    void runInTurn(Turns& turns, std::function<void()> work);
    void runTurn(Turns& turns, std::function<void()> work);
    // Runs `answer` on the global queue and finishes `task` with its answer on the main queue.
    void answerOffMain(const std::shared_ptr<platform::shell::SchemeTask>& task,
                       std::function<neighbours::APIResponse()> answer, Turns* turns = nullptr);
    void serveStatic(const std::string& path, const std::shared_ptr<platform::shell::SchemeTask>& task);
    void finish(const std::shared_ptr<platform::shell::SchemeTask>& task, const neighbours::APIResponse& answer);

    std::filesystem::path guiRoot_;
    SchemeBackend backend_;
    std::shared_ptr<platform::dispatch::Dispatcher> dispatcher_;
    mutable platform::locks::CheckedMutex lock_; // guards every field below
    std::set<const platform::shell::SchemeTask*> activeTasks_;
    Turns requests_{maximumRunningRequests}; // backend requests that may wait long
    Turns reads_{maximumRunningReads};       // short reads
};

} // namespace quenlith::app

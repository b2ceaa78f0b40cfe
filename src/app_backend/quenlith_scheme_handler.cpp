/*
 * Answers the web view's scheme tasks, from the backend for paths under "/api/" and from the pages
 * folder for the rest. A task is registered in start, its answer is worked out on a global queue,
 * and finish delivers it on the main queue if the task is still registered. Turns limit how many
 * backend requests run at once and queue the others. lock_ guards both the set of active tasks and
 * the turn counters, and is not held while an answer is computed or delivered.
 */
#include "app_backend/quenlith_scheme_handler.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include "app_backend/quenlith_backend.hpp"
#include "platform/bundle/running_bundle.hpp"
#include "platform/fs/at.hpp"
#include "platform/fs/beneath.hpp"
#include "platform/fs/io.hpp"
#include "platform/locks/checked_mutex.hpp"

namespace quenlith::app {
namespace {

using neighbours::APIResponse;
using platform::shell::SchemeTask;

constexpr std::size_t kBodyChunk = 4096;
constexpr std::size_t kMaximumPageFileBytes = QuenlithSchemeHandler::maximumPageFileBytes;

// The whole of the regular file `name` beneath the pages folder `root`, or none when it cannot be read:
// a folder, a device, and any name that a symbolic link (in any component) would lead elsewhere are
// not served, so a link placed in the folder never shows a file outside it. A file larger than the cap
// is refused by its size before a byte of it is read (one that grows meanwhile still stops at the cap).
std::optional<std::string> readPageFile(const std::filesystem::path& root, const std::string& name) {
    const int folder = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folder < 0) {
        return std::nullopt;
    }
    const platform::fs::UniqueFd folderFd(folder);
    // O_NONBLOCK keeps the open from hanging on a FIFO without a writer; the file's type is known
    // only after the open.
    auto file = platform::fs::openBeneath(folder, name, O_RDONLY | O_NONBLOCK);
    if (!file) {
        return std::nullopt;
    }
    // The open descriptor is examined, not the name, so the file checked is the file read. The
    // negative size test comes before the cast, which would turn such a size into a huge one.
    const auto status = platform::fs::statFd(file->get());
    if (!status || !S_ISREG(status->st_mode) || status->st_size < 0 ||
        static_cast<std::uintmax_t>(status->st_size) > kMaximumPageFileBytes) {
        return std::nullopt;
    }
    auto bytes = platform::fs::readAll(file->get(), kMaximumPageFileBytes, static_cast<std::size_t>(status->st_size));
    if (!bytes) {
        return std::nullopt;
    }
    return std::move(*bytes);
}

APIResponse notFound(const std::string& name) { return APIResponse{404, "text/plain", "Not Found: " + name}; }

} // namespace

// Each closure shares ownership of the backend, so it lives as long as any copy of these routes.
SchemeBackend SchemeBackend::of(std::shared_ptr<QuenlithBackend> backend) {
    SchemeBackend routes;
    routes.get = [backend](std::string_view path, const QueryMap& query) {
        return backend->handleGET(path, QuenlithBackend::Query(query.begin(), query.end()));
    };
    routes.post = [backend](std::string_view path, std::string_view body) { return backend->handlePOST(path, body); };
    routes.status = [backend] { return backend->session().getStatus(); };
    return routes;
}

QuenlithSchemeHandler::QuenlithSchemeHandler(std::filesystem::path guiRoot, SchemeBackend backend,
                                             std::shared_ptr<platform::dispatch::Dispatcher> dispatcher)
    : guiRoot_(std::move(guiRoot)), backend_(std::move(backend)), dispatcher_(std::move(dispatcher)) {}

std::filesystem::path QuenlithSchemeHandler::defaultGUIRoot() {
    if (const auto bundle = platform::bundle::mainBundle()) {
        return platform::bundle::resourcesFolder(*bundle) / "gui";
    }
    // If the working directory cannot be read, the path before the slash is empty and the result
    // is the relative "apps/Quenlith/gui".
    std::error_code error;
    return std::filesystem::current_path(error) / "apps" / "Quenlith" / "gui";
}

std::size_t QuenlithSchemeHandler::activeTaskCount() const {
    platform::locks::LockGuard guard(lock_);
    return activeTasks_.size();
}

// The task is registered before any answer can be made, because finish drops a task it does not
// find in the set.
void QuenlithSchemeHandler::start(const std::shared_ptr<SchemeTask>& task) {
    {
        platform::locks::LockGuard guard(lock_);
        activeTasks_.insert(task.get());
    }
    const auto url = task->url();
    const auto parts = url ? splitURL(*url) : std::nullopt;
    if (!parts) {
        finish(task, APIResponse::error("bad_url", 400));
        return;
    }
    const std::string path = parts->path.empty() ? std::string("/") : parts->path;
    if (!path.starts_with("/api/")) {
        serveStatic(path, task);
        return;
    }
    // A task without a method counts as GET. Any method but POST goes to the backend's get with an
    // empty body.
    const std::string method = task->method().value_or("GET");
    std::string body = method == "POST" ? readBody(*task) : std::string();
    QueryMap query = parseQuery(*url);
    // The closure owns copies of the request's parts and of the backend routes, so running it does
    // not need the handler to be alive.
    auto answer = [method, path, body = std::move(body), query = std::move(query), backend = backend_] {
        return method == "POST" ? backend.post(path, body) : backend.get(path, query);
    };
    // The session status takes no turn, so it is answered even while every turn is in use. The
    // models status has turns of its own and does not wait behind the requests in requests_.
    if (method == "GET" && path == "/api/session/status") {
        answerOffMain(task, std::move(answer)); // read from what the process holds: no turn
    } else if (method == "GET" && path == "/api/models/status") {
        answerOffMain(task, std::move(answer), &reads_);
    } else {
        answerOffMain(task, std::move(answer), &requests_);
    }
}

void QuenlithSchemeHandler::answerOffMain(const std::shared_ptr<SchemeTask>& task, std::function<APIResponse()> answer,
                                          Turns* turns) {
    std::weak_ptr<QuenlithSchemeHandler> weak = shared_from_this();
    // answer() runs while the inner closure is being built, so on the global queue; the main queue
    // gets the finished value. The weak pointer lets the handler go away meanwhile, and the answer
    // is then dropped.
    auto work = [weak, main = dispatcher_->mainQueue(), task, answer = std::move(answer)] {
        main->async([weak, task, answered = answer()] {
            if (const auto self = weak.lock()) {
                self->finish(task, answered);
            }
        });
    };
    if (turns) {
        runInTurn(*turns, std::move(work));
    } else {
        dispatcher_->globalQueue(platform::dispatch::QualityOfService::userInitiated)->async(std::move(work));
    }
}

// With a maximum of 2, a third piece of work arriving while two run is put in waiting and started
// by whichever of them ends first.
void QuenlithSchemeHandler::runInTurn(Turns& turns, std::function<void()> work) {
    {
        platform::locks::LockGuard guard(lock_);
        if (turns.running >= turns.maximum) {
            turns.waiting.push_back(std::move(work));
            return;
        }
        ++turns.running;
    }
    runTurn(turns, std::move(work));
}

// The caller must already have counted this work in running. When it ends, the turn passes to the
// oldest waiting work without changing the count, so new arrivals cannot slip in between; running
// drops only when nothing waits.
void QuenlithSchemeHandler::runTurn(Turns& turns, std::function<void()> work) {
    std::weak_ptr<QuenlithSchemeHandler> weak = shared_from_this();
    dispatcher_->globalQueue(platform::dispatch::QualityOfService::userInitiated)
        ->async([weak, &turns, work = std::move(work)] {
            work();
            // The handler is locked before turns is touched, and held while the next work is
            // taken, as turns is one of the handler's own members. If the handler is gone, waiting
            // work is not started.
            const auto self = weak.lock();
            if (!self) {
                return;
            }
            std::function<void()> next;
            {
                platform::locks::LockGuard guard(self->lock_);
                if (turns.waiting.empty()) {
                    --turns.running;
                    return;
                }
                next = std::move(turns.waiting.front());
                turns.waiting.pop_front();
            }
            self->runTurn(turns, std::move(next));
        });
}

// The pointer serves only as a key and is not followed. Work already under way carries on, and
// finish then discards its answer.
void QuenlithSchemeHandler::stop(const SchemeTask* task) {
    platform::locks::LockGuard guard(lock_);
    activeTasks_.erase(task);
}

// Bytes held by the task are preferred; otherwise the stream is read in chunks until a read
// returns zero or less. No stream, or one that does not open, gives an empty body.
std::string QuenlithSchemeHandler::readBody(SchemeTask& task) {
    if (auto bytes = task.bodyBytes()) {
        return std::move(*bytes);
    }
    const auto stream = task.bodyStream();
    if (!stream || !stream->open()) {
        return {};
    }
    std::string body;
    char buffer[kBodyChunk];
    while (true) {
        const long n = stream->read(buffer, sizeof buffer);
        if (n <= 0) {
            break;
        }
        body.append(buffer, static_cast<std::size_t>(n));
    }
    stream->close();
    return body;
}

// Expects the extension without its dot, in any letter case: "PNG" gives image/png. An unlisted or
// empty one is served as plain bytes.
std::string QuenlithSchemeHandler::contentType(std::string_view extension) {
    const std::string e = asciiLower(extension);
    static const std::pair<std::string_view, std::string_view> table[] = {
        {"html", "text/html; charset=utf-8"},
        {"htm", "text/html; charset=utf-8"},
        {"css", "text/css; charset=utf-8"},
        {"js", "application/javascript; charset=utf-8"},
        {"mjs", "application/javascript; charset=utf-8"},
        {"json", "application/json"},
        {"png", "image/png"},
        {"jpg", "image/jpeg"},
        {"jpeg", "image/jpeg"},
        {"gif", "image/gif"},
        {"svg", "image/svg+xml"},
        {"ico", "image/x-icon"},
        {"woff", "font/woff"},
        {"woff2", "font/woff2"},
        {"ttf", "font/ttf"},
        {"xpi", "application/x-xpinstall"},
    };
    for (const auto& [key, type] : table) {
        if (e == key) {
            return std::string(type);
        }
    }
    return "application/octet-stream";
}

// nosniff makes the browser keep to the declared type, so a script or style sheet with an
// extension missing from the table above would not load.
platform::shell::HeaderFields QuenlithSchemeHandler::headerFields(const APIResponse& answer) {
    return {
        {"Content-Type", answer.contentType},
        {"Content-Length", std::to_string(answer.body.size())},
        {"Cache-Control", "no-store"},
        {"X-Content-Type-Options", "nosniff"},
        {"Content-Security-Policy", std::string(contentSecurityPolicy)},
    };
}

void QuenlithSchemeHandler::serveStatic(const std::string& path, const std::shared_ptr<SchemeTask>& task) {
    auto name = staticFileName(path);
    // A refused path carries its own answer as the error, delivered at once without touching the
    // disk.
    if (!name) {
        finish(task, name.error());
        return;
    }
    std::weak_ptr<QuenlithSchemeHandler> weak = weak_from_this();
    answerOffMain(task, [weak, root = guiRoot_, name = std::move(*name)]() -> APIResponse {
        auto bytes = readPageFile(root, name);
        if (!bytes) {
            return notFound(name);
        }
        // The start page has the session status written into it, so it is not served as the bytes
        // on disk. The status is taken on the global queue when the page is read, or is an empty
        // object if the handler has gone.
        if (name == "index.html") {
            const auto self = weak.lock();
            return APIResponse{200, "text/html",
                               injectInitialStatus(*bytes, self ? self->backend_.status() : platform::json::Value::object())};
        }
        // ".js" becomes "js", the form contentType looks up.
        std::string extension = std::filesystem::path(name).extension().string();
        if (!extension.empty()) {
            extension.erase(0, 1);
        }
        return APIResponse{200, contentType(extension), std::move(*bytes)};
    });
}

// Called on the main queue for computed answers and directly from start or serveStatic for early
// refusals. The lock is released before the task is answered, so a call back into stop from there
// does not meet a lock already held.
void QuenlithSchemeHandler::finish(const std::shared_ptr<SchemeTask>& task, const APIResponse& answer) {
    {
        platform::locks::LockGuard guard(lock_);
        if (!activeTasks_.contains(task.get())) {
            return;
        }
    }
    // A task without a URL has nothing to build a response for, so it is failed with the same
    // status and text; start's bad_url answer can take either way.
    if (task->url()) {
        task->respond(answer.status, headerFields(answer), answer.body);
    } else {
        task->fail(answer.status, answer.body);
    }
    platform::locks::LockGuard guard(lock_);
    activeTasks_.erase(task.get());
}

} // namespace quenlith::app

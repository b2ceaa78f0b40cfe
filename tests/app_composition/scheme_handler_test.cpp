/*
 * Drives QuenlithSchemeHandler with fake web view tasks and checks what comes back for pages,
 * refusals and /api requests. Most tests share a fixture with a temporary pages folder, a
 * recording backend and a virtual dispatcher, so queued work runs only when the test says so. A
 * request is started, the dispatcher is run until idle, and then the task's answers and the
 * recorded calls are compared. The load test at the end uses real threads and a semaphore to hold
 * requests open while others must still be answered.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <iostream>
#include <mutex>
#include <thread>

#include "app_backend/quenlith_scheme_handler.hpp"
#include "platform/dispatch/system_dispatcher.hpp"
#include "platform/dispatch/virtual_dispatcher.hpp"
#include "shell_fakes.hpp"
#include "support/eventually.hpp"
#include "support/temp_root.hpp"

namespace quenlith::application::test {
namespace {

using app::QuenlithSchemeHandler;
using neighbours::APIResponse;
using platform::json::Value;

// What the backend was asked, for comparison as a whole. The query stays empty for POST, whose
// callback receives none, and the body stays empty for GET.
struct BackendCall {
    std::string method;
    std::string path;
    app::QueryMap query;
    std::string body;
    friend bool operator==(const BackendCall&, const BackendCall&) = default;
};

// Members are destroyed in reverse order, so the handler goes before the dispatcher and the
// temporary folder it was given.
class SchemeHandlerTest : public ::testing::Test {
protected:
    void SetUp() override {
        gui = root.path() / "gui";
        writeFile(gui / "index.html", "<html><body><p>start</p></body></html>");
        writeFile(gui / "css" / "app.css", "body{}");
        // Upper case in folder, name and extension: the path has to keep its case while the
        // content type is found regardless of it.
        writeFile(gui / "IMG" / "LOGO.PNG", "\x89PNG");
        writeFile(gui / "script.js", "let a;");
        // A folder named like a script, so that a check of the extension alone would not be enough
        // to refuse it.
        std::filesystem::create_directories(gui / "folder.js");
        app::SchemeBackend backend;
        backend.get = [this](std::string_view path, const app::QueryMap& query) {
            calls.push_back({"GET", std::string(path), query, ""});
            return APIResponse::json(Value{{"ok", true}});
        };
        // Answers 409 rather than 200, so a test can tell that the backend's status code is passed
        // on.
        backend.post = [this](std::string_view path, std::string_view body) {
            calls.push_back({"POST", std::string(path), {}, std::string(body)});
            return APIResponse::json(Value{{"status", "error"}}, 409);
        };
        // Reads the member when called, so a test can assign a new status after SetUp and see it
        // in the next page.
        backend.status = [this] { return status; };
        handler = std::make_shared<QuenlithSchemeHandler>(gui, backend, dispatcher);
    }

    // Starts a request and runs what it queued; the task with its answers.
    std::shared_ptr<FakeSchemeTask> request(std::optional<std::string> url, std::optional<std::string> method = {},
                                            std::optional<std::string> body = {}) {
        // Running until idle also carries out the read on the global queue and the answer on the
        // main queue, so the task is finished when it is returned. Tests that need the state in
        // between call start themselves.
        auto task = std::make_shared<FakeSchemeTask>(std::move(url), std::move(method));
        task->body = std::move(body);
        handler->start(task);
        dispatcher->runUntilIdle();
        return task;
    }

    // Compares the complete set, so an additional header fails as much as a missing one.
    // Content-Length is derived from the body actually received.
    static void expectFiveHeaders(const FakeSchemeTask::Answer& answer, const std::string& contentType) {
        const HeaderFields expected{
            {"Content-Type", contentType},
            {"Content-Length", std::to_string(answer.body.size())},
            {"Cache-Control", "no-store"},
            {"X-Content-Type-Options", "nosniff"},
            {"Content-Security-Policy",
             "default-src 'self'; base-uri 'none'; object-src 'none'; frame-src 'none'; form-action 'none'; "
             "connect-src 'self'; img-src 'self' data:; font-src 'self'; style-src 'self' 'unsafe-inline'; "
             "script-src 'self'"},
        };
        EXPECT_EQ(answer.headers, expected);
    }

    testing::TempRoot root;
    std::filesystem::path gui;
    // Nothing queued here runs by itself, which lets a test look at a task between its start and
    // its answer.
    std::shared_ptr<platform::dispatch::VirtualDispatcher> dispatcher =
        std::make_shared<platform::dispatch::VirtualDispatcher>();
    Value status = Value{{"is_running", false}};
    // In the order the backend was reached; it stays empty when a request is settled without the
    // backend.
    std::vector<BackendCall> calls;
    std::shared_ptr<QuenlithSchemeHandler> handler;
};

TEST_F(SchemeHandlerTest, StaticFilesAndRefusalsCarryTheFiveHeaders) {
    struct Case {
        std::string url;
        int status;
        std::string contentType;
        std::string body; // empty: not compared
    };
    // Paths are decoded before they are judged: %2E works as a dot in script%2Ejs, and %2E%2E is
    // refused like a plain "..". Two dots are refused anywhere, even inside the name notes..txt.
    // Leading slashes and the query do not belong to the file name, and a broken escape such as
    // %zz gives 400 instead of 403.
    const std::vector<Case> cases = {
        {"quenlith://app/css/app.css", 200, "text/css; charset=utf-8", "body{}"},
        {"quenlith://app/IMG/LOGO.PNG", 200, "image/png", "\x89PNG"},
        {"quenlith://app//script.js?v=2", 200, "application/javascript; charset=utf-8", "let a;"},
        {"quenlith://app/script%2Ejs", 200, "application/javascript; charset=utf-8", "let a;"},
        {"quenlith://app/a/../index.html", 403, "application/json", R"({"error":"forbidden"})"},
        {"quenlith://app/notes..txt", 403, "application/json", R"({"error":"forbidden"})"},
        {"quenlith://app/%2E%2E/secret", 403, "application/json", R"({"error":"forbidden"})"},
        // A decoded NUL would cut the name short: the start page served as a script, a file as another.
        {"quenlith://app/index.html%00.js", 403, "application/json", R"({"error":"forbidden"})"},
        {"quenlith://app/script.js%00", 403, "application/json", R"({"error":"forbidden"})"},
        {"quenlith://app/nothing.js", 404, "text/plain", "Not Found: nothing.js"},
        {"quenlith://app/folder.js", 404, "text/plain", "Not Found: folder.js"},
        {"quenlith://app/api", 404, "text/plain", "Not Found: api"},
        {"quenlith://app/bad%zzpath", 400, "application/json", R"({"error":"bad_url"})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        const auto task = request(c.url);
        ASSERT_EQ(task->answers.size(), 1u);
        const auto& answer = task->answers[0];
        // Refusals are ordinary answers with a status and a body; the task itself does not fail.
        EXPECT_FALSE(answer.failed);
        EXPECT_EQ(answer.status, c.status);
        EXPECT_EQ(answer.body, c.body);
        expectFiveHeaders(answer, c.contentType);
    }
    // "/api" without anything after it is treated as a file name and must not reach the backend
    // either.
    EXPECT_TRUE(calls.empty());
    EXPECT_EQ(handler->activeTaskCount(), 0u);
}

// Symbolic links placed in the pages folder are not followed, whether they name a file or a folder,
// point outside or inside, and whether they are the last component or one on the way; nor is a
// device served. Only regular files beneath the folder are.
TEST_F(SchemeHandlerTest, OnlyRegularFilesBeneathThePagesFolderAreServed) {
    writeFile(root.path() / "outside" / "secret.txt", "outside the folder");
    std::filesystem::create_symlink(root.path() / "outside" / "secret.txt", gui / "secret.txt");
    std::filesystem::create_symlink(root.path() / "outside", gui / "elsewhere");
    // The target is relative and inside the folder, so a check that the resolved path stays inside
    // would let it through; it has to be refused for being a link.
    std::filesystem::create_symlink("script.js", gui / "alias.js");
    std::filesystem::create_symlink("css", gui / "styles");
    // Reading this device never reaches an end, so following the link would hang the read or fill
    // memory.
    std::filesystem::create_symlink("/dev/zero", gui / "zero.js");
    std::filesystem::create_symlink(root.path() / "outside" / "secret.txt", gui / "index.htm");
    const struct {
        const char* url;
        const char* name;
    } refused[] = {
        {"quenlith://app/secret.txt", "secret.txt"},
        {"quenlith://app/elsewhere/secret.txt", "elsewhere/secret.txt"},
        {"quenlith://app/alias.js", "alias.js"},
        {"quenlith://app/styles/app.css", "styles/app.css"},
        {"quenlith://app/zero.js", "zero.js"},
        {"quenlith://app/index.htm", "index.htm"},
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(c.url);
        const auto task = request(c.url);
        ASSERT_EQ(task->answers.size(), 1u);
        EXPECT_EQ(task->answers[0].status, 404);
        EXPECT_EQ(task->answers[0].body, std::string("Not Found: ") + c.name);
    }
    // The start page too: a link put in its place serves nothing.
    std::filesystem::rename(gui / "index.html", gui / "start.html");
    // The rename keeps the page itself intact, so the 404 can only come from the link now standing
    // under its name.
    std::filesystem::create_symlink("start.html", gui / "index.html");
    const auto page = request("quenlith://app/");
    ASSERT_EQ(page->answers.size(), 1u);
    EXPECT_EQ(page->answers[0].status, 404);
    // An ordinary file is still served after all the refusals, so the 404s above do not come from
    // a handler that refuses everything.
    EXPECT_EQ(request("quenlith://app/css/app.css")->answers.at(0).body, "body{}");
}

// The web view starts every task on the main queue: starting one reads no file there (the read runs on
// the global queue, the answer comes back on the main queue), and a page over the cap is refused by its
// size, before a byte of it is read. A file exactly at the cap is still served.
TEST_F(SchemeHandlerTest, PagesAreReadOffTheMainQueueAndRefusedBySize) {
    constexpr auto cap = static_cast<off_t>(QuenlithSchemeHandler::maximumPageFileBytes);
    const struct {
        const char* name;
        // The type is set before the shift: 8 << 30 is 8589934592, too large for a 32-bit int.
        off_t size; // sparse: no block of it is written
        int status;
    } pages[] = {
        {"at-the-cap.js", cap, 200},
        {"one-byte-over.js", cap + 1, 404},
        {"eight-gibibytes.js", off_t{8} << 30, 404},
    };
    for (const auto& page : pages) {
        const int fd = ::open((gui / page.name).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        ASSERT_GE(fd, 0);
        // Extending an empty file this way only sets its size, so even the 8 GiB page takes up
        // almost no disk space. Reading it would yield zeros.
        ASSERT_EQ(::ftruncate(fd, page.size), 0);
        ::close(fd);
    }
    // Set up after the files are written, so creating them leaves no events. Non-blocking, because
    // the loop below reads until the queue is empty and would otherwise wait there for ever.
    const int events = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    ASSERT_GE(events, 0);
    // The watch covers direct children of the folder, not files in its subfolders, so the pages
    // checked here lie at the top.
    ASSERT_GE(::inotify_add_watch(events, gui.c_str(), IN_OPEN | IN_ACCESS), 0);
    // The file events of `name` since the last call.
    std::vector<std::pair<std::string, std::uint32_t>> seen;
    const auto eventsOf = [&](const std::string& name) {
        // Aligned for inotify_event, since the bytes are read through a pointer to that type.
        alignas(inotify_event) char buffer[4096];
        for (ssize_t n; (n = ::read(events, buffer, sizeof buffer)) > 0;) {
            for (char* p = buffer; p < buffer + n;) {
                const auto* event = reinterpret_cast<const inotify_event*>(p);
                seen.emplace_back(event->len > 0 ? event->name : "", event->mask);
                // Events vary in length: the fixed part is followed by len bytes of name, padding
                // included.
                p += sizeof(inotify_event) + event->len;
            }
        }
        std::uint32_t mask = 0;
        for (const auto& [file, what] : seen) {
            // Joins the masks of all events of this file, so one bit test tells whether a kind of
            // event occurred at all.
            mask |= file == name ? what : 0;
        }
        // Drops the events of other files as well. Each call therefore starts a new period, and
        // what happened before it cannot be asked for later.
        seen.clear();
        return mask;
    };

    for (const std::string name : {"script.js", "index.html"}) {
        SCOPED_TRACE(name);
        auto task = std::make_shared<FakeSchemeTask>("quenlith://app/" + name);
        handler->start(task); // as the web view does, on the main queue; nothing else has run yet
        EXPECT_TRUE(task->answers.empty());
        // Also empties the list, so the access found after runUntilIdle must have happened during
        // that run.
        EXPECT_EQ(eventsOf(name), 0u) << "the file was opened or read while the task started";
        dispatcher->runUntilIdle();
        ASSERT_EQ(task->answers.size(), 1u);
        EXPECT_EQ(task->answers[0].status, 200);
        // The counterpart of the check above: it shows that the watch does notice reads. inotify
        // does not report access through mmap, so a handler that mapped its files would fail here.
        EXPECT_NE(eventsOf(name) & IN_ACCESS, 0u);
    }
    for (const auto& page : pages) {
        SCOPED_TRACE(page.name);
        const auto task = request(std::string("quenlith://app/") + page.name);
        ASSERT_EQ(task->answers.size(), 1u);
        EXPECT_EQ(task->answers[0].status, page.status);
        if (page.status == 200) {
            // Only the length is compared; a read that stopped one byte short of the cap would
            // show.
            EXPECT_EQ(task->answers[0].body.size(), static_cast<std::size_t>(page.size));
        } else {
            EXPECT_EQ(task->answers[0].body, std::string("Not Found: ") + page.name);
            // Opening the file is allowed, since its size may be asked through the descriptor;
            // only reading is not.
            EXPECT_EQ(eventsOf(page.name) & IN_ACCESS, 0u) << "a byte of the page over the cap was read";
        }
    }
    ::close(events);
}

TEST_F(SchemeHandlerTest, RequestWithoutURLFailsWith400) {
    const auto task = request(std::nullopt);
    ASSERT_EQ(task->answers.size(), 1u);
    // Without a URL the task is failed, unlike a URL with a broken escape, which gets a normal
    // answer with the same status and body.
    EXPECT_TRUE(task->answers[0].failed);
    EXPECT_EQ(task->answers[0].status, 400);
    EXPECT_EQ(task->answers[0].body, R"({"error":"bad_url"})");
}

TEST_F(SchemeHandlerTest, StartPageCarriesTheStatusBeforeBody) {
    status = Value{{"is_running", true}, {"study_goal", "</script><b>x"}};
    for (const std::string url : {"quenlith://app/", "quenlith://app", "quenlith://app/index.html"}) {
        SCOPED_TRACE(url);
        const auto task = request(url);
        ASSERT_EQ(task->answers.size(), 1u);
        EXPECT_EQ(task->answers[0].status, 200);
        EXPECT_EQ(task->answers[0].body,
                  "<html><body><p>start</p>"
                  R"(<script type="application/json" id="quenlith-initial-status">)"
                  R"({"is_running":true,"study_goal":"\u003c/script>\u003cb>x"}</script></body></html>)");
        // The start page is sent as plain "text/html", without the charset that contentType gives
        // for the html extension.
        expectFiveHeaders(task->answers[0], "text/html");
    }
    // With the page gone the status alone is not served: the answer is the usual 404, naming
    // index.html although the URL had no file name.
    std::filesystem::remove(gui / "index.html");
    const auto missing = request("quenlith://app/");
    ASSERT_EQ(missing->answers.size(), 1u);
    EXPECT_EQ(missing->answers[0].status, 404);
    EXPECT_EQ(missing->answers[0].body, "Not Found: index.html");
    expectFiveHeaders(missing->answers[0], "text/plain");
}

TEST(SchemeInjection, PlacementAndFallbacks) {
    const Value status = Value{{"is_running", false}};
    const std::string element =
        R"(<script type="application/json" id="quenlith-initial-status">{"is_running":false}</script>)";
    // Without a closing body tag the element goes to the very front of the page.
    EXPECT_EQ(QuenlithSchemeHandler::injectInitialStatus("<p>no body</p>", status), element + "<p>no body</p>");
    // With two closing tags the element goes before the first one and is inserted once.
    EXPECT_EQ(QuenlithSchemeHandler::injectInitialStatus("a</body>b</body>", status), "a" + element + "</body>b</body>");
    // The tag is matched in lower case only, so this page is treated as having none.
    EXPECT_EQ(QuenlithSchemeHandler::injectInitialStatus("a</BODY>", status), element + "a</BODY>");
    const std::string notUTF8 = "<body>\xff\xfe</body>";
    // A page that is not valid UTF-8 comes back byte for byte, without the element.
    EXPECT_EQ(QuenlithSchemeHandler::injectInitialStatus(notUTF8, status), notUTF8);
    // A status that cannot be written falls back to "not running".
    EXPECT_EQ(QuenlithSchemeHandler::injectInitialStatus("</body>", Value{{"goal", "\xff"}}),
              R"(<script type="application/json" id="quenlith-initial-status">{"is_running": false}</script></body>)");
}

TEST_F(SchemeHandlerTest, APIRequestsReachTheBackendByMethod) {
    // A repeated name keeps its last value, 7; a name without "=" gets an empty value; %20 is
    // decoded while "+" stays a plus sign.
    const auto get = request("quenlith://app/api/history?limit=5&limit=7&flag&a%20b=c+d", "GET");
    // Only "POST" in exactly this spelling goes to the post callback. PUT, a missing method and
    // lower-case "post" are handled as GET, and the bodies given with them are not passed on.
    const auto put = request("quenlith://app/api/status?x=1", "PUT", "ignored");
    const auto none = request("quenlith://app/api/status");
    const auto post = request("quenlith://app/api/preferences?q=1", "POST", R"({"theme":"dark"})");
    const auto emptyPost = request("quenlith://app/api/preferences", "POST");
    const auto lowerPost = request("quenlith://app/api/preferences", "post", "body");
    auto streamed = std::make_shared<FakeSchemeTask>("quenlith://app/api/rules", "POST");
    // The body arrives in pieces here. They have to be joined before the backend is called, which
    // the expected {"a":1} shows; the single call also rules out one call per piece.
    streamed->streamed = true;
    streamed->streamChunks = {"{\"a\":", "1}"};
    handler->start(streamed);
    dispatcher->runUntilIdle();

    const std::vector<BackendCall> expected = {
        {"GET", "/api/history", {{"limit", "7"}, {"flag", ""}, {"a b", "c+d"}}, ""},
        {"GET", "/api/status", {{"x", "1"}}, ""},
        {"GET", "/api/status", {}, ""},
        {"POST", "/api/preferences", {}, R"({"theme":"dark"})"},
        {"POST", "/api/preferences", {}, ""},
        {"GET", "/api/preferences", {}, ""},
        {"POST", "/api/rules", {}, R"({"a":1})"},
    };
    // The order is fixed because each request is run until idle before the next one starts.
    EXPECT_EQ(calls, expected);
    for (const auto& task : {get, put, none, lowerPost}) {
        ASSERT_EQ(task->answers.size(), 1u);
        EXPECT_EQ(task->answers[0].status, 200);
        expectFiveHeaders(task->answers[0], "application/json");
    }
    ASSERT_EQ(post->answers.size(), 1u);
    EXPECT_EQ(post->answers[0].status, 409);
}

TEST_F(SchemeHandlerTest, StoppedTaskGetsNothing) {
    auto api = std::make_shared<FakeSchemeTask>("quenlith://app/api/status", "GET");
    auto page = std::make_shared<FakeSchemeTask>("quenlith://app/index.html");
    handler->start(api);
    handler->start(page);
    // Both tasks are registered by start itself, before any queued work has run.
    EXPECT_EQ(handler->activeTaskCount(), 2u);
    handler->stop(api.get());
    handler->stop(page.get());
    dispatcher->runUntilIdle();
    // stop does not cancel a backend call that is already queued; it only keeps the answer from a
    // task that no longer wants one. A POST can thus take effect although its task was stopped.
    EXPECT_EQ(calls.size(), 1u); // the call still ran
    EXPECT_TRUE(api->answers.empty());
    EXPECT_TRUE(page->answers.empty());
    EXPECT_EQ(handler->activeTaskCount(), 0u);
}

TEST(SchemeQuery, ItemsAndMalformedQueries) {
    EXPECT_EQ(app::parseQuery("quenlith://app/api/x"), app::QueryMap{});
    // A bare "?" is one item with an empty name and value, while no "?" at all gives no items.
    EXPECT_EQ(app::parseQuery("quenlith://app/api/x?"), (app::QueryMap{{"", ""}}));
    // The name ends at the first "=", so the value keeps the second; the fragment after "#" is cut
    // off.
    EXPECT_EQ(app::parseQuery("quenlith://app/api/x?a=1=2&b=%41#c=3"), (app::QueryMap{{"a", "1=2"}, {"b", "A"}}));
    // One broken escape empties the whole map, not just its own item.
    EXPECT_EQ(app::parseQuery("quenlith://app/api/x?a=%4"), app::QueryMap{});
    EXPECT_EQ(app::parseQuery("not a url?a=1"), app::QueryMap{});
}

TEST(SchemeContentTypes, ExtensionsIgnoreCase) {
    // Extensions are given without the dot. Unknown ones and the empty one fall back to
    // application/octet-stream.
    const std::vector<std::pair<std::string, std::string>> table = {
        {"HTML", "text/html; charset=utf-8"}, {"htm", "text/html; charset=utf-8"},
        {"Css", "text/css; charset=utf-8"},   {"mjs", "application/javascript; charset=utf-8"},
        {"json", "application/json"},         {"jpeg", "image/jpeg"},
        {"jpg", "image/jpeg"},                {"gif", "image/gif"},
        {"svg", "image/svg+xml"},             {"ico", "image/x-icon"},
        {"woff", "font/woff"},                {"woff2", "font/woff2"},
        {"ttf", "font/ttf"},                  {"xpi", "application/x-xpinstall"},
        {"", "application/octet-stream"},     {"wasm", "application/octet-stream"},
    };
    for (const auto& [extension, type] : table) {
        EXPECT_EQ(QuenlithSchemeHandler::contentType(extension), type) << extension;
    }
}

// Holds slowCount POST requests inside the backend, then demands answers to a page and two GET
// requests before letting any of them go. The test's own thread stays outside the main queue,
// which runs on mainThread, so it can wait without holding up answers.
void expectPagesAndStatusWhileSlowRequestsWait(int slowCount) {
    using namespace std::chrono_literals;
    using Clock = std::chrono::steady_clock;
    testing::TempRoot root;
    const auto gui = root.path() / "gui";
    writeFile(gui / "index.html", "<html><body><p>start</p></body></html>");
    const auto dispatcher = std::make_shared<platform::dispatch::SystemDispatcher>();
    std::thread mainThread([&] { dispatcher->runMain(); });

    const auto release = dispatcher->makeSemaphore(0);
    std::atomic<int> waiting{0};
    app::SchemeBackend backend;
    backend.post = [&](std::string_view, std::string_view) {
        // Counts the calls that have got this far and never goes down, so it also shows how many
        // were admitted before the release.
        ++waiting;
        release->wait(dispatcher->deadlineAfter(60s)); // bounded: a failing test still ends
        return APIResponse::json(Value{{"status", "success"}});
    };
    backend.get = [](std::string_view, const app::QueryMap&) { return APIResponse::json(Value{{"is_running", false}}); };
    backend.status = [] { return Value{{"is_running", false}}; };
    const auto handler = std::make_shared<QuenlithSchemeHandler>(gui, backend, dispatcher);
    const auto main = dispatcher->mainQueue();
    // The web view starts each task on the main thread; its answers are read there too.
    const auto start = [&](const std::string& url, std::optional<std::string> method = std::nullopt) {
        auto task = std::make_shared<FakeSchemeTask>(url, std::move(method));
        // Synchronous, so the task has been started on the main queue by the time it is returned.
        main->sync([&] { handler->start(task); });
        return task;
    };
    const auto answered = [&](const std::shared_ptr<FakeSchemeTask>& task) {
        // Takes a copy on the main queue, where the answers are written; reading them from this
        // thread directly would be a data race.
        return platform::dispatch::syncValue(*main, [&] { return task->answers; });
    };

    std::vector<std::shared_ptr<FakeSchemeTask>> slow;
    for (int i = 0; i < slowCount; ++i) {
        slow.push_back(start("quenlith://app/api/session/preflight", "POST"));
    }
    // With more requests than the limit, only that many can reach the semaphore; the rest must
    // wait for a place. With fewer, all of them do.
    const int running = std::min<int>(slowCount, QuenlithSchemeHandler::maximumRunningRequests);
    EXPECT_TRUE(testing::eventually([&] { return waiting == running; }, 10000ms)) << waiting << " of " << running << " run";

    const auto asked = Clock::now();
    const auto page = start("quenlith://app/index.html");
    const auto status = start("quenlith://app/api/session/status");
    const auto models = start("quenlith://app/api/models/status");
    // At once, with room for a loaded machine; the old fixed pool held them until a slow one ended.
    EXPECT_TRUE(testing::eventually([&] {
        // The limit of one second is far below the 60 s a held request may wait, so an answer that
        // depended on a slow request finishing could not arrive in time.
        return answered(page).size() == 1 && answered(status).size() == 1 && answered(models).size() == 1;
    }, 1000ms));
    const auto after = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - asked);
    std::cout << "start page and statuses answered after " << after.count() << " ms\n";
    const auto pageAnswers = answered(page);
    ASSERT_EQ(pageAnswers.size(), 1u);
    EXPECT_EQ(pageAnswers[0].status, 200);
    EXPECT_NE(pageAnswers[0].body.find("quenlith-initial-status"), std::string::npos);
    for (const auto& read : {status, models}) {
        const auto answers = answered(read);
        EXPECT_EQ(answers.size(), 1u) << *read->requestURL;
        for (const auto& answer : answers) {
            EXPECT_EQ(answer.status, 200);
            EXPECT_EQ(answer.body, R"({"is_running":false})");
        }
    }
    for (const auto& task : slow) {
        // Confirms that the quick answers came while the slow requests were still held, not after
        // they had ended.
        EXPECT_TRUE(answered(task).empty()) << "the slow requests are still waiting";
    }

    for (int i = 0; i < slowCount; ++i) {
        // One signal for each request, including those that have not begun. The semaphore keeps
        // the surplus, so later ones pass straight through when they get their place.
        release->signal();
    }
    // Waiting for every answer also matters for the end of the function: the backend callback uses
    // locals by reference, so no call may still be running when they go.
    EXPECT_TRUE(testing::eventually([&] {
        return std::all_of(slow.begin(), slow.end(), [&](const auto& task) { return answered(task).size() == 1; });
    }, 10000ms));
    // runMain has to return before the thread can be joined, so the order of these two lines is
    // fixed.
    dispatcher->exitMain(0);
    mainThread.join();
}

// On real threads and the product's dispatcher: /api requests that wait (on the daemon, on the agent, on
// an answer from the main queue) hold up neither the start page nor the session's and the models'
// status: eight of them, and a hundred, more than the global queue has workers and than may run at
// once; only so many run at once, and once released every one of them is answered.
TEST(SchemeHandlerUnderLoad, ServesTheStartPageAndAStatusWhileSlowRequestsWait) {
    for (const int slowCount : {8, 100}) {
        SCOPED_TRACE(std::to_string(slowCount) + " slow requests");
        expectPagesAndStatusWhileSlowRequestsWait(slowCount);
    }
}

} // namespace
} // namespace quenlith::application::test

// The real runtime agent under the real daemon and service supervisor: the daemon starts it as the
// session's user when the application prepares the runtime; it recovers against the daemon, serves
// its preparation service and control socket, runs the session's model, announces itself through the
// availability marker, and ends itself when it is no longer needed.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <fstream>
#include <regex>

#include "../e2e_fixture.hpp"
#include "peer_engine_commands.hpp"
#include "platform/codesign/signer.hpp"
#include "platform/codesign/signing_identity.hpp"
#include "platform/crypto/base64.hpp"
#include "support/model_fixtures/model_fixtures.hpp"

namespace quenlith::testing::guardian {
namespace {

namespace stdfs = std::filesystem;
using namespace std::chrono_literals;
using platform::json::Value;

// A vouched browser (a shell at Chrome's installed path) run as the test user, which starts the signed
// native host; the host relays a scripted extension to the agent's browser socket, one line per
// frame each way.
class BrowserAsUser {
public:
    BrowserAsUser(const stdfs::path& browser, const stdfs::path& host, const stdfs::path& socket, uid_t user) {
        int in[2];
        int out[2];
        EXPECT_EQ(::pipe2(in, O_CLOEXEC), 0);
        EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
        std::string script = "'" + host.string() + "' '" + socket.string() + "' relay; :";
        std::vector<char*> argv{const_cast<char*>(browser.c_str()), const_cast<char*>("-c"), script.data(), nullptr};
        char path[] = "PATH=/usr/bin:/bin";
        char* envp[] = {path, nullptr};
        pid_ = ::fork();
        if (pid_ == 0) {
            // Only async-signal-safe calls between fork and exec.
            if (::dup2(in[0], 0) < 0 || ::dup2(out[1], 1) < 0 || ::setgroups(0, nullptr) != 0 ||
                ::setgid(user) != 0 || ::setuid(user) != 0 || ::chdir("/") != 0) {
                ::_exit(126);
            }
            ::execve(browser.c_str(), argv.data(), envp);
            ::_exit(127);
        }
        ::close(in[0]);
        ::close(out[1]);
        input_ = in[1];
        output_ = ::fdopen(out[0], "r");
    }
    ~BrowserAsUser() {
        ::close(input_);
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
        std::fclose(output_);
    }
    // One request of the extension, its reply.
    Value request(const Value& body) {
        const std::string text = Value{{"family", "chromium"}, {"browser", "chrome"}, {"request", body}}.dump() + "\n";
        EXPECT_EQ(::write(input_, text.data(), text.size()), static_cast<ssize_t>(text.size()));
        std::string reply;
        for (int c = std::fgetc(output_); c != EOF && c != '\n'; c = std::fgetc(output_)) {
            reply.push_back(static_cast<char>(c));
        }
        return Value::parse(reply, nullptr, false);
    }

private:
    pid_t pid_ = -1;
    int input_ = -1;
    std::FILE* output_ = nullptr;
};

// The agent's announcements as the hosts see them: each is a marker renamed into the group container,
// counted from the folder's events. A marker's inode cannot tell them apart: the file system may give a
// new marker the inode of the one before last (ext4 does), so two announcements can look like none.
class Announcements {
public:
    explicit Announcements(const stdfs::path& folder, std::string name)
        : name_(std::move(name)), fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
        EXPECT_GE(fd_, 0);
        EXPECT_GE(::inotify_add_watch(fd_, folder.c_str(), IN_MOVED_TO), 0) << folder;
    }
    ~Announcements() { ::close(fd_); }
    Announcements(const Announcements&) = delete;
    Announcements& operator=(const Announcements&) = delete;

    // How many there were since the watch began.
    std::size_t count() {
        alignas(inotify_event) char buffer[4096];
        for (ssize_t n; (n = ::read(fd_, buffer, sizeof buffer)) > 0;) {
            for (char* p = buffer; p < buffer + n;) {
                const auto* event = reinterpret_cast<const inotify_event*>(p);
                EXPECT_FALSE(event->mask & IN_Q_OVERFLOW) << "announcements lost to the event queue";
                if (event->len > 0 && name_ == event->name) {
                    ++count_;
                }
                p += sizeof(inotify_event) + event->len;
            }
        }
        return count_;
    }
    // Waits until there were more than `seen`.
    bool beyond(std::size_t seen, std::chrono::milliseconds limit = 30s) {
        return eventually([&] { return count() > seen; }, limit, 10ms);
    }

private:
    std::string name_;
    int fd_ = -1;
    std::size_t count_ = 0;
};

class RuntimeAgentTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (::geteuid() != 0) {
            GTEST_SKIP() << "the Guardian daemon runs as root; these tests need root";
        }
        system_ = std::make_unique<GuardianSystem>(
            GuardianPrograms::withRealAgent(RUNTIME_TEST_CLOCK_AGENT, modelFixtureDirectory()), std::nullopt, home());
        // The demo program's desktop entry, by whose name a session blocks it.
        const auto folder = system_->root() / "usr/share/applications";
        stdfs::create_directories(folder);
        for (auto p = folder; p != system_->root(); p = p.parent_path()) {
            stdfs::permissions(p, stdfs::perms(0755));
        }
        std::ofstream(folder / "quenlith-demo.desktop")
            << "[Desktop Entry]\nType=Application\nName=Quenlith Demo\nExec=/opt/demo/quenlith-demo-app --window\n";
        system_->startSupervisor();
        // An idle daemon ends itself (right after the enrolment too) and is started again only after
        // its restart interval: the application keeps it up from the start.
        app_ = system_->startPeer(system_->programs().applicationPeer, "app", system_->user());
        keeper_ = std::make_unique<DaemonKeeper>(app_);
        system_->enrollUser();
    }
    // The home folder the test user's account names; empty: its usual one.
    virtual stdfs::path home() const { return {}; }

    void TearDown() override {
        keeper_.reset();
        if (HasFailure() && system_) {
            std::cerr << "---- supervisor, daemon and agent log ----\n" << system_->supervisorLog() << std::endl;
        }
        system_.reset();
    }

    // The application's engine client: a route of the control socket, or the preparation.
    Value engine(const std::string& path, const Value& body = Value::object()) {
        auto answer = app_->request({{"op", "engine"}, {"path", path}, {"body", body.dump()}});
        return Value{{"status", answer.value("status", 0)},
                     {"body", Value::parse(answer.value("body", "null"), nullptr, false)}};
    }
    Value prepare(const Value& body = Value::object()) {
        auto answer = app_->request({{"op", "engine"}, {"prepare", true}, {"body", body.dump()}});
        return Value{{"status", answer.value("status", 0)},
                     {"body", Value::parse(answer.value("body", "null"), nullptr, false)}};
    }
    // The agent's one process, once the daemon started it.
    pid_t agentPid(std::chrono::milliseconds limit = 15s) {
        std::vector<pid_t> agents;
        eventually([&] { return (agents = system_->agentProcesses()).size() == 1; }, limit, 20ms);
        return agents.size() == 1 ? agents.front() : 0;
    }
    // How the supervisor saw process `pid` of the agent end ("status=0", "signal=9"), once it ended.
    std::optional<std::string> agentEnd(pid_t pid, std::chrono::milliseconds limit = 10s) {
        const std::regex line("event=job_exited target=\\S*com\\.quenlith\\.runtime pid=" + std::to_string(pid) +
                              " (status=\\d+|signal=\\d+)");
        std::smatch match;
        std::string log;
        if (!eventually([&] { return std::regex_search(log = system_->supervisorLog(), match, line); }, limit, 50ms)) {
            return std::nullopt;
        }
        return match[1].str();
    }
    // The agent reads the file at every reading of its clock: a new file is renamed over the old, so
    // it never reads one half written (an empty one would take its uptime back to the true one).
    void moveUptime(std::chrono::milliseconds offset) {
        const auto file = system_->root() / "uptime-offset-ms";
        const auto next = system_->root() / "uptime-offset-ms.next";
        std::ofstream(next) << offset.count();
        ::chmod(next.c_str(), 0644);
        stdfs::rename(next, file);
    }
    stdfs::path groupContainer() const {
        return *system_->layout().resolveForUser(system_->user(),
                                                "~/Library/Group Containers/group.com.quenlith.app");
    }
    // Whether the availability marker is there; it must be empty whenever it is.
    bool marker() const {
        struct stat st {};
        if (::stat((groupContainer() / "browser-v1.available").c_str(), &st) != 0) {
            return false;
        }
        EXPECT_EQ(st.st_size, 0);
        return true;
    }
    // Prepares the runtime with no site rules; the agent's process.
    pid_t prepared() {
        const auto answer = prepare();
        const auto status = answer["body"].value("status", "");
        EXPECT_TRUE(status == "success" || status == "waiting_for_browser_protection") << answer.dump();
        return agentPid();
    }
    // Warms the fixture model through the agent, until it reports it ready.
    void warmed() {
        const auto preload = engine("/api/models/preload", {{"study_goal", "Write the report"}});
        ASSERT_EQ(preload["status"], 200) << preload.dump();
        // Until ready, or until the warm-up failed for good.
        ASSERT_TRUE(eventually([&] {
            const auto model = engine("/api/models/status")["body"];
            return model.value("ready", false) || model.value("stage", "") == "error";
        }, 90s, 50ms)) << engine("/api/models/status").dump();
        ASSERT_TRUE(engine("/api/models/status")["body"].value("ready", false)) << engine("/api/models/status").dump();
    }
    Value startSession() {
        return engine("/api/session/start", {{"study_goal", "Write the report"},
                                             {"duration_minutes", 5},
                                             {"timing_mode", "pause_while_powered_off"},
                                             {"app_list_mode", "blocklist"},
                                             {"blocked_list", {"Quenlith Demo"}}});
    }

    // A browser with the product's extension, connected to the agent: Chrome's installed path holds a
    // shell, the application's bundle the signed host.
    std::unique_ptr<BrowserAsUser> startBrowser() {
        const auto browser = system_->root() / "opt/google/chrome/chrome";
        const auto host = system_->root() / "opt/Quenlith.app/Contents/Helpers/QuenlithNativeHost";
        for (const auto& [path, from] : {std::pair{browser, stdfs::path("/bin/sh")},
                                         std::pair{host, stdfs::path(RUNTIME_BROWSER_HOST)}}) {
            for (auto p = path.parent_path(); p != system_->root(); p = p.parent_path()) {
                stdfs::create_directories(p);
                stdfs::permissions(p, stdfs::perms(0755));
            }
            stdfs::copy_file(from, path, stdfs::copy_options::overwrite_existing);
            stdfs::permissions(path, stdfs::perms(0755));
        }
        std::ifstream identityFile(system_->programs().signingIdentity);
        const auto identity = platform::codesign::parseSigningIdentity(
            std::string(std::istreambuf_iterator<char>(identityFile), std::istreambuf_iterator<char>()));
        EXPECT_TRUE(identity.has_value());
        platform::codesign::SigningOptions signing;
        signing.identifier = "com.quenlith.app.native-host";
        signing.force = true;
        EXPECT_TRUE(platform::codesign::signCode(host, *identity, signing));
        return std::make_unique<BrowserAsUser>(browser, host, groupContainer() / "browser-v1.sock", system_->user());
    }

    std::unique_ptr<GuardianSystem> system_;
    std::shared_ptr<RemotePeer> app_;
    std::unique_ptr<DaemonKeeper> keeper_;
};

// Short requests are answered however many clients ask at once and however many connections stall in
// the middle of their request frame: fifty clients making twenty status requests each, and forty-five
// requests while thirty connections stall (each one the agent closes is stalled again at once). None
// is refused; the latencies are the benchmark's to judge, printed here for the record.
TEST_F(RuntimeAgentTest, ShortRequestsAreAnsweredUnderACrowdAndStalledConnections) {
    ASSERT_GT(prepared(), 0);
    const Value paths = Value::array({"/api/session/status", "/api/models/status"});
    struct Case {
        const char* name;
        int clients;
        int requests;
        int stalls;
    };
    for (const auto& c : {Case{"50 clients", 50, 20, 0}, Case{"30 stalled connections", 3, 15, 30}}) {
        SCOPED_TRACE(c.name);
        const auto load = app_->request({{"op", "engine"},
                                         {"load", {{"paths", paths}, {"clients", c.clients}, {"requests", c.requests},
                                                   {"stalls", c.stalls}}}});
        ASSERT_FALSE(load.contains("error")) << load.dump();
        EXPECT_EQ(load.value("answered", 0), c.clients * c.requests) << load.dump();
        std::cout << c.name << ": " << load.value("answered", 0) << " answered, " << load.value("failed", 0)
                  << " failed, p50 " << load.value("p50_us", 0) / 1000.0 << " ms, p95 "
                  << load.value("p95_us", 0) / 1000.0 << " ms, stalled connections closed by the agent " << load.value("stalls_closed", 0) << "\n";
    }
}

// The application prepares the agent the daemon starts as the user; the agent serves its routes,
// warms the model, arms the session that ends the blocked program, survives a SIGKILL (the daemon
// starts it again and it resumes the session), and ends itself with status 0 once the session is
// over. The marker is written anew at each announcement: when browser protection starts, after the
// warm-up, when the session's policy arrives and when the session ends.
TEST_F(RuntimeAgentTest, PreparedByTheApplicationItRunsTheSessionAndEndsWithIt) {
    const pid_t agent = prepared();
    ASSERT_GT(agent, 0);
    struct stat process {};
    ASSERT_EQ(::stat(("/proc/" + std::to_string(agent)).c_str(), &process), 0);
    EXPECT_EQ(process.st_uid, system_->user());
    ASSERT_TRUE(eventually([&] { return marker(); }, 15s, 10ms)) << "browser protection started: announced";
    Announcements announcements(groupContainer(), "browser-v1.available");

    const auto status = engine("/api/session/status");
    EXPECT_EQ(status["status"], 200);
    EXPECT_EQ(status["body"].value("engine_available", false), true) << status.dump();
    EXPECT_EQ(status["body"].value("is_running", true), false) << status.dump();
    EXPECT_EQ(engine("/api/no/such/route")["body"], (Value{{"error", "unsupported_runtime_operation"}}));

    auto seen = announcements.count();
    warmed();
    EXPECT_TRUE(announcements.beyond(seen)) << "a warmed model announces the agent";

    seen = announcements.count();
    const auto started = startSession();
    ASSERT_EQ(started["status"], 200) << started.dump();
    ASSERT_EQ(started["body"].value("status", ""), "success") << started.dump();
    EXPECT_TRUE(announcements.beyond(seen)) << "the session's policy announces the agent";
    EXPECT_EQ(engine("/api/session/status")["body"].value("is_running", false), true);

    auto program = system_->startAsUser(system_->installedDemoApplication(), {});
    const auto ended = program.wait(10s);
    if (!ended) {
        program.signal(SIGKILL);
        program.wait();
    }
    ASSERT_TRUE(ended.has_value()) << "the program the session blocks kept running";
    EXPECT_EQ(ended->signal, SIGTERM);

    // A page of the session's browser reaches the model: the extension's page event and screenshot,
    // judged on the fixture model (random weights: a decision, or a page left neutral for later).
    {
        const auto browser = startBrowser();
        const auto ready = Value{{"native_messaging", true}, {"tab_events", true}, {"content_script", true},
                                 {"private_access", "granted"}, {"site_access", "granted"}};
        const auto hello = browser->request({{"v", 4}, {"op", "hello"}, {"profile", "profile-default"},
                                             {"extension_version", "1.40.0"}, {"capabilities", ready}});
        ASSERT_EQ(hello["ok"], true) << hello.dump();
        EXPECT_TRUE(eventually([&] {
            const auto profiles = engine("/api/browser/status")["body"]["profiles"];
            return profiles.is_array() && profiles.size() == 1 && profiles[0].value("state", "") == "ready";
        }, 15s, 100ms)) << engine("/api/browser/status").dump();
        const std::string fingerprint(64, 'f');
        const std::string url = "https://example.com/report";
        const auto page = browser->request({{"v", 4}, {"op", "page_event"}, {"tab_id", "tab-00042"},
                                            {"event", "navigate"}, {"url", url}, {"title", "Report"},
                                            {"document_fingerprint", fingerprint}, {"active", true}});
        ASSERT_EQ(page["ok"], true) << page.dump();
        const auto screenshot = "data:image/jpeg;base64," +
                                platform::crypto::base64Encode(quenlith::testing::fixtureImage(320, 240, 3));
        const auto classified = browser->request(
            {{"v", 4}, {"op", "classify"}, {"submission_id", "submission-1"}, {"document_fingerprint", fingerprint},
             {"url", url}, {"title", "Report"}, {"screenshot", screenshot}, {"tab_id", "tab-00042"},
             {"assessment_id", page["snapshot"]["tab"]["assessment_id"]}});
        ASSERT_EQ(classified["ok"], true) << classified.dump();
        if (classified.contains("classification")) {
            const auto decisions = engine("/api/decisions")["body"]["decisions"];
            ASSERT_EQ(decisions.size(), 1u) << decisions.dump();
            EXPECT_EQ(decisions[0]["url"], url);
        } else {
            EXPECT_EQ(classified["snapshot"]["tab"]["status"], "neutral") << classified.dump();
        }
        // The model answered (a feature left unwired answers no page at all): its run is recorded as
        // classified, once the answer went out to the page.
        Value recent;
        EXPECT_TRUE(eventually([&] {
            recent = engine("/api/browser/debug")["body"]["classifier"]["recent"];
            return std::any_of(recent.begin(), recent.end(), [&](const Value& event) {
                return event.value("url", "") == url && event.value("event", "") == "classified";
            });
        }, 15s, 50ms)) << recent.dump();

        // "set_theme" where the application never ran: "dark" is the state file's default and counts
        // as stored; "light" cannot be stored (no state file, no window lock: the agent creates
        // neither) and is refused after its 30 attempts.
        const auto dark = browser->request({{"v", 4}, {"op", "set_theme"}, {"theme", "dark"}});
        EXPECT_EQ(dark["ok"], true) << dark.dump();
        const auto light = browser->request({{"v", 4}, {"op", "set_theme"}, {"theme", "light"}});
        EXPECT_EQ(light["ok"], false) << light.dump();
        EXPECT_EQ(light["error"], "theme_unavailable") << light.dump();
    }

    // SIGKILLed mid-session, the agent is started again by the daemon and resumes the session: its
    // socket, its browser protection (announced anew) and the running session in its status.
    const auto sessionID = engine("/api/session/status")["body"].value("policy_session_id", "");
    ASSERT_FALSE(sessionID.empty());
    seen = announcements.count();
    ASSERT_EQ(::kill(agent, SIGKILL), 0);
    EXPECT_EQ(agentEnd(agent), "signal=9");
    pid_t restarted = 0;
    ASSERT_TRUE(eventually([&] {
        const auto agents = system_->agentProcesses();
        restarted = agents.size() == 1 && agents.front() != agent ? agents.front() : 0;
        return restarted != 0;
    }, 30s, 50ms)) << "the daemon did not start the agent again";
    // Twice: its browser protection started, and the resumed session's policy arrived (which may be
    // after its status already shows the session running).
    EXPECT_TRUE(announcements.beyond(seen + 1)) << "the restarted agent announces itself";
    Value resumed;
    EXPECT_TRUE(eventually([&] {
        resumed = engine("/api/session/status");
        return resumed["status"] == 200 && resumed["body"].value("is_running", false);
    }, 15s, 50ms)) << resumed.dump();
    EXPECT_EQ(resumed["body"].value("policy_session_id", ""), sessionID);
    EXPECT_TRUE(stdfs::exists(groupContainer() / "runtime-v1.sock"));

    // The application stops the session through the daemon (asked again while the daemon is still
    // busy with the start, as the application's user would); the agent hears of the end from the
    // daemon (after the application's answer, or before it), announces it to the browsers and ends
    // itself in its next check.
    seen = announcements.count();
    Value stopped;
    EXPECT_TRUE(eventually([&] {
        stopped = engine("/api/session/stop");
        return stopped["body"].value("status", "") == "success";
    }, 30s, 250ms)) << stopped.dump();
    EXPECT_TRUE(announcements.beyond(seen)) << "the session's end announces the agent";
    EXPECT_EQ(agentEnd(restarted), "status=0");
}

// The composed agent's model features and its refusal of unreadable starts, through the application's
// engine client: the status names the catalogue's model; a justification is judged by the fixture model
// (its answer read as the model gave it, never the stand-in of a feature left unwired); and a start
// whose body is not a JSON object answers "bad_json" and arms nothing, though the browsers and the model
// are ready, while a readable one then starts the session.
TEST_F(RuntimeAgentTest, TheComposedAgentJudgesWithItsModelAndRefusesUnreadableStarts) {
    ASSERT_GT(prepared(), 0);
    warmed();
    EXPECT_EQ(engine("/api/session/status")["body"].value("model_tier_label", ""), "Qwen3-VL-4B Q4");

    const auto judged = engine("/api/session/justify_app",
                               {{"app_name", "Terminal"}, {"explanation", "I build the report's figures with it"}});
    ASSERT_EQ(judged["status"], 200) << judged.dump();
    const auto& verdict = judged["body"];
    ASSERT_TRUE(verdict.contains("approved") && verdict["approved"].is_boolean()) << judged.dump();
    ASSERT_TRUE(verdict.contains("response") && verdict["response"].is_string()) << judged.dump();
    const std::string response = verdict["response"];
    EXPECT_NE(response, "The local model is unavailable.");
    EXPECT_NE(response, "AI unavailable: local model not ready");
    // The model's trimmed answer, approved exactly when it begins with YES in any letter case.
    std::string upper = response;
    for (char& c : upper) {
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    EXPECT_EQ(verdict["approved"].get<bool>(), upper.starts_with("YES")) << response;

    auto link = app_->link(15s);
    ASSERT_EQ(link.hello().result(), "ok");
    const auto generation = link.status().storeGeneration();
    for (const std::string body : {"garbage", "[1,2]", "\"text\"", "{"}) {
        SCOPED_TRACE(body);
        auto answer = app_->request({{"op", "engine"}, {"path", "/api/session/start"}, {"body", body}});
        EXPECT_EQ(answer.value("status", 0), 200);
        EXPECT_EQ(Value::parse(answer.value("body", "null"), nullptr, false),
                  (Value{{"status", "error"}, {"error", "bad_json"}}));
        const auto daemon = link.status();
        EXPECT_EQ(daemon.phase(), "idle");
        EXPECT_EQ(daemon.storeGeneration(), generation) << "the daemon's record moved";
    }
    link.close();
    const auto started = startSession();
    EXPECT_EQ(started["body"].value("status", ""), "success") << started.dump();
}

// What the model cannot take never reaches it, through the application to the real agent: a reason of
// 120 KB (a prompt far beyond the fixture model's context, which the model layer asserted on) is a 400
// and the agent lives on; reasons that show nothing, whatever they are made of, ask for a reason; a
// reason that is not text (a number, an array, a lone surrogate the application cannot read as JSON)
// says so; a duration no session can have is an invalid duration, in whatever form it is written.
TEST_F(RuntimeAgentTest, WhatTheModelCannotTakeIsRefusedAndTheAgentLivesOn) {
    const pid_t agent = prepared();
    ASSERT_GT(agent, 0);
    warmed();
    const auto raw = [&](const std::string& path, const std::string& body) {
        auto answer = app_->request({{"op", "engine"}, {"path", path}, {"body", body}});
        return Value{{"status", answer.value("status", 0)},
                     {"body", Value::parse(answer.value("body", "null"), nullptr, false)}};
    };
    const auto justify = [&](const Value& explanation) {
        return engine("/api/session/justify_app", {{"app_name", "Terminal"}, {"explanation", explanation}});
    };

    const auto tooLong = justify(std::string(120 * 1024, 'x'));
    EXPECT_EQ(tooLong["status"], 400) << tooLong.dump();
    EXPECT_EQ(tooLong["body"].value("error_code", ""), "explanation_too_long") << tooLong.dump();
    EXPECT_EQ(tooLong["body"].value("approved", true), false) << tooLong.dump();

    const struct {
        const char* name;
        std::string text;
    } blanks[] = {
        {"NUL", std::string(1, '\0')},
        {"combining grapheme joiner", "\xCD\x8F"},
        {"combining marks", "\xCC\x81\xCC\x82\xE2\x83\x9D"},
        {"soft hyphen", "\xC2\xAD"},
        {"LRM and RLM", "\xE2\x80\x8E\xE2\x80\x8F"},
        {"U+202A to U+202E", "\xE2\x80\xAA\xE2\x80\xAB\xE2\x80\xAC\xE2\x80\xAD\xE2\x80\xAE"},
        {"U+2061 to U+2064", "\xE2\x81\xA1\xE2\x81\xA2\xE2\x81\xA3\xE2\x81\xA4"},
        {"Hangul filler U+3164", "\xE3\x85\xA4"},
        {"Hangul fillers U+115F U+1160", "\xE1\x85\x9F\xE1\x85\xA0"},
        {"variation selector U+FE0F", "\xEF\xB8\x8F"},
        {"tag space U+E0020", "\xF3\xA0\x80\xA0"},
        {"Braille blank U+2800", "\xE2\xA0\x80"},
        {"Arabic letter mark U+061C", "\xD8\x9C"},
    };
    for (const auto& blank : blanks) {
        const auto answer = justify(blank.text);
        EXPECT_EQ(answer["status"], 400) << blank.name << ": " << answer.dump();
        EXPECT_EQ(answer["body"].value("error_code", ""), "explanation_required") << blank.name << ": " << answer.dump();
    }

    for (const std::string body : {R"({"app_name":"Terminal","explanation":7})", R"({"app_name":"Terminal","explanation":["x"]})",
                                   R"({"app_name":"Terminal","explanation":"\udc80"})"}) {
        const auto answer = raw("/api/session/justify_app", body);
        EXPECT_EQ(answer["status"], 400) << body << ": " << answer.dump();
        EXPECT_EQ(answer["body"].value("error_code", ""), "explanation_not_text") << body << ": " << answer.dump();
    }

    for (const std::string duration : {"-0", "0", "481", "9223372036854775808", "18446744073709551616", "1e-400"}) {
        const auto answer = raw("/api/session/start", R"({"study_goal":"Write the report","duration_minutes":)" + duration + "}");
        EXPECT_EQ(answer["body"], (Value{{"status", "error"}, {"error", "invalid duration"}})) << duration << ": " << answer.dump();
    }

    // The agent that refused them is the one that was there, and its model still judges.
    EXPECT_EQ(agentPid(), agent);
    const auto judged = justify("I build the report's figures with it");
    EXPECT_EQ(judged["status"], 200) << judged.dump();
    EXPECT_TRUE(judged["body"].contains("approved")) << judged.dump();
}

// Only the user's own process running the application's signed code may prepare the agent: a process
// of another user (root here) and an unsigned program of the user are closed before any call.
TEST_F(RuntimeAgentTest, OnlyTheUsersSignedApplicationIsAccepted) {
    const pid_t agent = prepared();
    ASSERT_GT(agent, 0);
    const auto asRoot = callAgentPreparation(system_->layout(), system_->user(), "{}");
    EXPECT_FALSE(asRoot.contains("reply")) << asRoot.dump();
    auto unsigned_ = system_->startPeer(RUNTIME_UNSIGNED_PEER, "unsigned", system_->user());
    const auto asUnsigned = unsigned_->request({{"op", "engine"}, {"agent_only", true}, {"body", "{}"}});
    EXPECT_FALSE(asUnsigned.contains("reply")) << asUnsigned.dump();
    // The application itself, straight to the agent, is answered.
    const auto asApplication = app_->request({{"op", "engine"}, {"agent_only", true}, {"body", "{}"}});
    ASSERT_TRUE(asApplication.contains("reply")) << asApplication.dump();
    EXPECT_NE(Value::parse(asApplication.value("reply", ""), nullptr, false).value("payload", Value()).value("status", ""), "")
        << asApplication.dump();
    EXPECT_EQ(system_->agentProcesses(), std::vector<pid_t>{agent});
}

// SIGTERM: one last reconciliation with the daemon, then the orderly exit with status 0.
TEST_F(RuntimeAgentTest, SIGTERMEndsThePreparedAgentWithStatusZero) {
    const pid_t agent = prepared();
    ASSERT_GT(agent, 0);
    ASSERT_EQ(::kill(agent, SIGTERM), 0);
    EXPECT_EQ(agentEnd(agent, 5s), "status=0");
}

// A home folder as long as a person's may be: the agent's sockets in it are reached through their
// folder, whatever the length of its path, and the application prepares and reaches the agent.
class RuntimeAgentWithALongHome : public RuntimeAgentTest {
protected:
    stdfs::path home() const override { return "/home/" + std::string(114, 'h'); } // 120 characters
};

TEST_F(RuntimeAgentWithALongHome, TheAgentStartsAndAnswersTheApplication) {
    ASSERT_GE(system_->userHome().string().size(), 120u);
    const pid_t agent = prepared();
    ASSERT_GT(agent, 0) << "the daemon did not start the agent";
    const auto status = engine("/api/models/status");
    EXPECT_EQ(status.value("status", 0), 200) << status.dump();
}

// The daemon starts the agent only from a bundle whose folders down from "/" nobody but root can
// write. The application's folder /opt may be root's alone or writable by the administrators (which
// the in-place update needs); the agent lives under /var/lib, so it starts either way.
TEST_F(RuntimeAgentTest, TheAgentStartsWhateverModeTheApplicationsFolderHas) {
    const struct group* administrators = ::getgrnam("sudo");
    if (administrators == nullptr) {
        GTEST_SKIP() << "this machine has no group named sudo (the administrators' group)";
    }
    const auto opt = system_->root() / "opt";
    ASSERT_TRUE(stdfs::is_directory(opt));
    ASSERT_TRUE(stdfs::exists(system_->installedAgentBundle()));
    ASSERT_FALSE(system_->installedAgentBundle().string().starts_with(opt.string()));
    struct Case {
        const char* name;
        gid_t group;
        mode_t mode;
    };
    const Case cases[] = {
        {"/opt root:root 0755", 0, 0755},
        {"/opt root:sudo 0775", administrators->gr_gid, 0775},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(::chown(opt.c_str(), 0, c.group), 0);
        ASSERT_EQ(::chmod(opt.c_str(), c.mode), 0);
        const pid_t agent = prepared();
        ASSERT_GT(agent, 0) << "the daemon did not start the agent";
        ASSERT_EQ(::kill(agent, SIGTERM), 0);
        EXPECT_EQ(agentEnd(agent), "status=0");
    }
}

// Started but never prepared, it ends itself once its 15 s window passed (moved on by the test build's
// uptime offset); prepared and idle, once its 180 s passed. Its control socket goes with it.
TEST_F(RuntimeAgentTest, AnAgentNobodyNeedsEndsItselfAfterItsWindow) {
    // The daemon's preparation alone starts the agent.
    auto link = app_->link(15s);
    ASSERT_EQ(link.hello().result(), "ok");
    ASSERT_EQ(link.prepareRuntime().result(), "ok");
    const pid_t unprepared = agentPid();
    ASSERT_GT(unprepared, 0);
    ASSERT_TRUE(eventually([&] { return stdfs::exists(groupContainer() / "runtime-v1.sock"); }, 10s, 20ms));
    moveUptime(20s);
    EXPECT_EQ(agentEnd(unprepared), "status=0");
    EXPECT_FALSE(stdfs::exists(groupContainer() / "runtime-v1.sock"));
    link.close();

    moveUptime(0s);
    const pid_t idle = prepared();
    ASSERT_GT(idle, 0);
    ASSERT_NE(idle, unprepared);
    moveUptime(100s);
    EXPECT_FALSE(agentEnd(idle, 2500ms).has_value()) << "prepared: past 15 s it stays";
    moveUptime(200s);
    EXPECT_EQ(agentEnd(idle), "status=0");
}

} // namespace
} // namespace quenlith::testing::guardian

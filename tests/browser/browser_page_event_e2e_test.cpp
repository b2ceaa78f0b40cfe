// The road of one page event: a signed host, started by a vouched browser, speaks for a scripted
// extension on the real browser socket; the coordinator authenticates it, follows the browser through
// real discovery, and classifies the page with the real assessment on the fixture model.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>

#include "browser/browser_coordinator.hpp"
#include "browser/browser_json.hpp"
#include "model/assessment/page_assessment.hpp"
#include "model/llama/llm_functions.hpp"
#include "platform/log/logger.hpp"
#include "platform/codesign/signer.hpp"
#include "platform/codesign/signing_identity.hpp"
#include "platform/codesign/trust_anchors.hpp"
#include "platform/crypto/base64.hpp"
#include "platform/crypto/random.hpp"
#include "platform/dispatch/system_dispatcher.hpp"
#include "support/eventually.hpp"
#include "support/model_fixtures/model_fixtures.hpp"
#include "support/temp_root.hpp"

namespace quenlith::browser {
namespace {

namespace cs = platform::codesign;

// The session manager's page classification over the real assessment and the fixture model.
class FixtureModelSession final : public BrowserClassificationSession {
public:
    explicit FixtureModelSession(std::shared_ptr<model::LlamaEngine> engine) : engine_(std::move(engine)) {}

    // Hands the work to a queue and returns; completion later runs on a queue thread, with a
    // decision when the model's status is "success" and with std::nullopt otherwise. The four
    // leading strings are not read: the goal the model judges against is the fixed text below.
    void classifyPage(const std::string&, const std::string&, const std::string&, const std::string&,
                      std::optional<std::string> image, const std::string& cancellationID,
                      std::optional<std::string> encoderIdentity,
                      std::optional<neighbours::BrowserAssessmentContext> context, PageCompletion completion) override {
        // The lambda copies what it needs, the engine's shared_ptr included, so the model and the
        // screenshot stay alive until the run ends, even if this session object or the caller's
        // strings are gone by then.
        platform::dispatch::systemDispatcher()
            ->globalQueue(platform::dispatch::QualityOfService::userInitiated)
            ->async([engine = engine_, image, cancellationID, encoderIdentity, context, completion] {
                // The string views point into the lambda's own copies, which is enough because
                // classifyScreenshot gives its answer before the lambda ends. An absent image or
                // encoder identity stays std::nullopt and does not become an empty string.
                const auto answer = model::classifyScreenshot(
                    image ? std::optional<std::string_view>(*image) : std::nullopt, "Write the quarterly report",
                    context, encoderIdentity ? std::optional<std::string_view>(*encoderIdentity) : std::nullopt,
                    cancellationID, *engine);
                // This comes before the status is looked at, so it happens for a failed run as
                // well as for a successful one.
                engine->finishArbiterCancellation(cancellationID);
                const auto& d = answer.dictionary;
                // A missing status reads as "" and so counts as a failure.
                if (d.value("status", "") != "success") {
                    completion(std::nullopt);
                    return;
                }
                // Absent keys fall back: strings to "", the format to "REGULAR", the feed flag to
                // false. The dictionary's "result" word becomes classification, while permission
                // comes from the answer itself and not from the dictionary.
                BrowserPageDecision decision;
                decision.id = platform::crypto::randomUUID();
                decision.surface = d.value("surface", "");
                decision.page = d.value("page", "");
                decision.classification = d.value("result", "");
                decision.contentFormat = d.value("content_format", "REGULAR");
                decision.isFeed = d.value("is_feed", false);
                decision.permission = answer.permission;
                completion(decision);
            });
    }
    bool snapshotAskBeforeBlocking() override { return true; }
    JSONValue browserSessionSnapshot() override {
        // The goal has to be the text that classifyPage gives the model, and ask_before_blocking
        // has to agree with snapshotAskBeforeBlocking; otherwise the extension would be told of a
        // different session than the one being judged.
        return JSONValue{{"session_active", true}, {"goal", "Write the quarterly report"}, {"theme", "dark"},
                         {"unstoppable", false}, {"session_remaining_seconds", 1200},
                         {"session_duration_seconds", 1500}, {"ask_before_blocking", true}};
    }

private:
    std::shared_ptr<model::LlamaEngine> engine_;
};

// The model members browser protection calls, on the fixture engine.
class FixtureEngine final : public BrowserModelEngine {
public:
    // Takes the same engine as FixtureModelSession, so that a cancellation by ID made here reaches
    // the run the session started.
    explicit FixtureEngine(std::shared_ptr<model::LlamaEngine> engine) : engine_(std::move(engine)) {}
    void cancelArbiter(const std::string& id) override { engine_->cancelArbiter(id); }
    void finishArbiterCancellation(const std::string& id) override { engine_->finishArbiterCancellation(id); }
    void invalidateImageComputation() override { engine_->invalidateImageComputation(); }
    void clearClassificationSessionCaches() override { model::clearClassificationSessionCaches(*engine_); }

private:
    std::shared_ptr<model::LlamaEngine> engine_;
};

// A program started with pipes on its standard input and output.
class ScriptedHost {
public:
    ScriptedHost(const std::filesystem::path& program, std::vector<std::string> arguments) {
        // O_CLOEXEC keeps the pipe ends out of the started program; the copies that dup2 places on
        // 0 and 1 do not carry the flag and survive the exec. Without it the child would hold the
        // write end of its own input and never see that input end.
        int in[2];
        int out[2];
        EXPECT_EQ(::pipe2(in, O_CLOEXEC), 0);
        EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
        // By convention the first argument is the program's own path, so callers pass only the
        // ones after it.
        arguments.insert(arguments.begin(), program.string());
        pid_ = ::fork();
        if (pid_ == 0) {
            ::dup2(in[0], 0);
            ::dup2(out[1], 1);
            std::vector<char*> argv;
            for (auto& a : arguments) {
                argv.push_back(a.data());
            }
            // execv finds the end of the list by this null pointer. It returns only on failure,
            // and _exit then ends the child without running the exit handlers inherited from the
            // test process.
            argv.push_back(nullptr);
            ::execv(program.c_str(), argv.data());
            ::_exit(127);
        }
        ::close(in[0]);
        ::close(out[1]);
        // The parent keeps the write end of the child's input and the read end of its output. It
        // has closed the child's ends, since a write end left open here would keep exchange from
        // ever reading an end of file.
        input_ = in[1];
        output_ = ::fdopen(out[0], "r");
    }
    // The kill comes before waitpid, so the wait cannot hang on a child that ignores the end of
    // its input; waitpid then reaps it.
    ~ScriptedHost() {
        ::close(input_);
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
        std::fclose(output_);
    }
    // Writes one line and reads the line the host prints for the next frame.
    JSONValue exchange(const std::string& line) {
        // A newline ends a message in both directions, so the line itself must not contain one;
        // dump() without an indent writes none.
        const std::string text = line + "\n";
        EXPECT_EQ(::write(input_, text.data(), text.size()), static_cast<ssize_t>(text.size()));
        std::string reply;
        // Blocks until a whole line or the end of the output has come. If the program has died,
        // the reply is empty or cut short and the parse check below reports what was read.
        for (int c = std::fgetc(output_); c != EOF && c != '\n'; c = std::fgetc(output_)) {
            reply.push_back(static_cast<char>(c));
        }
        auto value = parseJSON(reply);
        EXPECT_TRUE(value) << "host printed: " << reply;
        return value.value_or(JSONValue());
    }
    // The envelope names the same browser whose install path the test uses to start the host.
    JSONValue request(const JSONValue& body) {
        return exchange(JSONValue{{"family", "chromium"}, {"browser", "chrome"}, {"request", body}}.dump());
    }

private:
    pid_t pid_ = -1;
    int input_ = -1;
    std::FILE* output_ = nullptr;
};

// The stages build on each other: the host is signed and the coordinator listening before the host
// starts, hello comes before page events, and classify repeats the assessment ID that the page
// event returned. Checks that later steps depend on are ASSERTs, the others EXPECTs.
TEST(BrowserPageEventEndToEnd, OnePageEventFromTheExtensionToTheModelAndBack) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "installed code must be owned by root";
    }
    quenlith::testing::TempRoot root;
    ::chmod(root.path().c_str(), 0755);
    // The anchor is installed under the temporary root only, and the signing identity is issued
    // from the same anchor, so the host's signature can be traced to a root this layout trusts
    // without touching the machine's own trust settings.
    const auto anchor = cs::generateAnchorKey("Browser Test Anchor");
    ASSERT_TRUE(cs::installTrustAnchors(root.layout(), {anchor.trustAnchor()}));
    const auto identity =
        *cs::issueSigningIdentity(anchor, "Developer ID Application: Quenlith (7QK2M5ZR9W)", "7QK2M5ZR9W");
    const auto host = root.path() / "opt/Quenlith.app/Contents/Helpers/QuenlithNativeHost";
    const auto chrome = root.path() / "opt/google/chrome/chrome";
    // The host is the test peer program. The browser is a copy of the shell at Chrome's install
    // path: it can run a script, yet the process found there has the executable path of a browser.
    for (const auto& [path, from] : {std::pair{host, std::filesystem::path(QUENLITH_BROWSER_TEST_PEER)},
                                     std::pair{chrome, std::filesystem::path("/bin/sh")}}) {
        std::filesystem::create_directories(path.parent_path());
        std::filesystem::copy_file(from, path, std::filesystem::copy_options::overwrite_existing);
        ::chmod(path.c_str(), 0755);
    }
    // Signing has to follow the copy, which overwrites the host's contents.
    cs::SigningOptions signing;
    signing.identifier = "com.quenlith.app.native-host";
    signing.force = true;
    ASSERT_TRUE(cs::signCode(host, identity, signing));

    model::LlamaEngine::Dependencies engineDependencies;
    engineDependencies.llm = model::llama::llmRuntimeFunctions();
    engineDependencies.modelsDirectory = quenlith::testing::modelFixtureDirectory().string();
    // Only these two names have a value; any other reads as unset, so settings in the environment
    // of the machine cannot change the run.
    engineDependencies.environment = [](const char* name) -> std::optional<std::string> {
        if (std::string_view(name) == "QUENLITH_LLM_THREADS") {
            return "1";
        }
        if (std::string_view(name) == "QUENLITH_IMG_TOKENS") {
            return "64";
        }
        return std::nullopt;
    };
    engineDependencies.logSink = std::make_shared<platform::log::CapturingSink>();
    engineDependencies.dispatcher = platform::dispatch::systemDispatcher();
    engineDependencies.clock = platform::clock::systemClock();
    const auto engine = std::make_shared<model::LlamaEngine>(std::move(engineDependencies));

    const auto dispatcher = platform::dispatch::systemDispatcher();
    BrowserCoordinator::Dependencies dependencies;
    dependencies.layout = root.layout();
    dependencies.dispatcher = dispatcher;
    // Discovery is real, but it works on the temporary layout, where the browser copy was placed.
    dependencies.workspace = std::make_shared<platform::workspace::SystemWorkspace>(root.layout(), dispatcher,
                                                                                     std::chrono::milliseconds(50));
    // Session and engine wrap one LlamaEngine, so cancellation and cache calls act on the model
    // that does the classifying.
    dependencies.session = std::make_shared<FixtureModelSession>(engine);
    dependencies.engine = std::make_shared<FixtureEngine>(engine);
    dependencies.preferences = [] { return storage::QuenlithStateStore::BrowserPreferences{"dark", true}; };
    // The fixture model on one thread of a busy machine may take longer than a real model's run on a
    // free one; this test is about the way there and back, not about the watchdog.
    dependencies.modelWatchdog = 300.0;
    // Atomic because the hook may run on another thread than the test's. It is declared before the
    // coordinator, so the reference the hook captures outlives it.
    std::atomic<int> announcements{0};
    dependencies.hooks.announceAvailability = [&] { ++announcements; };
    const auto coordinator = BrowserCoordinator::create(std::move(dependencies));
    const auto started = coordinator->start();
    ASSERT_TRUE(started) << started.error();
    // The socket's path is derived from the layout, and the same path is passed to the host on its
    // command line below.
    const auto socket = BrowserAppIPCPath::socketPath(root.layout());
    ::chmod(socket.parent_path().c_str(), 0755);
    EXPECT_EQ(announcements, 1);

    const std::string sessionID = "6a7b8c9d-0e1f-4a2b-8c3d-4e5f6a7b8c9d";
    // The session ID given here is the one that the hello reply and the closing notice must carry.
    ASSERT_TRUE(coordinator->adoptGuardianPolicy(sessionID, 1, std::string(64, 'c'), {}, "blocklist", 90000, true));
    EXPECT_EQ(announcements, 2) << "a changed policy announces availability";

    // The vouched browser starts the host, which relays the scripted extension.
    ScriptedHost peer(chrome, {"-c", "'" + host.string() + "' '" + socket.string() + "' relay; :"});
    const auto ready = JSONValue{{"native_messaging", true}, {"tab_events", true}, {"content_script", true},
                                 {"private_access", "granted"}, {"site_access", "granted"}};
    const auto hello = peer.request({{"v", 4}, {"op", "hello"}, {"profile", "profile-default"},
                                     {"extension_version", "1.40.0"}, {"capabilities", ready}});
    EXPECT_EQ(hello["ok"], true) << hello.dump();
    EXPECT_EQ(hello["session_id"], sessionID);
    // Discovery runs on its own, so the row may become ready some time after the hello reply; the
    // check is therefore repeated. Exactly one row may appear, which also rules out a second entry
    // for the same browser.
    EXPECT_TRUE(quenlith::testing::eventually([&] {
        const auto rows = coordinator->status();
        return rows.size() == 1 && rows[0]["browser"] == "chrome" && rows[0]["state"] == "ready";
    })) << coordinator->status().dump() << " (real discovery sees the browser, the data connection makes it ready)";

    // The page event and the classify request must carry the same fingerprint and URL, because an
    // assessment belongs to one document in one tab.
    const std::string fingerprint(64, 'f');
    const std::string url = "https://example.com/report";
    const auto page = peer.request({{"v", 4}, {"op", "page_event"}, {"tab_id", "tab-00042"}, {"event", "navigate"},
                                    {"url", url}, {"title", "Report"}, {"document_fingerprint", fingerprint},
                                    {"active", true}});
    ASSERT_EQ(page["ok"], true) << page.dump();
    // The page event for an active tab starts an assessment. Its ID is the ticket that classify
    // hands back with the screenshot.
    const auto assessment = page["snapshot"]["tab"]["assessment_id"];
    ASSERT_TRUE(assessment.is_string()) << page.dump();

    const auto screenshot = "data:image/jpeg;base64," + platform::crypto::base64Encode(quenlith::testing::fixtureImage(320, 240, 3));
    const auto classified = peer.request({{"v", 4}, {"op", "classify"}, {"submission_id", "submission-1"},
                                          {"document_fingerprint", fingerprint}, {"url", url}, {"title", "Report"},
                                          {"screenshot", screenshot}, {"tab_id", "tab-00042"}, {"assessment_id", assessment}});
    ASSERT_EQ(classified["ok"], true) << classified.dump();
    // This holds whatever the model says: with ask-before-blocking on, a distracting page gets an
    // overlay for the user to explain, and no redirect.
    EXPECT_EQ(classified["action"]["type"], "none");
    const auto status = classified["snapshot"]["tab"]["status"];
    // Pairs the tab's status with the model's word for it, so a "blocked" tab must come with
    // "DISTRACTING". The fixture's verdict is not known beforehand; only the agreement of the two
    // is checked.
    const std::map<std::string, std::string> words = {{"focused", "FOCUSED"}, {"neutral", "NEUTRAL"}, {"blocked", "DISTRACTING"}};
    // A reply with a classification must have left exactly one decision behind, with the same ID
    // and URL.
    if (classified.contains("classification")) {
        ASSERT_TRUE(words.contains(status.get<std::string>())) << classified.dump();
        EXPECT_EQ(classified["classification"]["classification"], words.at(status.get<std::string>()));
        const auto decisions = coordinator->decisions();
        ASSERT_EQ(decisions.size(), 1u);
        EXPECT_EQ(decisions[0]["id"], classified["classification"]["decision_id"]);
        EXPECT_EQ(decisions[0]["url"], url);
    } else {
        // Random weights may answer UNCLEAR or GATEWAY: the page stays neutral and is checked later.
        EXPECT_EQ(status, "neutral") << classified.dump();
    }

    // The result names only the submission and no page, so the URL checked below has to come from
    // what was recorded for that submission.
    const auto action = peer.request({{"v", 4}, {"op", "action_result"}, {"submission_id", "submission-1"},
                                      {"accepted", true}});
    EXPECT_EQ(action["ok"], true);
    // The run's own completion event may be written just after the reply went out.
    const auto recent = coordinator->debugSnapshot()["classifier"]["recent"];
    // Looked up by its name and not by position, since the last entry may be the run's completion
    // event.
    const auto applied = std::find_if(recent.begin(), recent.end(), [](const JSONValue& e) { return e["event"] == "action_applied"; });
    ASSERT_NE(applied, recent.end()) << recent.dump();
    EXPECT_EQ((*applied)["url"], url) << "the page fields come from the submission's earlier event";

    const int before = announcements;
    // The session ends on a second thread while this one reads the notice, so neither has to
    // finish first. The join comes before the checks, so the announcement has been counted by
    // then.
    std::thread end([&] { coordinator->sessionDidEnd(); });
    // "WAIT" is no JSON request; exchange returns the next line the host prints, here the notice
    // the coordinator sends unasked.
    const auto notice = peer.exchange("WAIT");
    end.join();
    EXPECT_EQ(notice["name"], "quenlith_runtime_ended") << notice.dump();
    EXPECT_EQ(notice["sessionID"], sessionID);
    EXPECT_EQ(notice["snapshot"]["session_active"], false);
    EXPECT_EQ(announcements, before + 1) << "the end announces availability again";
    coordinator->stop();
}

} // namespace
} // namespace quenlith::browser

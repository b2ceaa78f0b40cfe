#pragma once

#include <atomic>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "../session/session_fixture.hpp"
#include "agent_api/agent_session_operations.hpp"
#include "app_backend/quenlith_backend.hpp"
#include "platform/dispatch/virtual_dispatcher.hpp"
#include "platform/json/parse.hpp"

namespace quenlith::app::test {

using platform::json::Value;
using session::test::SessionFixture;

// The runtime agent as the application reaches it: logs every request and answers what it is told.
struct RecordingAgent final : neighbours::EngineClientInterface {
    struct Call {
        std::string kind; // "request", "passive" or "prepare"
        std::string path;
        std::string body;
        friend bool operator==(const Call&, const Call&) = default;
    };
    std::mutex mutex;
    std::vector<Call> calls;
    APIResponse answer{503, "application/json", R"({"status":"error","error":"agent says no"})"};
    Value cached = Value::object();

    APIResponse record(std::string kind, std::string_view path, std::string_view body) {
        std::lock_guard guard(mutex);
        calls.push_back({std::move(kind), std::string(path), std::string(body)});
        return answer;
    }
    APIResponse request(std::string_view path, std::string_view body) override { return record("request", path, body); }
    // Logged as the text it stands for: a carried string is text that was no JSON.
    APIResponse forward(std::string_view path, const Value& carried) override {
        return record("request", path, carried.is_string() ? carried.get<std::string>() : carried.dump());
    }
    APIResponse passiveResponse(std::string_view path, std::string_view body) override {
        return record("passive", path, body);
    }
    APIResponse prepare(std::string_view body) override { return record("prepare", "", body); }
    void refreshInBackground() override {}
    Value cachedStatus() override { return cached; }
    std::vector<Call> log() {
        std::lock_guard guard(mutex);
        return calls;
    }
};

struct ScriptedBrowsers final : quenlith::testing::FakeBrowserCoordinatorBase {
    bool approved = true;
    std::vector<neighbours::BrowserRule> stored;
    std::string mode = "blocklist";
    std::vector<std::string> blocklist, allowlist;
    std::vector<std::pair<std::string, std::optional<std::string>>> fixes;
    bool fixOpens = true;
    Value debug = Value::object();
    Value debugSnapshot() override { return debug; }
    std::optional<std::string> currentPolicyDigest(const std::string&, std::int64_t) override { return std::string(64, 'a'); }
    std::vector<neighbours::BrowserHealthEvidence> browserHealthSnapshot() override { return {}; }
    neighbours::BrowserSessionSitePolicy sessionSitePolicy() override { return {mode, stored}; }
    bool adoptGuardianPolicy(const std::string&, std::int64_t, const std::string&, const std::vector<neighbours::BrowserRule>&,
                             const std::string&, std::uint64_t, bool) override {
        return true;
    }
    neighbours::BrowserReadinessSnapshot readinessSnapshot() override {
        return {Value::array({Value{{"browser", "chrome"}, {"ready", false}}}), Value{{"ready", false}}};
    }
    Value sitePolicy() override { return Value{{"mode", mode}, {"blocklist", blocklist}, {"allowlist", allowlist}}; }
    bool sessionPreflightApproved() override { return approved; }
    std::vector<neighbours::BrowserRule> rules() override { return stored; }
    void replaceRules(const std::vector<neighbours::BrowserRule>& rules) override { stored = rules; }
    void replaceSitePolicy(const std::string& m, const std::vector<std::string>& b, const std::vector<std::string>& a) override {
        mode = m;
        blocklist = b;
        allowlist = a;
    }
    bool fix(const std::string& browser, const std::optional<std::string>& state) override {
        fixes.emplace_back(browser, state);
        return fixOpens;
    }
};

struct ScriptedModel final : quenlith::testing::FakeLlamaEngineBase {
    Value config = Value{{"cpu_percent", 50}, {"gpu_percent", 80}, {"context", 4096}};
    Value warmup = Value{{"ready", true}, {"stage", "ready"}};
    Value verdict = Value{{"approved", true}, {"response", "Fine."}};
    std::vector<int> cpu, gpu;
    std::vector<std::string> asked; // app names the model judged
    neighbours::RuntimeHealth runtimeHealthSnapshot() override { return {true, false}; }
    Value currentConfig() override { return config; }
    void setCpuPercent(int p) override { cpu.push_back(p); }
    void setGpuPercent(int p) override { gpu.push_back(p); }
    Value warmupSnapshot() override { return warmup; }
    Value justifyAppWithLLM(std::string_view app, std::string_view, std::string_view) override {
        asked.emplace_back(app);
        return verdict;
    }

    // Warm-up: what beginWarmup answers, the classification and the vision flag; what was reported.
    bool warmupAccepted = true;
    bool vision = true;
    Value classification = Value{{"status", "success"}, {"result", "FOCUSED"}};
    int unloadCancels = 0, warmupBegins = 0;
    std::vector<std::string> classifiedImages;
    std::vector<std::pair<bool, std::optional<std::string>>> warmupOutcomes;
    void cancelScheduledUnload() override { ++unloadCancels; }
    bool beginWarmup(bool force) override {
        EXPECT_FALSE(force);
        ++warmupBegins;
        return warmupAccepted;
    }
    void markWarmupComplete(bool succeeded, std::optional<std::string> failure) override {
        warmupOutcomes.emplace_back(succeeded, std::move(failure));
    }
    bool isVisionReady() override { return vision; }
    neighbours::ScreenshotClassification classifyScreenshot(std::optional<std::string_view> image, std::string_view goal,
                                                         const std::optional<neighbours::BrowserAssessmentContext>& context,
                                                         std::optional<std::string_view> encoder,
                                                         std::optional<std::string>) override {
        EXPECT_EQ(goal, "warmup");
        EXPECT_FALSE(context.has_value());
        EXPECT_FALSE(encoder.has_value());
        classifiedImages.emplace_back(image.value_or(""));
        return {classification, std::nullopt};
    }
};

struct ScriptedUpdates final : clients::UpdateManager {
    int checks = 0, downloads = 0;
    void checkNow() override { ++checks; }
    void startDownload() override { ++downloads; }
    Value applyStagedUpdate() override { return Value{{"state", "installing"}}; }
    Value statusDict() override { return Value{{"state", "idle"}}; }
    Value progressDict() override { return Value{{"fraction", 0.5}}; }
    void startLiveUpdates() override {}
    void checkOnLaunch() override {}
};

struct ScriptedMaintenance final : quenlith::testing::FakeMaintenanceCoordinatorBase {
    bool open = true;
    bool ensures = true;
    Value ready = Value{{"readiness", "ready"}, {"installed", true}};
    std::atomic<int> begins{0}, ends{0}, refreshes{0};
    bool beginSessionStart() override {
        if (!open) {
            return false;
        }
        ++begins;
        return true;
    }
    void endSessionStart() override { ++ends; }
    void refresh() override { ++refreshes; }
    Value readiness() override { return ready; }
    bool ensureCurrent() override { return ensures; }
    clients::QuenlithRemovalResult remove(std::optional<policy::PolicyProductScope>, bool) override {
        return clients::QuenlithRemovalResult::failed("No.");
    }
    bool changeIdleSessionOptions(const std::function<bool()>& change) override { return change(); }
};

// A backend and the agent's session operations over a scripted daemon and a temporary state store,
// every neighbour composed with a fake.
struct BackendFixture {
    // `state`: the state document written before anything reads it.
    explicit BackendFixture(session::SessionManagerRole role = session::SessionManagerRole::application,
                            std::optional<std::string> state = std::nullopt) {
        if (state) {
            f.writeState(*state);
        }
        auto d = f.dependencies(role);
        d.browsers = browsers;
        d.engine = model;
        d.engineClient = agent;
        d.maintenance = maintenance;
        manager = session::SessionManager::create(std::move(d));
        QuenlithBackendNeighbours n;
        n.stateStore = f.store;
        n.engineClient = agent;
        n.browsers = browsers;
        n.engine = model;
        n.downloads = f.downloads;
        n.updates = updates;
        n.maintenance = maintenance;
        n.clock = f.clock;
        n.timeZone = [this] { return zone(); };
        n.layout = f.root.layout();
        backend = std::make_unique<QuenlithBackend>(manager, std::move(n));
        AgentSessionNeighbours o;
        o.browsers = browsers;
        o.engine = model;
        o.dispatcher = dispatcher;
        o.clock = f.clock;
        o.logSink = f.logs;
        o.resourcesFolder = [this] { return resources; };
        o.modelWarmedUp = [this] { ++warmedUp; };
        operations = std::make_unique<AgentSessionOperations>(manager, std::move(o));
    }

    SessionFixture f;
    std::shared_ptr<RecordingAgent> agent = std::make_shared<RecordingAgent>();
    std::shared_ptr<ScriptedBrowsers> browsers = std::make_shared<ScriptedBrowsers>();
    std::shared_ptr<ScriptedModel> model = std::make_shared<ScriptedModel>();
    std::shared_ptr<ScriptedUpdates> updates = std::make_shared<ScriptedUpdates>();
    std::shared_ptr<ScriptedMaintenance> maintenance = std::make_shared<ScriptedMaintenance>();
    std::shared_ptr<session::SessionManager> manager;
    std::unique_ptr<QuenlithBackend> backend;
    // The agent's side of the session routes, over the same fakes.
    std::unique_ptr<AgentSessionOperations> operations;
    std::function<std::string()> zone = [] { return std::string("UTC"); };
    // The warm-up's queue and the bundle resources it reads its image from.
    std::shared_ptr<platform::dispatch::VirtualDispatcher> dispatcher =
        std::make_shared<platform::dispatch::VirtualDispatcher>();
    std::optional<std::filesystem::path> resources;
    int warmedUp = 0; // successful warm-up passes reported to the agent's hook
};

inline Value bodyOf(const APIResponse& response) {
    auto parsed = platform::json::parse(response.body);
    return parsed ? *parsed : Value("unparsable: " + response.body);
}

} // namespace quenlith::app::test

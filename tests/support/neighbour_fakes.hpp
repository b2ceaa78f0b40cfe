/*
 * The three bases hold no state: setters and notifications drop their arguments, so nothing set
 * through one method shows up in a later read, and calls may come in any order. Queries return
 * fixed answers, mostly empty, false or an error. The maintenance base departs from that twice: it
 * lets a session start, and it runs the option change it is handed. A derived fake that needs two
 * methods to agree, such as rules replaced and then listed, has to override both.
 */
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "neighbours/browser_coordinator_interface.hpp"
#include "neighbours/llama_engine_interface.hpp"
#include "policy_clients/policy_maintenance_coordinator_interface.hpp"

namespace quenlith::testing {

// The neighbour interfaces have no default bodies, so a program that forgets one does not build. A
// test's fake derives from one of these instead and overrides only what it scripts; everything else
// answers as a component with nothing configured.

// Browser protection that is not part of the process: no rules, no browsers, no adopted policy.
class FakeBrowserCoordinatorBase : public neighbours::BrowserCoordinatorInterface {
public:
    neighbours::BrowserSessionSitePolicy sessionSitePolicy() override { return {"blocklist", {}}; }
    void sessionDidEnd() override {}
    // False whatever is offered, in step with currentPolicyDigest, which has no digest to report.
    bool adoptGuardianPolicy(const std::string&, std::int64_t, const std::string&,
                             const std::vector<neighbours::BrowserRule>&, const std::string&, std::uint64_t,
                             bool) override {
        return false;
    }
    neighbours::BrowserReadinessSnapshot readinessSnapshot() override { return {}; }
    platform::json::Value sitePolicy() override { return platform::json::Value::object(); }
    platform::json::Value decisions() override { return platform::json::Value::array(); }
    // The callback is discarded, so a test that waits for a readiness change must override this
    // and call it itself.
    void setOnReadinessChange(std::function<void()>) override {}
    platform::json::Value debugSnapshot() override { return platform::json::Value::object(); }
    bool sessionPreflightApproved() override { return false; }
    std::vector<neighbours::BrowserRule> rules() override { return {}; }
    void replaceRules(const std::vector<neighbours::BrowserRule>&) override {}
    void replaceSitePolicy(const std::string&, const std::vector<std::string>&, const std::vector<std::string>&) override {}
    bool fix(const std::string&, const std::optional<std::string>&) override { return false; }
    void stop() override {}
    // Fails through the returned value, not an exception, so a test of a successful start must
    // override this.
    std::expected<void, std::string> start() override {
        return std::unexpected(std::string("browser protection is not part of this process"));
    }
    platform::json::Value status() override { return platform::json::Value::array(); }
    // The values fill the result by position, so this answer depends on the order of its members.
    // It goes with sessionPreflightApproved, which stays false afterwards.
    neighbours::BrowserPreflightResult beginSessionPreflight() override {
        return {false, true, "Browser protection is not part of this process."};
    }
    std::optional<std::string> currentPolicyDigest(const std::string&, std::int64_t) override { return std::nullopt; }
    std::vector<neighbours::BrowserHealthEvidence> browserHealthSnapshot() override { return {}; }
};

// A model that is not loaded: never warmed, nothing to classify or judge.
class FakeLlamaEngineBase : public neighbours::LlamaEngineInterface {
public:
    neighbours::RuntimeHealth runtimeHealthSnapshot() override { return {}; }
    platform::json::Value currentConfig() override { return platform::json::Value::object(); }
    void setCpuPercent(int) override {}
    void setGpuPercent(int) override {}
    // Agrees with beginWarmup and isVisionReady, which are both false; a fake that scripts a ready
    // model should override them together.
    platform::json::Value warmupSnapshot() override { return platform::json::Value{{"ready", false}, {"stage", "idle"}}; }
    // The refusal is an ordinary object with "approved" false, so a caller has to read that field
    // to notice it.
    platform::json::Value justifyAppWithLLM(std::string_view, std::string_view, std::string_view) override {
        return platform::json::Value{{"approved", false}, {"response", "The local model is unavailable."}};
    }
    void scheduleUnloadAll() override {}
    void cancelScheduledUnload() override {}
    bool beginWarmup(bool) override { return false; }
    void markWarmupComplete(bool, std::optional<std::string>) override {}
    bool isVisionReady() override { return false; }
    platform::json::Value activitySnapshot() override { return platform::json::Value::object(); }
    // No cancellation is ever pending, so work that polls this is not interrupted by it.
    bool arbiterCancellationRequested(const std::string&) override { return false; }
    void finishArbiterCancellation(const std::string&) override {}
    neighbours::ScreenshotClassification classifyScreenshot(std::optional<std::string_view>, std::string_view,
                                                         const std::optional<neighbours::BrowserAssessmentContext>&,
                                                         std::optional<std::string_view>,
                                                         std::optional<std::string>) override {
        // No argument is looked at, so even an empty input gets this same error object.
        return {platform::json::Value{{"status", "error"}, {"error", "The local model is unavailable."}},
                std::nullopt};
    }
};

// A maintenance coordinator with nothing in flight and nothing it would start or admit.
class FakeMaintenanceCoordinatorBase : public clients::PolicyMaintenanceCoordinatorInterface {
public:
    // Unlike the class's other fixed booleans this is true, so code that asks first can go on to
    // start a session. Nothing is counted, so a missing endSessionStart goes unnoticed.
    bool beginSessionStart() override { return true; }
    void endSessionStart() override {}
    void refresh() override {}
    platform::json::Value readiness() override { return platform::json::Value::object(); }
    bool ensureCurrent() override { return false; }
    clients::QuenlithRemovalResult remove(std::optional<policy::PolicyProductScope>, bool) override {
        return clients::QuenlithRemovalResult::cancelled();
    }
    // Runs `change` before returning and passes its result back, without checking that the session
    // is idle. An empty function throws std::bad_function_call.
    bool changeIdleSessionOptions(const std::function<bool()>& change) override { return change(); }
    std::expected<void, std::string> prepareProductPackage(const std::filesystem::path&, bool) override {
        return std::unexpected(std::string("Wait for the current operation to finish before updating."));
    }
    void productInstallationFailed(const std::string&) override {}
};

} // namespace quenlith::testing

#include <cmath>
#include <utility>

#include "engine/engine_contract.hpp"
#include "platform/json/parse.hpp"
#include "agent/engine_runtime.hpp"

namespace quenlith::agent {

using neighbours::APIResponse;
using engine::EngineContract;
using platform::json::Value;

namespace {

std::string stringOrEmpty(const Value& object, const char* key) {
    const auto it = object.find(key);
    return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

bool onlyKeys(const Value& object, std::initializer_list<std::string_view> allowed) {
    for (const auto& [key, value] : object.items()) {
        bool known = false;
        for (const auto name : allowed) {
            known = known || key == name;
        }
        if (!known) {
            return false;
        }
    }
    return true;
}

std::vector<std::string> strings(const Value& object, const char* key) {
    std::vector<std::string> out;
    const auto it = object.find(key);
    if (it != object.end() && it->is_array()) {
        for (const auto& item : *it) {
            if (item.is_string()) {
                out.push_back(item.get<std::string>());
            }
        }
    }
    return out;
}

// The reads answered from what the agent holds, never waiting on the daemon or the model.
bool answeredAtOnce(std::string_view path) {
    return path == "/api/session/status" || path == "/api/models/status" || path == "/api/browser/status" ||
           path == "/api/browser/debug" || path == "/api/decisions";
}

// The JSON text of a request body of any kind, as the backend's handlers read bodies.
std::string bodyText(const Value& body) {
    return body.dump();
}

} // namespace

std::string EngineRuntime::encode(const APIResponse& response) {
    auto payload = platform::json::parse(response.body);
    if (!payload || !payload->is_object()) {
        payload = Value::object();
    }
    return EngineContract::encode(Value{{"status", response.status}, {"payload", std::move(*payload)}});
}

std::string EngineRuntime::handle(std::string_view request) {
    const auto decoded = EngineContract::decode(request);
    if (!decoded || !onlyKeys(*decoded, {"path", "body"}) || !decoded->contains("path") ||
        !(*decoded)["path"].is_string()) {
        return encode(APIResponse::error("invalid_request"));
    }
    // The body reaches its route as it came: the routes that read fields take a body that is no object
    // as an empty one, and the start refuses it. Only a frame without a body stands for {}.
    const auto it = decoded->find("body");
    const Value body = it != decoded->end() ? *it : Value::object();
    const std::string path = (*decoded)["path"].get<std::string>();
    if (answeredAtOnce(path)) {
        return encode(route(path, body));
    }
    {
        std::lock_guard guard(lock_);
        if (waitingRequests_ >= waitingRequestBudget) {
            return encode(APIResponse::json(
                Value{{"status", "error"}, {"error", "The background engine is busy. Please try again."}}, 503));
        }
        ++waitingRequests_;
    }
    struct Release {
        EngineRuntime& runtime;
        ~Release() {
            std::lock_guard guard(runtime.lock_);
            --runtime.waitingRequests_;
        }
    } release{*this};
    return encode(route(path, body));
}

APIResponse EngineRuntime::route(const std::string& path, const Value& body) {
    auto& n = *o_.neighbours;
    if (path == "/api/session/status") {
        return sessionStatus();
    }
    if (path == "/api/models/status") {
        return APIResponse::json(o_.engine->warmupSnapshot());
    }
    if (path == "/api/browser/status") {
        Value rules = Value::array();
        for (const auto& rule : o_.browsers->rules()) {
            rules.push_back(Value{{"id", rule.id},
                                  {"host", rule.host},
                                  {"include_subdomains", rule.includeSubdomains},
                                  {"action", rule.action}});
        }
        return APIResponse::json(Value{{"profiles", o_.browsers->status()}, {"rules", std::move(rules)}});
    }
    if (path == "/api/browser/debug") {
        return APIResponse::json(o_.browsers->debugSnapshot());
    }
    if (path == "/api/decisions") {
        return APIResponse::json(Value{{"decisions", o_.browsers->decisions()}});
    }
    if (path == "/api/models/preload") {
        return preload(body);
    }
    if (path == "/api/session/start") {
        return start(body);
    }
    if (path == "/api/session/cancel-preparation") {
        return cancelPreparation();
    }
    if (path == "/api/session/stop") {
        return n.handleStop();
    }
    if (path == "/api/session/justify_app") {
        return n.handleJustify(bodyText(body));
    }
    if (path == "/api/session/block-app") {
        const auto added = n.addSessionBlockedApp(stringOrEmpty(body, "name"));
        if (!added) {
            return APIResponse::json(Value{{"ok", false}, {"error", added.error()}}, 409);
        }
        return APIResponse::json(Value{{"ok", true}});
    }
    if (path == "/api/session/acknowledge_blocked") {
        n.acknowledgeBlocked();
        return APIResponse::json(Value{{"status", "success"}});
    }
    return APIResponse::error("unsupported_runtime_operation");
}

APIResponse EngineRuntime::sessionStatus() {
    auto status = o_.neighbours->sessionStatus();
    if (!status.is_object()) {
        status = Value::object();
    }
    status["engine_available"] = true;
    status["model_status"] = o_.engine->warmupSnapshot();
    std::lock_guard guard(lock_);
    if (f_.pendingTheme) {
        status["pending_theme_change"] = Value{{"id", f_.pendingTheme->first}, {"theme", f_.pendingTheme->second}};
    }
    return APIResponse::json(status);
}

APIResponse EngineRuntime::preload(const Value& body) {
    double deadline = 0;
    {
        std::lock_guard guard(lock_);
        if (!f_.preparing || f_.validatingPreparation || f_.shutdownStarted || f_.terminationRequested) {
            return APIResponse::error("preparation_required", 409);
        }
        deadline = f_.preparationDeadline;
    }
    // Only the goal's size is checked, in bytes; the warm-up does not take it.
    if (stringOrEmpty(body, "study_goal").size() > maximumGoalBytes) {
        return APIResponse::error("invalid_goal");
    }
    o_.neighbours->preloadAndWarmModels();
    const double left = (deadline - uptime()) * 1000;
    const auto remaining = left > 0 ? static_cast<std::int64_t>(std::trunc(left)) : std::int64_t(0);
    return APIResponse::json(Value{{"status", "success"}, {"preparation_remaining_ms", remaining}});
}

APIResponse EngineRuntime::start(const Value& body) {
    {
        // The check and the mark are one critical section: of two concurrent starts one passes.
        std::lock_guard guard(lock_);
        if (!f_.preparing || f_.validatingPreparation || f_.starting || f_.shutdownStarted || f_.terminationRequested) {
            return APIResponse::error("preparation_required", 409);
        }
        f_.starting = true;
    }
    auto response = o_.neighbours->handleStart(bodyText(body));
    std::lock_guard guard(lock_);
    f_.starting = false;
    return response;
}

APIResponse EngineRuntime::cancelPreparation() {
    {
        std::lock_guard guard(lock_);
        if (f_.starting || f_.validatingPreparation || o_.neighbours->snapshotRunning() ||
            o_.neighbours->hasUnresolvedAdmission()) {
            return APIResponse::error("session_active", 409);
        }
    }
    const std::weak_ptr<EngineRuntime> weak = weak_from_this();
    // After the reply has gone out; an exit path, so no request work can hold it up.
    watchdog_->asyncAfter(cancellationDelay, [weak] {
        if (auto self = weak.lock()) {
            self->shutdown(false);
        }
    });
    return APIResponse::json(Value{{"status", "cancelled"}});
}

bool EngineRuntime::preparationPossibleLocked() {
    lock_.expectHeld();
    return !f_.starting && !f_.shutdownStarted && !f_.terminationRequested && !o_.neighbours->snapshotRunning() &&
           !o_.neighbours->hasUnresolvedAdmission();
}

void EngineRuntime::prepare(std::string_view body, Reply reply) {
    auto request = EngineContract::decode(body);
    if (!request || !onlyKeys(*request, {"site_policy", "rules", "cpu_percent", "gpu_percent"})) {
        reply(encode(APIResponse::error("invalid_preparation")));
        return;
    }
    {
        std::lock_guard guard(lock_);
        if (!f_.recoveryResolved || f_.validatingPreparation || !preparationPossibleLocked()) {
            reply(encode(APIResponse::error("preparation_unavailable", 409)));
            return;
        }
        f_.validatingPreparation = true;
    }
    const std::weak_ptr<EngineRuntime> weak = weak_from_this();
    global_->async([weak, request = std::move(*request), reply = std::move(reply)] {
        auto self = weak.lock();
        if (!self) {
            return;
        }
        bool failedBrowserStart = false;
        auto response = self->prepareAfterValidation(request);
        if (!response) {
            failedBrowserStart = true;
            response = APIResponse::error("browser_runtime_unavailable", 503);
        }
        {
            std::lock_guard guard(self->lock_);
            self->f_.validatingPreparation = false;
        }
        reply(encode(*response));
        if (failedBrowserStart) {
            // A prepared but unprotected agent is not kept.
            self->shutdown(false);
        }
    });
}

// Steps after the synchronous checks; no value when the browser coordinator could not start.
std::optional<APIResponse> EngineRuntime::prepareAfterValidation(const Value& request) {
    const auto status = o_.neighbours->daemonStatus();
    if (!status || status->phase != policy::PolicyPhase::idle || status->health != policy::PolicyServiceHealth::ready ||
        !status->snapshot || status->snapshot->maintenancePhase().has_value()) {
        return APIResponse::error("guardian_not_idle", 409);
    }
    bool browserStarted = false;
    {
        std::lock_guard guard(lock_);
        if (!preparationPossibleLocked()) {
            return APIResponse::error("preparation_unavailable", 409);
        }
        if (!f_.preparing) {
            // The first preparation fixes the window; later ones do not move it.
            f_.preparationDeadline = uptime() + EngineContract::preparationSeconds;
        }
        f_.preparing = true;
        browserStarted = f_.browserStarted;
    }
    if (!browserStarted) {
        if (auto started = o_.browsers->start(); !started) {
            return std::nullopt;
        }
        std::lock_guard guard(lock_);
        f_.browserStarted = true;
    }
    applyPreparation(request);
    const auto preflight = o_.browsers->beginSessionPreflight();
    const auto readiness = o_.browsers->readinessSnapshot();
    const Value payload{{"status", preflight.ready ? "success" : "waiting_for_browser_protection"},
                        {"error", preflight.ready ? std::string() : preflight.message},
                        {"internal_error", preflight.internalError},
                        {"browser", readiness.browsers},
                        {"browser_protection", readiness.protection}};
    return APIResponse::json(payload, preflight.ready ? 200 : preflight.internalError ? 500 : 409);
}

void EngineRuntime::applyPreparation(const Value& request) {
    if (const auto it = request.find("site_policy"); it != request.end() && it->is_object()) {
        const auto mode = it->contains("mode") && (*it)["mode"].is_string() ? (*it)["mode"].get<std::string>()
                                                                             : std::string("blocklist");
        o_.browsers->replaceSitePolicy(mode, strings(*it, "blocklist"), strings(*it, "allowlist"));
    }
    if (const auto it = request.find("rules"); it != request.end() && it->is_array()) {
        std::vector<neighbours::BrowserRule> rules;
        for (const auto& entry : *it) {
            if (!entry.is_object()) {
                continue;
            }
            const auto id = entry.find("id");
            const auto host = entry.find("host");
            if (id == entry.end() || !id->is_string() || host == entry.end() || !host->is_string()) {
                continue; // skipped; the others still apply
            }
            neighbours::BrowserRule rule;
            rule.id = id->get<std::string>();
            rule.host = host->get<std::string>();
            const auto sub = entry.find("include_subdomains");
            rule.includeSubdomains = sub != entry.end() && sub->is_boolean() && sub->get<bool>();
            const auto action = entry.find("action");
            rule.action = action != entry.end() && action->is_string() ? action->get<std::string>() : "redirect";
            rules.push_back(std::move(rule));
        }
        o_.browsers->replaceRules(rules);
    }
    for (const auto* key : {"cpu_percent", "gpu_percent"}) {
        const auto it = request.find(key);
        if (it == request.end() || !it->is_number_integer()) {
            continue;
        }
        const auto value = it->get<std::int64_t>();
        const int clamped = value > 1000 ? 1000 : value < -1000 ? -1000 : static_cast<int>(value);
        if (std::string_view(key) == "cpu_percent") {
            o_.engine->setCpuPercent(clamped);
        } else {
            o_.engine->setGpuPercent(clamped);
        }
    }
}

} // namespace quenlith::agent

#include <cmath>
#include <utility>

#include "agent/engine_runtime.hpp"

namespace quenlith::agent {

using neighbours::APIResponse;
using platform::json::Value;

namespace {

std::string stringOrEmpty(const Value& object, const char* key) {
    const auto it = object.find(key);
    return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// The JSON text of a request body of any kind, as the backend's handlers read bodies.
std::string bodyText(const Value& body) {
    return body.dump();
}

} // namespace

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

} // namespace quenlith::agent

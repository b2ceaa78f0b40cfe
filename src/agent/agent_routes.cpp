/*
 * Turns a control request's path and JSON body into a reply. route() looks the path up in a table
 * of member functions, and each handler asks the session neighbours, the browser coordinator or
 * the model engine and wraps the result as JSON. Preload and start are refused with 409 unless a
 * preparation is open, and cancelling is refused once a session is starting, running or
 * unresolved. These checks read flags shared with the supervision loop under lock_, which is
 * released before the calls that may wait.
 */
#include <cmath>
#include <utility>

#include "agent/engine_runtime.hpp"

namespace quenlith::agent {

using neighbours::APIResponse;
using platform::json::Value;

namespace {

// A missing key and a value of another type both give an empty string, so for "name" the body
// {"name": 5} reads the same as {}.
std::string stringOrEmpty(const Value& object, const char* key) {
    const auto it = object.find(key);
    return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

} // namespace

// The routes the agent serves on its control socket, each with the body as the request frame carried
// it; the reads answered from what the agent holds never wait on the daemon or the model.
const EngineRuntime::Route EngineRuntime::agentRoutes[] = {
    {"/api/session/status", &EngineRuntime::sessionStatus, true},
    {"/api/models/status", &EngineRuntime::modelsStatus, true},
    {"/api/browser/status", &EngineRuntime::browserStatus, true},
    {"/api/browser/debug", &EngineRuntime::browserDebug, true},
    {"/api/decisions", &EngineRuntime::decisions, true},
    {"/api/models/preload", &EngineRuntime::preload},
    {"/api/session/start", &EngineRuntime::start},
    {"/api/session/cancel-preparation", &EngineRuntime::cancelPreparation},
    {"/api/session/stop", &EngineRuntime::stop},
    {"/api/session/justify_app", &EngineRuntime::justify},
    {"/api/session/block-app", &EngineRuntime::blockApp},
    {"/api/session/acknowledge_blocked", &EngineRuntime::acknowledgeBlocked},
};

bool EngineRuntime::answeredAtOnce(std::string_view path) {
    const auto* route = app::findRoute(agentRoutes, path);
    return route && route->answeredAtOnce;
}

APIResponse EngineRuntime::route(std::string_view path, const Value& body) {
    if (auto answer = app::answerRoute(agentRoutes, *this, path, body)) {
        return std::move(*answer);
    }
    return APIResponse::error("unsupported_runtime_operation");
}

EngineRuntime::Answer EngineRuntime::sessionStatus(const Value&) {
    auto status = o_.neighbours->sessionStatus();
    if (!status.is_object()) {
        // The fields below are set by key, which needs an object, so any other kind of value is
        // replaced by an empty one.
        status = Value::object();
    }
    status["engine_available"] = true;
    status["model_status"] = o_.engine->warmupSnapshot();
    // Taken only after the neighbour and the engine have answered; it covers just the read of the
    // pending theme.
    platform::locks::LockGuard guard(lock_);
    if (f_.pendingTheme) {
        status["pending_theme_change"] = Value{{"id", f_.pendingTheme->first}, {"theme", f_.pendingTheme->second}};
    }
    return APIResponse::json(status);
}

EngineRuntime::Answer EngineRuntime::modelsStatus(const Value&) { return APIResponse::json(o_.engine->warmupSnapshot()); }

EngineRuntime::Answer EngineRuntime::browserStatus(const Value&) {
    Value rules = Value::array();
    for (const auto& rule : o_.browsers->rules()) {
        rules.push_back(Value{{"id", rule.id},
                              {"host", rule.host},
                              {"include_subdomains", rule.includeSubdomains},
                              {"action", rule.action}});
    }
    return APIResponse::json(Value{{"profiles", o_.browsers->status()}, {"rules", std::move(rules)}});
}

EngineRuntime::Answer EngineRuntime::browserDebug(const Value&) { return APIResponse::json(o_.browsers->debugSnapshot()); }

EngineRuntime::Answer EngineRuntime::decisions(const Value&) {
    return APIResponse::json(Value{{"decisions", o_.browsers->decisions()}});
}

EngineRuntime::Answer EngineRuntime::preload(const Value& body) {
    double deadline = 0;
    {
        platform::locks::LockGuard guard(lock_);
        if (!f_.preparing || f_.validatingPreparation || f_.shutdownStarted || f_.terminationRequested) {
            return APIResponse::error("preparation_required", 409);
        }
        // Copied under the lock so that the remaining time can be worked out after the warm-up
        // call without holding it.
        deadline = f_.preparationDeadline;
    }
    // Only the goal's size is checked, in bytes; the warm-up does not take it.
    if (stringOrEmpty(body, "study_goal").size() > maximumGoalBytes) {
        return APIResponse::error("invalid_goal");
    }
    o_.neighbours->preloadAndWarmModels();
    // Time spent in the warm-up call counts against the preparation: a deadline of 120.0 and an
    // uptime of 117.25 give 2750 ms. Once the deadline has passed the reply says 0, not a negative
    // number.
    const double left = (deadline - uptime()) * 1000;
    const auto remaining = left > 0 ? static_cast<std::int64_t>(std::trunc(left)) : std::int64_t(0);
    return APIResponse::json(Value{{"status", "success"}, {"preparation_remaining_ms", remaining}});
}

EngineRuntime::Answer EngineRuntime::start(const Value& body) {
    {
        // The check and the mark are one critical section: of two concurrent starts one passes.
        platform::locks::LockGuard guard(lock_);
        if (!f_.preparing || f_.validatingPreparation || f_.starting || f_.shutdownStarted || f_.terminationRequested) {
            return APIResponse::error("preparation_required", 409);
        }
        // While this is set, superviseOnce() does not stop the agent at the deadline and
        // cancelPreparation() answers 409, so neither cuts off a slow start.
        f_.starting = true;
    }
    // The body as the request frame carried it: read once, in the frame.
    auto response = o_.neighbours->handleStart(body);
    platform::locks::LockGuard guard(lock_);
    // Cleared whatever the response says, so after a refused start another can be tried while the
    // preparation is still open.
    f_.starting = false;
    return response;
}

EngineRuntime::Answer EngineRuntime::cancelPreparation(const Value&) {
    {
        platform::locks::LockGuard guard(lock_);
        if (f_.starting || f_.validatingPreparation || o_.neighbours->snapshotRunning() ||
            o_.neighbours->hasUnresolvedAdmission()) {
            return APIResponse::error("session_active", 409);
        }
    }
    // The delayed task holds a weak reference, so it neither keeps the runtime alive nor acts once
    // it is gone. shutdown(false) also returns at once if a shutdown or a SIGTERM reconciliation
    // has begun meanwhile.
    const std::weak_ptr<EngineRuntime> weak = weak_from_this();
    // After the reply has gone out; an exit path, so no request work can hold it up.
    watchdog_->asyncAfter(cancellationDelay, [weak] {
        if (auto self = weak.lock()) {
            self->shutdown(false);
        }
    });
    return APIResponse::json(Value{{"status", "cancelled"}});
}

EngineRuntime::Answer EngineRuntime::stop(const Value&) { return o_.neighbours->handleStop(); }

EngineRuntime::Answer EngineRuntime::justify(const Value& body) { return o_.neighbours->handleJustify(body); }

EngineRuntime::Answer EngineRuntime::blockApp(const Value& body) {
    const auto added = o_.neighbours->addSessionBlockedApp(stringOrEmpty(body, "name"));
    // A refusal carries the neighbour's own text as the error; a missing name reaches the
    // neighbour as an empty string.
    if (!added) {
        return APIResponse::json(Value{{"ok", false}, {"error", added.error()}}, 409);
    }
    return APIResponse::json(Value{{"ok", true}});
}

EngineRuntime::Answer EngineRuntime::acknowledgeBlocked(const Value&) {
    o_.neighbours->acknowledgeBlocked();
    return APIResponse::json(Value{{"status", "success"}});
}

} // namespace quenlith::agent

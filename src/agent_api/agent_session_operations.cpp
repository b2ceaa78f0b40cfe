#include "agent_api/agent_session_operations.hpp"

#include <utility>
#include <variant>

#include "agent_api/request_body.hpp"
#include "agent_api/start_request.hpp"
#include "engine/engine_client.hpp"
#include "engine/engine_contract.hpp"
#include "platform/text/white_space.hpp"

namespace quenlith::app {

using neighbours::APIResponse;
using platform::json::Value;

namespace {

// The printed description of a start or stop failure: the daemon client's sentence, or the manager's
// own refusal by its case name.
std::string describe(const session::SessionError& error) {
    if (const auto* client = std::get_if<clients::PolicyClientError>(&error)) {
        return client->description();
    }
    return "focusLockActive";
}

APIResponse refusedJustification(std::string_view response, std::string_view code) {
    return APIResponse::json(Value{{"approved", false}, {"response", response}, {"error_code", code}}, 400);
}

// The explanation of a justification request, "" when the body has none; no value when the body or
// the explanation is something other than text. A body that is no object at all reaches the agent
// only as text the application could not read as JSON (bytes that are not UTF-8, say): empty, it is
// no request; otherwise its explanation is no text either.
std::optional<std::string> justificationText(const Value& body, Value& request) {
    if (!(body.is_object() || body.is_null() || body == "")) {
        return std::nullopt;
    }
    request = body.is_object() ? body : Value::object();
    const auto it = request.find("explanation");
    if (it == request.end()) {
        return std::string();
    }
    return it->is_string() ? std::optional(it->get<std::string>()) : std::nullopt;
}

} // namespace

AgentSessionOperations::AgentSessionOperations(std::shared_ptr<session::SessionManager> session,
                                               AgentSessionNeighbours neighbours)
    : session_(std::move(session)), n_(std::move(neighbours)) {
    if (!n_.clock) {
        n_.clock = platform::clock::systemClock();
    }
    if (n_.engine) {
        warmup_ = std::make_shared<ModelWarmup>(ModelWarmup::Environment{n_.engine, n_.dispatcher, n_.clock, n_.logSink,
                                                                         n_.resourcesFolder, n_.modelWarmedUp});
    }
}

void AgentSessionOperations::preloadAndWarmModels() {
    if (warmup_) {
        warmup_->preloadAndWarmModels();
    }
}

APIResponse AgentSessionOperations::handleStart(std::string_view body) {
    return handleStartRequest(engine::EngineContract::carriedBody(body));
}

APIResponse AgentSessionOperations::handleStartRequest(const Value& body) {
    // Without browser protection and a model no start can be approved.
    if (!n_.browsers || !n_.engine) {
        return APIResponse::notImplemented("/api/session/start");
    }
    if (!body.is_object()) {
        return APIResponse::json(Value{{"status", "error"}, {"error", "bad_json"}});
    }
    // What the session could not carry, or would carry other than asked, is the request's fault, said
    // as such before anything is woken or armed.
    const auto request = readStartRequest(body);
    if (!request) {
        return APIResponse::json(Value{{"status", "error"}, {"error", request.error().error}});
    }
    if (const auto sites = checkSiteRuleCount(n_.browsers->sessionSitePolicy().rules.size()); !sites) {
        return APIResponse::json(Value{{"status", "error"}, {"error", sites.error().error}});
    }

    if (!n_.browsers->sessionPreflightApproved()) {
        const auto snapshot = n_.browsers->readinessSnapshot();
        return APIResponse::json(Value{{"status", "browser_preflight_required"},
                                       {"error", "Check browser protection before warming the model."},
                                       {"internal_error", false},
                                       {"browser", snapshot.browsers},
                                       {"browser_protection", snapshot.protection}},
                                 409);
    }
    const auto warmup = n_.engine->warmupSnapshot();
    if (boolField(warmup, "ready") != true) {
        const auto error = stringField(warmup, "error").value_or("The local model is not ready.");
        return APIResponse::json(Value{{"status", "waiting_for_model"}, {"error", error}},
                                 stringField(warmup, "stage") == "error" ? 500 : 409);
    }
    const auto started = session_->startSession(*request);
    if (started) {
        return APIResponse::json(Value{{"status", "success"}, {"focus_lock", session_->snapshotFocusLock()}});
    }
    // The daemon may have acted before the failure came back: follow it once before answering.
    session_->synchronizeFromPolicyService(std::nullopt, false);
    return APIResponse::json(Value{{"status", "error"}, {"error", describe(started.error())}});
}

APIResponse AgentSessionOperations::handleStop() {
    const auto stopped = session_->stopSession();
    if (stopped) {
        return APIResponse::json(Value{{"status", "success"}});
    }
    if (std::holds_alternative<session::BackendError>(stopped.error())) {
        return APIResponse::json(Value{{"status", "error"},
                                       {"error_code", "focus_lock_active"},
                                       {"error", "Unstoppable Mode is active. The session cannot be stopped."}});
    }
    if (const auto* client = std::get_if<clients::PolicyClientError>(&stopped.error()); client && client->outcomeUnknown()) {
        return engine::EngineClient::stopOutcomeUnknown();
    }
    return APIResponse::json(Value{{"status", "error"}, {"error", describe(stopped.error())}});
}

APIResponse AgentSessionOperations::handleJustify(std::string_view body) {
    return handleJustifyRequest(engine::EngineContract::carriedBody(body));
}

APIResponse AgentSessionOperations::handleJustifyRequest(const Value& body) {
    // Without a model nothing can judge: answered as a path this process does not serve.
    if (!n_.engine) {
        return APIResponse::notImplemented("/api/session/justify_app");
    }
    // What the model cannot take is refused before it is woken: no text, more than its bounds, or a
    // reason that shows nothing.
    Value request;
    const auto explanation = justificationText(body, request);
    if (!explanation) {
        return refusedJustification("The reason is not text. Write why you need this app for your goal.",
                                    "explanation_not_text");
    }
    const auto appName = stringField(request, "app_name").value_or("");
    if (explanation->size() > neighbours::kMaximumExplanationBytes) {
        return refusedJustification("This reason is too long. Shorten it and try again.", "explanation_too_long");
    }
    if (appName.size() > neighbours::kMaximumApplicationNameBytes) {
        return refusedJustification("This application name is too long.", "app_name_too_long");
    }
    if (platform::text::isBlank(*explanation)) {
        return refusedJustification("Write why you need this app for your goal.", "explanation_required");
    }
    const auto goal = session_->state().studyGoal;
    auto result = n_.engine->justifyAppWithLLM(appName, *explanation, goal);
    if (stringField(result, "error_code") == "explanation_too_long") {
        return APIResponse::json(result, 400);
    }
    if (boolField(result, "approved") != true) {
        return APIResponse::json(result);
    }
    if (!session_->addAllowedApp(appName)) {
        return APIResponse::json(Value{{"approved", false},
                                       {"response", "The protection service did not accept this change."},
                                       {"error_code", "policy_change_rejected"}},
                                 409);
    }
    return APIResponse::json(result);
}

} // namespace quenlith::app

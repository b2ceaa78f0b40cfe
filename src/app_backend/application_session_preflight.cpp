/*
 * Decides whether a protected session may be prepared and, if so, has the engine client prepare
 * it. The maintenance coordinator is refreshed first, and the readiness it then reports is tested
 * state by state, the first match ending in a 409. Past those tests a pending completion is
 * imported in the application role, and then the load limits, site policy and local rules are
 * encoded into one body for the prepare call. The order matters: nothing is imported or prepared
 * until readiness is exactly "ready".
 */
#include <array>
#include <utility>

#include "app_backend/quenlith_backend.hpp"
#include "agent_api/request_body.hpp"
#include "engine/engine_contract.hpp"

namespace quenlith::app {

using platform::json::Value;

namespace {

// r with its "status" and "error" set; every other key stays as the coordinator made it.
APIResponse refusal(Value readiness, std::string_view status, std::string_view error) {
    // A readiness that is not an object has no keys to keep, so the answer then carries just the
    // two set below.
    if (!readiness.is_object()) {
        readiness = Value::object();
    }
    readiness["status"] = status;
    readiness["error"] = error;
    return APIResponse::json(readiness, 409);
}

// No value means the state is not one the user can mend by the listed steps; the caller goes on to
// its other tests.
std::optional<std::string_view> actionRequiredMessage(std::string_view readiness) {
    static constexpr std::array<std::pair<std::string_view, std::string_view>, 4> messages = {{
        {"setup_required", "Finish setting up Quenlith before starting a protected session."},
        {"update_required", "Repair Quenlith before starting a protected session."},
        {"repair_required", "Repair Quenlith before starting a protected session."},
        {"background_disabled", "Turn Quenlith on in Background Items before starting a protected session."},
    }};
    for (const auto& [name, message] : messages) {
        if (name == readiness) {
            return message;
        }
    }
    return std::nullopt;
}

} // namespace

APIResponse QuenlithBackend::handleSessionPreflight() {
    n_.maintenance->refresh();
    const auto r = n_.maintenance->readiness();
    // A missing readiness reads as "blocked", which matches none of the named states and so ends
    // in the protection_service_unavailable refusal below.
    const auto readiness = stringField(r, "readiness").value_or("blocked");
    // Tested before the state itself: a readiness of "ready" with in_flight true is still answered
    // as checking_protection.
    if (boolField(r, "in_flight") == true || readiness == "restarting") {
        return refusal(r, "checking_protection", "Quenlith is checking protection.");
    }
    if (const auto message = actionRequiredMessage(readiness)) {
        return refusal(r, "protection_action_required", *message);
    }
    if (readiness == "active") {
        return APIResponse::json(
            Value{{"status", "policy_already_running"},
                  {"error", "A protected session or expiry operation is already in progress."}},
            409);
    }
    if (readiness != "ready") {
        return refusal(r, "protection_service_unavailable",
                       stringField(r, "message")
                           .value_or("Quenlith could not prove that protection is ready. No system files were changed."));
    }
    // A receipt the daemon still holds from an earlier session must be settled before it prepares again.
    if (session_->role() == session::SessionManagerRole::application && !session_->importPendingPolicyCompletion()) {
        // Reached in the application role when the import returned false; the engine client is
        // then not asked to prepare.
        return APIResponse::json(Value{{"status", "error"}, {"error", "Could not save the previous session result."}}, 409);
    }

    Value body = Value::object();
    const auto config = n_.engine->currentConfig();
    // A limit the configuration lacks is left out of the body rather than sent as null.
    for (const char* key : {"cpu_percent", "gpu_percent"}) {
        if (config.is_object() && config.contains(key)) {
            body[key] = config[key];
        }
    }
    body["site_policy"] = n_.browsers->sitePolicy();
    body["rules"] = localRules();
    return n_.engineClient->prepare(engine::EngineContract::encode(body));
}

} // namespace quenlith::app

#include <utility>

#include "app_backend/quenlith_backend.hpp"
#include "agent_api/request_body.hpp"
#include "engine/engine_contract.hpp"

namespace quenlith::app {

using platform::json::Value;

Value QuenlithBackend::localRules() const {
    Value array = Value::array();
    for (const auto& rule : n_.browsers->rules()) {
        array.push_back(Value{{"id", rule.id}, {"host", rule.host}, {"include_subdomains", rule.includeSubdomains},
                              {"action", rule.action}});
    }
    return array;
}

QuenlithBackend::Answer QuenlithBackend::getBrowserRead(const Query&, std::string_view path) {
    if (!n_.engineClient || !n_.browsers) {
        return std::nullopt;
    }
    return handleBrowserRead(path);
}

// Browser protection runs in the agent: ask it first; while no session runs, an agent that cannot
// answer is replaced by the application's own configuration, and the status carries the application's
// rules (the ones the rules route replaces) in place of the agent's.
APIResponse QuenlithBackend::handleBrowserRead(std::string_view path) {
    const bool running = session_->snapshotRunning();
    // A read sends the agent an empty object: an empty body would reach its route as text that is no JSON.
    auto answer = n_.engineClient->passiveResponse(path, "{}");
    const bool status = path == "/api/browser/status";
    if (answer.status != 200) {
        if (running) {
            return answer;
        }
        if (status) {
            return APIResponse::json(Value{{"profiles", Value::array()},
                                           {"state", "not_checked"},
                                           {"engine_available", false},
                                           {"rules", localRules()}});
        }
        if (path == "/api/browser/debug") {
            return APIResponse::json(n_.browsers->debugSnapshot());
        }
        return APIResponse::json(Value{{"decisions", Value::array()}});
    }
    if (!status || running) {
        return answer;
    }
    auto decoded = engine::EngineContract::decode(answer.body);
    if (!decoded || !decoded->is_object()) {
        return answer;
    }
    (*decoded)["rules"] = localRules();
    return APIResponse::json(*decoded);
}

QuenlithBackend::Answer QuenlithBackend::postBrowserFix(std::string_view, std::string_view body) {
    if (!n_.engineClient || !n_.browsers) {
        return std::nullopt;
    }
    const auto browser = stringField(bodyObjectOrEmpty(body), "browser").value_or("");
    std::optional<std::string> state;
    const auto agent = n_.engineClient->request("/api/browser/status", "{}");
    if (const auto decoded = engine::EngineContract::decode(agent.body); decoded && decoded->is_object()) {
        const auto profiles = decoded->find("profiles");
        if (profiles != decoded->end() && profiles->is_array()) {
            bool allObjects = true;
            for (const auto& profile : *profiles) {
                allObjects = allObjects && profile.is_object();
            }
            if (allObjects) {
                for (const auto& profile : *profiles) {
                    if (stringField(profile, "browser") == browser) {
                        state = stringField(profile, "state");
                        break;
                    }
                }
            }
        }
    }
    if (n_.browsers->fix(browser, state)) {
        return APIResponse::json(Value{{"status", "opened"}});
    }
    return APIResponse::json(Value{{"status", "error"}, {"error", "browser_fix_unavailable"}}, 400);
}

} // namespace quenlith::app

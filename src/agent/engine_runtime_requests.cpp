/*
 * Turns request frames and preparation frames into encoded replies for the agent's runtime. A
 * request is decoded, checked for unknown keys, counted against a budget unless its path is
 * answered at once, and routed. A preparation is checked under the lock, then finished on the
 * global queue, where the policy service's state is read, the browser coordinator is started if
 * needed, and the settings are applied before the preflight. Both paths share the flags and
 * counters guarded by lock_, which is released before routing, replying or calling the
 * coordinator.
 */
#include <utility>

#include "engine/engine_contract.hpp"
#include "platform/json/parse.hpp"
#include "agent/engine_runtime.hpp"

namespace quenlith::agent {

using neighbours::APIResponse;
using engine::EngineContract;
using platform::json::Value;

namespace {

// The listed keys are permitted, not required: an empty object passes, while one extra key, such
// as "extra" beside "path", fails the whole object.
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

// A missing key or a value that is no array gives an empty list, and items that are not strings
// are dropped: ["a", 3, "b"] yields "a" and "b".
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

} // namespace

// The frame's payload is always an object: a body that does not parse, or parses to something
// else, becomes {} while the response's status is kept.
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
    // These paths bypass the budget, so they are still answered when every waiting place is taken.
    if (answeredAtOnce(path)) {
        return encode(route(path, body));
    }
    {
        platform::locks::LockGuard guard(lock_);
        if (waitingRequests_ >= waitingRequestBudget) {
            return encode(APIResponse::json(
                Value{{"status", "error"}, {"error", "The background engine is busy. Please try again."}}, 503));
        }
        ++waitingRequests_;
    }
    // Gives the place back on every way out, including an exception from route. It is declared
    // after the guard's block has closed because its destructor takes lock_ again.
    struct Release {
        EngineRuntime& runtime;
        ~Release() {
            platform::locks::LockGuard guard(runtime.lock_);
            --runtime.waitingRequests_;
        }
    } release{*this};
    return encode(route(path, body));
}

bool EngineRuntime::preparationPossible() {
    // The caller must hold lock_, so that the answer and the flag change based on it form one
    // step.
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
        platform::locks::LockGuard guard(lock_);
        if (!f_.recoveryResolved || f_.validatingPreparation || !preparationPossible()) {
            reply(encode(APIResponse::error("preparation_unavailable", 409)));
            return;
        }
        // Set under the same lock as the check above, so of two simultaneous preparations one goes
        // on and the other gets 409.
        f_.validatingPreparation = true;
    }
    // Queued work does not keep the runtime alive; if the runtime is gone by then, the reply is
    // released without being called.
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
            // Cleared before the reply goes out, so a caller that prepares again as soon as it has
            // its answer is not refused because of this run.
            platform::locks::LockGuard guard(self->lock_);
            self->f_.validatingPreparation = false;
        }
        reply(encode(*response));
        // Shutdown comes after the reply, so the 503 is handed over before the runtime starts to
        // stop.
        if (failedBrowserStart) {
            // A prepared but unprotected agent is not kept.
            self->shutdown(false);
        }
    });
}

// Steps after the synchronous checks; no value when the browser coordinator could not start.
std::optional<APIResponse> EngineRuntime::prepareAfterValidation(const Value& request) {
    // Asked without holding lock_. A missing status or snapshot counts as not idle, as does a
    // maintenance phase.
    const auto status = o_.neighbours->daemonStatus();
    if (!status || status->phase != policy::PolicyPhase::idle || status->health != policy::PolicyServiceHealth::ready ||
        !status->snapshot || status->snapshot->maintenancePhase().has_value()) {
        return APIResponse::error("guardian_not_idle", 409);
    }
    bool browserStarted = false;
    {
        platform::locks::LockGuard guard(lock_);
        // Checked again because lock_ was released since prepare looked, and a start or shutdown
        // may have begun meanwhile.
        if (!preparationPossible()) {
            return APIResponse::error("preparation_unavailable", 409);
        }
        if (!f_.preparing) {
            // The first preparation fixes the window; later ones do not move it.
            f_.preparationDeadline = uptime() + EngineContract::preparationSeconds;
        }
        f_.preparing = true;
        browserStarted = f_.browserStarted;
    }
    // The flag was copied under the lock so that start runs without it; validatingPreparation
    // keeps a second preparation from starting the coordinator at the same time.
    if (!browserStarted) {
        if (auto started = o_.browsers->start(); !started) {
            return std::nullopt;
        }
        platform::locks::LockGuard guard(lock_);
        f_.browserStarted = true;
    }
    // The settings go in before the preflight, so its result is taken with the new policy and
    // rules in place.
    applyPreparation(request);
    const auto preflight = o_.browsers->beginSessionPreflight();
    const auto readiness = o_.browsers->readinessSnapshot();
    const Value payload{{"status", preflight.ready ? "success" : "waiting_for_browser_protection"},
                        {"error", preflight.ready ? std::string() : preflight.message},
                        {"internal_error", preflight.internalError},
                        {"browser", readiness.browsers},
                        {"browser_protection", readiness.protection}};
    // Not being ready is 409 when the browsers still have to be protected, and 500 only when the
    // preflight reports an internal error.
    return APIResponse::json(payload, preflight.ready ? 200 : preflight.internalError ? 500 : 409);
}

void EngineRuntime::applyPreparation(const Value& request) {
    // Each setting is optional: one that is absent or of the wrong type leaves the current value
    // alone. A policy that is present replaces both lists, so an omitted list becomes empty.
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
            // Only a literal true widens the rule to subdomains; an absent or non-boolean value
            // keeps it to the host.
            rule.includeSubdomains = sub != entry.end() && sub->is_boolean() && sub->get<bool>();
            const auto action = entry.find("action");
            rule.action = action != entry.end() && action->is_string() ? action->get<std::string>() : "redirect";
            rules.push_back(std::move(rule));
        }
        // The whole set is replaced, so an empty array, or one whose entries were all skipped,
        // removes the earlier rules.
        o_.browsers->replaceRules(rules);
    }
    for (const auto* key : {"cpu_percent", "gpu_percent"}) {
        const auto it = request.find(key);
        if (it == request.end() || !it->is_number_integer()) {
            continue;
        }
        const auto value = it->get<std::int64_t>();
        // Limited while still 64 bits wide, so the cast cannot overflow: 5000000000 becomes 1000,
        // -2000 becomes -1000 and 80 stays 80.
        const int clamped = value > 1000 ? 1000 : value < -1000 ? -1000 : static_cast<int>(value);
        // Compared as a string_view, since == on two char pointers would compare addresses instead
        // of text.
        if (std::string_view(key) == "cpu_percent") {
            o_.engine->setCpuPercent(clamped);
        } else {
            o_.engine->setGpuPercent(clamped);
        }
    }
}

} // namespace quenlith::agent

/*
 * Carries out the application's write requests. A POST is first held against the data-removal
 * freeze, then matched to a member function that checks its neighbours, reads the body, acts, and
 * answers with the state as it stands afterwards. Some routes change local stores, others pass the
 * request to the agent through the engine client. Changes to the blocking option, the site rules
 * and the site policy are refused while a session runs, and starting a session is bracketed with
 * the maintenance neighbour so that it does not overlap an installation or removal.
 */
#include <algorithm>
#include <array>
#include <utility>

#include "app_backend/quenlith_backend.hpp"
#include "agent_api/request_body.hpp"
#include "agent_api/start_request.hpp"
#include "engine/engine_contract.hpp"

namespace quenlith::app {

using platform::json::Value;

namespace {

const std::string_view kFrozenForRemoval = "Saved data removal has started. Quit and reopen Quenlith to continue.";

// The preference keys a request may set. "_legacy_migrated" is left out: the store's validation of the
// preferences refuses it, so a request naming it is refused here, before anything is written.
constexpr std::array<std::string_view, 6> kPreferenceKeys = {"theme", "ask_before_blocking", "accent",
                                                             "daily_goal_min", "update_snooze", "audio"};

// For the routes that put their reason under "error"; those that answer with "message" build their
// object themselves.
APIResponse statusError(std::string_view error, int status) {
    return APIResponse::json(Value{{"status", "error"}, {"error", error}}, status);
}

} // namespace

// Several paths share postForwarded, which is why each function is given the path as well as the
// body.
const QuenlithBackend::PostRoute QuenlithBackend::applicationPostRoutes[] = {
    {"/api/preferences", &QuenlithBackend::postPreferences},
    {"/api/models/preload", &QuenlithBackend::postPreload},
    {"/api/models/download/start", &QuenlithBackend::postDownloadStart},
    {"/api/browser/fix", &QuenlithBackend::postBrowserFix},
    {"/api/update/check", &QuenlithBackend::postUpdateCheck},
    {"/api/update/download", &QuenlithBackend::postUpdateDownload},
    {"/api/update/install", &QuenlithBackend::postUpdateInstall},
    {"/api/protection/ensure", &QuenlithBackend::postProtectionEnsure},
    {"/api/protection/remove", &QuenlithBackend::postProtectionRemove},
    {"/api/settings/uninstall", &QuenlithBackend::postUninstall},
    {"/api/session/preflight", &QuenlithBackend::postPreflight},
    {"/api/session/start", &QuenlithBackend::postSessionStart},
    {"/api/session/stop", &QuenlithBackend::postForwarded},
    {"/api/session/acknowledge_blocked", &QuenlithBackend::postForwarded},
    {"/api/session/justify_app", &QuenlithBackend::postForwarded},
    {"/api/session/cancel-preparation", &QuenlithBackend::postForwarded},
    {"/api/browser/rules", &QuenlithBackend::postRules},
    {"/api/site-policy", &QuenlithBackend::postSitePolicy},
    {"/api/block-settings", &QuenlithBackend::postBlockSettings},
    {"/api/session/block-app", &QuenlithBackend::postForwarded},
    {"/api/llm/config", &QuenlithBackend::postLlmConfig},
    {"/api/history/save", &QuenlithBackend::postHistorySave},
    {"/api/history/delete", &QuenlithBackend::postHistoryDelete},
    {"/api/history/clear", &QuenlithBackend::postHistoryClear},
    {"/api/history/import", &QuenlithBackend::postHistoryImport},
};

APIResponse QuenlithBackend::handlePOST(std::string_view path, std::string_view body) {
    // Once saved-data removal began nothing may change, whatever the path.
    if (n_.stateStore && n_.stateStore->isFrozenForDataRemoval()) {
        // The test comes before the route lookup, so even an unknown path gets this 409 during
        // removal. Without a state store there is nothing to freeze and the test is skipped.
        return APIResponse::json(Value{{"status", "error"}, {"message", kFrozenForRemoval}}, 409);
    }
    // The path appears twice: once to match the table and once as the first argument of the chosen
    // function.
    if (auto answer = answerRoute(applicationPostRoutes, *this, path, path, body)) {
        return std::move(*answer);
    }
    return APIResponse::notImplemented(path);
}

// Merges the given keys into the stored preferences. Only a real change of "ask_before_blocking"
// has to wait for an idle session; the other keys are written at any time.
QuenlithBackend::Answer QuenlithBackend::postPreferences(std::string_view, std::string_view body) {
    if (!n_.stateStore) {
        return std::nullopt;
    }
    const auto request = bodyObject(body);
    if (!request) {
        // A body without an object is an error here, unlike in the routes that read it as an empty
        // one.
        return statusError("invalid_preferences", 400);
    }
    for (const auto& [key, value] : request->items()) {
        // One unknown key refuses the whole request, so a mix of known and unknown keys is never
        // half applied.
        if (std::find(kPreferenceKeys.begin(), kPreferenceKeys.end(), key) == kPreferenceKeys.end()) {
            return statusError("invalid_preferences", 400);
        }
    }
    const auto requested = boolField(*request, "ask_before_blocking");
    bool changesAsk = false;
    if (requested) {
        const auto stored = n_.stateStore->preference("ask_before_blocking");
        // A missing or non-boolean stored value counts as true. On a fresh store a request for
        // true therefore changes nothing and passes during a session, while a request for false
        // counts as a change.
        const bool current = stored && stored->is_boolean() ? stored->get<bool>() : true;
        changesAsk = *requested != current;
    }
    // Maintenance is needed only for the guarded change, so without it the other preferences can
    // still be saved.
    if (changesAsk && !n_.maintenance) {
        return std::nullopt;
    }
    // Shared by the guarded and the plain path below; it returns whether the store accepted the
    // change.
    auto merge = [&]() {
        return n_.stateStore->mutate([&](Value& document) {
            // Starts from the stored object so that keys the request does not name survive; a
            // missing or wrongly typed entry is replaced by an empty object.
            auto preferences = document.contains("preferences") && document["preferences"].is_object()
                                   ? document["preferences"]
                                   : Value::object();
            for (const auto& [key, value] : request->items()) {
                // A given key replaces its old value whole: {"theme": "dark"} leaves "accent"
                // alone, but a nested object is not merged with the stored one.
                preferences[key] = value;
            }
            document["preferences"] = std::move(preferences);
        });
    };
    if (changesAsk) {
        const bool changed = n_.maintenance->changeIdleSessionOptions([&]() {
            // Tested inside the callback, directly before the write, so the answer about a running
            // session is not one taken before the maintenance call began.
            if (session_->snapshotRunning() || admissionUncertain()) {
                return false;
            }
            return merge();
        });
        // A running session, an uncertain admission, a refusal by maintenance and a failed write
        // all come back as false and share this message.
        if (!changed) {
            return statusError("Session options are frozen until the current session ends.", 409);
        }
    } else if (!merge()) {
        // On the plain path a change the store does not take is reported as invalid preferences.
        return statusError("invalid_preferences", 400);
    }
    // The answer is the whole stored object read back, not just the keys that were sent.
    return APIResponse::json(n_.stateStore->dictionary("preferences").value_or(Value::object()));
}

QuenlithBackend::Answer QuenlithBackend::postPreload(std::string_view path, std::string_view body) {
    if (!n_.engineClient) {
        return std::nullopt;
    }
    const auto goal = stringField(bodyObjectOrEmpty(body), "study_goal").value_or("");
    // A new body is built from the goal alone, so other fields of the request do not reach the
    // agent; a missing goal is sent as empty text.
    return n_.engineClient->request(path, engine::EngineContract::encode(Value{{"study_goal", goal}}));
}

QuenlithBackend::Answer QuenlithBackend::postDownloadStart(std::string_view, std::string_view) {
    if (!n_.downloads) {
        return std::nullopt;
    }
    n_.downloads->startDownload();
    // Read after the start call, so the answer describes the download as it stands once the
    // request was made.
    return APIResponse::json(n_.downloads->statusDict());
}

QuenlithBackend::Answer QuenlithBackend::postUpdateCheck(std::string_view, std::string_view) {
    if (!n_.updates) {
        return std::nullopt;
    }
    n_.updates->checkNow();
    return APIResponse::json(n_.updates->statusDict());
}

QuenlithBackend::Answer QuenlithBackend::postUpdateDownload(std::string_view, std::string_view) {
    if (!n_.updates) {
        return std::nullopt;
    }
    n_.updates->startDownload();
    return APIResponse::json(n_.updates->statusDict());
}

QuenlithBackend::Answer QuenlithBackend::postUpdateInstall(std::string_view, std::string_view) {
    if (!n_.updates) {
        return std::nullopt;
    }
    return APIResponse::json(n_.updates->applyStagedUpdate());
}

QuenlithBackend::Answer QuenlithBackend::postProtectionEnsure(std::string_view, std::string_view) {
    if (!n_.maintenance) {
        return std::nullopt;
    }
    // A false result is not yet an error: the readiness read next decides between a 409 with its
    // message and a plain "cancelled".
    if (n_.maintenance->ensureCurrent()) {
        return APIResponse::json(Value{{"status", "accepted"}});
    }
    const auto readiness = n_.maintenance->readiness();
    if (stringField(readiness, "operation_state") == "error") {
        const auto message =
            stringField(readiness, "message").value_or("Quenlith could not complete the protection operation.");
        return APIResponse::json(Value{{"status", "error"}, {"message", message}}, 409);
    }
    return APIResponse::json(Value{{"status", "cancelled"}});
}

QuenlithBackend::Answer QuenlithBackend::postProtectionRemove(std::string_view, std::string_view) {
    if (!n_.maintenance) {
        return std::nullopt;
    }
    // The scope is fixed here and the body is not read, so a request to this path cannot widen
    // what is removed; postUninstall is the route that takes a choice.
    const auto result = n_.maintenance->remove(policy::PolicyProductScope::guardianRemove, false);
    return APIResponse::json(result.body(), result.httpStatus());
}

QuenlithBackend::Answer QuenlithBackend::postUninstall(std::string_view, std::string_view body) {
    if (!n_.maintenance) {
        return std::nullopt;
    }
    const auto selection = clients::removalSelection(body);
    // Without a readable selection the request ends here, before maintenance is asked to remove
    // anything.
    if (!selection) {
        return APIResponse::json(Value{{"status", "error"}, {"message", "Choose saved data, installation, or both."}}, 400);
    }
    const auto result = n_.maintenance->remove(*selection);
    return APIResponse::json(result.body(), result.httpStatus());
}

QuenlithBackend::Answer QuenlithBackend::postPreflight(std::string_view, std::string_view) {
    // The preflight is answered only when all four neighbours are present, so the handler is never
    // entered with one of them absent.
    if (!n_.maintenance || !n_.engineClient || !n_.engine || !n_.browsers) {
        return std::nullopt;
    }
    return handleSessionPreflight();
}

// Reserves the start with maintenance, saves the blocking option if one was given, forwards the
// request to the agent and releases the reservation. The order matters: the option is stored
// before the agent is asked to start.
QuenlithBackend::Answer QuenlithBackend::postSessionStart(std::string_view path, std::string_view body) {
    if (!n_.maintenance || !n_.engineClient) {
        return std::nullopt;
    }
    // The one reading of the body in this process: the option is read from it and it goes to the agent
    // as read.
    const auto carried = engine::EngineContract::carriedBody(body);
    const auto askBeforeBlocking = boolField(carried, "ask_before_blocking");
    // Decided before the reservation is taken, so this return has nothing to release.
    if (askBeforeBlocking && !n_.stateStore) {
        return std::nullopt;
    }
    // Once this succeeds, every return below must be preceded by endSessionStart; a new early
    // return has to keep that pairing, or the reservation would stay held.
    if (!n_.maintenance->beginSessionStart()) {
        return APIResponse::json(Value{{"error", "An installation or removal operation is in progress."}}, 409);
    }
    if (askBeforeBlocking) {
        // The tests run left to right and stop at the first failure, so the store is not touched
        // while a session runs or its admission is uncertain.
        const bool saved = !session_->snapshotRunning() && !admissionUncertain() &&
                           n_.stateStore->mutate([&](Value& document) {
                               // A missing or wrongly typed entry is replaced first, so that the
                               // assignment below has an object to go into; an existing object
                               // keeps its other keys.
                               if (!document.contains("preferences") || !document["preferences"].is_object()) {
                                   document["preferences"] = Value::object();
                               }
                               document["preferences"]["ask_before_blocking"] = *askBeforeBlocking;
                           });
        // A failed save stops the start: the agent is not asked, and the reservation is released
        // before the answer.
        if (!saved) {
            n_.maintenance->endSessionStart();
            return APIResponse::json(Value{{"error", "Could not save the session option."}}, 409);
        }
    }
    // The reservation is held until the agent has answered. A refusal by the agent does not undo
    // the option saved above.
    auto answer = n_.engineClient->forward(path, carried);
    n_.maintenance->endSessionStart();
    return answer;
}

QuenlithBackend::Answer QuenlithBackend::postForwarded(std::string_view path, std::string_view body) {
    if (!n_.engineClient) {
        return std::nullopt;
    }
    // Path and body go to the agent untouched, and its answer comes back unchanged; checking the
    // fields is left to the agent.
    return n_.engineClient->request(path, body);
}

// Replaces the whole rule list, never adding to it. A request whose "rules" is absent or not an
// array therefore empties the list.
QuenlithBackend::Answer QuenlithBackend::postRules(std::string_view, std::string_view body) {
    if (!n_.browsers) {
        return std::nullopt;
    }
    if (session_->snapshotRunning()) {
        return statusError("Site rules are frozen until the current session ends.", 409);
    }
    const auto request = bodyObjectOrEmpty(body);
    std::vector<neighbours::BrowserRule> rules;
    const auto it = request.find("rules");
    // More rules than a session can carry are refused whole, before any is read: none would be kept.
    if (it != request.end() && it->is_array()) {
        if (const auto bounded = checkSiteRuleCount(it->size()); !bounded) {
            return statusError(bounded.error().error, 400);
        }
    }
    if (it != request.end() && it->is_array()) {
        for (const auto& element : *it) {
            if (!element.is_object()) {
                // An element that is no object voids the list, including rules already read: [A,
                // 5, B] stores nothing.
                rules.clear();
                break;
            }
            const auto id = stringField(element, "id");
            const auto host = stringField(element, "host");
            if (!id || !host) {
                // An object without a text "id" or "host" is only skipped, so [A, {"id": "x"}, B]
                // stores A and B.
                continue;
            }
            rules.push_back(neighbours::BrowserRule{*id, *host, boolField(element, "include_subdomains").value_or(false),
                                                 stringField(element, "action").value_or("redirect")});
        }
    }
    n_.browsers->replaceRules(rules);
    // The rules are read back from the browser neighbour, so the caller sees what is now held
    // instead of an echo of its request.
    return APIResponse::json(Value{{"status", "ok"}, {"rules", localRules()}});
}

QuenlithBackend::Answer QuenlithBackend::postSitePolicy(std::string_view, std::string_view body) {
    if (!n_.browsers) {
        return std::nullopt;
    }
    if (session_->snapshotRunning()) {
        return statusError("Site policy is frozen until the current session ends.", 409);
    }
    const auto request = bodyObjectOrEmpty(body);
    // Only the exact text "allowlist" selects that mode; another text, another type or no mode at
    // all means "blocklist".
    const std::string mode = stringField(request, "mode") == "allowlist" ? "allowlist" : "blocklist";
    // Both lists are read and handed on whatever the mode, and a missing one becomes empty.
    auto blocklist = stringArrayField(request, "blocklist").value_or(std::vector<std::string>{});
    auto allowlist = stringArrayField(request, "allowlist").value_or(std::vector<std::string>{});
    // Each host of the mode's list becomes a rule of the session: a list longer than a session holds
    // is refused whole, before its hosts are read.
    if (const auto bounded = checkSiteRuleCount(mode == "allowlist" ? allowlist.size() : blocklist.size()); !bounded) {
        return statusError(bounded.error().error, 400);
    }
    n_.browsers->replaceSitePolicy(mode, blocklist, allowlist);
    auto answer = n_.browsers->sitePolicy();
    if (!answer.is_object()) {
        // Gives the status below an object to be written into when the neighbour's answer is of
        // another type.
        answer = Value::object();
    }
    answer["status"] = "ok";
    return APIResponse::json(answer);
}

QuenlithBackend::Answer QuenlithBackend::postBlockSettings(std::string_view, std::string_view) {
    // The body is not read; the answer is the same snapshot the GET route gives.
    return APIResponse::json(session::SessionManager::blockSettingsSnapshot());
}

QuenlithBackend::Answer QuenlithBackend::postLlmConfig(std::string_view, std::string_view body) {
    if (!n_.engine) {
        return std::nullopt;
    }
    const auto request = bodyObjectOrEmpty(body);
    // The engine clamps the shares; out-of-range requests only need to survive the narrowing.
    auto share = [](std::int64_t value) { return static_cast<int>(std::clamp<std::int64_t>(value, -1000000, 1000000)); };
    // The two shares are independent: an absent or non-integer field leaves its setting as it was.
    // A value such as 5,000,000,000, too large for a 32-bit int, reaches the engine as 1,000,000.
    if (const auto cpu = integerField(request, "cpu_percent")) {
        n_.engine->setCpuPercent(share(*cpu));
    }
    if (const auto gpu = integerField(request, "gpu_percent")) {
        n_.engine->setGpuPercent(share(*gpu));
    }
    return APIResponse::json(n_.engine->currentConfig());
}

QuenlithBackend::Answer QuenlithBackend::postHistorySave(std::string_view, std::string_view body) {
    const auto request = bodyObjectOrEmpty(body);
    const auto it = request.find("settings");
    // Settings of another type count as none, so the session manager is always given an object.
    const auto settings = it != request.end() && it->is_object() ? *it : Value::object();
    return APIResponse::json(Value{{"history", session_->saveSessionHistory(settings)}});
}

QuenlithBackend::Answer QuenlithBackend::postHistoryDelete(std::string_view, std::string_view body) {
    // A missing id is passed on as empty text; the answer carries the list the manager returns,
    // whether or not an entry matched.
    const auto id = stringField(bodyObjectOrEmpty(body), "id").value_or("");
    return APIResponse::json(Value{{"history", session_->deleteSessionHistory(id)}});
}

QuenlithBackend::Answer QuenlithBackend::postHistoryClear(std::string_view, std::string_view) {
    return APIResponse::json(Value{{"history", session_->clearSessionHistory()}});
}

QuenlithBackend::Answer QuenlithBackend::postHistoryImport(std::string_view, std::string_view body) {
    const auto request = bodyObjectOrEmpty(body);
    const auto it = request.find("history");
    // Anything but an array is imported as an empty list, so a malformed request gets the normal
    // answer shape, not an error.
    const auto items = it != request.end() && it->is_array() ? *it : Value::array();
    return APIResponse::json(Value{{"history", session_->importSessionHistory(items)}});
}

} // namespace quenlith::app

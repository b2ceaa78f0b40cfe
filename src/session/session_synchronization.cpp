/*
 * Brings the session state into line with the policy service and builds the status views read from
 * it. A synchronization reads the service's status, drops it if it is older than the state held,
 * copies its fields, hands the site policy to browser protection and finally clears a session that
 * has ended. It lets go of lock_ between these steps, so the later ones compare the store
 * generation again before they act on the state. In the application, the running and focus lock
 * flags come from the engine client's cached status; elsewhere they come from the state itself.
 */
#include <algorithm>

#include "session/session_manager.hpp"

namespace quenlith::session {

using platform::json::Value;
using policy::PolicyPhase;

namespace {

// Clears the in-flight flag of the pass that set it, whatever way the pass ends. The flag is guarded
// by `lock`, which the clearing takes.
class RefreshOwnership {
public:
    RefreshOwnership(platform::locks::CheckedRecursiveMutex& lock, bool* flag, bool owns)
        : lock_(lock), flag_(flag), owns_(owns) {}
    ~RefreshOwnership() {
        if (owns_) {
            platform::locks::LockGuard guard(lock_);
            *flag_ = false;
        }
    }
    // A copy would clear the flag a second time, perhaps after another pass had set it.
    RefreshOwnership(const RefreshOwnership&) = delete;
    RefreshOwnership& operator=(const RefreshOwnership&) = delete;

private:
    platform::locks::CheckedRecursiveMutex& lock_;
    bool* flag_ PT_GUARDED_BY(lock_);
    // False for a pass that found the flag already set; its destructor then leaves the flag to the
    // pass that set it.
    bool owns_;
};

// Two absent IDs compare equal, so the revision test in the synchronization applies to them as
// well.
bool sameSession(const std::optional<std::string>& a, const std::optional<std::string>& b) { return a == b; }

} // namespace

// A plain call returns if a pass is already at work. A call with a minimum generation or `force`
// runs beside that pass, so two can overlap and the generation checks decide which result stands.
void SessionManager::synchronizeFromPolicyService(std::optional<std::int64_t> minimumGeneration, bool force) {
    bool owns = false;
    {
        platform::locks::LockGuard guard(lock_);
        if (!policyRefreshInFlight_) {
            policyRefreshInFlight_ = true;
            owns = true;
        } else if (!minimumGeneration && !force) {
            return;
        }
    }
    // Declared ahead of the early returns below, so that each of them clears the flag this pass
    // set.
    const RefreshOwnership ownership(lock_, &policyRefreshInFlight_, owns);

    const auto read = deps_.policy->status();
    if (!read) {
        return;
    }
    const auto& status = *read;
    // With a minimum of 8, a status of generation 7 is too old for the caller and changes nothing.
    // Without a minimum, only a negative generation is refused here.
    if (minimumGeneration ? status.storeGeneration < *minimumGeneration : status.storeGeneration < 0) {
        return;
    }

    const bool running = status.phase == PolicyPhase::arming || status.phase == PolicyPhase::active ||
                         status.phase == PolicyPhase::expiring;
    {
        platform::locks::LockGuard guard(lock_);
        // Overlapping passes can finish out of order, and an older status must not overwrite a
        // newer one. Equal numbers are let through, so a repeated read still refreshes the
        // remaining time.
        if (status.storeGeneration < s_.policyStoreGeneration ||
            (sameSession(status.sessionID, s_.policySessionID) && status.sessionRevision < s_.policySessionRevision)) {
            return;
        }
        s_.policyStoreGeneration = status.storeGeneration;
        s_.admissionUncertain = false;
        s_.timingMode = status.timingMode.value_or("pause_while_powered_off");
        s_.finishAtUTCMS = status.finishAtUTCMS;
        s_.timeSource = status.timeSource.value_or("continuous");
        if (running) {
            // Worked out before the fields it compares are overwritten. The goal, length, start
            // time and blocking preference are taken only for a new session; later refreshes leave
            // them alone.
            const bool isNew = !s_.isRunning || status.sessionID != s_.policySessionID;
            s_.isRunning = true;
            s_.focusLock = status.mode == policy::PolicyMode::unstoppable;
            s_.policySessionID = status.sessionID;
            s_.policySessionRevision = status.sessionRevision;
            // This value and the clock reading after it form a pair: policyElapsedSeconds counts
            // down from one by the time passed since the other.
            s_.policyRemainingMS = status.remainingMS;
            s_.policyRemainingObservedAt = continuousNow();
            s_.policyPhase = status.phase;
            if (isNew) {
                s_.askBeforeBlocking =
                    storage::QuenlithStateStore::browserPreferencesSnapshot(deps_.stateStore->storage()).askBeforeBlocking;
                s_.studyGoal = status.goal.value_or("Protected focus session");
                // A planned length of zero falls back to the remaining time. Minutes round up, so
                // 90,000 ms gives 2, and if both values are zero the length is 1.
                const std::uint64_t planned = status.plannedDurationMS != 0 ? status.plannedDurationMS : status.remainingMS;
                s_.durationMinutes =
                    planned == 0 ? 1 : static_cast<std::int64_t>(planned / 60000 + (planned % 60000 != 0 ? 1 : 0));
                const double now = wallSeconds();
                // The start is dated back by the time already used: with 1,500,000 ms planned and
                // 900,000 ms remaining, it lies 600 seconds before now.
                s_.startTime = planned > status.remainingMS
                                   ? now - static_cast<double>(planned - status.remainingMS) / 1000.0
                                   : now;
                // Makes classifyPage drop answers still under way for the previous session.
                ++s_.sessionEpoch;
            }
        }
    }

    // The daemon's site policy for the active session goes to browser protection.
    if (status.phase == PolicyPhase::active && status.remainingMS > 0 && status.snapshot && status.sessionID &&
        status.snapshot->policyDigest() && status.snapshot->siteMode()) {
        const auto& snapshot = *status.snapshot;
        std::vector<neighbours::BrowserRule> rules;
        rules.reserve(snapshot.siteRules().size());
        for (const auto& rule : snapshot.siteRules()) {
            rules.push_back(neighbours::BrowserRule{rule.id(), rule.host(), rule.includeSubdomains(), rule.action()});
        }
        bool adopted = false;
        {
            // The state may have moved on since the status was stored, so generation, session,
            // revision and phase must all still match. Adopting within the same hold keeps that
            // true during the call.
            platform::locks::LockGuard guard(lock_);
            if (deps_.browsers && s_.policyStoreGeneration == status.storeGeneration && s_.policySessionID &&
                s_.policySessionID == status.sessionID && s_.policySessionRevision == status.sessionRevision &&
                s_.policyPhase == PolicyPhase::active) {
                adopted = deps_.browsers->adoptGuardianPolicy(*status.sessionID, status.sessionRevision,
                                                              *snapshot.policyDigest(), rules, *snapshot.siteMode(),
                                                              snapshot.browserGraceRemainingMS(),
                                                              snapshot.browserLeaseHealthy());
            }
        }
        // Left until this block's hold on lock_ has ended, because a heartbeat calls the policy
        // service.
        if (adopted) {
            reportBrowserHealth();
        }
    }

    // The end of a session.
    bool ended = false;
    {
        platform::locks::LockGuard guard(lock_);
        if (s_.policyStoreGeneration == status.storeGeneration) {
            // Browsers are told of an end in any phase but active, and also in active with no time
            // left. The session state itself is cleared only at idle.
            const bool liveActive = status.phase == PolicyPhase::active && status.remainingMS > 0;
            if (!liveActive && s_.policySessionID) {
                tellBrowsersSessionEnded();
            }
            if (status.phase == PolicyPhase::idle) {
                if (s_.policySessionID) {
                    endSessionState(true);
                }
                // Set even when no session was held here, so a waiting completion is still
                // imported.
                ended = true;
            }
        } else {
            // Another pass has stored a different generation, so the state is left alone; an idle
            // status still leads to the import.
            ended = status.phase == PolicyPhase::idle;
        }
    }
    if (ended && isApplication()) {
        importPendingPolicyCompletion();
    }
}

// Elapsed time is derived from what remains. With 25 minutes planned and 900,000 ms remaining as
// of 30 seconds ago, 870 seconds are left and 630 have elapsed. The caller must hold lock_.
double SessionManager::policyElapsedSeconds(std::uint64_t now) const {
    // `now` is unsigned, so the order is tested before subtracting; a later observation would
    // otherwise wrap to a huge value.
    const double passed = now > s_.policyRemainingObservedAt
                              ? static_cast<double>(now - s_.policyRemainingObservedAt) / 1e9
                              : 0.0;
    const double remaining = std::max(static_cast<double>(s_.policyRemainingMS) / 1000.0 - passed, 0.0);
    return std::max(static_cast<double>(s_.durationMinutes) * 60.0 - remaining, 0.0);
}

double SessionManager::elapsedSeconds() {
    lock_.expectHeld();
    if (!s_.isRunning) {
        return 0;
    }
    // A policy session follows the continuous clock and the service's remaining time; any other
    // session is measured by wall time from its start.
    if (s_.policySessionID) {
        return policyElapsedSeconds(continuousNow());
    }
    return wallSeconds() - s_.startTime;
}

Value SessionManager::blockSettingsSnapshot() {
    return Value{{"intervention_type", "redirect"}, {"block_duration", 300}, {"interrupt_duration", 15}, {"interrupt_grace", 300}};
}

// lock_ is held throughout, so the session fields in one status agree with each other.
Value SessionManager::getStatus() {
    platform::locks::LockGuard guard(lock_);
    if (isApplication()) {
        importProjectionReceipt();
        if (deps_.engineClient) {
            deps_.engineClient->refreshInBackground();
        }
    }

    Value history = Value::array();
    // Keeps the last entries in their stored order. The size is compared first because the
    // unsigned subtraction would wrap for a short history.
    const std::size_t first = s_.history.size() > statusHistoryEntries ? s_.history.size() - statusHistoryEntries : 0;
    for (std::size_t i = first; i < s_.history.size(); ++i) {
        history.push_back(s_.history[i].asDict());
    }
    bool modelsInstalled = false;
    if (isApplication() && deps_.downloads) {
        const auto download = deps_.downloads->statusDict();
        // For an answer that is not an object, the end iterator stands for a missing key, and the
        // models count as not installed.
        const auto installed = download.is_object() ? download.find("installed") : download.end();
        modelsInstalled = installed != download.end() && installed->is_boolean() && installed->get<bool>();
    }
    const auto readiness = deps_.browsers ? deps_.browsers->readinessSnapshot() : neighbours::BrowserReadinessSnapshot{};

    Value status{
        {"is_running", s_.isRunning},
        {"study_goal", s_.studyGoal},
        {"duration_minutes", s_.durationMinutes},
        {"elapsed_seconds", elapsedSeconds()},
        {"next_check_in", 0.0},
        {"allowed_apps", s_.allowedApps},
        {"ask_before_blocking", s_.askBeforeBlocking},
        {"theme", storage::QuenlithStateStore::browserPreferencesSnapshot(deps_.stateStore->storage()).theme},
        {"app_list_mode", s_.appListMode},
        {"blocked_list", s_.blockedList},
        {"history", std::move(history)},
        {"blocked_app_event", s_.blockedAppEvent ? *s_.blockedAppEvent : Value(nullptr)},
        {"focus_lock", s_.focusLock},
        {"policy_phase", std::string(policy::toString(s_.policyPhase))},
        {"policy_session_id", s_.policySessionID.value_or("")},
        {"timing_mode", s_.timingMode},
        {"finish_at_utc_ms", s_.finishAtUTCMS},
        {"time_source", s_.timeSource},
        {"model_tier_label", deps_.modelDisplayName},
        {"models_installed", modelsInstalled},
        {"llm_activity", deps_.engine ? deps_.engine->activitySnapshot() : Value::object()},
        {"browser", readiness.browsers},
        {"browser_protection", readiness.protection},
        {"site_policy", deps_.browsers ? deps_.browsers->sitePolicy() : Value::object()},
        {"block_settings", blockSettingsSnapshot()},
        {"decisions", deps_.browsers ? deps_.browsers->decisions() : Value::array()},
    };

    // Cached engine values replace those built above and may add keys, except for theme and
    // models_installed, which keep the values found here. Without a cached object the local values
    // stand.
    if (isApplication() && deps_.engineClient) {
        const auto cached = deps_.engineClient->cachedStatus();
        if (cached.is_object()) {
            for (const auto& [key, value] : cached.items()) {
                if (key != "theme" && key != "models_installed") {
                    status[key] = value;
                }
            }
        }
    }
    return status;
}

namespace {

// A missing client, an absent status and a key that is missing or not boolean all read as false,
// so false can also mean that nothing is known yet.
bool cachedFlag(neighbours::EngineClientInterface* client, const char* key) {
    if (!client) {
        return false;
    }
    const auto cached = client->cachedStatus();
    if (!cached.is_object()) {
        return false;
    }
    const auto it = cached.find(key);
    return it != cached.end() && it->is_boolean() && it->get<bool>();
}

} // namespace

// The application answers from the cached status and does not take lock_ here.
bool SessionManager::snapshotRunning() {
    if (isApplication()) {
        return cachedFlag(deps_.engineClient.get(), "is_running");
    }
    platform::locks::LockGuard guard(lock_);
    return s_.isRunning;
}

bool SessionManager::snapshotFocusLock() {
    if (isApplication()) {
        return cachedFlag(deps_.engineClient.get(), "focus_lock");
    }
    platform::locks::LockGuard guard(lock_);
    return s_.focusLock;
}

// Unlike the two snapshots above, this reads the local state in the application too.
bool SessionManager::snapshotAskBeforeBlocking() {
    platform::locks::LockGuard guard(lock_);
    return s_.askBeforeBlocking;
}

} // namespace quenlith::session

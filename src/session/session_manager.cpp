/*
 * Creates the manager and carries a focus session through its start and stop. Starting arms the
 * session at the policy service, copies the reply into the shared state under the lock and then
 * runs a synchronisation pass; stopping asks the service first and clears the local state only
 * after it agrees. Both release the lock around service calls, and stopping checks the session id
 * again afterwards because the state may have changed meanwhile. Starts in the application are
 * also bracketed by a maintenance gate, and browser readiness changes reach the manager through a
 * queued callback.
 */
#include "session/session_manager.hpp"

#include <fmt/format.h>

#include "platform/dispatch/system_dispatcher.hpp"
#include "policy_shared/domain/policy_session_projection_files.hpp"

namespace quenlith::session {

using clients::PolicyClientError;
using policy::PolicyPhase;
using policy::PolicyResultCode;

namespace {

// Releases the application's session-start gate when the start returns, on every path.
class StartGate {
public:
    // The pointer is borrowed and may be null, in which case the destructor does nothing; deps_
    // keeps the coordinator alive.
    explicit StartGate(clients::PolicyMaintenanceCoordinatorInterface* coordinator) : coordinator_(coordinator) {}
    ~StartGate() {
        if (coordinator_) {
            coordinator_->endSessionStart();
        }
    }
    // A copy would end the same session start twice.
    StartGate(const StartGate&) = delete;
    StartGate& operator=(const StartGate&) = delete;

private:
    clients::PolicyMaintenanceCoordinatorInterface* coordinator_;
};

} // namespace

std::shared_ptr<SessionManager> SessionManager::create(SessionManagerDependencies dependencies) {
    // The constructor is private, so make_shared cannot be used.
    std::shared_ptr<SessionManager> manager(new SessionManager(std::move(dependencies)));
    if (manager->isApplication()) {
        platform::locks::LockGuard guard(manager->lock_);
        manager->importProjectionReceipt();
    } else {
        // Has to follow construction: weak_from_this yields an empty pointer until a shared_ptr
        // owns the object.
        manager->installReadinessHandler();
    }
    return manager;
}

SessionManager::SessionManager(SessionManagerDependencies dependencies)
    : deps_(std::move(dependencies)),
      logger_("com.quenlith.app", "SessionManager", deps_.logSink ? deps_.logSink : platform::log::systemSink()) {
    // The defaults must be filled in before continuousNow below, which dereferences the clock.
    if (!deps_.clock) {
        deps_.clock = platform::clock::systemClock();
    }
    if (!deps_.dispatcher) {
        deps_.dispatcher = platform::dispatch::systemDispatcher();
    }
    s_.policyRemainingObservedAt = continuousNow();
}

SessionManager::~SessionManager() = default;

void SessionManager::installReadinessHandler() {
    if (!deps_.browsers) {
        return;
    }
    // The manager owns the coordinator that receives this handler, so capturing a shared_ptr could
    // form a cycle and keep both alive. The dispatcher is captured on its own so that the callback
    // needs nothing from the manager before the queued step.
    std::weak_ptr<SessionManager> weak = weak_from_this();
    auto dispatcher = deps_.dispatcher;
    deps_.browsers->setOnReadinessChange([weak, dispatcher]() {
        // reportBrowserHealth must run without the lock, yet the coordinator is also called with
        // the lock held, in tellBrowsersSessionEnded. Queueing keeps the report off the notifying
        // call stack.
        dispatcher->globalQueue(platform::dispatch::QualityOfService::userInitiated)->async([weak]() {
            if (auto self = weak.lock()) {
                self->reportBrowserHealth();
            }
        });
    });
}

double SessionManager::wallSeconds() const { return static_cast<double>(deps_.clock->wallNanoseconds()) / 1e9; }

// Gives 0 when the clock has no continuous reading.
std::uint64_t SessionManager::continuousNow() const { return deps_.clock->continuousNanoseconds().value_or(0); }

void SessionManager::log(std::string_view message) const { logger_.info(fmt::format("[SessionManager] {}", message)); }

std::optional<policy::PolicySessionProjection> SessionManager::readProjection() const {
    // An injected reader takes precedence over the projection files, even when it returns nothing.
    if (deps_.readProjection) {
        return deps_.readProjection();
    }
    if (!deps_.stateStore) {
        return std::nullopt;
    }
    return policy::PolicySessionProjectionFiles(deps_.stateStore->storage().layout()).read(deps_.uid);
}

bool SessionManager::storedAskBeforeBlocking() const {
    if (!deps_.stateStore) {
        return true;
    }
    return storage::QuenlithStateStore::browserPreferencesSnapshot(deps_.stateStore->storage()).askBeforeBlocking;
}

SessionState SessionManager::state() {
    platform::locks::LockGuard guard(lock_);
    return s_;
}

// Only a refused gate, a session already running or a failed arming makes this fail; the
// synchronisation at the end does not affect the result.
std::expected<void, SessionError> SessionManager::startSession(const SessionStartRequest& request) {
    clients::PolicyMaintenanceCoordinatorInterface* gate = nullptr;
    if (isApplication() && deps_.maintenance) {
        if (!deps_.maintenance->beginSessionStart()) {
            // Returns before the StartGate exists, so a gate that was refused is not released.
            return std::unexpected(PolicyClientError::rejected(PolicyResultCode::busy));
        }
        gate = deps_.maintenance.get();
    }
    const StartGate release(gate);

    {
        // Held only for the check, because the arming call below blocks and must run without the
        // lock.
        platform::locks::LockGuard guard(lock_);
        if (s_.isRunning) {
            if (s_.focusLock) {
                return std::unexpected(BackendError::focusLockActive);
            }
            return std::unexpected(PolicyClientError::rejected(PolicyResultCode::notIdle));
        }
    }

    const bool blocklist = request.blocklist();
    clients::PolicySessionStart start;
    start.mode = request.focusLock ? policy::PolicyMode::unstoppable : policy::PolicyMode::normal;
    start.goal = request.goal;
    start.durationMinutes = request.durationMinutes;
    start.applicationMode = blocklist ? policy::PolicyApplicationMode::blocklist : policy::PolicyApplicationMode::allowlist;
    // In blocklist mode the blocked apps are the list itself. In allowlist mode the allowed apps
    // are the list, and the blocked ones travel separately as forced blocks.
    start.listedApplications = blocklist ? request.blockedList : request.allowedApps;
    if (!blocklist) {
        start.forcedBlockedApplications = request.blockedList;
    }
    // Without a browser coordinator the session gets a site blocklist with no rules.
    const auto sitePolicy = deps_.browsers ? deps_.browsers->sessionSitePolicy() : neighbours::BrowserSessionSitePolicy{"blocklist", {}};
    start.siteMode = sitePolicy.mode == "allowlist" ? policy::PolicySiteMode::allowlist : policy::PolicySiteMode::blocklist;
    start.siteRules = sitePolicy.rules;
    start.blockDisablingApps = request.blockDisablingApps;
    start.timingMode = request.timingMode;
    // A choice in the request wins, including an explicit false; the stored preference is read
    // only when the request has none.
    const bool askBeforeBlocking = request.askBeforeBlocking ? *request.askBeforeBlocking : storedAskBeforeBlocking();

    {
        platform::locks::LockGuard guard(lock_);
        // Set before the call because its outcome is unknown until a reply arrives. The two error
        // returns below leave it true; this method clears it only when it adopts the armed
        // session.
        s_.admissionUncertain = true;
    }

    const auto reply = deps_.policy->armSession(start);
    if (!reply) {
        return std::unexpected(reply.error());
    }
    if (!reply->sessionID()) {
        return std::unexpected(PolicyClientError::unavailable());
    }

    const std::int64_t durationMinutes = request.durationMinutes;
    {
        // The whole state changes in one hold of the lock, so a copy taken by state() cannot mix
        // the old session with the new one.
        platform::locks::LockGuard guard(lock_);
        s_.admissionUncertain = false;
        s_.studyGoal = request.goal;
        s_.durationMinutes = durationMinutes;
        s_.allowedApps = request.allowedApps;
        s_.appListMode = blocklist ? "blocklist" : "allowlist";
        s_.blockedList = request.blockedList;
        s_.focusLock = request.focusLock;
        s_.askBeforeBlocking = askBeforeBlocking;
        s_.policySessionID = reply->sessionID();
        s_.policySessionRevision = reply->sessionRevision();
        s_.policyStoreGeneration = reply->storeGeneration();
        // 25 minutes become 25 * 60000 = 1500000 ms. The test keeps a negative duration from
        // turning into a huge unsigned value.
        s_.policyRemainingMS = durationMinutes > 0 ? static_cast<std::uint64_t>(durationMinutes) * 60000u : 0;
        // Belongs to the remaining time set just above: it records when that figure was current,
        // so the two must change together.
        s_.policyRemainingObservedAt = continuousNow();
        s_.policyPhase = PolicyPhase::active;
        s_.history.clear();
        s_.blockedAppEvent.reset();
        s_.isRunning = true;
        ++s_.sessionEpoch;
        s_.startTime = wallSeconds();
    }
    log(fmt::format("SESSION START \u2014 {}min, focusLock={}, allow={} app(s)", durationMinutes,
                    request.focusLock ? "true" : "false", request.allowedApps.size()));

    // Runs after the lock is released. Passing the reply's generation keeps this pass from being
    // dropped if another one is under way.
    synchronizeFromPolicyService(reply->storeGeneration(), false);
    return {};
}

// With nothing running this succeeds and still tells the browsers, so repeating a stop is harmless
// to the caller. A focus-locked session is refused before the service is asked.
std::expected<void, SessionError> SessionManager::stopSession() {
    platform::locks::UniqueLock guard(lock_);
    if (!s_.isRunning) {
        guard.unlock();
        if (deps_.browsers) {
            deps_.browsers->sessionDidEnd();
        }
        return {};
    }
    if (s_.focusLock) {
        return std::unexpected(BackendError::focusLockActive);
    }
    // Copied under the lock, since the service call further down runs without it.
    const auto sessionID = s_.policySessionID;
    const auto revision = s_.policySessionRevision;
    const auto phase = s_.policyPhase;
    guard.unlock();

    // No id means there is no service session to stop, so the session is ended locally.
    if (!sessionID) {
        guard.lock();
        tellBrowsersSessionEnded();
        endSessionState(false);
        return {};
    }
    if (phase != PolicyPhase::arming && phase != PolicyPhase::active) {
        return std::unexpected(PolicyClientError::rejected(PolicyResultCode::notIdle));
    }
    // On an error the local state is left untouched and the session still counts as running here.
    if (const auto stopped = deps_.policy->stopNormal(*sessionID, revision); !stopped) {
        return std::unexpected(stopped.error());
    }
    if (isApplication()) {
        // Needs the lock released, and matters because endSessionState does not record a session
        // that has a policy id.
        importPendingPolicyCompletion();
    }

    guard.lock();
    // Another thread may have ended or replaced the session while the lock was free. Any
    // difference, a cleared id included, leaves the current state alone.
    if (s_.policySessionID != sessionID) {
        return std::unexpected(PolicyClientError::unavailable());
    }
    tellBrowsersSessionEnded();
    endSessionState(false);
    return {};
}

void SessionManager::tellBrowsersSessionEnded() {
    lock_.expectHeld();
    if (deps_.browsers) {
        deps_.browsers->sessionDidEnd();
    }
}

void SessionManager::endSessionState(bool completedNaturally) {
    lock_.expectHeld();
    // A session the daemon owns is recorded from its completion receipt instead.
    if (!s_.policySessionID && isApplication()) {
        // Must come before the resets below, while the fields still describe the session being
        // recorded.
        recordCompletedSession(completedNaturally);
    }
    s_.isRunning = false;
    // Raised at both start and end, so a value remembered from before either one no longer
    // matches.
    ++s_.sessionEpoch;
    s_.focusLock = false;
    s_.policySessionID.reset();
    s_.policySessionRevision = 0;
    s_.policyRemainingMS = 0;
    s_.policyPhase = PolicyPhase::idle;
    if (deps_.engine) {
        deps_.engine->scheduleUnloadAll();
    }
}

} // namespace quenlith::session

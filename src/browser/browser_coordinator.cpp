// The coordinator's state, start and stop, readiness, preflight, adoption of the daemon's policy and
// session end.
#include "policy_shared/domain/policy_validation.hpp"
#include "browser/browser_coordinator.hpp"

#include <algorithm>
#include <cctype>
#include <utility>

#include "browser/browser_adapter_peer_check.hpp"
#include "browser/browser_catalog.hpp"
#include "browser/browser_peer_authentication.hpp"
#include "browser/browser_protocol.hpp"
#include "platform/crypto/random.hpp"
#include "platform/crypto/sha256.hpp"
#include "platform/dispatch/delay.hpp"
#include "platform/dispatch/system_dispatcher.hpp"
#include "platform/proc/start_identity.hpp"

namespace quenlith::browser {

std::string upperCaseUUID() {
    auto text = platform::crypto::randomUUID();
    for (auto& c : text) {
        // toupper is undefined for negative values other than EOF, so each char goes through
        // unsigned char first.
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    return text;
}

// A pid alone can be reused by a later process, so the start time must match as well. Both sides
// come from the same division of microseconds by 1e6, which is why exact equality of doubles
// works: 1700000000250000 gives 1700000000.25 each time. A process with no readable start identity
// counts as gone.
bool browserProcessIsLive(const BrowserProcessIdentity& process) {
    if (process.pid <= 1) {
        return false;
    }
    const auto start = platform::proc::startIdentity(process.pid);
    return start && static_cast<double>(*start) / 1e6 == process.launchTime;
}

std::shared_ptr<BrowserCoordinator> BrowserCoordinator::create(Dependencies dependencies) {
    auto coordinator = std::shared_ptr<BrowserCoordinator>(new BrowserCoordinator(std::move(dependencies)));
    return coordinator;
}

const std::shared_ptr<BrowserCoordinator>& BrowserCoordinator::shared() {
    // The pointer is allocated once and never freed, so the shared coordinator is not destroyed
    // during process exit, when other statics may already be gone. Initialisation of the local
    // static is thread-safe.
    static const auto& coordinator = *new auto(create(Dependencies{}));
    return coordinator;
}

// Members are initialised in declaration order, so deps_ is filled before the logger and the
// permission store read from it. The store needs its own clock fallback because its initialiser
// runs before the body below replaces an unset deps_.clock. The body must set the remaining
// defaults before it builds the pipeline, which takes its dispatcher, clock and engine from deps_.
BrowserCoordinator::BrowserCoordinator(Dependencies dependencies)
    : deps_(std::move(dependencies)),
      logger_("com.quenlith.browser", "BrowserCoordinator",
              deps_.logSink ? deps_.logSink : platform::log::systemSink()),
      permissions_([clock = deps_.clock ? deps_.clock : platform::clock::systemClock()] {
          return clock->awakeUptimeSeconds();
      }) {
    if (!deps_.clock) {
        deps_.clock = platform::clock::systemClock();
    }
    if (!deps_.dispatcher) {
        deps_.dispatcher = platform::dispatch::systemDispatcher();
    }
    if (!deps_.safari) {
        deps_.safari = std::make_shared<platform::workspace::SafariExtensionState>();
    }
    if (!deps_.engine) {
        deps_.engine = sharedBrowserModelEngine();
    }
    if (!deps_.processIsLive) {
        deps_.processIsLive = browserProcessIsLive;
    }
    if (!deps_.preferences) {
        // The layout is captured by value and the state file is consulted on each call, so a
        // changed theme or preference is picked up without a restart.
        deps_.preferences = [layout = deps_.layout] {
            return storage::QuenlithStateStore::browserPreferencesSnapshot(storage::QuenlithSafeStorage(layout));
        };
    }
    if (!deps_.firefoxAddon) {
        deps_.firefoxAddon = deps_.layout.resolve("/Applications/Quenlith.app/Contents/Resources/Quenlith-Firefox.xpi");
    }
    session_ = deps_.session;
    BrowserDecisionPipeline::Options options;
    options.maximumQueued = deps_.maximumQueued;
    options.modelWatchdog = deps_.modelWatchdog;
    options.dispatcher = deps_.dispatcher;
    options.clock = deps_.clock;
    options.engine = deps_.engine;
    options.retirement = deps_.hooks.pipelineRetirement;
    pipeline_ = BrowserDecisionPipeline::create(std::move(options));
    classificationEpoch_ = upperCaseUUID();
    sessionEpoch_ = platform::crypto::randomUUID();
    guardianGraceObservedAt_ = continuousNow();
}

// After stop() both pointers are empty and nothing is left to do here. Callbacks that still arrive
// hold only a weak pointer, which can no longer be locked once destruction has begun.
BrowserCoordinator::~BrowserCoordinator() {
    if (discovery_) {
        discovery_->stop();
    }
    if (server_) {
        server_->stop();
    }
}

void BrowserCoordinator::attachSession(std::shared_ptr<BrowserClassificationSession> session) {
    platform::locks::LockGuard guard(lock_);
    session_ = std::move(session);
}

// Hands out a copy of the pointer so that callers can use the session after the lock is released;
// the lock order forbids calling the session manager while holding it.
std::shared_ptr<BrowserClassificationSession> BrowserCoordinator::session() {
    platform::locks::LockGuard guard(lock_);
    return session_;
}

bool BrowserCoordinator::askBeforeBlocking() {
    const auto s = session();
    // With no session attached the answer is to ask first, the milder of the two behaviours.
    return s ? s->snapshotAskBeforeBlocking() : true;
}

double BrowserCoordinator::uptime() const { return deps_.clock->awakeUptimeSeconds(); }

std::uint64_t BrowserCoordinator::continuousNow() const { return deps_.clock->continuousNanoseconds().value_or(0); }

void BrowserCoordinator::log(const std::string& message) const { logger_.info(message); }

BrowserCoordinator::SessionPhase BrowserCoordinator::phase() {
    platform::locks::LockGuard guard(lock_);
    return phase_;
}

// --- Readiness -----------------------------------------------------------------------------------------

std::string BrowserCoordinator::readiness(BrowserIdentity browser, double now) const {
    // The checks run from the broadest fault to the narrowest and the first match wins: transport,
    // Safari extension switched off, outdated extension, missing capabilities, ready, and last the
    // waiting windows. During an active session a recently seen browser reports "connecting" in
    // place of a fault word, but a usable data connection still reports "ready" at once.
    lock_.expectHeld();
    if (!transportHealthy_) {
        return "internal_error";
    }
    const auto seen = firstSeenAt_.find(browser);
    const double firstSeen = seen == firstSeenAt_.end() ? 0.0 : seen->second;
    std::optional<std::string> pending;
    if (phase_ == SessionPhase::active && now < firstSeen + startupHandshake) {
        pending = "connecting";
    }
    // safariEnabled_ is optional: only a known false counts as switched off, while an unknown
    // state falls through to the connection checks.
    if (browser == BrowserIdentity::safari && safariEnabled_ == false) {
        return pending.value_or("extension_required");
    }
    bool outdated = false;
    bool unready = false;
    bool data = false;
    // One bad connection decides for the whole browser. With two profiles, one ready and one
    // lacking capabilities, the result is "permissions_required". An incompatible version counts
    // in any role, whereas capabilities matter only for the "data" role.
    for (const auto& [id, c] : connections_) {
        if (c.browser != browser) {
            continue;
        }
        outdated = outdated || !BrowserExtensionCompatibility::accepts(c.extensionVersion, c.protocolVersion);
        if (c.role == "data") {
            data = true;
            unready = unready || !c.capabilities.ready();
        }
    }
    if (outdated) {
        return pending.value_or("extension_outdated");
    }
    if (unready) {
        return pending.value_or("permissions_required");
    }
    if (data) {
        return "ready";
    }
    if (pending) {
        return *pending;
    }
    if (browser == BrowserIdentity::safari && safariStatusRequestedAt_) {
        // After a status request Safari gets two seconds outside an active session: asked at 40.0,
        // it is "connecting" until 42.0 and "disconnected" from then on. In an active session the
        // handshake time has already run out here, so the answer is "disconnected" at once.
        return phase_ != SessionPhase::active && now < *safariStatusRequestedAt_ + safariStatusWait ? "connecting"
                                                                                                  : "disconnected";
    }
    const double window = phase_ == SessionPhase::active ? startupHandshake : connectionWindow;
    // The later of two deadlines applies. Outside a session, a browser first seen at 100 waits
    // until 102, but a preflight window open until 105 extends that to 105. In an active session
    // the handshake part has already passed at this point, so only the preflight window can still
    // extend the wait.
    const double deadline = std::max(firstSeen + window, connectionWindowUntil_);
    if (now < deadline) {
        return "connecting";
    }
    // A browser that has connected before most likely has the extension, so it is reported as
    // disconnected and not as lacking it.
    return everConnected_.contains(browser) ? "disconnected" : "extension_required";
}

bool BrowserCoordinator::connectionReady(const std::string& connectionID) const {
    lock_.expectHeld();
    const auto it = connections_.find(connectionID);
    // Judges this one connection, without the browser-wide view of readiness(): another profile's
    // outdated or incomplete extension does not affect it.
    return it != connections_.end() && it->second.role == "data" && it->second.capabilities.ready() &&
           BrowserExtensionCompatibility::accepts(it->second.extensionVersion, it->second.protocolVersion);
}

bool BrowserCoordinator::hasLiveProcess(BrowserIdentity browser) const {
    lock_.expectHeld();
    const auto it = processes_.find(browser);
    if (it == processes_.end()) {
        return false;
    }
    // The recorded list can still name processes that have exited, so each is asked until one
    // proves live.
    return std::any_of(it->second.begin(), it->second.end(), deps_.processIsLive);
}

// Ties a request to what was recorded for its connection: an unknown connection, or a request
// naming another browser or family, is not bound.
bool BrowserCoordinator::bound(const NativeHostRequest& request, const std::string& connectionID) {
    platform::locks::LockGuard guard(lock_);
    const auto it = connections_.find(connectionID);
    return it != connections_.end() && it->second.browser == request.browser && it->second.family == request.family;
}

// Returns true only when a running browser is unprotected now and was not at the previous
// evaluation. If the earlier set was {A} and the new one is {A, B}, the result is true; the same
// set again gives false. A browser that recovers leaves the set, so a later failure counts as new.
// Outside an active session nothing is evaluated and the handler is not called.
bool BrowserCoordinator::reevaluateProtection() {
    const double now = uptime();
    std::set<BrowserIdentity> collected;
    std::function<void()> handler;
    bool newcomers = false;
    {
        platform::locks::LockGuard guard(lock_);
        if (phase_ != SessionPhase::active) {
            return false;
        }
        for (const auto& row : BrowserCatalog::browsers()) {
            if (!hasLiveProcess(row.identity)) {
                continue;
            }
            const auto word = readiness(row.identity, now);
            if (word != "ready" && word != "connecting") {
                collected.insert(row.identity);
            }
        }
        for (const auto b : collected) {
            // The comparison must come before the set is replaced, or no browser would ever look
            // new.
            newcomers = newcomers || !attentionBrowsers_.contains(b);
        }
        attentionBrowsers_ = collected;
        handler = onReadinessChange_;
    }
    // The handler runs after the lock is released, since it may call back into the coordinator. It
    // is called after each evaluation in an active session, even when the set did not change.
    if (handler) {
        handler();
    }
    return newcomers;
}

void BrowserCoordinator::afterReevaluation() {
    if (reevaluateProtection()) {
        requestAttention();
    }
}

void BrowserCoordinator::requestAttention() {
    if (deps_.hooks.requestAttention) {
        deps_.hooks.requestAttention();
    }
}

void BrowserCoordinator::setOnReadinessChange(std::function<void()> handler) {
    platform::locks::LockGuard guard(lock_);
    onReadinessChange_ = std::move(handler);
}

// --- Preflight and adoption -----------------------------------------------------------------------------

BrowserCoordinator::PreflightResult BrowserCoordinator::beginSessionPreflight() {
    std::shared_ptr<BrowserDiscovery> discovery;
    {
        platform::locks::LockGuard guard(lock_);
        discovery = discovery_;
    }
    // Refreshing discovery and Safari first lets the wait below cover browsers that are found only
    // now.
    if (discovery) {
        discovery->refresh();
    }
    refreshSafariState();
    bool wasIdle = false;
    double until = 0;
    double now = 0;
    {
        platform::locks::LockGuard guard(lock_);
        // Only the call that leaves idle opens a window, picks a new epoch and drops an earlier
        // approval. A repeated call while starting shares the same deadline: with a window opened
        // at 50.0 and ending at 52.0, a call at 51.5 waits 0.5 seconds.
        if (phase_ == SessionPhase::idle) {
            wasIdle = true;
            phase_ = SessionPhase::starting;
            sessionEpoch_ = platform::crypto::randomUUID();
            preflightApproved_ = false;
            connectionWindowUntil_ = uptime() + connectionWindow;
        }
        until = connectionWindowUntil_;
        now = uptime();
    }
    if (wasIdle) {
        deps_.engine->clearClassificationSessionCaches();
    }
    if (until - now > 0) {
        const auto wait = platform::dispatch::delayOf(until - now);
        // Nothing signals this semaphore, so the wait is a timed sleep on the injected dispatcher.
        // It runs without the lock, so connections can register meanwhile.
        deps_.dispatcher->makeSemaphore(0)->wait(deps_.dispatcher->deadlineAfter(wait));
    }
    platform::locks::LockGuard guard(lock_);
    if (!transportHealthy_) {
        return {false, true, "Quenlith browser transport is unavailable."};
    }
    // An approval already given in this starting phase is kept, without testing the browsers
    // again.
    if (preflightApproved_) {
        return {true, false, "ready"};
    }
    const double at = uptime();
    std::set<std::string> names;
    for (const auto& [browser, list] : processes_) {
        // Anything but "ready" blocks the start, "connecting" included, because the window has
        // been waited out by now. Browsers without a recorded process are left out.
        if (list.empty() || readiness(browser, at) == "ready") {
            continue;
        }
        if (const auto row = BrowserCatalog::byIdentity().find(browser); row != BrowserCatalog::byIdentity().end()) {
            names.insert(row->second.displayName);
        }
    }
    // An approval lasts until a policy is adopted, the session ends, the coordinator stops or a
    // new preflight starts from idle.
    if (names.empty()) {
        preflightApproved_ = true;
        return {true, false, "ready"};
    }
    std::string message = "Fix browser protection for: ";
    bool first = true;
    for (const auto& name : names) {
        message += (first ? "" : ", ") + name;
        first = false;
    }
    return {false, false, message + "."};
}

bool BrowserCoordinator::sessionPreflightApproved() {
    platform::locks::LockGuard guard(lock_);
    return phase_ == SessionPhase::starting && preflightApproved_;
}

bool BrowserCoordinator::adoptGuardianPolicy(const std::string& sessionID, std::int64_t revision,
                                             const std::string& digest, const std::vector<neighbours::BrowserRule>& rules,
                                             const std::string& siteMode, std::uint64_t graceRemainingMS,
                                             bool leaseHealthy) {
    // Malformed input is refused before the lock is taken, so a refusal here leaves the accepted
    // policy and the phase untouched.
    if (!policy::PolicyValidation::isCanonicalUUID(sessionID) || revision <= 0 || !platform::crypto::isSHA256Hex(digest) ||
        (siteMode != "allowlist" && siteMode != "blocklist")) {
        return false;
    }
    bool changed = false;
    bool sameSession = false;
    {
        platform::locks::LockGuard guard(lock_);
        sameSession = phase_ == SessionPhase::active && sessionEpoch_ == sessionID;
        // Within one session revisions never go back, and one revision stands for one digest. With
        // revision 7 accepted, 6 is refused, 7 with another digest is refused, 7 with the same
        // digest renews the grace and lease values, and 8 replaces the policy. Another session ID
        // starts afresh with whatever positive revision it brings.
        if (sameSession) {
            if (revision < acceptedPolicyRevision_) {
                return false;
            }
            if (revision == acceptedPolicyRevision_ && acceptedPolicyDigest_ != digest) {
                return false;
            }
        }
        changed = !(sessionEpoch_ == sessionID && acceptedPolicyDigest_ == digest && acceptedPolicyRevision_ == revision);
        if (changed) {
            // A new epoch separates classification calls begun under the previous policy from
            // those begun under this one.
            classificationEpoch_ = upperCaseUUID();
        }
        acceptedPolicies_.replaceAccepted(siteMode, rules);
        sessionEpoch_ = sessionID;
        acceptedPolicyDigest_ = digest;
        acceptedPolicyRevision_ = revision;

        const std::uint64_t now = continuousNow();
        const double reported = static_cast<double>(graceRemainingMS) / 1000.0;
        if (sameSession) {
            // Within a session the displayed grace never rises. If 30 seconds were shown, were
            // draining, and 4 seconds have passed, 26 remain; a report of 28 keeps 26, while a
            // report of 20 lowers it to 20. When it was not draining, no time is subtracted before
            // the comparison. The draining flag read here is still the one from the previous
            // adoption, so it must not be updated earlier.
            double display = guardianGraceDisplayRemainingSeconds_;
            if (guardianGraceDraining_) {
                // Both readings are unsigned, so the comparison keeps an earlier or missing clock
                // reading from wrapping into a huge elapsed time.
                const double elapsed =
                    now > guardianGraceObservedAt_ ? static_cast<double>(now - guardianGraceObservedAt_) / 1e9 : 0.0;
                display -= elapsed;
            }
            display = std::max(display, 0.0);
            guardianGraceDisplayRemainingSeconds_ = std::min(display, reported);
        } else {
            guardianGraceDisplayRemainingSeconds_ = reported;
        }
        guardianGraceRemainingMS_ = graceRemainingMS;
        guardianGraceObservedAt_ = now;
        guardianLeaseHealthy_ = leaseHealthy;
        // The phase changes before the loop below because readiness() uses the active session's
        // handshake time, which would not apply in the starting phase.
        phase_ = SessionPhase::active;

        bool draining = false;
        // Grace drains only when the lease is unhealthy and at least one live browser is
        // unprotected. A browser still connecting does not start the drain.
        if (!leaseHealthy) {
            const double at = uptime();
            for (const auto& [browser, list] : processes_) {
                if (!hasLiveProcess(browser)) {
                    continue;
                }
                const auto word = readiness(browser, at);
                draining = draining || (word != "ready" && word != "connecting");
            }
        }
        guardianGraceDraining_ = draining;
        preflightApproved_ = false;
        // A new revision of the same session only invalidates assessments, whereas another session
        // clears the whole permission store.
        if (changed) {
            if (sameSession) {
                permissions_.invalidateAssessments();
            } else {
                permissions_.clear();
            }
        }
    }
    // The engine, the pipeline and the hook are called only after the lock is released, as the
    // lock order demands. A renewal of the same policy skips this block and so keeps the caches
    // and the work in flight.
    if (changed) {
        deps_.engine->clearClassificationSessionCaches();
        pipeline_->clear();
        if (deps_.hooks.announceAvailability) {
            deps_.hooks.announceAvailability();
        }
    }
    return true;
}

std::optional<std::string> BrowserCoordinator::currentPolicyDigest(const std::string& sessionID, std::int64_t revision) {
    platform::locks::LockGuard guard(lock_);
    // A digest is given only for the exact session and revision in force, so a caller holding an
    // older revision gets none.
    if (phase_ == SessionPhase::active && sessionEpoch_ == sessionID && revision == acceptedPolicyRevision_) {
        return acceptedPolicyDigest_;
    }
    return std::nullopt;
}

BrowserUISnapshot BrowserCoordinator::endedSnapshot() {
    // The theme and the ask preference come from the stored preferences, so this works without an
    // attached session manager.
    const auto preferences = deps_.preferences();
    BrowserUISnapshot snapshot;
    snapshot.sessionActive = false;
    snapshot.theme = preferences.theme;
    snapshot.askBeforeBlocking = preferences.askBeforeBlocking;
    return snapshot;
}

void BrowserCoordinator::sessionDidEnd() {
    std::string endedSessionID;
    std::shared_ptr<BrowserSocketServer> server;
    {
        platform::locks::LockGuard guard(lock_);
        // The ID is saved before the epoch is replaced below, because the server has to tell its
        // peers which session ended.
        endedSessionID = sessionEpoch_;
        phase_ = SessionPhase::idle;
        acceptedPolicyDigest_.reset();
        guardianGraceRemainingMS_ = 0;
        guardianLeaseHealthy_ = false;
        attentionBrowsers_.clear();
        sessionEpoch_ = platform::crypto::randomUUID();
        preflightApproved_ = false;
        connectionWindowTasks_.clear();
        safariStatusTask_.reset();
        safariStatusRequestedAt_.reset();
        permissions_.clear();
        // The server is copied and not taken out: the socket stays served between sessions, and
        // the recorded connections and processes are kept for the next preflight.
        server = server_;
    }
    // Queued work and cached verdicts are dropped before the peers hear of the end. All of this
    // runs unlocked.
    pipeline_->clear();
    deps_.engine->clearClassificationSessionCaches();
    const auto snapshot = endedSnapshot();
    if (server) {
        server->sessionDidEnd(endedSessionID, snapshot);
    }
    if (deps_.hooks.announceAvailability) {
        deps_.hooks.announceAvailability();
    }
}

// --- Start and stop ---------------------------------------------------------------------------------------

std::expected<void, std::string> BrowserCoordinator::start() {
    BrowserSocketServer::Options options;
    options.socketPath = deps_.socketPath ? *deps_.socketPath : BrowserAppIPCPath::socketPath(deps_.layout);
    options.acknowledgementWait = deps_.acknowledgementWait;
    auto peerCheck = deps_.peerCheck
                         ? deps_.peerCheck
                         : adapterPeerCheck(std::make_shared<BrowserPeerAuthentication>(deps_.layout, deps_.voucher,
                                                                                      deps_.installedCode));
    // The coordinator owns the server and discovery, which own these callbacks. A strong pointer
    // in them would form a cycle and keep all three alive.
    const std::weak_ptr<BrowserCoordinator> weak = weak_from_this();
    auto server = std::make_shared<BrowserSocketServer>(
        options, std::move(peerCheck),
        [weak](const NativeHostRequest& request, const std::string& connectionID, BrowserSocketServer::Completion done) {
            if (auto self = weak.lock()) {
                self->handle(request, connectionID, std::move(done));
            } else {
                // The request is answered even when the coordinator is gone, so that the peer is
                // not left waiting for a reply.
                done(BrowserResponse::failure(request.request.op, "session_inactive"));
            }
        },
        [weak](const std::string& connectionID) {
            if (auto self = weak.lock()) {
                self->disconnected(connectionID);
            }
        });
    if (auto started = server->start(); !started) {
        platform::locks::LockGuard guard(lock_);
        // From here readiness() answers "internal_error" for every browser, and a preflight fails,
        // until a later start succeeds.
        transportHealthy_ = false;
        return std::unexpected(started.error().message());
    }
    // A start while started replaces the server and discovery; the old ones end outside the lock,
    // since their connection threads and callbacks take it.
    std::shared_ptr<BrowserSocketServer> previousServer;
    {
        platform::locks::LockGuard guard(lock_);
        previousServer = std::exchange(server_, server);
        transportHealthy_ = true;
    }
    if (previousServer) {
        previousServer->stop();
    }
    auto workspace = deps_.workspace ? deps_.workspace : platform::workspace::sharedWorkspace();
    auto discovery = std::make_shared<BrowserDiscovery>(
        workspace,
        [weak](const BrowserDiscoverySnapshot& snapshot) {
            if (auto self = weak.lock()) {
                self->discoveryChanged(snapshot);
            }
        },
        [weak] {
            if (auto self = weak.lock()) {
                self->refreshSafariState();
            }
        });
    std::shared_ptr<BrowserDiscovery> previousDiscovery;
    {
        platform::locks::LockGuard guard(lock_);
        // Discovery is stored before it is started, so a stop() arriving in between can find it.
        previousDiscovery = std::exchange(discovery_, discovery);
    }
    if (previousDiscovery) {
        previousDiscovery->stop();
    }
    discovery->start();
    refreshSafariState();
    // The announcement comes last, once the socket is served and discovery is running.
    if (deps_.hooks.announceAvailability) {
        deps_.hooks.announceAvailability();
    }
    return {};
}

// Works in three steps: take the objects out under the lock, stop them without it because their
// callbacks need it, then clear the state under it again. A second call finds both pointers empty
// and only repeats the clearing.
void BrowserCoordinator::stop() {
    std::shared_ptr<BrowserDiscovery> discovery;
    std::shared_ptr<BrowserSocketServer> server;
    {
        platform::locks::LockGuard guard(lock_);
        discovery = std::move(discovery_);
        discovery_.reset();
        server = std::move(server_);
        server_.reset();
    }
    if (discovery) {
        discovery->stop();
    }
    if (server) {
        server->stop();
    }
    {
        // Clearing after both stops also wipes what callbacks recorded while these were under way.
        // Unlike the end of a session, this forgets connections and processes as well and marks
        // the transport unavailable until the next successful start.
        platform::locks::LockGuard guard(lock_);
        connectionWindowTasks_.clear();
        safariStatusTask_.reset();
        connections_.clear();
        processes_.clear();
        safariStatusRequestedAt_.reset();
        transportHealthy_ = false;
        phase_ = SessionPhase::idle;
        acceptedPolicyDigest_.reset();
        guardianGraceRemainingMS_ = 0;
        guardianLeaseHealthy_ = false;
        attentionBrowsers_.clear();
        preflightApproved_ = false;
        permissions_.clear();
    }
    pipeline_->clear();
    deps_.engine->clearClassificationSessionCaches();
}

void BrowserCoordinator::disconnected(const std::string& connectionID) {
    // The record is copied out before it is erased, since the cleanup below needs its family,
    // browser and profile after the lock is released.
    std::optional<ProfileConnection> removed;
    {
        platform::locks::LockGuard guard(lock_);
        if (const auto it = connections_.find(connectionID); it != connections_.end()) {
            removed = it->second;
            connections_.erase(it);
        }
    }
    if (removed) {
        deps_.engine->invalidateImageComputation();
        // The prefix selects the page state of this profile alone. The closing colon matters:
        // profile 1 ends in ":1:", which does not match profile 10 and its ":10:".
        const std::string prefix = std::string(rawValue(removed->family)) + ":" + std::string(rawValue(removed->browser)) +
                                   ":" + removed->profile + ":";
        pipeline_->releaseCaptures(std::nullopt, prefix);
        permissions_.connectionUnavailable(prefix);
    }
    // This runs even for a connection that was never recorded. The reevaluation must follow the
    // removal, so that a browser that lost its last data connection is seen as unprotected.
    pipeline_->cancel(connectionID);
    afterReevaluation();
}

// --- Configured policy ---------------------------------------------------------------------------------------

void BrowserCoordinator::replaceRules(const std::vector<neighbours::BrowserRule>& rules) { policies_.replace(rules); }

// These calls use the configured policy in policies_, which has its own lock. They do not touch
// acceptedPolicies_, so a change here does not alter the rules adopted for a running session.
std::vector<neighbours::BrowserRule> BrowserCoordinator::rules() { return policies_.snapshot(); }

void BrowserCoordinator::replaceSitePolicy(const std::string& mode, const std::vector<std::string>& blocklist,
                                           const std::vector<std::string>& allowlist) {
    policies_.replaceSitePolicy(mode, blocklist, allowlist);
}

JSONValue BrowserCoordinator::sitePolicy() { return toJSON(policies_.sitePolicySnapshot()); }

neighbours::BrowserSessionSitePolicy BrowserCoordinator::sessionSitePolicy() { return policies_.sessionSnapshot(); }

} // namespace quenlith::browser

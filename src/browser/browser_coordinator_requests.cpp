// The coordinator's handling of the nine browser operations.
#include <utility>

#include "browser/browser_catalog.hpp"
#include "browser/browser_coordinator.hpp"
#include "browser/browser_protocol.hpp"
#include "browser/browser_url.hpp"

namespace quenlith::browser {

namespace {

// Must match exactly for each operation except hello, which is let through so that the connection
// can be recorded before it is told it is outdated.
constexpr std::int64_t kProtocolVersion = 4;

// Start of the page keys of one browser profile, used to release a whole profile at once. The
// closing colon keeps profile "a" from also matching the keys of profile "ab".
std::string profilePrefix(BrowserFamily family, BrowserIdentity browser, const std::string& profile) {
    return std::string(rawValue(family)) + ":" + std::string(rawValue(browser)) + ":" + profile + ":";
}

// Turns an assessment into what the classifier is given besides the page. An explanation carries
// the user's text; a check carries the approved tasks, or yields nothing when there are none.
std::optional<neighbours::BrowserAssessmentContext> contextOf(const BrowserPermissionStore::Assessment& assessment) {
    if (assessment.mode == "explanation") {
        return neighbours::BrowserAssessmentContext{"explanation", assessment.explanation, {}};
    }
    if (assessment.approvedTasks.empty()) {
        return std::nullopt;
    }
    neighbours::BrowserAssessmentContext context{"check", "", {}};
    // Labels count from one in list order, so two approved tasks become T1 and T2.
    for (std::size_t i = 0; i < assessment.approvedTasks.size(); ++i) {
        context.approvedTasks.push_back({"T" + std::to_string(i + 1), assessment.approvedTasks[i].explanation});
    }
    return context;
}

} // namespace

// Builds the key under which permissions_ holds a tab, or nothing if the connection may not act
// for it. The caller must hold the lock, and the answer can change once it is released, so callers
// ask again before they rely on it.
std::optional<std::string> BrowserCoordinator::pageKey(const NativeHostRequest& request,
                                                             const std::string& connectionID) const {
    lock_.expectHeld();
    const auto it = connections_.find(connectionID);
    if (it == connections_.end() || it->second.browser != request.browser || it->second.family != request.family) {
        return std::nullopt;
    }
    const auto usable = [](const ProfileConnection& c) {
        return c.capabilities.ready() && BrowserExtensionCompatibility::accepts(c.extensionVersion, c.protocolVersion);
    };
    const auto& own = it->second;
    if (!usable(own)) {
        return std::nullopt;
    }
    bool dataReady = false;
    // The profile also needs a usable data connection. The scan includes the asking connection, so
    // a data connection satisfies this by itself, while a control connection depends on its
    // partner.
    for (const auto& [id, c] : connections_) {
        dataReady = dataReady || (c.browser == own.browser && c.family == own.family && c.profile == own.profile &&
                                  c.role == "data" && usable(c));
    }
    if (!dataReady) {
        return std::nullopt;
    }
    return profilePrefix(own.family, own.browser, own.profile) + request.request.tabID.value_or("");
}

// No value means that no rule matches the URL, which differs from "none", the outcome of an allow
// rule. An action other than allow or close becomes a redirect.
std::optional<std::string> BrowserCoordinator::ruleOutcome(const std::string& url) const {
    lock_.expectHeld();
    const auto rule = acceptedPolicies_.matching(url);
    if (!rule) {
        return std::nullopt;
    }
    if (rule->action == "allow") {
        return "none";
    }
    if (rule->action == "close") {
        return "close";
    }
    return "redirect";
}

// Tells whether work begun under the given epoch may still take effect. The lock must stay held
// from this check to the change that depends on it.
bool BrowserCoordinator::callIsCurrent(const std::string& epoch, const std::string& connectionID) const {
    lock_.expectHeld();
    return phase_ == SessionPhase::active && classificationEpoch_ == epoch && connectionReady(connectionID);
}

// Entry point for a request from the extension. It checks the browser, family and fields first,
// then the protocol version, then dispatches by operation. The answer goes through the completion,
// which may run later on another queue.
void BrowserCoordinator::handle(const NativeHostRequest& envelope, const std::string& connectionID,
                                BrowserSocketServer::Completion completion) {
    const auto& request = envelope.request;
    const auto row = BrowserCatalog::byIdentity().find(envelope.browser);
    if (row == BrowserCatalog::byIdentity().end() || row->second.family != envelope.family || !request.validate()) {
        completion(BrowserResponse::failure(request.op, "invalid_request"));
        return;
    }
    // A status request with version 3 is refused here and the 3 is sent back; a hello with version
    // 3 goes on and gets the same failure from handleHello after being stored.
    if (request.v != kProtocolVersion && request.op != BrowserOperation::hello) {
        completion(BrowserResponse::failure(request.op, "extension_outdated", request.v));
        return;
    }
    switch (request.op) {
    case BrowserOperation::hello:
        handleHello(envelope, connectionID, completion);
        return;
    case BrowserOperation::sessionStatus: {
        if (!bound(envelope, connectionID)) {
            completion(BrowserResponse::failure(request.op, "hello_required"));
            return;
        }
        bool active = false;
        std::optional<std::string> id;
        {
            platform::locks::LockGuard guard(lock_);
            active = phase_ == SessionPhase::active;
            if (active) {
                // The session ID is sent only with an active session and read under the same lock
                // as the phase, so the two agree.
                id = sessionEpoch_;
            }
        }
        completion(BrowserResponse::success(request.op, active, id));
        return;
    }
    case BrowserOperation::status: {
        {
            platform::locks::LockGuard guard(lock_);
            const auto it = connections_.find(connectionID);
            if (it == connections_.end() || it->second.browser != envelope.browser || it->second.role != "data") {
                completion(BrowserResponse::failure(request.op, "hello_required"));
                return;
            }
            // The new set replaces the old one whole. pageKey reads it, so a permission lost in
            // the browser makes the profile's pages unavailable from the next request on.
            it->second.capabilities = *request.capabilities;
            if (envelope.browser == BrowserIdentity::safari) {
                // This message is the reply awaited by refreshSafariState; clearing both fields
                // disarms its timeout.
                safariStatusRequestedAt_.reset();
                safariStatusTask_.reset();
            }
        }
        afterReevaluation();
        completion(BrowserResponse::success(request.op));
        return;
    }
    case BrowserOperation::cancel: {
        bool control = false;
        {
            platform::locks::LockGuard guard(lock_);
            const auto it = connections_.find(connectionID);
            control = it != connections_.end() && it->second.browser == envelope.browser &&
                      it->second.family == envelope.family && it->second.role == "control";
        }
        // Cancelling is reserved for the control connection of the same browser and family. The
        // call below names no connection, so it reaches beyond the one that asked.
        if (!control) {
            completion(BrowserResponse::failure(request.op, "hello_required"));
            return;
        }
        pipeline_->supersedeAll();
        completion(BrowserResponse::success(request.op));
        return;
    }
    case BrowserOperation::actionResult:
        if (!bound(envelope, connectionID)) {
            completion(BrowserResponse::failure(request.op, "hello_required"));
            return;
        }
        // A result that does not say whether it was accepted is recorded as not accepted.
        pipeline_->recordActionResult(request.submissionID.value_or(""), request.accepted.value_or(false), request.reason);
        completion(BrowserResponse::success(request.op));
        return;
    case BrowserOperation::setTheme: {
        if (!bound(envelope, connectionID)) {
            completion(BrowserResponse::failure(request.op, "hello_required"));
            return;
        }
        if (!deps_.hooks.setTheme) {
            completion(BrowserResponse::failure(request.op, "engine_required"));
            return;
        }
        const std::weak_ptr<BrowserCoordinator> weak = weak_from_this();
        // The hook runs on a queue rather than on the calling thread, so the closure copies the
        // theme, operation and completion it needs after this method has returned.
        deps_.dispatcher->globalQueue(platform::dispatch::QualityOfService::userInitiated)
            ->async([weak, theme = request.theme.value_or(""), op = request.op, completion] {
                auto self = weak.lock();
                // A coordinator that is gone and a hook that refuses the theme give the same
                // failure, so the caller gets an answer in both cases.
                if (!self || !self->deps_.hooks.setTheme(theme)) {
                    completion(BrowserResponse::failure(op, "theme_unavailable"));
                    return;
                }
                const auto snapshot = self->uiSnapshot(std::nullopt, std::nullopt, {});
                completion(BrowserResponse::success(op, std::nullopt, std::nullopt, std::nullopt, std::nullopt, snapshot));
            });
        return;
    }
    case BrowserOperation::classify:
        handleClassify(envelope, connectionID, completion);
        return;
    case BrowserOperation::pageEvent:
    case BrowserOperation::uiSnapshot:
        handlePage(envelope, connectionID, completion);
        return;
    }
}

// Registers a connection and pushes out older ones in the same browser, family, profile and role.
// The cleanup for those runs after the lock is released, then the state is reevaluated, and the
// reply comes last.
void BrowserCoordinator::handleHello(const NativeHostRequest& envelope, const std::string& connectionID,
                                     const BrowserSocketServer::Completion& completion) {
    const auto& request = envelope.request;
    const std::string role = request.connectionRole.value_or("data");
    const std::string profile = request.profile.value_or("");
    std::vector<std::string> evicted;
    {
        platform::locks::LockGuard guard(lock_);
        for (auto it = connections_.begin(); it != connections_.end();) {
            const auto& c = it->second;
            // The connection's own ID is exempt, so a repeated hello overwrites its entry below
            // without counting as an eviction and without dropping captures.
            if (it->first != connectionID && c.browser == envelope.browser && c.family == envelope.family &&
                c.profile == profile && c.role == role) {
                // The ID is copied out before the erase, which destroys the key it is read from.
                evicted.push_back(it->first);
                it = connections_.erase(it);
            } else {
                ++it;
            }
        }
        // Stored even when the version is outdated, which lets classifyRefusal name the real
        // reason instead of asking for another hello.
        connections_[connectionID] = ProfileConnection{connectionID,
                                                       envelope.browser,
                                                       envelope.family,
                                                       profile,
                                                       role,
                                                       request.extensionVersion.value_or(""),
                                                       request.v,
                                                       request.capabilities.value_or(BrowserCapabilities{})};
        if (role == "data") {
            everConnected_.insert(envelope.browser);
            if (envelope.browser == BrowserIdentity::safari) {
                safariStatusRequestedAt_.reset();
                safariStatusTask_.reset();
            }
        }
    }
    // A replaced connection can no longer finish its work, so the captures and permission state of
    // the whole profile are dropped, not just those of one tab, and the pipeline work of each old
    // ID is cancelled.
    if (!evicted.empty()) {
        deps_.engine->invalidateImageComputation();
        const auto prefix = profilePrefix(envelope.family, envelope.browser, profile);
        pipeline_->releaseCaptures(std::nullopt, prefix);
        permissions_.connectionUnavailable(prefix);
        for (const auto& id : evicted) {
            pipeline_->cancel(id);
        }
    }
    afterReevaluation();
    bool active = false;
    std::optional<std::string> sessionID;
    {
        // The phase is read after the reevaluation, so the reply reflects the effect this hello
        // may have had on the session.
        platform::locks::LockGuard guard(lock_);
        active = phase_ == SessionPhase::active;
        if (active) {
            sessionID = sessionEpoch_;
        }
    }
    if (request.v == kProtocolVersion) {
        completion(BrowserResponse::success(request.op, active, sessionID));
    } else {
        completion(BrowserResponse::failure(request.op, "extension_outdated", request.v));
    }
}

// Gives the first reason that applies, or nothing when the connection is ready. It reads the phase
// and connections_, so the lock must be held. What is left at the end is a known connection with
// an accepted version that is still not ready.
std::optional<const char*> BrowserCoordinator::classifyRefusal(const std::string& connectionID) const {
    if (phase_ != SessionPhase::active) {
        return "session_inactive";
    }
    if (connectionReady(connectionID)) {
        return std::nullopt;
    }
    const auto it = connections_.find(connectionID);
    return it == connections_.end() ? "hello_required"
           : !BrowserExtensionCompatibility::accepts(it->second.extensionVersion, it->second.protocolVersion)
               ? "extension_outdated"
               : "permissions_required";
}

// Checks that the request belongs to a live assessment, then hands it to the pipeline with three
// callbacks: one tests whether it is still wanted, one tries to settle it without the classifier,
// and one answers it.
void BrowserCoordinator::handleClassify(const NativeHostRequest& envelope, const std::string& connectionID,
                                        const BrowserSocketServer::Completion& completion) {
    const auto& request = envelope.request;
    const auto op = request.op;
    if (!bound(envelope, connectionID)) {
        completion(BrowserResponse::failure(op, "invalid_classification"));
        return;
    }
    std::string epoch;
    {
        platform::locks::LockGuard guard(lock_);
        if (const auto refusal = classifyRefusal(connectionID)) {
            completion(BrowserResponse::failure(op, *refusal));
            return;
        }
        // Taken under the same lock as the refusal check, so this epoch is the one the connection
        // was approved in. Later steps compare against it to notice a change.
        epoch = classificationEpoch_;
    }
    std::optional<std::string> key;
    {
        platform::locks::LockGuard guard(lock_);
        key = pageKey(envelope, connectionID);
    }
    const std::string url = request.url.value_or("");
    const std::string fingerprint = request.documentFingerprint.value_or("");
    std::optional<BrowserPermissionStore::Assessment> assessment;
    if (key) {
        assessment = permissions_.assessment(*key, request.assessmentID.value_or(""), fingerprint);
    }
    // The assessment must exist for this key, ID and fingerprint, and its URL must match too; a
    // page that has moved on is answered as stale.
    if (!assessment || assessment->url != url) {
        completion(BrowserResponse::failure(op, "stale_assessment"));
        return;
    }
    const auto context = contextOf(*assessment);
    // Joins epoch, page key, lifetime and fingerprint, so a change in one of them gives a
    // different identity and work for an earlier document is not taken for this one.
    const std::string encoderIdentity =
        epoch + "|" + assessment->key + "|" + assessment->lifetimeID + "|" + assessment->fingerprint;
    // The callbacks outlive this frame, so they share one constant copy of the request, the
    // assessment and the completion.
    const auto call = std::make_shared<const ClassifyCall>(ClassifyCall{epoch, connectionID, *assessment, envelope, completion});
    const std::weak_ptr<BrowserCoordinator> weak = weak_from_this();
    // Takes the lock itself, so it must be called without it; code already under the lock uses
    // callIsCurrent directly.
    auto isCurrent = [weak, epoch, connectionID] {
        auto self = weak.lock();
        if (!self) {
            return false;
        }
        platform::locks::LockGuard guard(self->lock_);
        return self->callIsCurrent(epoch, connectionID);
    };
    auto resolveBeforeDispatch = [weak, call] {
        auto self = weak.lock();
        return self && self->resolveBeforeClassifying(*call);
    };
    // The shared call keeps the completion alive, so the request is still answered when the
    // coordinator has gone. This closure holds its own copy of isCurrent, so moving the original
    // into the pipeline below does not empty it.
    auto done = [weak, call, isCurrent](std::optional<BrowserClassification> classification, BrowserAction /*action*/,
                                        std::optional<std::string> error) {
        auto self = weak.lock();
        if (!self) {
            call->completion(BrowserResponse::failure(call->envelope.request.op, "session_inactive"));
            return;
        }
        self->answerClassification(*call, std::move(classification), std::move(error), isCurrent);
    };
    const bool taken = pipeline_->classify(connectionID, envelope.browser, request.submissionID.value_or(""), fingerprint,
                                           url, request.title.value_or(""), request.screenshot, session(),
                                           assessment->id, context, encoderIdentity, std::move(resolveBeforeDispatch),
                                           std::move(isCurrent), std::move(done));
    if (!taken) {
        completion(BrowserResponse::failure(op, "overloaded"));
    }
}

// Tries to settle the page from a rule or an earlier verdict. True means settled, or that the
// assessment is no longer current; false means that the call is out of date or that nothing was
// found to reuse.
bool BrowserCoordinator::resolveBeforeClassifying(const ClassifyCall& call) {
    const auto& assessment = call.assessment;
    const bool ask = askBeforeBlocking();
    platform::locks::LockGuard guard(lock_);
    if (!callIsCurrent(call.epoch, call.connectionID)) {
        return false;
    }
    if (!permissions_.isCurrent(assessment, false)) {
        return true;
    }
    // Rules come before remembered verdicts, so a rule that matches now wins over an older result
    // for the same page.
    if (const auto outcome = ruleOutcome(assessment.url)) {
        permissions_.completed(assessment, std::nullopt, outcome, ask);
        return true;
    }
    return permissions_.reuseTerminal(assessment, ask).has_value();
}

// Stores the pipeline's result, then builds the reply from what was stored. The classification is
// sent back only if it took effect and the tab still shows the same document.
void BrowserCoordinator::answerClassification(const ClassifyCall& call,
                                              std::optional<BrowserClassification> classification,
                                              std::optional<std::string> error,
                                              const std::function<bool()>& isCurrent) {
    const auto& envelope = call.envelope;
    const auto& assessment = call.assessment;
    const auto op = envelope.request.op;
    // These two errors say nothing about the page, so they are returned without touching the
    // stored permissions.
    if (error == "duplicate_conflict" || error == "session_inactive") {
        call.completion(BrowserResponse::failure(op, *error));
        return;
    }
    const std::string url = envelope.request.url.value_or("");
    const bool ask = askBeforeBlocking();
    std::optional<BrowserTabSnapshot> result;
    std::optional<BrowserClassification> reply;
    {
        platform::locks::LockGuard guard(lock_);
        // Checked again because time has passed since the request was accepted; the lock is then
        // held through the update, so the session cannot change in between.
        if (!callIsCurrent(call.epoch, call.connectionID)) {
            call.completion(BrowserResponse::failure(op, "session_inactive"));
            return;
        }
        const auto outcome = ruleOutcome(url);
        // Worked out before the branches below, which can change the very state it reads. An
        // explanation may override a verdict already reached; a plain check may not.
        const bool usable = permissions_.isCurrent(assessment, true) &&
                            (assessment.mode == "explanation" || !permissions_.terminalVerdict(assessment.url));
        // A cached result was settled earlier and is just read, a superseded one is put off, and
        // the rest, other errors included, is recorded as the outcome of the assessment.
        if (error == "cached") {
            result = permissions_.read(assessment.key, std::nullopt);
        } else if (error == "superseded") {
            result = permissions_.deferAssessment(assessment);
        } else {
            result = permissions_.completed(assessment, classification, outcome, ask);
        }
        if (classification && usable && !error && !outcome && result && result->fingerprint == assessment.fingerprint) {
            // The word follows the stored status, not the classifier's own wording: a page that
            // ends up "blocked" is reported as DISTRACTING. With a status outside these three no
            // classification is sent.
            const char* word = result->status == "focused"   ? "FOCUSED"
                               : result->status == "neutral" ? "NEUTRAL"
                               : result->status == "blocked" ? "DISTRACTING"
                                                             : nullptr;
            if (word) {
                reply = *classification;
                reply->classification = word;
            }
        }
    }
    auto tab = captureSnapshot(result, assessment.key, false);
    // Capturing the call by reference works because uiSnapshot runs the check before it returns,
    // and does so with the lock held, as pageKey requires.
    const auto snapshot = uiSnapshot(std::move(tab), call.epoch, [this, &call]() REQUIRES(lock_) {
        return pageKey(call.envelope, call.connectionID) == call.assessment.key;
    });
    // The snapshot can come back without a tab if the epoch or connection changed meanwhile. The
    // classification is then dropped, and it is not recorded as applied.
    if (snapshot.tab && snapshot.tab->fingerprint == assessment.fingerprint) {
        if (reply) {
            pipeline_->recordApplied(*reply, envelope.browser, url, isCurrent);
        }
    } else {
        reply.reset();
    }
    call.completion(BrowserResponse::success(op, std::nullopt, std::nullopt, std::move(reply), BrowserAction{"none"},
                                             snapshot));
}

// Serves both page events and plain snapshot requests. An event changes the stored tab; a snapshot
// request just reads it. Captures that no longer belong to the tab are released before the reply
// is built.
void BrowserCoordinator::handlePage(const NativeHostRequest& envelope, const std::string& connectionID,
                                    const BrowserSocketServer::Completion& completion) {
    const auto& request = envelope.request;
    const auto op = request.op;
    std::optional<std::string> key;
    std::string epoch;
    {
        platform::locks::LockGuard guard(lock_);
        // Key and epoch are noted together, then the lock is dropped to read the ask setting. Both
        // are compared again below, since either can change in that gap.
        key = pageKey(envelope, connectionID);
        epoch = classificationEpoch_;
    }
    if (!key) {
        completion(BrowserResponse::failure(op, "hello_required"));
        return;
    }
    const bool ask = askBeforeBlocking();
    std::optional<BrowserTabSnapshot> previous;
    std::optional<BrowserTabSnapshot> next;
    {
        platform::locks::UniqueLock guard(lock_);
        if (classificationEpoch_ != epoch || phase_ != SessionPhase::active) {
            // uiSnapshot takes the lock itself, so it must be released first. The reply is still a
            // success, but carries no tab.
            guard.unlock();
            completion(BrowserResponse::success(op, std::nullopt, std::nullopt, std::nullopt, std::nullopt,
                                                uiSnapshot(std::nullopt, std::nullopt, {})));
            return;
        }
        if (pageKey(envelope, connectionID) != key) {
            guard.unlock();
            completion(BrowserResponse::failure(op, "hello_required"));
            return;
        }
        // The state before the event is kept to detect a new document and to find the capture it
        // may leave behind.
        previous = permissions_.read(*key, std::nullopt);
        if (op == BrowserOperation::uiSnapshot) {
            next = permissions_.read(*key, previous ? ruleOutcome(previous->url) : std::nullopt);
        } else {
            // Rules are matched against the page the event leaves in the tab: the new URL for a
            // navigation, the stored one for other events.
            const std::string url = request.event == "navigate" ? request.url.value_or("")
                                    : previous                 ? previous->url
                                                               : std::string();
            next = permissions_.event(*key, request, ask, ruleOutcome(url));
        }
    }
    // A changed fingerprint or a changed URL is enough, so moving from /a to /b within one
    // document counts as new. A tab with no earlier state compares as empty and so differs from a
    // request that has these values.
    const bool newDocument =
        op == BrowserOperation::pageEvent && request.event == "navigate" &&
        ((previous ? std::optional<std::string>(previous->fingerprint) : std::nullopt) != request.documentFingerprint ||
         (previous ? std::optional<std::string>(previous->url) : std::nullopt) != request.url);
    // When the assessment was replaced or ended, its capture is given back here for both
    // operations, as nothing will use it under the old ID.
    if (previous && previous->assessmentID && (!next || next->assessmentID != previous->assessmentID)) {
        pipeline_->releaseCapture(previous->assessmentID);
    }
    if (op == BrowserOperation::pageEvent) {
        const std::string event = request.event.value_or("");
        if (newDocument) {
            deps_.engine->invalidateImageComputation();
            pipeline_->releaseCaptures(key, std::nullopt);
        } else {
            if (event == "closed") {
                deps_.engine->invalidateImageComputation();
            }
            // These events leave nothing to capture for the moment, and neither does a tab without
            // an assessment. Other events on the same document keep the reservation.
            if (event == "closed" || event == "inactive" || event == "capture_failed" || event == "defer" || !next ||
                !next->assessmentID) {
                pipeline_->releaseCaptures(key, std::nullopt);
            }
        }
    }
    // Only an event may reserve a capture; a snapshot request merely reports one that exists, so
    // repeated polling does not take up places.
    auto tab = captureSnapshot(next, *key, op == BrowserOperation::pageEvent);
    const auto snapshot =
        uiSnapshot(std::move(tab), epoch, [this, envelope, connectionID, key = *key]() REQUIRES(lock_) {
            return pageKey(envelope, connectionID) == key;
        });
    completion(BrowserResponse::success(op, std::nullopt, std::nullopt, std::nullopt, std::nullopt, snapshot));
}

// Decides whether the tab may show its assessment ID, which requires a current assessment and a
// capture reservation. The rest of the snapshot is passed on even when the ID is removed.
std::optional<BrowserTabSnapshot> BrowserCoordinator::captureSnapshot(std::optional<BrowserTabSnapshot> snapshot,
                                                                      const std::string& key, bool admit) {
    if (!snapshot || !snapshot->assessmentID) {
        return snapshot;
    }
    const auto assessment = permissions_.assessment(key, *snapshot->assessmentID, snapshot->fingerprint);
    if (!assessment) {
        snapshot->assessmentID.reset();
        return snapshot;
    }
    const bool reserved = admit ? pipeline_->reserveCapture(assessment->id, key, assessment->mode == "explanation")
                                : pipeline_->hasCaptureReservation(assessment->id);
    // Asked after the reservation, because the assessment can end between the lookup and this
    // point.
    if (permissions_.isCurrent(*assessment, false)) {
        if (!reserved) {
            // With no reservation the ID is withheld and the tab is told to check again after 1000
            // ms.
            snapshot->assessmentID.reset();
            snapshot->checkAfterMS = 1000.0;
        }
        return snapshot;
    }
    // The assessment ended in the meantime, so a reservation made just above must be returned or
    // it would stay taken.
    pipeline_->releaseCapture(assessment->id);
    snapshot->assessmentID.reset();
    return snapshot;
}

// Combines the session's own fields with the coordinator's state. The caller must not hold the
// lock. The tab is included only if an expected epoch is given and still holds, and the optional
// owner check passes.
BrowserUISnapshot BrowserCoordinator::uiSnapshot(std::optional<BrowserTabSnapshot> tab,
                                                 const std::optional<std::string>& expectedEpoch,
                                                 const std::function<bool()>& ownerIsCurrent) {
    JSONValue fields = JSONValue::object();
    BrowserUISnapshot out;
    platform::locks::UniqueLock guard(lock_);
    // The session is queried without the lock, so it may change during the call. If the epoch
    // moves from e1 to e2 in that time, the fields read are thrown away and the loop starts again,
    // so fields and state come from the same session.
    while (true) {
        const auto classification = classificationEpoch_;
        const auto sessionEpoch = sessionEpoch_;
        const auto s = session_;
        guard.unlock();
        fields = s ? s->browserSessionSnapshot() : JSONValue::object();
        guard.lock();
        if (classification == classificationEpoch_ && sessionEpoch == sessionEpoch_) {
            break;
        }
    }
    out.sessionActive = phase_ == SessionPhase::active;
    if (out.sessionActive) {
        out.sessionID = sessionEpoch_;
        // Evaluated with the lock still held after the loop, which the owner check relies on.
        // Passing no epoch is how callers ask for a snapshot without a tab.
        if (expectedEpoch && *expectedEpoch == classificationEpoch_ && (!ownerIsCurrent || ownerIsCurrent())) {
            out.tab = std::move(tab);
        }
    }
    guard.unlock();
    // With no session, or a reply of another shape, the lookups below run on an empty object and
    // return their defaults.
    if (!fields.is_object()) {
        fields = JSONValue::object();
    }
    // A field that is missing or has the wrong type falls back to the default, so a theme sent as
    // the number 3 reads as "dark".
    const auto str = [&](const char* k, const char* d) {
        const auto it = fields.find(k);
        return it != fields.end() && it->is_string() ? it->get<std::string>() : std::string(d);
    };
    const auto flag = [&](const char* k, bool d) {
        const auto it = fields.find(k);
        return it != fields.end() && it->is_boolean() ? it->get<bool>() : d;
    };
    const auto number = [&](const char* k) {
        const auto it = fields.find(k);
        return it != fields.end() && it->is_number() ? it->get<double>() : 0.0;
    };
    out.goal = str("goal", "");
    out.theme = str("theme", "dark");
    out.unstoppable = flag("unstoppable", false);
    out.sessionRemainingSeconds = number("session_remaining_seconds");
    out.sessionDurationSeconds = number("session_duration_seconds");
    // Defaults to true, so without the field the reply says that the user is asked before a page
    // is blocked.
    out.askBeforeBlocking = flag("ask_before_blocking", true);
    return out;
}

} // namespace quenlith::browser

/*
 * Keeps the daemon's side of one peer connection: the peer's verified identity, its handshake and
 * activity state, its request rate windows, the replies it is given and the maintenance question
 * put to a controller. State that changes while the connection lives is read and written under
 * lock_, and calls into the runtime are made with that lock released. Replies carry the session
 * identity of a policy record, taken from a runtime snapshot or from the reduction just made.
 */
#include "policyd/service/policy_connection_handler.hpp"

#include <chrono>

#include "platform/crypto/random.hpp"
#include "platform/dispatch/delay.hpp"
#include "platform/locks/checked_mutex.hpp"
#include "policy_shared/protocol/policy_xpc_interfaces.hpp"

namespace quenlith::policyd {

using policy::PolicyResultCode;

// The connection and the daemon are held weakly, so this handler keeps neither alive. The engine
// identity is chosen by reading the member peer_, since the parameter has been moved from; peer_
// must therefore stay declared before engineIdentity_ in the class.
PolicyConnectionHandler::PolicyConnectionHandler(std::shared_ptr<const PolicyConnectionServices> services,
                                                 std::optional<PolicyVerifiedPeer> peer,
                                                 std::weak_ptr<platform::xpc::Connection> connection,
                                                 std::weak_ptr<PolicyDaemon> daemon,
                                                 std::optional<PolicyPreparationEngineIdentity> engineIdentity)
    : services_(std::move(services)),
      peer_(std::move(peer)),
      connection_(std::move(connection)),
      daemon_(std::move(daemon)),
      // Only an engine peer carries the identity of its runtime-agent instance.
      engineIdentity_(peer_ && peer_->role == PolicyPeerRole::engine ? engineIdentity : std::nullopt),
      connectionID_(platform::crypto::randomUUID()) {
    // One clock reading serves all three stamps, so idle time counts from creation until something
    // arrives.
    createdAt_ = uptime();
    lastActivity_ = createdAt_;
    lastMessage_ = createdAt_;
}

double PolicyConnectionHandler::uptime() const { return services_->clock->awakeUptimeSeconds(); }

// ---- What the daemon reads --------------------------------------------------------------------

std::optional<std::uint32_t> PolicyConnectionHandler::guiControllerUID() const {
    return peer_ ? peer_->guiControllerUID() : std::nullopt;
}

std::optional<PolicyEngineActivity> PolicyConnectionHandler::engineActivity() const {
    platform::locks::LockGuard lock(lock_);
    if (!negotiated_ || !peer_ || peer_->role != PolicyPeerRole::engine) {
        return std::nullopt;
    }
    // permit() moves lastActivity_ when it admits a request, so a refused one does not make the
    // engine look active.
    return PolicyEngineActivity{peer_->uid, peer_->pid, lastActivity_};
}

bool PolicyConnectionHandler::holdsIdlePreparation(double now) const {
    const double hold = peer_ && peer_->role == PolicyPeerRole::engine ? engineIdleHoldSeconds : otherIdleHoldSeconds;
    platform::locks::LockGuard lock(lock_);
    // `now` must come from the same clock as uptime(). The hold ends exactly at its length: with a
    // last message at 100 and a hold of 20 seconds, 119.9 still holds and 120 does not.
    return !connectionClosed_ && now - lastMessage_ < hold;
}

bool PolicyConnectionHandler::owesAnswer() const {
    platform::locks::LockGuard lock(lock_);
    // A connection that has sent neither a call nor a hello counts as owed an answer, so a new one
    // is not taken for finished before its first message. A closed one is owed nothing.
    return !connectionClosed_ && (callsInFlight_ > 0 || (!callArrived_ && !helloArrived_));
}

bool PolicyConnectionHandler::connectionClosed() const {
    platform::locks::LockGuard lock(lock_);
    return connectionClosed_;
}

bool PolicyConnectionHandler::negotiated() const {
    platform::locks::LockGuard lock(lock_);
    return negotiated_;
}

bool PolicyConnectionHandler::helloArrived() const {
    platform::locks::LockGuard lock(lock_);
    return helloArrived_;
}

std::int64_t PolicyConnectionHandler::clientBuild() const {
    platform::locks::LockGuard lock(lock_);
    return negotiatedClientBuild_;
}

void PolicyConnectionHandler::disconnected() {
    {
        platform::locks::LockGuard lock(lock_);
        connectionClosed_ = true;
    }
    // The lock is released by now, so the runtime may call this handler's locking getters without
    // deadlock. An engine with an identity is reported twice, here by instance and below by
    // connection.
    if (engineIdentity_) {
        runtime().runtimePreparationEngineDisconnected(*engineIdentity_);
    }
    if (hasRole(PolicyPeerRole::controller) || hasRole(PolicyPeerRole::engine)) {
        runtime().controllerDisconnected(connectionID_);
    }
}

// ---- Admission ----------------------------------------------------------------------------------

bool PolicyConnectionHandler::permit(RequestCategory category) {
    // negotiated() takes lock_ itself, so it must run before the guard below.
    if (!negotiated()) {
        return false;
    }
    const double now = uptime();
    platform::locks::LockGuard lock(lock_);
    auto& times = requestTimes_[static_cast<std::size_t>(category)];
    // A sliding window of one second. With a limit of 2 and entries at 10.0 and 10.5, a request at
    // 10.9 is refused, while at 11.0 the first entry is dropped and the request admitted. Refusals
    // are not recorded, so retrying does not lengthen the wait.
    std::erase_if(times, [now](double t) { return now - t >= 1.0; });
    if (times.size() >= categoryLimits[static_cast<std::size_t>(category)]) {
        return false;
    }
    times.push_back(now);
    lastActivity_ = now;
    return true;
}

bool PolicyConnectionHandler::detailsAuthorized(const PolicyRuntimeSnapshot& snapshot) const {
    return peer_ && (peer_->role == PolicyPeerRole::controller || peer_->role == PolicyPeerRole::engine) &&
           snapshot.record && snapshot.record->controllerUID == peer_->uid;
}

// ---- Replies ------------------------------------------------------------------------------------

namespace {

struct RecordIdentity {
    std::optional<std::string> sessionID;
    std::int64_t sessionRevision = 0;
    std::int64_t storeGeneration = 0;
};

// Without a record the identity is empty with zero counters; without an active session the
// revision and generation are still reported.
RecordIdentity identityOf(const std::optional<policy::PolicyRecord>& record) {
    RecordIdentity identity;
    if (record) {
        if (record->active) {
            identity.sessionID = record->active->sessionID;
        }
        identity.sessionRevision = record->sessionRevision;
        identity.storeGeneration = record->storeGeneration;
    }
    return identity;
}

} // namespace

policy::PolicyOperationResultV1 PolicyConnectionHandler::result(PolicyResultCode code) const {
    const auto identity = identityOf(runtime().snapshot().record);
    return policy::PolicyOperationResultV1(code, identity.sessionID, identity.sessionRevision,
                                           identity.storeGeneration, std::nullopt, 0);
}

policy::PolicyOperationResultV1 PolicyConnectionHandler::result(const PolicyMaintenanceDecision& decision) const {
    const auto identity = identityOf(runtime().snapshot().record);
    return policy::PolicyOperationResultV1(decision.result, identity.sessionID, identity.sessionRevision,
                                           identity.storeGeneration, decision.transactionID,
                                           decision.deadlineContinuousNS);
}

// Takes the identity from the reduction's own record, not a new snapshot, so the reply describes
// the state that decision produced even if the runtime has moved on.
policy::PolicyOperationResultV1 PolicyConnectionHandler::result(const policy::PolicyReduction& reduction) {
    const auto identity = identityOf(reduction.record);
    return policy::PolicyOperationResultV1(reduction.result, identity.sessionID, identity.sessionRevision,
                                           identity.storeGeneration, std::nullopt, 0);
}

// ---- The controllers' maintenance callback ----------------------------------------------------

void PolicyConnectionHandler::prepareForProductMaintenance(const std::string& transactionID,
                                                           std::function<void(bool)> completion) {
    const auto connection = connection_.lock();
    if (!connection) {
        // With the connection gone there is no controller left to ask, which counts as agreement;
        // completion then runs before this method returns.
        completion(true);
        return;
    }
    struct OneShot {
        platform::locks::CheckedMutex lock;
        bool finished = false;
        std::function<void(bool)> completion;
    };
    // Shared by the timer and the reply, whichever comes first; the later one finds `finished` set
    // and does nothing.
    auto state = std::make_shared<OneShot>();
    state->completion = std::move(completion);
    auto finish = [state](bool agreed) {
        // The completion is moved out under the lock but run after its release, so it may block or
        // re-enter freely.
        std::function<void(bool)> run;
        {
            platform::locks::LockGuard lock(state->lock);
            if (state->finished) {
                return;
            }
            state->finished = true;
            run = std::move(state->completion);
        }
        run(agreed);
    };
    const auto limit = platform::dispatch::delayOf(controllerCallbackSeconds);
    // Armed before the call goes out and never cancelled, so a silent controller becomes a
    // refusal.
    services_->dispatcher->globalQueue(platform::dispatch::QualityOfService::defaultLevel)
        ->asyncAfter(limit, [finish] { finish(false); });
    const auto proxy = connection->remoteObjectProxy();
    // Unlike a closed connection, a live one without a usable controller interface counts as a
    // refusal.
    if (!proxy || !proxy->conformsTo(policy::PolicyXPCProtocolNames::controller)) {
        finish(false);
        return;
    }
    // The call carries the same limit, so an unanswered call does not stay pending on the connection.
    proxy->call(policy::PolicyXPCSelectors::prepareForProductMaintenance, platform::xpc::ArchiveValue(transactionID),
                limit, [finish](platform::xpc::CallResult outcome) {
                    // Only a boolean true agrees; an error or a value of another type refuses.
                    finish(outcome.has_value() && outcome->is_boolean() && outcome->get<bool>());
                });
}

} // namespace quenlith::policyd

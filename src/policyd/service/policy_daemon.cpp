/*
 * Runs the daemon: it takes in connections, verifies who is behind them and gives each accepted
 * one a handler, while a timer keeps the engine, the status projection and the daemon's own exit
 * in step with the runtime. Connections and the listener are guarded by lock_. The timer's state
 * belongs to the lifecycle queue, and engine work goes to the recovery queue so that a slow engine
 * does not hold up the ticks. An idle exit closes the gate to new calls before the runtime stops
 * for good.
 */
#include "policyd/service/policy_daemon.hpp"

#include <unistd.h>

#include <algorithm>
#include <chrono>

#include "platform/dispatch/system_dispatcher.hpp"
#include "platform/locks/checked_mutex.hpp"
#include "policy_identity/policy_process_identity_resolver.hpp"
#include "policy_shared/protocol/policy_xpc_interfaces.hpp"
#include "policy_shared/protocol/policy_xpc_service.hpp"
#include "policyd/service/policy_daemon_binary_identity.hpp"
#include "policyd/service/system_policy_engine_service.hpp"
#include "policyd/service/system_policy_projection_publisher.hpp"

namespace quenlith::policyd {

// Sets neither verifyPeer nor exitProcess, which the constructor then derives from the peer
// verifier and the dispatcher given here. A missing resolver is allowed and only means that the
// verifier starts with a digest cache of its own.
PolicyDaemon::Collaborators PolicyDaemon::systemCollaborators(
    const platform::layout::Layout& layout, std::shared_ptr<const PolicyProcessIdentityResolver> resolver) {
    Collaborators collaborators;
    collaborators.layout = layout;
    collaborators.dispatcher = platform::dispatch::systemDispatcher();
    collaborators.clock = platform::clock::systemClock();
    collaborators.projectionPublisher = std::make_shared<SystemPolicyProjectionPublisher>(layout);
    // The process scan's digests: a peer whose program the scan already read is not read again.
    auto digests = resolver ? resolver->digests() : std::make_shared<platform::codesign::FileDigestCache>();
    auto engine = std::make_shared<SystemPolicyEngineService>(layout, resolver);
    collaborators.engine = engine;
    // The verifier must not keep the engine service alive. Once the service is gone, no process is
    // recognized as its runtime engine.
    std::weak_ptr<PolicyEngineService> weakEngine = engine;
    collaborators.peerVerifier = std::make_shared<PolicyPeerVerifier>(
        layout,
        [weakEngine](std::int32_t pid, std::uint32_t uid) {
            const auto service = weakEngine.lock();
            return service && service->instance(pid, uid, PolicyEngineJob::runtime).has_value();
        },
        digests);
    collaborators.logSink = platform::log::systemSink();
    return collaborators;
}

std::shared_ptr<PolicyDaemon> PolicyDaemon::make(std::shared_ptr<PolicyRuntime> runtime, Collaborators collaborators,
                                                 PreparationActivator activator) {
    // The daemon has to be owned by a shared_ptr from the start, because the accept hook, the
    // timers and the queued jobs all reach it through weak_from_this().
    return std::shared_ptr<PolicyDaemon>(new PolicyDaemon(std::move(runtime), std::move(collaborators),
                                                          std::move(activator)));
}

namespace {

PolicyDaemon::PeerVerification peerVerification(const PolicyDaemon::Collaborators& collaborators) {
    // A verification function that was supplied wins over the peer verifier. With neither, each
    // connection is refused, so a missing collaborator cannot let a peer in.
    if (collaborators.verifyPeer) {
        return collaborators.verifyPeer;
    }
    auto verifier = collaborators.peerVerifier;
    return [verifier](const std::shared_ptr<platform::xpc::Connection>& connection)
               -> std::expected<PolicyVerifiedPeer, platform::xpc::PeerTrustError> {
        if (!verifier) {
            return std::unexpected(platform::xpc::PeerTrustError{platform::xpc::PeerRefusal::code, "no verifier"});
        }
        return verifier->verifyConnection(connection);
    };
}

std::function<void(int)> processExit(const PolicyDaemon::Collaborators& collaborators) {
    if (collaborators.exitProcess) {
        return collaborators.exitProcess;
    }
    // The default leaves through the dispatcher instead of ending the process on the spot, so
    // run() gets to clean up its socket after the main loop. If the dispatcher is already gone,
    // the call does nothing.
    std::weak_ptr<platform::dispatch::Dispatcher> dispatcher = collaborators.dispatcher;
    return [dispatcher](int status) {
        if (const auto d = dispatcher.lock()) {
            d->exitMain(status);
        }
    };
}

} // namespace

// Members are initialized in the order the class declares them, not the order written here. The
// dispatcher and the clock must therefore be declared ahead of the queues and the start time that
// use them. The collaborators are copied from rather than moved, since the body still reads them.
PolicyDaemon::PolicyDaemon(std::shared_ptr<PolicyRuntime> runtime, Collaborators collaborators,
                           PreparationActivator activator)
    : runtime_(std::move(runtime)),
      layout_(collaborators.layout),
      dispatcher_(collaborators.dispatcher),
      clock_(collaborators.clock),
      projectionPublisher_(collaborators.projectionPublisher),
      engine_(collaborators.engine),
      verifyPeer_(peerVerification(collaborators)),
      exitProcess_(processExit(collaborators)),
      helloDeadline_(collaborators.helloDeadline),
      logger_(PolicyRuntime::logSubsystem, PolicyRuntime::logCategory,
              collaborators.logSink ? collaborators.logSink : platform::log::systemSink()),
      preparationActivator_(std::move(activator)),
      lifecycleQueue_(dispatcher_->makeSerialQueue(lifecycleQueueLabel,
                                                   platform::dispatch::QualityOfService::defaultLevel)),
      recoveryQueue_(dispatcher_->makeSerialQueue(recoveryQueueLabel,
                                                  platform::dispatch::QualityOfService::defaultLevel)),
      startedAt_(clock_->awakeUptimeSeconds()) {
    // One services object is shared by all handlers and is complete before it is stored. The two
    // digests are taken once, at construction, so they describe the files as they were then, even
    // if one is replaced while the daemon runs.
    auto services = std::make_shared<PolicyConnectionServices>();
    services->runtime = runtime_;
    services->engine = engine_;
    services->peerVerifier = collaborators.peerVerifier;
    services->layout = layout_;
    services->clock = clock_;
    services->dispatcher = dispatcher_;
    services->binarySHA256 = PolicyDaemonBinaryIdentity::sha256(collaborators.executable);
    services->launchdPlistSHA256 = PolicyDaemonBinaryIdentity::sha256(layout_.resolve(launchdPlist));
    services->exitGate = exitGate_;
    services_ = std::move(services);
    if (!preparationActivator_) {
        // Runs only from the daemon's own jobs, which hold it while they run.
        preparationActivator_ = [this](std::uint32_t uid, const std::function<bool()>& stillWanted) {
            return defaultActivator(uid, stillWanted);
        };
    }
}

double PolicyDaemon::uptime() const { return clock_->awakeUptimeSeconds(); }

// The runtime starts before the listener, so that no request reaches it too early, and the timer
// starts last. If listening fails, the main loop is never entered and the status is 1.
int PolicyDaemon::run() {
    runtime_->start();
    if (const auto listening = listen(); !listening) {
        logger_.fault("event=listener_failed errno=" + std::to_string(listening.error().code));
        return 1;
    }
    startLifetimeTimer();
    const int status = dispatcher_->runMain();
    // A socket of the daemon's own (none was handed over) goes with it, before the process ends.
    std::shared_ptr<platform::xpc::Listener> listener;
    {
        // Only the pointer is copied under the lock, so that invalidating runs without it. It
        // cannot be null here, because listen() succeeded.
        platform::locks::LockGuard lock(lock_);
        listener = listener_;
    }
    listener->invalidate();
    // A socket that was handed over stays on disk, since the service manager keeps it for the next
    // instance.
    if (!listener->isHandedOver()) {
        ::unlink(layout_.serviceSocket(policy::PolicyXPCService::machServiceName).c_str());
    }
    return status;
}

std::expected<void, platform::xpc::ListenerError> PolicyDaemon::listen() {
    auto listener = platform::xpc::Listener::forService(layout_, policy::PolicyXPCService::machServiceName);
    if (!listener) {
        return std::unexpected(listener.error());
    }
    // The hook must not own the daemon, which itself owns the listener. After the daemon is gone
    // the hook returns false and the connection is turned away.
    std::weak_ptr<PolicyDaemon> weak = weak_from_this();
    (*listener)->setAcceptHook([weak](const std::shared_ptr<platform::xpc::Connection>& connection) {
        const auto daemon = weak.lock();
        return daemon && daemon->acceptConnection(connection);
    });
    {
        // The listener is stored before it is resumed, so a tick that wants to suspend it finds it
        // as soon as connections can arrive.
        platform::locks::LockGuard lock(lock_);
        listener_ = *listener;
    }
    (*listener)->resume();
    return {};
}

void PolicyDaemon::startLifetimeTimer() {
    std::weak_ptr<PolicyDaemon> weak = weak_from_this();
    auto timer = dispatcher_->makeTimer(lifecycleQueue_);
    timer->setEventHandler([weak] {
        if (const auto daemon = weak.lock()) {
            daemon->reconcileLifetime();
        }
    });
    timer->schedule(firstTickDelay, tickInterval, platform::dispatch::Duration(0));
    // Stored on the lifetime queue, where every tick reads it.
    lifecycleQueue_->sync([this, timer] {
        lifetime_.expectCurrent();
        lifecycleTimer_ = timer;
    });
    // Resumed only after it is stored, so that the first tick can already cancel it.
    timer->resume();
}

// This and the three accessors below wait for the lifecycle queue to run their read. Called from a
// job on that same queue, they would wait for themselves.
bool PolicyDaemon::recoveringEngine() const {
    return platform::dispatch::syncValue(*lifecycleQueue_, [this] {
        lifetime_.expectCurrent();
        return recoveringEngine_;
    });
}

int PolicyDaemon::pendingRuntimePreparations() const {
    return platform::dispatch::syncValue(*lifecycleQueue_, [this] {
        lifetime_.expectCurrent();
        return pendingRuntimePreparations_;
    });
}

std::optional<std::int64_t> PolicyDaemon::publishedGeneration() const {
    return platform::dispatch::syncValue(*lifecycleQueue_, [this] {
        lifetime_.expectCurrent();
        return published_ ? std::optional<std::int64_t>(published_->generation) : std::nullopt;
    });
}

bool PolicyDaemon::hasLifecycleTimer() const {
    return platform::dispatch::syncValue(*lifecycleQueue_, [this] {
        lifetime_.expectCurrent();
        return lifecycleTimer_ != nullptr;
    });
}

// Copies the pointers under the lock so that callers can call into the handlers without holding
// it. A handler whose connection closes meanwhile lives on until the copy is dropped.
std::vector<std::shared_ptr<PolicyConnectionHandler>> PolicyDaemon::handlers() {
    platform::locks::LockGuard lock(lock_);
    std::vector<std::shared_ptr<PolicyConnectionHandler>> list;
    list.reserve(handlers_.size());
    for (const auto& [key, handler] : handlers_) {
        list.push_back(handler);
    }
    return list;
}

namespace {

std::vector<PolicyEngineActivity> engineActivityOf(const std::vector<std::shared_ptr<PolicyConnectionHandler>>& handlers) {
    std::vector<PolicyEngineActivity> activity;
    for (const auto& handler : handlers) {
        // Handlers that report no engine activity are left out, so the result can be shorter than
        // the list or empty.
        if (auto entry = handler->engineActivity()) {
            activity.push_back(*entry);
        }
    }
    return activity;
}

// An engine connection of `uid` was active within the answer time before `now`.
bool answeredWithin(const std::vector<PolicyEngineActivity>& activity, std::uint32_t uid, double now) {
    return std::any_of(activity.begin(), activity.end(), [&](const PolicyEngineActivity& entry) {
        // The limit is inclusive: activity exactly engineAnswerSeconds old still counts as an
        // answer.
        return entry.uid == uid && now - entry.lastActivity <= PolicyDaemon::engineAnswerSeconds;
    });
}

} // namespace

// One tick of the timer, which must run on the lifecycle queue. The steps are ranked, and an early
// return keeps the later ones from running: an engine that must stop comes before one that must
// run, and both come before an exit. The projection is published ahead of these returns, so it is
// kept up whichever way the tick ends.
void PolicyDaemon::reconcileLifetime() {
    lifetime_.expectCurrent();
    // 1-3: one snapshot of the handlers and of the engine connections, one reading of the time.
    const auto snapshot = handlers();
    const auto activity = engineActivityOf(snapshot);
    const double now = uptime();

    // 4: an engine that must stop.
    std::optional<std::uint32_t> stopDemand = runtime_->engineCleanupDemand();
    // A cleanup demand comes first; the other question is asked only when there is none.
    if (!stopDemand) {
        stopDemand = runtime_->engineStopRequired();
    }
    std::weak_ptr<PolicyDaemon> weak = weak_from_this();
    // One flag and one timestamp cover stopping and recovering alike, so the two never run side by
    // side. The spacing counts from the start of the last attempt: if it were 10 s and an attempt
    // began at 100, the next could begin at 110, even if the first was over at 101.
    if (stopDemand && !recoveringEngine_ && now - lastRecoveryAttempt_ >= recoverySpacingSeconds) {
        // Set before the job is queued, so that a later tick cannot queue a second one while the
        // first still waits.
        recoveringEngine_ = true;
        lastRecoveryAttempt_ = now;
        const std::uint32_t uid = *stopDemand;
        recoveryQueue_->async([weak, uid] {
            if (const auto daemon = weak.lock()) {
                daemon->recovery_.expectCurrent();
                daemon->engineStopJob(uid);
            }
        });
    }

    // 5: the status projection, every tick. A data removal holds it back, which is said once, after
    // the first tick it held back.
    const bool withheld = runtime_->dataRemovalSuppressesProjection();
    const auto published = runtime_->publishProjectionIfNeeded(published_, *projectionPublisher_);
    // After a failure the last published value stays, and the next tick compares against it again.
    // The runtime is told of the failure through the health flag.
    if (published) {
        published_ = *published;
    }
    runtime_->setProjectionHealthy(published.has_value());
    // Logs only the step from not withheld to withheld. Ticks that read no, yes, yes, no, yes give
    // two lines.
    if (withheld && !projectionWithheld_) {
        logger_.info("event=projection_withheld reason=data_removal");
    }
    projectionWithheld_ = withheld;

    // 5a: no update helper copy outlives its removal ticket.
    services_->helperStages->settle(layout_, [this] { return runtime_->openRemovalTicket(); });

    // 6: no engine demand and no exit while an engine must be stopped.
    if (stopDemand) {
        return;
    }

    // 7: a running session's engine.
    if (const auto demand = runtime_->engineDemand()) {
        // An engine that answered lately needs no recovery, but its session still rules out an
        // exit, hence the return.
        if (answeredWithin(activity, demand->uid, now)) {
            return;
        }
        if (!recoveringEngine_ && now - lastRecoveryAttempt_ >= recoverySpacingSeconds) {
            recoveringEngine_ = true;
            lastRecoveryAttempt_ = now;
            // The job gets copies of this tick's time and activity, so it judges the engine by
            // what the tick saw, however long it waits in the queue.
            recoveryQueue_->async([weak, uid = demand->uid, sessionID = demand->sessionID, now, activity] {
                if (const auto daemon = weak.lock()) {
                    daemon->recovery_.expectCurrent();
                    daemon->engineRecoveryJob(uid, sessionID, now, activity);
                }
            });
        }
        // Returns even when no recovery was started, because a session that wants its engine also
        // needs the daemon.
        return;
    }

    // 8: idle?
    if (!runtime_->canExitWhenIdle() || recoveringEngine_ || pendingRuntimePreparations_ != 0) {
        // A recovery under way or a pending preparation keeps the daemon, since its job would
        // otherwise be lost with the process.
        return;
    }
    // 9: connections hold the exit (connectionsHoldExit).
    if (connectionsHoldExit()) {
        return;
    }
    // 10: stop accepting first, so that no connection is taken in that the exit would drop: one that
    // arrives from now on waits in the socket's backlog, which the service manager keeps for the next
    // instance. Then look at the connections again, with no call let in meanwhile (the exit gate), and
    // let the runtime confirm and stop for good. A connection taken in meanwhile holds the exit, and
    // accepting goes on.
    std::shared_ptr<platform::xpc::Listener> listener;
    {
        platform::locks::LockGuard lock(lock_);
        listener = listener_;
    }
    if (listener) {
        listener->suspend();
    }
    // The order of the two conditions matters. Claiming the exit stops the runtime for good, so it
    // may only be tried once no connection holds the daemon.
    const bool exiting = exitGate_->close([this] { return !connectionsHoldExit() && runtime_->claimIdleExit(); });
    if (!exiting) {
        if (listener) {
            listener->resume();
        }
        return;
    }
    // Cancelled on the queue where the ticks run, so no further tick acts on a runtime that has
    // already stopped.
    if (lifecycleTimer_) {
        lifecycleTimer_->cancel();
        lifecycleTimer_.reset();
    }
    exitProcess_(0);
}

// Two kinds of hold apply. If the daemon started at 1000 s, a quiet connection can hold it until
// just before 1180 s; from then on, or once a session has completed, only an answer still owed
// does.
bool PolicyDaemon::connectionsHoldExit() {
    // The connections and the time are read afresh: publishing the projection can take a while, and a
    // connection accepted meanwhile must not find the daemon exiting under its first call.
    const double current = uptime();
    // A connection's quiet time holds the exit during the daemon's first 180 s, unless a session ended
    // since it started; what the daemon owes a connection holds it at any age.
    const bool quietTimeHolds = !runtime_->sessionCompletedDuringLifetime() && current - startedAt_ < connectionHoldSeconds;
    const auto snapshot = handlers();
    return std::any_of(snapshot.begin(), snapshot.end(), [&](const std::shared_ptr<PolicyConnectionHandler>& handler) {
        return handler->owesAnswer() || (quietTimeHolds && handler->holdsIdlePreparation(current));
    });
}

// ---- Listener ---------------------------------------------------------------------------------------

void PolicyDaemon::logRefusal(const platform::xpc::PeerIdentity& peer, std::string_view reason) const {
    logger_.error("event=peer_refused reason=" + std::string(reason) + " pid=" + std::to_string(peer.pid) +
                  " uid=" + std::to_string(peer.uid));
}

// The caller must hold lock_, as this counts the handlers. Root and the controller's user are
// exempt from the per-user limit but not from the total one. Without a record there is no
// controller uid to match, so each user but root is limited. Were the limit 4, a user holding 3
// would get one more and then be refused.
bool PolicyDaemon::userHasRoom(std::uint32_t uid, std::optional<std::uint32_t> controllerUID) const {
    lock_.expectHeld();
    if (uid == 0 || uid == controllerUID) {
        return true;
    }
    const auto held = std::count_if(handlers_.begin(), handlers_.end(), [&](const auto& entry) {
        return entry.second->peer() && entry.second->peer()->uid == uid;
    });
    return held < static_cast<std::ptrdiff_t>(maximumConnectionsOfOtherUser);
}

// Returns true only once the connection is registered and resumed; each false leaves nothing
// behind in the map. Verification happens between two locked sections, so whatever the first one
// found has to be tested again in the second.
bool PolicyDaemon::acceptConnection(const std::shared_ptr<platform::xpc::Connection>& connection) {
    // Read before the daemon's lock, which is never held while the runtime's is taken.
    const auto snapshot = runtime_->snapshot();
    const std::optional<std::uint32_t> controllerUID =
        snapshot.record ? std::optional<std::uint32_t>(snapshot.record->controllerUID) : std::nullopt;
    {
        // A user without room is refused before its code is read (the kernel named its uid).
        platform::locks::LockGuard lock(lock_);
        if (!userHasRoom(connection->peer().uid, controllerUID)) {
            return false;
        }
    }
    // Runs without the lock, because reading a peer's code can take time and other connections
    // should not wait for it.
    const auto peer = verifyPeer_(connection);
    if (!peer) {
        logRefusal(connection->peer(), platform::xpc::toString(peer.error().reason));
        return false;
    }
    std::shared_ptr<PolicyConnectionHandler> handler;
    {
        platform::locks::LockGuard lock(lock_);
        // Several connections of one user can pass the first check while their peers are being
        // verified. With room for one more, the first to arrive here takes it and the next is
        // refused. The total limit is tested only at this point.
        if (handlers_.size() >= maximumConnections || !userHasRoom(peer->uid, controllerUID)) {
            return false;
        }
        std::optional<PolicyPreparationEngineIdentity> engineIdentity;
        // The engine's identity is fixed at acceptance, so a later begin on this connection refers
        // to the process that opened it. It stays empty for other roles and when the engine
        // service knows no such instance.
        if (peer->role == PolicyPeerRole::engine && engine_) {
            if (const auto instance = engine_->instance(peer->pid, peer->uid, PolicyEngineJob::runtime)) {
                engineIdentity = PolicyPreparationEngineIdentity{instance->uid, instance->pid, instance->start};
            }
        }
        handler = std::make_shared<PolicyConnectionHandler>(services_, *peer, connection, weak_from_this(),
                                                            engineIdentity);
        connection->setExportedInterface(policy::PolicyXPCInterfaces::operational());
        connection->setExportedObject(handler);
        if (peer->role == PolicyPeerRole::controller) {
            connection->setRemoteInterface(policy::PolicyXPCInterfaces::controller());
        }
        std::weak_ptr<PolicyDaemon> weak = weak_from_this();
        // The pointer serves purely as the map's key. The closure is stored in the connection
        // itself, so capturing the connection strongly would make it keep itself alive.
        const platform::xpc::Connection* key = connection.get();
        std::weak_ptr<platform::xpc::Connection> weakConnection = connection;
        connection->setInvalidationHandler([handler, weak, key, weakConnection] {
            // The handler is told first, outside the lock, and even if the daemon is already gone.
            handler->disconnected();
            if (const auto daemon = weak.lock()) {
                // A peer refused after it was verified: a frame of another process, an exec, a tracer.
                if (const auto closed = weakConnection.lock()) {
                    if (const auto failure = closed->trustFailure()) {
                        daemon->logRefusal(closed->peer(), platform::xpc::toString(failure->reason));
                    }
                }
                // The closure still owns the handler during the erase, so the handler is not
                // destroyed while the lock is held.
                platform::locks::LockGuard lock(daemon->lock_);
                daemon->handlers_.erase(key);
            }
        });
        handlers_.emplace(key, handler);
    }
    // Resumed last, once the interfaces, the invalidation handler and the map entry are in place.
    // A connection that closed sooner would find no entry to erase and leave a stale one behind.
    connection->resume();
    scheduleHelloDeadline(handler, connection);
    return true;
}

// Closes a connection that has not greeted in time. Invalidating it runs the handler set in
// acceptConnection(), which frees its place in the map, so silent peers cannot use up the limits.
// Weak references make the deadline harmless for a connection that has already gone.
void PolicyDaemon::scheduleHelloDeadline(const std::shared_ptr<PolicyConnectionHandler>& handler,
                                         const std::shared_ptr<platform::xpc::Connection>& connection) {
    std::weak_ptr<PolicyConnectionHandler> weakHandler = handler;
    std::weak_ptr<platform::xpc::Connection> weakConnection = connection;
    lifecycleQueue_->asyncAfter(helloDeadline_, [weakHandler, weakConnection] {
        const auto handler = weakHandler.lock();
        const auto connection = weakConnection.lock();
        if (handler && connection && !handler->helloArrived()) {
            connection->invalidate();
        }
    });
}

bool PolicyDaemon::engineResponds(std::uint32_t uid) {
    // Takes a fresh list of handlers, and so takes lock_; the caller must not already hold it.
    const auto activity = engineActivityOf(handlers());
    return answeredWithin(activity, uid, uptime());
}

// ---- Controller shutdown ------------------------------------------------------------------------------

void PolicyDaemon::shutdownControllers(std::uint32_t uid, const std::string& transactionID,
                                       std::function<void(bool)> reply) {
    std::vector<std::shared_ptr<PolicyConnectionHandler>> controllers;
    for (const auto& handler : handlers()) {
        // A handler without a controller uid matches none, so only the controllers of this user
        // are asked.
        if (handler->guiControllerUID() == uid) {
            controllers.push_back(handler);
        }
    }
    // With nobody to ask, the answer is yes at once. The code below replies when the last answer
    // arrives, so with no controllers it would never reply.
    if (controllers.empty()) {
        reply(true);
        return;
    }
    struct FanOut {
        FanOut(std::size_t count, std::function<void(bool)> then) : outstanding(count), reply(std::move(then)) {}
        platform::locks::CheckedMutex lock;
        bool combined GUARDED_BY(lock) = true;
        std::size_t outstanding GUARDED_BY(lock);
        std::function<void(bool)> reply GUARDED_BY(lock);
    };
    // The count is complete before the first controller is asked, so an immediate answer cannot
    // end the round early. With three answers of yes, no and yes, the count goes 3, 2, 1, 0 and
    // the single reply is false.
    auto fanOut = std::make_shared<FanOut>(controllers.size(), std::move(reply));
    for (const auto& handler : controllers) {
        handler->prepareForProductMaintenance(transactionID, [fanOut](bool agreed) {
            std::function<void(bool)> done;
            bool combined = false;
            {
                platform::locks::LockGuard lock(fanOut->lock);
                fanOut->combined = fanOut->combined && agreed;
                if (--fanOut->outstanding == 0) {
                    // The callback is moved out under the lock but called after it is released, on
                    // whichever thread brought the last answer. For the earlier answers `done`
                    // stays empty. A controller that never answers would hold the reply back, as
                    // there is no time limit here.
                    done = std::move(fanOut->reply);
                    combined = fanOut->combined;
                }
            }
            if (done) {
                done(combined);
            }
        });
    }
}

} // namespace quenlith::policyd

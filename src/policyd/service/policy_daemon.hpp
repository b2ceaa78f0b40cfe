#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/clock/clock.hpp"
#include "platform/locks/checked_mutex.hpp"
#include "platform/dispatch/dispatch.hpp"
#include "platform/dispatch/queue_checker.hpp"
#include "platform/layout/layout.hpp"
#include "platform/log/logger.hpp"
#include "platform/xpc/connection.hpp"
#include "platform/xpc/listener.hpp"
#include "policy_identity/policy_peer_verifier.hpp"
#include "policy_identity/policy_process_identity_resolver.hpp"
#include "policy_shared/protocol/policy_status_messages.hpp"
#include "policyd/session_runtime/policy_engine_service_interface.hpp"
#include "policyd/session_runtime/policy_preparation_engine_identity.hpp"
#include "policyd/session_runtime/policy_projection_publisher_interface.hpp"
#include "policyd/session_runtime/policy_runtime.hpp"
#include "policyd/service/policy_connection_handler.hpp"
#include "policyd/service/policy_idle_exit_gate.hpp"

namespace quenlith::policyd {

// The daemon process: it owns the session runtime, accepts the verified connections of its service
// (one PolicyConnectionHandler each, at most 64 at a time), runs the 250 ms lifetime loop that
// publishes the users' status projections, keeps a running session's runtime agent alive, stops it
// after the session, takes away the update helper copy of a removal ticket that ended
// (PolicyRemovalHelperStages), and ends the process when nothing is left to do. It keeps no state of
// its own on disk.
//
// Queues: "com.quenlith.policyd.lifetime" runs the loop and the bookkeeping of runtime preparations
// (the fields guarded by `lifetime_` are touched only there); "com.quenlith.policyd.engine-recovery" runs
// every job that starts, stops or checks the runtime agent, one at a time (its fields are guarded by
// `recovery_`). Work on either queue says so before it touches them (`expectCurrent`), and the lock check
// holds every other touch to it. `lock_` guards the handler table and is never held while a handler's own
// lock is taken.
class PolicyDaemon final : public std::enable_shared_from_this<PolicyDaemon> {
public:
    static constexpr const char* lifecycleQueueLabel = "com.quenlith.policyd.lifetime";
    static constexpr const char* recoveryQueueLabel = "com.quenlith.policyd.engine-recovery";
    static constexpr std::string_view launchdPlist = "/Library/LaunchDaemons/com.quenlith.policyd.plist";

    static constexpr std::size_t maximumConnections = 64;
    // A uid other than root and the enrolled controller holds at most this many of them at once, so
    // that no other user can take every slot from the controller's application and agent.
    static constexpr std::size_t maximumConnectionsOfOtherUser = 4;
    // A connection whose hello has not arrived this long after it was accepted is closed (the clients'
    // own deadline for the whole hello is 5 s).
    static constexpr auto defaultHelloDeadline = std::chrono::seconds(10);
    static constexpr auto firstTickDelay = std::chrono::milliseconds(350);
    static constexpr auto tickInterval = std::chrono::milliseconds(250);
    static constexpr double recoverySpacingSeconds = 2.0;
    static constexpr double engineAnswerSeconds = 5.0;
    static constexpr double connectionHoldSeconds = 180.0;
    static constexpr double preparationWaitSeconds = 5.0;
    static constexpr auto preparationRetry = std::chrono::milliseconds(100);
    static constexpr double activationWaitSeconds = 1.0;
    static constexpr auto activationPoll = std::chrono::milliseconds(20);

    // Starts the user's runtime agent and finds its one instance; no value when none (or more than
    // one) shows up while `stillWanted` holds.
    using PreparationActivator =
        std::function<std::expected<std::optional<PolicyPreparationEngineIdentity>, PolicyEngineServiceError>(
            std::uint32_t uid, const std::function<bool()>& stillWanted)>;
    // Verifies a new connection's peer and pins the connection; a refusal (with its reason) refuses it.
    using PeerVerification = std::function<std::expected<PolicyVerifiedPeer, platform::xpc::PeerTrustError>(
        const std::shared_ptr<platform::xpc::Connection>&)>;

    struct Collaborators {
        platform::layout::Layout layout;
        std::shared_ptr<platform::dispatch::Dispatcher> dispatcher;
        // System uptime, read afresh for each decision.
        std::shared_ptr<platform::clock::Clock> clock;
        std::shared_ptr<PolicyProjectionPublisher> projectionPublisher;
        std::shared_ptr<PolicyEngineService> engine;
        // The installed product's build floor for the handlers; also verifies peers unless
        // `verifyPeer` is given.
        std::shared_ptr<const PolicyPeerVerifier> peerVerifier;
        PeerVerification verifyPeer;
        // The daemon's own executable, fingerprinted at construction.
        std::filesystem::path executable = "/proc/self/exe";
        std::shared_ptr<platform::log::Sink> logSink;
        // Ends the process after an idle exit; by default the dispatcher's main loop ends with it.
        std::function<void(int status)> exitProcess;
        // On the dispatcher's clock.
        platform::dispatch::Duration helloDeadline = defaultHelloDeadline;
    };

    // The daemon's system collaborators under `layout`: the system dispatcher and clocks, the
    // projection publisher, the engine service, and peer verification by code signature.
    static Collaborators systemCollaborators(const platform::layout::Layout& layout,
                                             std::shared_ptr<const PolicyProcessIdentityResolver> resolver);

    // Computes the two digests; starts nothing.
    static std::shared_ptr<PolicyDaemon> make(std::shared_ptr<PolicyRuntime> runtime, Collaborators collaborators,
                                              PreparationActivator activator = nullptr);
    PolicyDaemon(const PolicyDaemon&) = delete;
    PolicyDaemon& operator=(const PolicyDaemon&) = delete;

    // Starts the runtime, opens the listener, starts the lifetime timer and serves the main loop; returns
    // the exit status when the loop ends (0 after an idle exit, 1 when the service cannot listen).
    int run();
    // Opens the service's listener and starts accepting (run() does it before the timer starts).
    std::expected<void, platform::xpc::ListenerError> listen();
    // The timer alone: first tick 350 ms from now, then every 250 ms.
    void startLifetimeTimer();
    // One tick of the lifetime loop; on the lifetime queue only (the process ends otherwise).
    void reconcileLifetime();

    // The listener's decision on a new, suspended connection: verified, room in the table (and among
    // the peer's uid's connections), configured. A refused peer is logged with the reason.
    bool acceptConnection(const std::shared_ptr<platform::xpc::Connection>& connection);

    // Reserves and carries out a runtime preparation; `reply` runs once, on the lifetime queue.
    void prepareRuntime(const policy::PolicyStatusRequestV1& request, std::uint32_t ownerUID,
                        const std::string& connectionID, std::function<bool()> connectionIsOpen,
                        std::function<void(policy::PolicyResultCode)> reply);
    // Asks every GUI controller of `uid` to prepare for product maintenance; `reply` gets true when all
    // agreed (or none is connected).
    void shutdownControllers(std::uint32_t uid, const std::string& transactionID, std::function<void(bool)> reply);
    // An engine connection of `uid` was active within the last 5.0 s.
    bool engineResponds(std::uint32_t uid);

    const std::string& binarySHA256() const { return services_->binarySHA256; }
    const std::string& launchdPlistSHA256() const { return services_->launchdPlistSHA256; }
    const std::shared_ptr<PolicyRuntime>& runtime() const { return runtime_; }
    // A copy of the handler table, in the table's order.
    std::vector<std::shared_ptr<PolicyConnectionHandler>> handlers();

    // Lifetime-queue state, for tests: read through the lifetime queue (never from its own work).
    bool recoveringEngine() const;
    int pendingRuntimePreparations() const;
    std::optional<std::int64_t> publishedGeneration() const;
    bool hasLifecycleTimer() const;

private:
    PolicyDaemon(std::shared_ptr<PolicyRuntime> runtime, Collaborators collaborators, PreparationActivator activator);

    double uptime() const;
    void logRefusal(const platform::xpc::PeerIdentity& peer, std::string_view reason) const;
    // Whether `uid` may open one more connection: root and the enrolled controller up to the table's
    // limit, anyone else while holding fewer than maximumConnectionsOfOtherUser.
    bool userHasRoom(std::uint32_t uid, std::optional<std::uint32_t> controllerUID) const REQUIRES(lock_);
    // Whether a connection holds the idle exit now: one the daemon owes an answer, at any age; during
    // the daemon's first 180 s (unless a session ended meanwhile), one quiet for less than its hold.
    bool connectionsHoldExit();
    // Closes the connection when its hello has not arrived by the hello deadline.
    void scheduleHelloDeadline(const std::shared_ptr<PolicyConnectionHandler>& handler,
                               const std::shared_ptr<platform::xpc::Connection>& connection);

    // Clears `recoveringEngine_` on the lifetime queue, then runs `then` there.
    void endRecovery(std::function<void()> then = nullptr);
    // Runtime agent supervision, on the recovery queue.
    void engineStopJob(std::uint32_t uid) REQUIRES(recovery_);
    void engineRecoveryJob(std::uint32_t uid, const std::string& sessionID, double now,
                           const std::vector<PolicyEngineActivity>& activity) REQUIRES(recovery_);
    // Runtime preparation, on the lifetime queue (the activation on the recovery queue).
    void attemptRuntimePreparation(const policy::PolicyStatusRequestV1& request, std::uint32_t ownerUID,
                                   const std::string& connectionID, const std::function<bool()>& connectionIsOpen,
                                   double deadline, const std::function<void(policy::PolicyResultCode)>& finish)
        REQUIRES(lifetime_);
    void activateForPreparation(std::uint32_t ownerUID, const std::string& token,
                                const std::function<void(policy::PolicyResultCode)>& finish) REQUIRES(recovery_);
    std::expected<std::optional<PolicyPreparationEngineIdentity>, PolicyEngineServiceError> defaultActivator(
        std::uint32_t uid, const std::function<bool()>& stillWanted);

    const std::shared_ptr<PolicyRuntime> runtime_;
    const platform::layout::Layout layout_;
    const std::shared_ptr<platform::dispatch::Dispatcher> dispatcher_;
    const std::shared_ptr<platform::clock::Clock> clock_;
    const std::shared_ptr<PolicyProjectionPublisher> projectionPublisher_;
    const std::shared_ptr<PolicyEngineService> engine_;
    const PeerVerification verifyPeer_;
    const std::function<void(int)> exitProcess_;
    const platform::dispatch::Duration helloDeadline_;
    const platform::log::Logger logger_;
    const std::shared_ptr<PolicyIdleExitGate> exitGate_ = std::make_shared<PolicyIdleExitGate>();
    std::shared_ptr<const PolicyConnectionServices> services_;
    PreparationActivator preparationActivator_;
    const std::shared_ptr<platform::dispatch::Queue> lifecycleQueue_;
    const std::shared_ptr<platform::dispatch::Queue> recoveryQueue_;
    // What each queue's work alone touches (below).
    const platform::dispatch::QueueChecker lifetime_{lifecycleQueue_};
    const platform::dispatch::QueueChecker recovery_{recoveryQueue_};
    const double startedAt_;

    platform::locks::CheckedMutex lock_;
    std::map<const platform::xpc::Connection*, std::shared_ptr<PolicyConnectionHandler>> handlers_ GUARDED_BY(lock_);

    std::shared_ptr<platform::xpc::Listener> listener_ GUARDED_BY(lock_);

    // Lifetime queue only.
    std::shared_ptr<platform::dispatch::Timer> lifecycleTimer_ GUARDED_BY(lifetime_);
    std::optional<PolicyPublishedProjection> published_ GUARDED_BY(lifetime_);
    // The last tick held the projection back for a data removal.
    bool projectionWithheld_ GUARDED_BY(lifetime_) = false;
    bool recoveringEngine_ GUARDED_BY(lifetime_) = false;
    int pendingRuntimePreparations_ GUARDED_BY(lifetime_) = 0;
    double lastRecoveryAttempt_ GUARDED_BY(lifetime_) = 0;

    // Recovery queue only.
    std::map<std::tuple<std::uint32_t, std::int32_t, std::uint64_t>, double> unresponsiveEngineSince_
        GUARDED_BY(recovery_);
};

} // namespace quenlith::policyd

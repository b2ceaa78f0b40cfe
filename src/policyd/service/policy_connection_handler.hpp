#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "platform/clock/clock.hpp"
#include "platform/dispatch/dispatch.hpp"
#include "platform/layout/layout.hpp"
#include "platform/locks/checked_mutex.hpp"
#include "platform/xpc/connection.hpp"
#include "policy_identity/policy_peer_verifier.hpp"
#include "policy_identity/policy_removal_helper_stage.hpp"
#include "policy_identity/policy_verified_peer.hpp"
#include "policy_shared/protocol/policy_arm_begin_messages.hpp"
#include "policy_shared/protocol/policy_browser_health_messages.hpp"
#include "policy_shared/protocol/policy_completion_receipt_message.hpp"
#include "policy_shared/protocol/policy_hello_messages.hpp"
#include "policy_shared/protocol/policy_maintenance_action_messages.hpp"
#include "policy_shared/protocol/policy_maintenance_lease.hpp"
#include "policy_shared/protocol/policy_app_update_lease_request.hpp"
#include "policy_shared/protocol/policy_mutation_messages.hpp"
#include "policy_shared/protocol/policy_peer_check_messages.hpp"
#include "policy_shared/protocol/policy_product_maintenance_messages.hpp"
#include "policy_shared/protocol/policy_removal_helper_stage_messages.hpp"
#include "policy_shared/protocol/policy_settings_maintenance_messages.hpp"
#include "policy_shared/protocol/policy_status_messages.hpp"
#include "policy_shared/protocol/policy_value_messages.hpp"
#include "policyd/session_runtime/policy_engine_service_interface.hpp"
#include "policyd/session_runtime/policy_maintenance_decision.hpp"
#include "policyd/session_runtime/policy_preparation_engine_identity.hpp"
#include "policyd/session_runtime/policy_runtime.hpp"
#include "policyd/session_runtime/policy_runtime_snapshot.hpp"
#include "policyd/service/policy_admitted.hpp"
#include "policyd/service/policy_connection_handler_rules.hpp"
#include "policyd/service/policy_idle_exit_gate.hpp"
#include "policyd/service/policy_removal_helper_stages.hpp"
#include "policyd/service/policy_removal_stage_ledger.hpp"

namespace quenlith::policyd {

class PolicyDaemon;

// What every connection handler of one daemon shares, fixed for the daemon's life.
struct PolicyConnectionServices {
    std::shared_ptr<PolicyRuntime> runtime;
    // Stops the user's runtime agent for data removal.
    std::shared_ptr<PolicyEngineService> engine;
    // The installed product's build floor, for product-update tickets.
    std::shared_ptr<const PolicyPeerVerifier> peerVerifier;
    // Where the users' status projections live.
    platform::layout::Layout layout;
    // System uptime for rate windows, activity and the idle hold.
    std::shared_ptr<platform::clock::Clock> clock;
    // The global queue carries the 5 s limit of a controller callback.
    std::shared_ptr<platform::dispatch::Dispatcher> dispatcher;
    // The daemon's own executable and launchd property list (PolicyDaemonBinaryIdentity).
    std::string binarySHA256;
    std::string launchdPlistSHA256;
    // Lets calls in until the daemon decides to exit when idle; none lets every call in.
    std::shared_ptr<PolicyIdleExitGate> exitGate;
    // The removal tickets that had their stage copy, across all connections.
    std::shared_ptr<PolicyRemovalStageLedger> removalStages = std::make_shared<PolicyRemovalStageLedger>();
    // The update helper copies made for removal tickets, which the daemon's tick takes away with their
    // ticket.
    std::shared_ptr<PolicyRemovalHelperStages> helperStages = std::make_shared<PolicyRemovalHelperStages>();
    // The free space of the file system of the removal helper copies.
    PolicyRemovalHelperStage::FreeSpace stageFreeSpace = PolicyRemovalHelperStage::freeSpace;
};

// The engine connection as the lifetime loop sees it at one moment.
struct PolicyEngineActivity {
    std::uint32_t uid = 0;
    std::int32_t pid = 0;
    double lastActivity = 0; // seconds of uptime
    friend bool operator==(const PolicyEngineActivity&, const PolicyEngineActivity&) = default;
};

// Where a call's answer goes: its reply, or the transport's failure (code and message).
struct PolicyCallAnswer {
    std::function<void(platform::xpc::ArchiveValue)> reply;
    std::function<void(int, std::string_view)> fail;
};

// The exported object of one accepted connection. Each request it serves has a row in its request
// table (PolicyRequestRule: who may ask, what must be held, its rate class); one step enforces the row
// before the request's handler runs, which then runs the few field checks in front of the runtime,
// calls the runtime (or the daemon for runtime preparation and controller shutdown) and turns the
// answer into exactly one reply. It owns no policy state and writes no log lines.
//
// Its lock guards only the negotiation, the closed flag, the activity time and the rate windows; it is
// never held across a call into the runtime, the daemon, the engine service or a reply.
class PolicyConnectionHandler final : public platform::xpc::ExportedObject,
                                      public std::enable_shared_from_this<PolicyConnectionHandler>,
                                      private PolicyAdmissionFacts {
public:
    using RequestCategory = PolicyRequestCategory;
    static constexpr auto categoryLimits = policyRequestCategoryLimits;

    // The capabilities announced in the service hello, in their order.
    static const std::vector<std::string>& capabilities();

    // How long a connection's quiet time (since its last call, its last answer or its acceptance) holds
    // the daemon's idle exit: an engine's, and any other's.
    static constexpr double engineIdleHoldSeconds = 180.0;
    static constexpr double otherIdleHoldSeconds = 2.0;
    // How long a controller has to answer the maintenance callback.
    static constexpr double controllerCallbackSeconds = 5.0;
    // The most browser entries a begin may carry.
    static constexpr std::size_t maximumBeginEntries = 512;
    // How long a data removal's steps wait for another storage operation to end (the idle daemon reads
    // its maintenance state through the store every tick) before meeting the busy store.
    static constexpr std::chrono::milliseconds dataRemovalStoreWait{2000};

    PolicyConnectionHandler(std::shared_ptr<const PolicyConnectionServices> services,
                            std::optional<PolicyVerifiedPeer> peer,
                            std::weak_ptr<platform::xpc::Connection> connection, std::weak_ptr<PolicyDaemon> daemon,
                            std::optional<PolicyPreparationEngineIdentity> engineIdentity);

    // ---- What the daemon reads ----------------------------------------------------------------

    const std::string& connectionID() const { return connectionID_; }
    const std::optional<PolicyVerifiedPeer>& peer() const { return peer_; }
    const std::optional<PolicyPreparationEngineIdentity>& engineIdentity() const { return engineIdentity_; }
    std::optional<std::uint32_t> guiControllerUID() const;
    // The engine's uid, pid and last activity while the connection is negotiated; none otherwise.
    std::optional<PolicyEngineActivity> engineActivity() const;
    // The connection has been quiet for less than its hold at `uptime`.
    bool holdsIdlePreparation(double uptime) const;
    // The daemon owes the connection an answer: a call of it is being served, or it is open and has
    // sent nothing yet (the hello deadline closes one that never does).
    bool owesAnswer() const;
    bool connectionClosed() const;
    bool negotiated() const;
    // A hello arrived on the connection, whatever it asked for.
    bool helloArrived() const;
    // The connection was invalidated: tells the runtime about a closed engine or controller.
    void disconnected();
    // Asks the controller at the other end to prepare for product maintenance; `completion` gets its
    // answer exactly once, false after 5.0 s, on an error or a refusal, true when the connection is gone.
    void prepareForProductMaintenance(const std::string& transactionID, std::function<void(bool)> completion);

    // ---- The requests ---------------------------------------------------------------------------

    // The transport's entry: runs `call` with the reply block as the answer.
    void handleCall(const platform::xpc::MethodDescription& method, platform::xpc::ArchiveValue argument,
                    platform::xpc::ReplyBlock reply) override;
    // Serves one request of `selector` with its archived argument; `answer` gets exactly one reply or
    // failure, now or later. A call that comes once the daemon has decided to exit is refused with the
    // transport's code for a service that went away (error_code::interrupted), so that its client asks
    // the daemon's next instance; an unknown request, or one that does not decode, with replyInvalid.
    // Otherwise the request's row is enforced (a refusal is the request's own reply, with its code) and
    // then its handler runs.
    void call(std::string_view selector, platform::xpc::ArchiveValue argument, PolicyCallAnswer answer);
    // The row of `selector` in the request table; none for a request Guardian does not serve.
    static const PolicyRequestRule* rule(std::string_view selector);

    // One call from its arrival to its answer (or to the end of its reply, unanswered).
    class CallInFlight;

private:
    double uptime() const;
    PolicyRuntime& runtime() const { return *services_->runtime; }

    // ---- Admission (policy_connection_handler_dispatch.cpp, the table in _table.cpp) -----------

    // One request of the table: its row, and how its argument is decoded, admitted and served.
    struct TableEntry;
    // The table's rows, in groups of who asks.
    struct TableRows;
    static const std::map<std::string_view, TableEntry>& table();

    // A row of the table: `rule`, the checks of the request's fields in front of its need, and the
    // operation, which receives what the admission proved (PolicyAdmitted, its need as the row's).
    template <class Request, class Reply, PolicyRequestNeed Need, class Fields>
    static TableEntry tableRow(PolicyRequestRule rule,
                               void (PolicyConnectionHandler::*operation)(const Request&,
                                                                          const PolicyAdmitted<Need, Fields>&,
                                                                          std::function<void(Reply)>),
                               std::type_identity_t<PolicyFieldCheck<Request, Fields>> check);
    // A row anyone may ask, verified or not, greeted or not: its operation receives no asker.
    template <class Request, class Reply>
    static TableEntry openRow(PolicyRequestRule rule,
                              void (PolicyConnectionHandler::*operation)(const Request&, std::function<void(Reply)>));

    // PolicyAdmissionFacts.
    PolicyAsker asker(const PolicyRequestRule& rule) const override;
    std::optional<std::uint64_t> startIdentity(const PolicyVerifiedPeer& peer) const override;
    std::expected<std::uint32_t, policy::PolicyResultCode>
    shutdownAuthorization(const policy::PolicyLeaseActionRequestV1& request, const PolicyVerifiedPeer& peer) override;
    std::expected<std::string, policy::PolicyResultCode> ownRemovalTicket(const PolicyVerifiedPeer& peer) override;
    bool spendTicket(const std::string& transactionID) override;
    bool permit(RequestCategory category) override;

    // The request's reply that refuses it.
    template <class Reply>
    Reply refusal(policy::PolicyResultCode code) const;
    // The reply of a once-per-ticket request asked again after its ticket's one use.
    template <class Reply>
    Reply spentRefusal() const;
    bool hasRole(PolicyPeerRole role) const { return peer_ && peer_->role == role; }
    std::int64_t clientBuild() const;
    bool detailsAuthorized(const PolicyRuntimeSnapshot& snapshot) const;

    // ---- The operations, each answering through its reply exactly once; each runs only once its
    //      row admitted the request. ------------------------------------------------------------

    using ResultReply = std::function<void(policy::PolicyOperationResultV1)>;
    using ProductResultReply = std::function<void(policy::PolicyProductMaintenanceResultV2)>;
    using PeerCheckReply = std::function<void(policy::PolicyPeerCheckResultV1)>;
    // What each kind of row proved: a greeted asker its row lets in, and what its need found held or
    // its field checks proved.
    using Admitted = PolicyAdmitted<PolicyRequestNeed::none>;
    using AdmittedOwner = PolicyAdmitted<PolicyRequestNeed::liveProcess>;
    using AdmittedShutdown = PolicyAdmitted<PolicyRequestNeed::claimedProductTicket>;
    using AdmittedRemoval = PolicyAdmitted<PolicyRequestNeed::ownRemovalTicket>;
    using AdmittedIdentity = PolicyAdmitted<PolicyRequestNeed::none, policy::PolicyProcessIdentity>;
    using AdmittedScope = PolicyAdmitted<PolicyRequestNeed::none, policy::PolicyProductScope>;

    // Open to anyone.
    void negotiate(const policy::PolicyClientHelloV1& hello, std::function<void(policy::PolicyServiceHelloV1)> reply);
    void refuseRetiredArm(const policy::PolicyArmRequestV1& request, ResultReply reply);
    void reportBrowserHealth(const policy::PolicyBrowserHealthRequestV1& request, ResultReply reply);

    void status(const policy::PolicyStatusRequestV1& request, const Admitted& admitted,
                std::function<void(policy::PolicyStatusResponseV1)> reply);
    void healthSnapshot(const policy::PolicyStatusRequestV1& request, const Admitted& admitted,
                        std::function<void(policy::PolicyHealthSnapshotV2)> reply);
    // The health snapshot answered with `code`: its details only when admitted and authorised.
    policy::PolicyHealthSnapshotV2 healthSnapshotReply(policy::PolicyResultCode code) const;

    void prepareRuntime(const policy::PolicyStatusRequestV1& request, const Admitted& admitted, ResultReply reply);
    void begin(const policy::PolicyBeginRequestV2& request, const Admitted& admitted, ResultReply reply);
    void reportBrowserHealthV2(const policy::PolicyBrowserHealthRequestV2& request, const Admitted& admitted,
                               ResultReply reply);
    void stopNormalSession(const policy::PolicyMutationRequestV1& request, const Admitted& admitted,
                           ResultReply reply);
    void addAllowedApplicationNormal(const policy::PolicyIdentityMutationRequestV1& request,
                                     const AdmittedIdentity& admitted, ResultReply reply);
    void addBlockedApplication(const policy::PolicyIdentityMutationRequestV1& request, const AdmittedIdentity& admitted,
                               ResultReply reply);
    void fetchCompletionReceipt(const policy::PolicyStatusRequestV1& request, const Admitted& admitted,
                                std::function<void(std::optional<policy::PolicyCompletionReceiptV1>)> reply);
    void acknowledgeCompletionReceipt(const policy::PolicyCompletionAckRequestV1& request, const Admitted& admitted,
                                      ResultReply reply);

    void enrollInitialController(const policy::PolicyInitialEnrollmentRequestV1& request, const Admitted& admitted,
                                 ResultReply reply);
    void checkMaintenanceCompatibility(const policy::PolicyMaintenanceCompatibilityRequestV1& request,
                                       const Admitted& admitted, ResultReply reply);
    void requestAppUpdateLease(const policy::PolicyAppUpdateLeaseRequestV1& request, const Admitted& admitted,
                               ResultReply reply);
    void beginAppUpdateExchange(const policy::PolicyLeaseActionRequestV1& request, const Admitted& admitted,
                                ResultReply reply);
    void completeAppUpdateLease(const policy::PolicyLeaseActionRequestV1& request, const Admitted& admitted,
                                ResultReply reply);
    void cancelAppUpdateLease(const policy::PolicyLeaseActionRequestV1& request, const Admitted& admitted,
                              ResultReply reply);
    void adoptLegacyProductContinuation(const policy::PolicyLegacyProductContinuationV2& request,
                                        const Admitted& admitted, ResultReply reply);
    void requestProductMaintenanceTicket(const policy::PolicyProductMaintenanceRequestV2& request,
                                         const AdmittedScope& admitted, ProductResultReply reply);
    void claimProductMaintenanceTicket(const policy::PolicyProductMaintenanceClaimV2& request,
                                       const Admitted& admitted, ProductResultReply reply);
    void beginDataRemoval(const policy::PolicyStatusRequestV1& request, const AdmittedOwner& admitted,
                          ResultReply reply);
    void finishDataRemoval(const policy::PolicyLeaseActionRequestV1& request, const AdmittedOwner& admitted,
                           ResultReply reply);
    void requestSettingsMaintenanceTicket(const policy::PolicySettingsMaintenanceRequestV1& request,
                                          const Admitted& admitted, ResultReply reply);
    void cancelSettingsMaintenanceTicket(const policy::PolicyLeaseActionRequestV1& request, const Admitted& admitted,
                                         ResultReply reply);
    void claimSettingsMaintenanceTicket(const policy::PolicySettingsMaintenanceClaimV1& request,
                                        const Admitted& admitted, ResultReply reply);
    void advanceServiceMaintenance(const policy::PolicyServiceMaintenanceActionV1& request, const Admitted& admitted,
                                   ResultReply reply);
    void finishServiceMaintenance(const policy::PolicyServiceMaintenanceActionV1& request, const Admitted& admitted,
                                  ResultReply reply);
    void requestControllerShutdown(const policy::PolicyLeaseActionRequestV1& request, const AdmittedShutdown& admitted,
                                   ResultReply reply);
    // A user-level program of the product asks about another process of its own user that it may not
    // look into (PolicyPeerVerifier::vouchForUserProcess).
    void checkInstalledCode(const policy::PolicyInstalledCodeRequestV1& request, const Admitted& admitted,
                            PeerCheckReply reply);
    void checkUserPeer(const policy::PolicyPeerCheckRequestV1& request, const Admitted& admitted,
                       PeerCheckReply reply);
    // The user's own application, holding the open removal ticket, asks for root's execute-only copy
    // of the update helper in a removal stage of its user's (PolicyRemovalHelperStage::write): its row
    // serves one per ticket.
    void stageRemovalHelper(const policy::PolicyRemovalHelperStageRequestV1& request, const AdmittedRemoval& admitted,
                            std::function<void(policy::PolicyRemovalHelperStageResultV1)> reply);

    // Replies.
    policy::PolicyOperationResultV1 result(policy::PolicyResultCode code) const;
    policy::PolicyOperationResultV1 result(const PolicyMaintenanceDecision& decision) const;
    static policy::PolicyOperationResultV1 result(const policy::PolicyReduction& reduction);
    policy::PolicyServiceHelloV1 hello(const PolicyRuntimeSnapshot& snapshot, policy::PolicyResultCode code,
                                       std::int64_t selectedMinor) const;
    policy::PolicyStatusResponseV1 statusResponse(policy::PolicyResultCode code) const;
    policy::PolicyStatusResponseV1 statusResponse(const PolicyRuntimeSnapshot& snapshot, policy::PolicyResultCode code,
                                                  bool details) const;

    void identityMutation(const policy::PolicyIdentityMutationRequestV1& request, const AdmittedIdentity& admitted,
                          bool blocked, ResultReply reply);
    // An application-update lease operation of the runtime, for the update helper.
    template <class Request>
    using AppUpdateOperation = PolicyMaintenanceDecision (PolicyRuntime::*)(const Request&, std::uint32_t, std::int64_t,
                                                                             const std::string&, const std::string&);
    template <class Request>
    // `holds`: a granted step makes the calling process the lease's holder (PolicyRuntime::holdAppUpdateLease).
    void appUpdateLease(const Request& request, const Admitted& admitted, AppUpdateOperation<Request> operation,
                        ResultReply reply, bool holds = false);
    void serviceMaintenance(const policy::PolicyServiceMaintenanceActionV1& request, const Admitted& admitted,
                            bool finish, ResultReply reply);
    std::expected<void, std::string> removeProjection(std::uint32_t uid) const;

    const std::shared_ptr<const PolicyConnectionServices> services_;
    const std::optional<PolicyVerifiedPeer> peer_;
    const std::weak_ptr<platform::xpc::Connection> connection_;
    const std::weak_ptr<PolicyDaemon> daemon_;
    const std::optional<PolicyPreparationEngineIdentity> engineIdentity_;
    const std::string connectionID_;

    mutable platform::locks::CheckedMutex lock_;
    bool connectionClosed_ GUARDED_BY(lock_) = false;
    bool negotiated_ GUARDED_BY(lock_) = false;
    bool helloArrived_ GUARDED_BY(lock_) = false;
    std::int64_t negotiatedClientBuild_ GUARDED_BY(lock_) = 0;
    double createdAt_ GUARDED_BY(lock_) = 0;
    double lastActivity_ GUARDED_BY(lock_) = 0;
    double lastMessage_ GUARDED_BY(lock_) = 0; // the last call's arrival or answer
    bool callArrived_ GUARDED_BY(lock_) = false;
    int callsInFlight_ GUARDED_BY(lock_) = 0;
    std::array<std::vector<double>, 7> requestTimes_ GUARDED_BY(lock_);
};

} // namespace quenlith::policyd

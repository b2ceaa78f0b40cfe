#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/layout/layout.hpp"
#include "platform/xpc/connection.hpp"
#include "policy_shared/protocol/policy_status_messages.hpp"
#include "storage/quenlith_protection_components.hpp"

namespace quenlith::update_helper {

struct PolicyUpdateLeaseError {
    enum class Kind { rejected, unavailable, incompatible, invalidReply, stillBusy };
    Kind kind = Kind::unavailable;
    std::string resultCode;             // the daemon's code for `rejected`
    std::chrono::milliseconds waited{0}; // how long it answered "busy", for `stillBusy`

    static PolicyUpdateLeaseError rejected(std::string code) { return {Kind::rejected, std::move(code), {}}; }
    static PolicyUpdateLeaseError unavailable() { return {Kind::unavailable, {}, {}}; }
    static PolicyUpdateLeaseError incompatible() { return {Kind::incompatible, {}, {}}; }
    static PolicyUpdateLeaseError invalidReply() { return {Kind::invalidReply, {}, {}}; }
    static PolicyUpdateLeaseError stillBusy(std::chrono::milliseconds waited) { return {Kind::stillBusy, {}, waited}; }
    std::string description() const;
    friend bool operator==(const PolicyUpdateLeaseError&, const PolicyUpdateLeaseError&) = default;
};

template <class T>
using LeaseResult = std::expected<T, PolicyUpdateLeaseError>;

// The waits of the lease client.
struct PolicyUpdateLeaseTiming {
    std::chrono::milliseconds call{10000};  // each call's reply, the hello's included
    std::chrono::milliseconds busy{60000};  // how long a "busy" step (or an unanswered cancel) is tried again
    std::chrono::milliseconds spacing{250}; // between those attempts
};

// The helper's synchronous client of the daemon's app-update lease: a hello, the lease request with
// the candidate's identity, the exchange window, and completion or cancellation. Every call waits at
// most the call limit for its reply. The daemon answers "busy" while it writes its store or still
// stops the runtime agent that a session or an installer left, and changes nothing then: every lease
// step is asked again until it is answered otherwise, within the busy limit. An idle daemon ends
// itself once its connections have been quiet for 2 s, so the status and the lease request, which this
// client may send long after its hello, are sent once more on a new connection when theirs was lost (or
// refused by an instance that has begun to exit); a cancel
// goes on a new connection too (the daemon takes it from the same helper there). Used by one thread.
class PolicyUpdateLeaseClient {
public:
    // Makes a new connection, suspended; none when it cannot be made.
    using ConnectionFactory = std::function<std::shared_ptr<platform::xpc::Connection>()>;
    using Timing = PolicyUpdateLeaseTiming;

    // The daemon's service under `layout`, served by root from a root-owned folder by code that meets
    // the daemon's code requirement, as every client of the daemon demands.
    static ConnectionFactory daemonConnection(platform::layout::Layout layout,
                                              std::chrono::milliseconds deadline = std::chrono::seconds(10));

    // A build below 1 is `invalidReply` without connecting; otherwise connects and says hello.
    static LeaseResult<std::unique_ptr<PolicyUpdateLeaseClient>> make(std::int64_t clientBuild, ConnectionFactory factory,
                                                                      Timing timing = {});
    // A client for the lease `transactionID` that an earlier run of this helper was granted: connects
    // and says hello with that run's build (the daemon knows the lease's caller by it), and holds the
    // transaction so that complete() or cancel() can end it.
    static LeaseResult<std::unique_ptr<PolicyUpdateLeaseClient>> resume(std::int64_t clientBuild,
                                                                        std::string transactionID,
                                                                        ConnectionFactory factory, Timing timing = {});
    ~PolicyUpdateLeaseClient();
    PolicyUpdateLeaseClient(const PolicyUpdateLeaseClient&) = delete;
    PolicyUpdateLeaseClient& operator=(const PolicyUpdateLeaseClient&) = delete;

    // Asks for the lease; the transaction id it was granted under.
    LeaseResult<std::string> prepare(std::int64_t manifestBuild, const std::string& zipSHA256,
                                     const std::string& candidateVersion, std::int64_t candidateBuild,
                                     const std::string& candidateCDHash, std::int64_t protocolMajor,
                                     std::int64_t minimumMinor, std::int64_t maximumMinor,
                                     const std::optional<storage::QuenlithProtectionComponentsDescriptor>& components,
                                     const std::string& lifecycleDeclarationSHA256,
                                     const std::string& lifecycleClientCDHash);
    LeaseResult<policy::PolicyStatusResponseV1> status();
    // Opens the exchange window; its deadline on the continuous clock, in nanoseconds.
    LeaseResult<std::uint64_t> beginExchange();
    LeaseResult<void> complete();
    // Ends a held, unfinished lease; asked again (on a new connection when the last one was lost) until
    // the daemon answers other than "busy", within the busy limit. True once it answered: the lease
    // ended, or it is not one this helper may end (ended already, or another's). True at once without
    // such a lease.
    bool cancel();

    const std::optional<std::string>& transactionID() const { return transactionID_; }
    bool finished() const { return finished_; }

private:
    PolicyUpdateLeaseClient(std::int64_t clientBuild, ConnectionFactory factory, Timing timing)
        : clientBuild_(clientBuild), factory_(std::move(factory)), timing_(timing) {}
    LeaseResult<void> connect();
    void dropConnection();
    // The reply to one call, or none (no connection, an error, or no reply within the limit). A
    // connection found closed is dropped.
    std::optional<platform::xpc::ArchiveValue> call(std::string_view selector, platform::xpc::ArchiveValue argument);
    // The same, sent once more on a new connection when the connection was lost: for a call that
    // changes nothing, or one that the ending daemon cannot have taken (a lease keeps it up).
    std::optional<platform::xpc::ArchiveValue> callAgainOnLoss(std::string_view selector,
                                                               const platform::xpc::ArchiveValue& argument);
    // A lease step's answer, asked again while it is "busy" (within the busy limit).
    LeaseResult<policy::PolicyOperationResultV1> leaseStep(std::string_view selector,
                                                           const platform::xpc::ArchiveValue& argument, bool againOnLoss);

    std::int64_t clientBuild_;
    ConnectionFactory factory_;
    Timing timing_;
    std::shared_ptr<platform::xpc::Connection> connection_;
    std::optional<std::string> transactionID_;
    bool productUpdate_ = false;
    bool finished_ = false;
    bool cancelAnswered_ = false; // a cancel was refused: the lease was not this helper's to end
};

} // namespace quenlith::update_helper

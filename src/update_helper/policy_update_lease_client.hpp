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
    enum class Kind { rejected, unavailable, incompatible, invalidReply };
    Kind kind = Kind::unavailable;
    std::string resultCode; // the daemon's code for `rejected`

    static PolicyUpdateLeaseError rejected(std::string code) { return {Kind::rejected, std::move(code)}; }
    static PolicyUpdateLeaseError unavailable() { return {Kind::unavailable, {}}; }
    static PolicyUpdateLeaseError incompatible() { return {Kind::incompatible, {}}; }
    static PolicyUpdateLeaseError invalidReply() { return {Kind::invalidReply, {}}; }
    std::string description() const;
    friend bool operator==(const PolicyUpdateLeaseError&, const PolicyUpdateLeaseError&) = default;
};

template <class T>
using LeaseResult = std::expected<T, PolicyUpdateLeaseError>;

// The helper's synchronous client of the daemon's app-update lease: a hello, the lease request with
// the candidate's identity, the exchange window, and completion or cancellation. Every call waits at
// most the call limit for its reply; nothing is retried. Used by one thread.
class PolicyUpdateLeaseClient {
public:
    // Makes a new connection, suspended; none when it cannot be made.
    using ConnectionFactory = std::function<std::shared_ptr<platform::xpc::Connection>()>;

    // The daemon's service under `layout`, served by root from a root-owned folder by code that meets
    // the daemon's code requirement, as every client of the daemon demands.
    static ConnectionFactory daemonConnection(platform::layout::Layout layout,
                                              std::chrono::milliseconds deadline = std::chrono::seconds(10));

    // A build below 1 is `invalidReply` without connecting; otherwise connects and says hello.
    static LeaseResult<std::unique_ptr<PolicyUpdateLeaseClient>> make(
        std::int64_t clientBuild, ConnectionFactory factory,
        std::chrono::milliseconds callLimit = std::chrono::seconds(10));
    // A client for the lease `transactionID` that an earlier run of this helper was granted: connects
    // and says hello with that run's build (the daemon knows the lease's caller by it), and holds the
    // transaction so that complete() or cancel() can end it.
    static LeaseResult<std::unique_ptr<PolicyUpdateLeaseClient>> resume(
        std::int64_t clientBuild, std::string transactionID, ConnectionFactory factory,
        std::chrono::milliseconds callLimit = std::chrono::seconds(10));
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
    // Best effort, never fails; does nothing without a held, unfinished lease.
    void cancel();

    const std::optional<std::string>& transactionID() const { return transactionID_; }
    bool finished() const { return finished_; }

private:
    PolicyUpdateLeaseClient(std::int64_t clientBuild, ConnectionFactory factory, std::chrono::milliseconds callLimit)
        : clientBuild_(clientBuild), factory_(std::move(factory)), callLimit_(callLimit) {}
    LeaseResult<void> connect();
    void dropConnection();
    // The reply to one call, or none (no connection, an error, or no reply within the limit).
    std::optional<platform::xpc::ArchiveValue> call(std::string_view selector, platform::xpc::ArchiveValue argument);

    std::int64_t clientBuild_;
    ConnectionFactory factory_;
    std::chrono::milliseconds callLimit_;
    std::shared_ptr<platform::xpc::Connection> connection_;
    std::optional<std::string> transactionID_;
    bool productUpdate_ = false;
    bool finished_ = false;
};

} // namespace quenlith::update_helper

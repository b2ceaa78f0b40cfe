#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "platform/layout/layout.hpp"
#include "platform/locks/checked_mutex.hpp"
#include "platform/log/logger.hpp"
#include "platform/xpc/connection.hpp"
#include "policy_clients/policy_daemon_connector.hpp"
#include "policy_lifecycle/policy_lifecycle_descriptor.hpp"
#include "policy_lifecycle/policy_lifecycle_maintenance_authority_interface.hpp"
#include "policy_lifecycle/policy_product_manifest.hpp"
#include "policy_lifecycle/policy_service_transaction_error.hpp"
#include "policy_shared/domain/policy_record.hpp"
#include "policy_shared/protocol/policy_maintenance_lease.hpp"
#include "policy_shared/protocol/policy_status_messages.hpp"
#include "storage/quenlith_safe_storage.hpp"

namespace quenlith::lifecycle {

// The lifecycle tool's connection to the daemon: the daemon's service, verified (root, a root-owned
// socket folder, the daemon's code requirement), negotiated once with a hello, then blocking calls
// each bounded by the reply deadline. After an interruption or invalidation the client is failed for
// good: the waiting call and every later one fail with healthFailed without sending; a caller that
// needs the daemon again opens a new client. A reply that comes after its call gave up is dropped by
// the transport, so it never reaches a later call. Used by one thread at a time.
class PolicyLifecycleXPCClient final : public PolicyLifecycleMaintenanceAuthority {
public:
    // Why no connection was made (the transport's code and what the connection met).
    using ConnectFailure = clients::DaemonConnectFailure;
    // A new client-side connection, suspended.
    using ConnectionFactory =
        std::function<std::expected<std::shared_ptr<platform::xpc::Connection>, ConnectFailure>()>;
    // The console user with the lifecycle bounds (interactiveConsoleUID).
    using ConsoleUser = std::function<PolicyLifecycleResult<std::uint32_t>()>;

    struct Options {
        std::chrono::milliseconds replyDeadline{10000};
        // The window of the retry of a "busy" or "rate_limited" answer and the spacing of its attempts.
        std::chrono::milliseconds busyWindow{2000};
        std::chrono::milliseconds claimSpacing{350};
        std::chrono::milliseconds acknowledgementSpacing{550};
        // How long requestControllerShutdown waits before it asks.
        std::chrono::milliseconds shutdownDelay{1000};
        ConsoleUser consoleUser;                 // none: interactiveConsoleUID under the environment's Layout
        std::shared_ptr<platform::log::Sink> logSink; // none: the system log
    };

    // What to do when the daemon does not answer.
    static constexpr std::string_view serviceRemedy =
        "Make sure its service runs (on a machine without systemd: the service supervisor quenlith-supervisor, as "
        "root), then run the installer again.";

    // The daemon's service under `layout`, verified as the daemon, greeted within `greeting`.
    static ConnectionFactory daemonConnection(platform::layout::Layout layout, std::chrono::milliseconds greeting);

    // Connects and negotiates; fails with healthFailed without a connection, on a reply time-out or a
    // hello that is not "ok".
    static PolicyLifecycleResult<std::shared_ptr<PolicyLifecycleXPCClient>> open(const ConnectionFactory& factory,
                                                                                Options options);
    static PolicyLifecycleResult<std::shared_ptr<PolicyLifecycleXPCClient>> open(const ConnectionFactory& factory);

    // How an opening failed. Unanswered: nothing answered it (no instance took the connection, or the
    // one that took it ended before its greeting or before the hello's answer), which is what a daemon
    // between instances looks like, and also a daemon that closed the connection at once to refuse it.
    // Otherwise the daemon answered with a refusal, or the service is not the daemon.
    struct OpenFailure {
        PolicyLifecycleError error;
        bool unanswered = false;
        std::string cause; // what the opening met, for a message that names it
    };
    static std::expected<std::shared_ptr<PolicyLifecycleXPCClient>, OpenFailure> attempt(const ConnectionFactory& factory,
                                                                                        Options options);
    ~PolicyLifecycleXPCClient() override;
    PolicyLifecycleXPCClient(const PolicyLifecycleXPCClient&) = delete;
    PolicyLifecycleXPCClient& operator=(const PolicyLifecycleXPCClient&) = delete;

    const std::set<std::string>& capabilities() const { return capabilities_; }
    // The connection was interrupted or invalidated, or the daemon refused a call because it is ending
    // (it then asks its client to go to its next instance): every call fails from now on.
    bool hasFailed() const { return failed(); }
    bool supportsProductMaintenance() const;
    const std::optional<policy::PolicyProductScope>& approvedScope() const { return approvedScope_; }

    // One status call; the reply is not examined.
    PolicyLifecycleResult<policy::PolicyStatusResponseV1> status();
    // Acknowledges a pending completion receipt once the user's history under `dataDirectory` has
    // recorded it; one it lacks fails with unsafeState ("history_not_persisted").
    PolicyLifecycleResult<void> preparePendingCompletion(const storage::QuenlithSafeStorage& storage,
                                                         const storage::QuenlithSafeStorage::Directory& dataDirectory);
    // Claims the ticket of `descriptor`'s package; the transaction id. A product claim sets approvedScope.
    PolicyLifecycleResult<std::string> claim(const PolicyLifecycleDescriptor& descriptor,
                                             std::optional<policy::PolicyMaintenanceKind> kind, bool legacy);
    // The controller's ticket request (as the console user).
    PolicyLifecycleResult<void> requestProductTicket(const PolicyProductManifest& manifest,
                                                     const std::string& rootClientCDHash,
                                                     const std::string& controllerClientCDHash,
                                                     const std::optional<std::string>& legacyDeclarationSHA256);
    PolicyLifecycleResult<void> requestControllerShutdown(const std::string& transactionID);

    PolicyLifecycleResult<void> adoptLegacyProduct(const std::string& transactionID, const std::string& manifestSHA256,
                                                   std::uint64_t device, std::uint64_t inode) override;
    PolicyLifecycleResult<void> enroll(const std::string& transactionID, std::uint32_t controllerUID,
                                       std::uint64_t device, std::uint64_t inode) override;
    PolicyLifecycleResult<void> advance(const std::string& transactionID, std::uint64_t device,
                                        std::uint64_t inode) override;
    PolicyLifecycleResult<void> finish(const std::string& transactionID, std::string_view phase, std::uint64_t device,
                                       std::uint64_t inode) override;

private:
    PolicyLifecycleXPCClient(std::shared_ptr<platform::xpc::Connection> connection, Options options);

    // One call under the reply deadline, its reply as sent; healthFailed once the client has failed
    // and on any call error (one that lost the connection fails the client).
    PolicyLifecycleResult<platform::xpc::ArchiveValue> call(std::string_view selector, platform::xpc::ArchiveValue argument);
    // The same for a reply that must decode as R (healthFailed otherwise).
    template <class R, class M>
    PolicyLifecycleResult<R> send(std::string_view selector, const M& message);
    template <class R, class M>
    PolicyLifecycleResult<R> sendRetryingBusy(std::string_view selector, const M& message,
                                              std::chrono::milliseconds spacing,
                                              const std::function<const std::string&(const R&)>& resultOf);
    template <class M>
    PolicyLifecycleResult<void> requireOK(std::string_view selector, const M& message, bool retryBusy = false);
    PolicyLifecycleResult<void> requireMaintenanceResult(const std::string& result, std::string_view action);
    // For a refusal that maintenance in progress explains ("maintenance_active", or "storage_degraded"
    // while the daemon's health is "maintenance"): the sentence naming the holder the daemon's status
    // names, or the general one when it names none; "settings_ticket_mismatch" as
    // interruptedHolderRefusal says. None for any other refusal.
    std::optional<std::string> maintenanceRefusal(const std::string& result);
    // For "settings_ticket_mismatch" while another package's lease holds Guardian (its health is
    // "maintenance"): the sentence that says that run was interrupted, naming it as Guardian's status
    // does, and that running its package again finishes it. None otherwise.
    std::optional<std::string> interruptedHolderRefusal();
    PolicyLifecycleResult<std::optional<policy::PolicyCompletionReceipt>> pendingReceipt();
    bool failed() const;

    std::shared_ptr<platform::xpc::Connection> connection_;
    Options options_;
    platform::log::Logger logger_;
    std::shared_ptr<platform::locks::CheckedMutex> mutex_;
    std::shared_ptr<bool> failed_;
    std::optional<policy::PolicyProductScope> approvedScope_;
    std::set<std::string> capabilities_;
};

// The console user for lifecycle purposes: the seat's active user (platform::session::consoleUser),
// refused with unsafeState when there is none, below 500 or 4294967295.
PolicyLifecycleResult<std::uint32_t> interactiveConsoleUID(const platform::layout::Layout& layout);

} // namespace quenlith::lifecycle

#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "platform/clock/clock.hpp"
#include "platform/layout/layout.hpp"
#include "platform/locks/checked_mutex.hpp"
#include "policy_clients/application_identities.hpp"
#include "neighbours/browser_coordinator_interface.hpp"
#include "neighbours/browser_rule.hpp"
#include "neighbours/llama_engine_interface.hpp"
#include "policy_clients/policy_client_error.hpp"
#include "policy_clients/policy_controller_status.hpp"
#include "policy_clients/policy_session_start.hpp"
#include "policy_clients/policy_xpc_transport.hpp"
#include "policy_shared/domain/policy_record.hpp"
#include "policy_shared/protocol/policy_maintenance_lease.hpp"
#include "platform/xpc/peer.hpp"
#include "policy_clients/removal_helper_stager.hpp"
#include "policy_shared/protocol/policy_status_messages.hpp"
#include "storage/quenlith_product_identity.hpp"

namespace quenlith::clients {

// What a daemon client needs of its process beyond the transport.
struct PolicyClientEnvironment {
    platform::layout::Layout layout;
    uid_t uid = 0;                                  // the calling process's real user
    std::optional<std::filesystem::path> mainBundle; // the application bundle (client build, removal package)
    std::shared_ptr<neighbours::BrowserCoordinatorInterface> browsers;    // none: no browser runs and no policy was adopted
    std::shared_ptr<neighbours::LlamaEngineInterface> engine;             // none: the local model is not ready
    std::shared_ptr<platform::clock::Clock> clock;   // awake uptime of status values

    // The running process: its real uid, its bundle, the system clock; no neighbours.
    static PolicyClientEnvironment ofThisProcess(platform::layout::Layout layout);
};

// The reply deadlines of the operations.
struct PolicyClientDeadlines {
    std::chrono::milliseconds ordinary{5000};
    std::chrono::milliseconds begin{8000};
    std::chrono::milliseconds preparation{15000};
};

// The error of the removal operations: a client error, or the product identity's own error.
using PolicyRemovalError = std::variant<PolicyClientError, storage::QuenlithUpdateSecurityError>;
std::string describe(const PolicyRemovalError& error);

// The lowercase hexadecimal SHA-256 of `fields` joined with NUL: a canonical request digest.
std::string canonicalRequestDigest(std::initializer_list<std::string_view> fields);

// The typed client of the daemon, as the application and the runtime agent use it: each operation
// builds one request of the Guardian protocol, sends it through the transport with its capability
// requirements, read-only flag and deadline, and turns the reply into a value or a PolicyClientError.
// Operations block the calling thread; any thread may call. Failures change no local state.
class PolicyClient {
public:
    PolicyClient(std::shared_ptr<PolicyXPCTransport> transport, PolicyClientEnvironment environment,
                 PolicyClientDeadlines deadlines = {});

    // --- Status and session operations.

    // The health snapshot when the daemon announces "health_snapshot_v2", else the plain status. Read
    // only (tried twice). A reply that does not hold together is `unavailable`. Kept as the cached status.
    std::expected<PolicyControllerStatus, PolicyClientError> status();
    std::optional<PolicyControllerStatus> cachedStatus() const;

    // Starts a session through `begin:withReply:` with the identities of the named applications, the
    // site rules, the browser catalogue and the running browsers. Duration 1 to 480 minutes.
    std::expected<policy::PolicyOperationResultV1, PolicyClientError> armSession(const PolicySessionStart& start);

    // Reports the running browsers for the session whose policy the browser protection adopted.
    std::expected<void, PolicyClientError> reportBrowserHeartbeat(const std::string& sessionID, std::int64_t sessionRevision);
    std::expected<void, PolicyClientError> stopNormal(const std::string& sessionID, std::int64_t revision);
    // The new session revision.
    std::expected<std::int64_t, PolicyClientError> addAllowedApplication(const std::string& name,
                                                                         const std::string& sessionID,
                                                                         std::int64_t revision);
    std::expected<std::int64_t, PolicyClientError> addBlockedApplication(const std::string& name,
                                                                         const std::string& sessionID,
                                                                         std::int64_t revision);
    // The daemon's completion receipt for this user; none when it holds none.
    std::expected<std::optional<policy::PolicyCompletionReceipt>, PolicyClientError> completionReceipt();
    std::expected<void, PolicyClientError> acknowledgeCompletionReceipt(const policy::PolicyCompletionReceipt& receipt);
    // Asks the daemon to prepare the runtime agent; the connection stays bound to `owner` (a UUID)
    // until releasePreparationConnection(owner) or until it fails.
    std::expected<void, PolicyClientError> prepareRuntime(const std::string& owner);
    void releasePreparationConnection(const std::string& owner);
    std::expected<bool, PolicyClientError> supportsOptionalToolBlocking();

    // --- Data removal and maintenance tickets.

    // The transaction id of a new data-removal transaction.
    std::expected<std::string, PolicyClientError> beginDataRemoval();
    std::expected<void, PolicyClientError> finishDataRemoval(const std::string& transactionID);
    // The removal package inside the application bundle, checked against the product identity.
    std::expected<std::filesystem::path, PolicyRemovalError> removalPackage();
    // A product maintenance ticket for removing the protection (guardianRemove) or the product
    // (productRemove, productErase): the package to install under it and the ticket's transaction id.
    std::expected<std::pair<std::filesystem::path, std::string>, PolicyRemovalError> authorizeRemovalPackage(
        policy::PolicyProductScope scope);
    std::expected<void, PolicyClientError> cancelSettingsMaintenance(const std::string& transactionID);

    // --- Checks of the user's own programs.

    // Asks the daemon to check `peer`, a process of this user that this process may not look into (it
    // is not dumpable), as the product's program `signingIdentifier` (capability "user_peer_check_v1"):
    // what the daemon vouches for, or why not, as a line for the log (its refusal, or why it did not
    // answer). Read only (tried twice).
    std::expected<platform::xpc::VouchedCode, std::string> checkUserPeer(const platform::xpc::PeerIdentity& peer,
                                                                        std::string_view signingIdentifier);
    // Asks the daemon to check the installed code of the product's program `signingIdentifier`, which
    // this user may not read, strictly and against `requirement` (capability "installed_code_check_v1"):
    // what the installed code is, or why not. Read only (tried twice).
    std::expected<platform::xpc::VouchedCode, std::string> checkInstalledCode(std::string_view signingIdentifier,
                                                                             std::string_view requirement);
    // Asks the daemon to write root's execute-only copy of the installed update helper into the removal
    // stage `stage` of this user's (its canonical path; capability "removal_helper_stage_v1"): nothing,
    // or why not, as a line for the user (the daemon's refusal, or why it did not answer). Asked once.
    std::expected<void, std::string> stageRemovalHelper(std::string_view stage);

    // --- Local facts.

    const PolicyApplicationIdentities& identities() const { return identities_; }
    // The running application's own code-directory hash; `unavailable` when unreadable.
    std::expected<std::string, PolicyClientError> selfCDHash() const;
    // The bundle's client build ("CFBundleVersion" rule; 1 without a bundle).
    std::int64_t controllerBuild() const;

    PolicyXPCTransport& transport() { return *transport_; }

    static constexpr std::int64_t maximumRemovalPackageBytes = 268435456;

private:
    struct RemovalDescriptor {
        storage::QuenlithProductIdentity identity;
        std::filesystem::path package;
        std::string sha256;
    };
    std::expected<RemovalDescriptor, PolicyRemovalError> removalDescriptor();
    std::expected<std::int64_t, PolicyClientError> mutateApplication(const std::string& name, const std::string& sessionID,
                                                                     std::int64_t revision, policy::PolicyOperation operation);
    std::expected<void, PolicyClientError> requireBeginOK(const policy::PolicyOperationResultV1& reply);

    PolicyXPCTransport::Request ordinary(std::vector<std::string> capabilities = {}) const;

    std::shared_ptr<PolicyXPCTransport> transport_;
    PolicyClientEnvironment environment_;
    PolicyClientDeadlines deadlines_;
    PolicyApplicationIdentities identities_;

    mutable platform::locks::CheckedMutex lock_; // guards cached_ and reportSequence_
    std::optional<PolicyControllerStatus> cached_;
    std::int64_t reportSequence_ = 0;
};

// checkUserPeer of `client` as the transport's peer voucher; once the client is gone, every peer is
// refused.
platform::xpc::PeerVoucher peerVoucher(std::weak_ptr<PolicyClient> client);
// A peer voucher for a program without a daemon client of its own (the bridge host, the update
// helper): each question opens a connection to the daemon under `layout`, asks it and closes it.
platform::xpc::PeerVoucher daemonPeerVoucher(platform::layout::Layout layout);
// checkInstalledCode the same way: of `client` while it lives, or of a connection of its own to the
// daemon under `layout` for each question.
platform::xpc::InstalledCodeCheck installedCodeCheck(std::weak_ptr<PolicyClient> client);
platform::xpc::InstalledCodeCheck daemonInstalledCodeCheck(platform::layout::Layout layout);
// stageRemovalHelper the same way.
RemovalHelperStager removalHelperStager(std::weak_ptr<PolicyClient> client);
RemovalHelperStager daemonRemovalHelperStager(platform::layout::Layout layout);

// The result check of every operation reply: an unknown result text is `unavailable`, "ok" passes,
// any other code is `rejected` with it.
std::expected<void, PolicyClientError> requireOK(std::string_view result);

} // namespace quenlith::clients

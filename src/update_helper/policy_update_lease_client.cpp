/*
 * Obtains an app-update lease from the daemon, opens its exchange window and ends it by completion
 * or cancellation, with a sentence for the user for each kind of failure. make() and resume() hand
 * out a client only after connect() has said hello; prepare() or resume() then sets the
 * transaction id that beginExchange(), complete() and cancel() send back. Those first two and
 * prepare() go through leaseStep(), which repeats a busy answer, while cancel() has its own loop
 * because it also repeats an unanswered call. Whether connection_ is still set after a failed
 * call() tells a lost connection from a silent daemon.
 */
#include "update_helper/policy_update_lease_client.hpp"

#include <thread>

#include "platform/crypto/random.hpp"
#include "platform/xpc/archive.hpp"
#include "policy_clients/policy_daemon_connector.hpp"
#include "policy_shared/domain/policy_contract.hpp"
#include "policy_shared/domain/policy_enumerations.hpp"
#include "policy_shared/domain/policy_validation.hpp"
#include "policy_shared/protocol/policy_app_update_lease_request.hpp"
#include "policy_shared/protocol/policy_hello_messages.hpp"
#include "policy_shared/protocol/policy_maintenance_action_messages.hpp"
#include "policy_shared/protocol/policy_xpc_interfaces.hpp"

namespace quenlith::update_helper {

namespace xpc = platform::xpc;
namespace selectors = policy::PolicyXPCSelectors;

namespace {

// Why the protection service refused the update, in words a person can act on; the code it answered
// follows in parentheses, for the log.
std::string rejectionInWords(const std::string& resultCode) {
    using Code = policy::PolicyResultCode;
    // The daemon may send a code that has no enumerator here; the sentence then still carries the
    // code as it was received.
    const auto code = policy::fromString<Code>(resultCode);
    // Put into each sentence because several codes share one: "busy" and "rate_limited" read alike
    // but for these parentheses.
    const std::string said = " (" + resultCode + ")";
    if (!code) {
        return "the protection service rejected the update with an answer this update helper does not know" + said +
               "; install the update from its package instead";
    }
    // There is no default, so a compiler that warns of unhandled enumerators can point at a new
    // one; until it gets a case, it reaches the general sentence after the switch.
    switch (*code) {
    // The lease steps build a rejection only from an answer other than "ok", so this case merely
    // keeps the switch complete.
    case Code::ok:
    case Code::invalidRequest:
    case Code::replayMismatch:
        return "the protection service rejected the update as a request it cannot take" + said +
               "; start the update from Quenlith again";
    case Code::incompatibleProtocol:
    case Code::candidateIncompatible:
        return "the protection service refuses this update: it is older than the installed Quenlith or cannot "
               "follow it" + said + "; install the update from its package instead";
    case Code::unauthorizedPeer:
        return "the protection service does not take this update helper for the installed Quenlith's own" + said +
               "; start the update from the installed Quenlith";
    case Code::wrongControllerUID:
        return "the protection service serves another user of this machine, not the one this update was started "
               "for" + said + "; the user it serves can update Quenlith from their own desktop";
    case Code::rateLimited:
    case Code::busy:
        return "the protection service is busy" + said + "; try the update again in a moment";
    case Code::staleSession:
        return "the protection service's session changed while the update was asked for" + said +
               "; try the update again";
    case Code::notIdle:
    case Code::alreadyActive:
    case Code::pendingReceipt:
    case Code::unstoppableLocked:
        return "a focus session is running or has just ended" + said +
               ": Quenlith can be updated once it has ended and shown its result; try the update again then";
    case Code::maintenanceActive:
        return "another installation, update or removal of Quenlith, or the removal of its saved data, is under way" +
               said + "; try the update again once it has finished";
    case Code::settingsTicketRequired:
    case Code::settingsTicketExpired:
    case Code::settingsTicketMismatch:
        return "the protection service holds no approval for this update, or its approval ran out" + said +
               "; start the update from Quenlith again";
    case Code::storageDegraded:
    case Code::recoveryRequired:
        return "the protection service cannot trust its stored state" + said +
               " (a disk that fails or is full, or a record changed outside it), so it changes nothing until that is "
               "mended; reopen Quenlith to see its status, then try the update again";
    case Code::browserPreflightRequired:
        return "the protection service waits for a browser check first" + said +
               "; open Quenlith, let it check the browsers, then try the update again";
    case Code::enforcementUnhealthy:
        return "the protection service cannot vouch for its clock or its protection right now" + said +
               "; try the update again in a moment, and restart the computer if this stays";
    case Code::trustedTimeUnavailable:
        return "the protection service has no time it can trust" + said +
               "; check the computer's date and time, then try the update again";
    }
    return "the protection service rejected the update" + said;
}

} // namespace

// Only `rejected` reads resultCode and only `stillBusy` reads waited; the other kinds have a fixed
// text.
std::string PolicyUpdateLeaseError::description() const {
    switch (kind) {
    case Kind::rejected:
        return rejectionInWords(resultCode);
    case Kind::unavailable:
        return "the protection service is unavailable";
    case Kind::incompatible:
        return "the protection service is incompatible with this update helper";
    case Kind::stillBusy:
        // The cast cuts off the fraction: a limit of 60000 ms reads "60 s", one of 1500 ms reads
        // "1 s".
        return "the protection service was still busy after " +
               std::to_string(std::chrono::duration_cast<std::chrono::seconds>(waited).count()) +
               " s (it finishes writing its state and stopping the runtime agent first); try the update again";
    // Leaves the switch for the last return, so a value outside the enumerators gets a text too. A
    // step called out of order, such as complete() without a lease, also ends here.
    case Kind::invalidReply:
        break;
    }
    return "the protection service returned an invalid update lease";
}

// Nothing is connected yet: the returned function owns the layout and connects anew each time it
// is called, which lets connect() use it again after a loss.
PolicyUpdateLeaseClient::ConnectionFactory PolicyUpdateLeaseClient::daemonConnection(platform::layout::Layout layout,
                                                                                     std::chrono::milliseconds deadline) {
    return [layout = std::move(layout), deadline]() -> std::shared_ptr<xpc::Connection> {
        auto connection = clients::connectToDaemon(layout, deadline);
        // The reason of a failed connection is dropped here; connect() sees the null pointer and
        // answers `unavailable`.
        return connection ? *connection : nullptr;
    };
}

LeaseResult<std::unique_ptr<PolicyUpdateLeaseClient>> PolicyUpdateLeaseClient::make(std::int64_t clientBuild,
                                                                                    ConnectionFactory factory,
                                                                                    Timing timing) {
    if (clientBuild < 1) {
        return std::unexpected(PolicyUpdateLeaseError::invalidReply());
    }
    // The constructor is private, so std::make_unique could not call it.
    std::unique_ptr<PolicyUpdateLeaseClient> client(new PolicyUpdateLeaseClient(clientBuild, std::move(factory), timing));
    // On failure the client is destroyed on return; it holds no transaction yet, so its destructor
    // has nothing to cancel and does not wait.
    if (auto connected = client->connect(); !connected) {
        return std::unexpected(connected.error());
    }
    return client;
}

LeaseResult<std::unique_ptr<PolicyUpdateLeaseClient>> PolicyUpdateLeaseClient::resume(std::int64_t clientBuild,
                                                                                      std::string transactionID,
                                                                                      ConnectionFactory factory,
                                                                                      Timing timing) {
    // Checked before make(), so a malformed id costs no connection.
    if (!policy::PolicyValidation::isCanonicalUUID(transactionID)) {
        return std::unexpected(PolicyUpdateLeaseError::invalidReply());
    }
    auto client = make(clientBuild, std::move(factory), timing);
    if (!client) {
        return client;
    }
    (*client)->transactionID_ = std::move(transactionID);
    // From here on the client owns the lease: destroying it without a successful complete()
    // cancels it. productUpdate_ stays false, so later steps keep the connection make() has just
    // opened.
    return client;
}

// Can block: with a lease still held and a daemon that does not answer, it takes up to the busy
// limit and whatever the last attempt runs beyond it.
PolicyUpdateLeaseClient::~PolicyUpdateLeaseClient() {
    // A lease left held is cancelled, and the answer awaited: a call the daemon has read but not yet
    // started is dropped when the connection closes.
    (void)cancel();
    // Comes after cancel(), which needs the connection and may have opened another one.
    dropConnection();
}

// Does nothing without a connection, so callers need not check first. The connection is
// invalidated before the pointer is released because a shared pointer may have other holders, and
// releasing this one alone would then not close it.
void PolicyUpdateLeaseClient::dropConnection() {
    if (connection_) {
        connection_->invalidate();
        connection_.reset();
    }
}

// The caller gets no reason for a missing reply. It can only look at connection_: empty means
// lost, still set means that the call failed or timed out on a connection that is still valid.
std::optional<xpc::ArchiveValue> PolicyUpdateLeaseClient::call(std::string_view selector, xpc::ArchiveValue argument) {
    if (!connection_) {
        return std::nullopt;
    }
    auto reply = connection_->callSync(selector, std::move(argument), timing_.call);
    if (!reply) {
        // A daemon that has begun to exit refuses the call with the code of a lost connection: its next
        // instance is asked as after a loss.
        const bool ending = reply.error().kind == xpc::CallError::Kind::remote &&
                            reply.error().code == xpc::error_code::interrupted;
        // The last test catches a connection that closed while the call failed for some other
        // reason; keeping it would make the next call fail as well.
        if (reply.error().kind == xpc::CallError::Kind::interrupted ||
            reply.error().kind == xpc::CallError::Kind::invalidated || ending || !connection_->isValid()) {
            dropConnection();
        }
        return std::nullopt;
    }
    return std::move(*reply);
}

std::optional<xpc::ArchiveValue> PolicyUpdateLeaseClient::callAgainOnLoss(std::string_view selector,
                                                                          const xpc::ArchiveValue& argument) {
    // A connection that closed while the client was idle is dropped before anything is sent on it,
    // so the request goes straight to a new one.
    if (connection_ && !connection_->isValid()) {
        dropConnection();
    }
    if (connection_) {
        if (auto reply = call(selector, argument)) {
            return reply;
        }
        if (connection_) {
            return std::nullopt; // answered by nothing within the limit: the daemon may be working on it
        }
    }
    // Reached when there was no connection or call() has just dropped it. connect() includes the
    // hello, which has to succeed before the request is sent again.
    if (!connect()) {
        return std::nullopt;
    }
    // The second and last attempt; if this connection is lost too, the caller gets none. The
    // argument is the same archive, so the request keeps its id.
    return call(selector, argument);
}

// Repeats only an answered "busy" or "rate_limited". A missing or unreadable reply ends the step
// at once as `unavailable`, since it does not show whether the daemon acted. The caller's archive
// is sent unchanged each time, with the same request id.
LeaseResult<policy::PolicyOperationResultV1> PolicyUpdateLeaseClient::leaseStep(std::string_view selector,
                                                                               const xpc::ArchiveValue& argument,
                                                                               bool againOnLoss) {
    // The steady clock keeps the limit right when the system time is changed during the wait.
    const auto start = std::chrono::steady_clock::now();
    while (true) {
        auto reply = againOnLoss ? callAgainOnLoss(selector, argument) : call(selector, argument);
        if (!reply) {
            return std::unexpected(PolicyUpdateLeaseError::unavailable());
        }
        auto answer = xpc::unarchive<policy::PolicyOperationResultV1>(*reply);
        if (!answer) {
            return std::unexpected(PolicyUpdateLeaseError::unavailable());
        }
        // "rate_limited" is the same wait: the daemon counts a second of this connection's requests by
        // when it took them, and a loaded daemon takes a few spaced asks at once.
        if (answer->result() != "busy" && answer->result() != "rate_limited") {
            return std::move(*answer);
        }
        const auto waited = std::chrono::steady_clock::now() - start;
        // Gives up before a sleep that would pass the limit. With 60000 ms and 250 ms, a busy
        // answer at 59750 ms is still followed by another attempt, one at 59800 ms is not.
        if (waited + timing_.spacing > timing_.busy) {
            return std::unexpected(PolicyUpdateLeaseError::stillBusy(timing_.busy));
        }
        std::this_thread::sleep_for(timing_.spacing);
    }
}

// Replaces the connection and says hello on it. The transaction id and the flags are left alone,
// so a held lease can be continued or cancelled on the new connection.
LeaseResult<void> PolicyUpdateLeaseClient::connect() {
    dropConnection();
    // Calling an empty std::function would throw; the test turns it into `unavailable`.
    auto connection = factory_ ? factory_() : nullptr;
    if (!connection) {
        return std::unexpected(PolicyUpdateLeaseError::unavailable());
    }
    // The factory delivers the connection suspended, so the interface is in place before resume()
    // starts it.
    connection->setRemoteInterface(policy::PolicyXPCInterfaces::operational());
    connection->resume();
    // Has to be stored before the hello, because call() sends on connection_.
    connection_ = std::move(connection);
    const policy::PolicyClientHelloV1 hello(policy::PolicyContract::wireSchema, 1, 0, 0, clientBuild_,
                                            platform::crypto::randomUUID());
    auto reply = call(selectors::negotiate, xpc::archive(hello));
    if (!reply) {
        // After a mere timeout call() keeps the connection; without this, later steps would use
        // one whose hello was never answered.
        dropConnection();
        return std::unexpected(PolicyUpdateLeaseError::unavailable());
    }
    const auto answer = xpc::unarchive<policy::PolicyServiceHelloV1>(*reply);
    // An unreadable answer, a refusal and a different minor version all count as `incompatible`;
    // the minor has to match exactly.
    if (!answer || answer->result() != "ok" || answer->selectedMinor() != policy::PolicyContract::protocolMinor) {
        dropConnection();
        return std::unexpected(PolicyUpdateLeaseError::incompatible());
    }
    return {};
}

LeaseResult<std::string> PolicyUpdateLeaseClient::prepare(
    std::int64_t manifestBuild, const std::string& zipSHA256, const std::string& candidateVersion,
    std::int64_t candidateBuild, const std::string& candidateCDHash, std::int64_t protocolMajor,
    std::int64_t minimumMinor, std::int64_t maximumMinor,
    const std::optional<storage::QuenlithProtectionComponentsDescriptor>& components,
    const std::string& lifecycleDeclarationSHA256, const std::string& lifecycleClientCDHash) {
    // One client asks for one lease: the id is never cleared, so a second prepare() is refused
    // even after the first lease has ended.
    if (transactionID_ || finished_) {
        return std::unexpected(PolicyUpdateLeaseError::invalidReply());
    }
    // Stands in when the update brings no protection components, so the request then carries a
    // descriptor's default values. It is a named local because `d` refers to it until the request
    // is built.
    const storage::QuenlithProtectionComponentsDescriptor none;
    const auto& d = components ? *components : none;
    // The descriptor's own schema number does not travel.
    const policy::PolicyAppUpdateLeaseRequestV1 request(
        platform::crypto::randomUUID(), manifestBuild, zipSHA256, candidateVersion, candidateBuild, candidateCDHash,
        protocolMajor, minimumMinor, maximumMinor, d.componentSet, d.serviceBuild, d.daemonSHA256,
        d.launchdPlistSHA256, d.installPackage.bytes, d.installPackage.sha256, d.removalPackage.bytes,
        d.removalPackage.sha256, lifecycleDeclarationSHA256, lifecycleClientCDHash, d.acceptedPolicySchemas);
    // A daemon that ended itself since the hello granted nothing: the request goes to the next one.
    const auto answer = leaseStep(selectors::requestAppUpdateLease, xpc::archive(request), true);
    if (!answer) {
        return std::unexpected(answer.error());
    }
    if (answer->result() != "ok") {
        return std::unexpected(PolicyUpdateLeaseError::rejected(answer->result()));
    }
    // An "ok" has to bring a canonical id and a deadline other than zero, as the later steps send
    // that id back.
    if (!answer->transactionID() || !policy::PolicyValidation::isCanonicalUUID(*answer->transactionID()) ||
        answer->deadlineContinuousNS() == 0) {
        return std::unexpected(PolicyUpdateLeaseError::invalidReply());
    }
    transactionID_ = *answer->transactionID();
    // Tells beginExchange() and cancel() that the daemon may have been restarted since, so that
    // they connect anew.
    productUpdate_ = components.has_value();
    return *transactionID_;
}

// Needs no lease and changes nothing, so it may be sent again after a loss. An answer other than
// "ok" becomes `invalidReply` here, not `rejected`, so its code is not passed on.
LeaseResult<policy::PolicyStatusResponseV1> PolicyUpdateLeaseClient::status() {
    auto reply = callAgainOnLoss(selectors::status,
                                 xpc::archive(policy::PolicyStatusRequestV1(platform::crypto::randomUUID())));
    if (!reply) {
        return std::unexpected(PolicyUpdateLeaseError::unavailable());
    }
    auto answer = xpc::unarchive<policy::PolicyStatusResponseV1>(*reply);
    if (!answer || answer->result() != "ok" || answer->serviceBuild() <= 0) {
        return std::unexpected(PolicyUpdateLeaseError::invalidReply());
    }
    return std::move(*answer);
}

LeaseResult<std::uint64_t> PolicyUpdateLeaseClient::beginExchange() {
    if (!transactionID_ || finished_) {
        return std::unexpected(PolicyUpdateLeaseError::invalidReply());
    }
    // The protection package was just installed and the daemon restarted: a fresh connection.
    if (productUpdate_) {
        if (auto connected = connect(); !connected) {
            return std::unexpected(connected.error());
        }
    }
    // Not sent again after a loss (false): the daemon may have opened the window before its reply
    // was lost. The caller gets `unavailable` and still holds the lease.
    const auto answer = leaseStep(
        selectors::beginAppUpdateExchange,
        xpc::archive(policy::PolicyLeaseActionRequestV1(platform::crypto::randomUUID(), *transactionID_)), false);
    if (!answer) {
        return std::unexpected(answer.error());
    }
    if (answer->result() != "ok") {
        return std::unexpected(PolicyUpdateLeaseError::rejected(answer->result()));
    }
    // Compares two optionals, and transactionID_ is set here, so an answer without an id fails as
    // well as one for another lease.
    if (answer->transactionID() != transactionID_ || answer->deadlineContinuousNS() == 0) {
        return std::unexpected(PolicyUpdateLeaseError::invalidReply());
    }
    return answer->deadlineContinuousNS();
}

// Does not ask whether beginExchange() ran on this client, since after resume() an earlier run may
// have done that.
LeaseResult<void> PolicyUpdateLeaseClient::complete() {
    if (!transactionID_ || finished_) {
        return std::unexpected(PolicyUpdateLeaseError::invalidReply());
    }
    const auto answer = leaseStep(
        selectors::completeAppUpdateLease,
        xpc::archive(policy::PolicyLeaseActionRequestV1(platform::crypto::randomUUID(), *transactionID_)), false);
    if (!answer) {
        return std::unexpected(answer.error());
    }
    if (answer->result() != "ok") {
        return std::unexpected(PolicyUpdateLeaseError::rejected(answer->result()));
    }
    // Set only after "ok". After any failure the lease still counts as held, and the destructor
    // will try to cancel it.
    finished_ = true;
    return {};
}

bool PolicyUpdateLeaseClient::cancel() {
    if (!transactionID_ || finished_ || cancelAnswered_) {
        return true;
    }
    // Built once, so each attempt carries the same request id.
    const auto request = xpc::archive(policy::PolicyLeaseActionRequestV1(platform::crypto::randomUUID(), *transactionID_));
    if (productUpdate_) {
        (void)connect(); // the protection package may have restarted the daemon meanwhile
    }
    const auto until = std::chrono::steady_clock::now() + timing_.busy;
    while (true) {
        // A failed connect is ignored: call() then returns none and the loop waits and tries again
        // until the limit.
        if (!connection_) {
            (void)connect();
        }
        if (const auto reply = call(selectors::cancelAppUpdateLease, request)) {
            const auto answer = xpc::unarchive<policy::PolicyOperationResultV1>(*reply);
            if (answer && answer->result() == "ok") {
                finished_ = true;
                return true;
            }
            // Any other readable answer is final. cancelAnswered_ keeps later calls, the
            // destructor's included, from asking again, while finished() stays false because this
            // client did not end the lease.
            if (answer && answer->result() != "busy" && answer->result() != "rate_limited") {
                cancelAnswered_ = true;
                return true;
            }
        }
        if (std::chrono::steady_clock::now() + timing_.spacing > until) {
            // No flag is set, so a later cancel() or the destructor starts over with a full busy
            // limit.
            return false;
        }
        std::this_thread::sleep_for(timing_.spacing);
    }
}

} // namespace quenlith::update_helper

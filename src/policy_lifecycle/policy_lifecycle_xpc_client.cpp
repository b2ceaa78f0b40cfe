/*
 * Carries the lifecycle tool's requests to the daemon over one XPC connection and turns the
 * answers into results or sentences for the person installing. Opening connects and exchanges a
 * hello, whose capabilities later decide which ticket requests may be sent. After that, requests
 * go through call, mostly by way of send, with sendRetryingBusy or requireOK on top where busy
 * answers or refusals need handling. A claim yields the transaction id that shutdown, enrolment,
 * advance and finish then name. The failed flag is shared with the connection's handlers under one
 * mutex; once it is set, call sends nothing more and a new client must be opened.
 */
#include "policy_lifecycle/policy_lifecycle_xpc_client.hpp"

#include <pwd.h>

#include <unistd.h>

#include <thread>

#include "platform/crypto/random.hpp"
#include "platform/locks/checked_mutex.hpp"
#include "platform/session/console_user.hpp"
#include "platform/xpc/archive.hpp"
#include "policy_clients/policy_client.hpp"
#include "policy_clients/policy_daemon_connector.hpp"
#include "policy_clients/policy_maintenance_holder_words.hpp"
#include "policy_shared/domain/policy_contract.hpp"
#include "policy_shared/protocol/policy_completion_receipt_message.hpp"
#include "policy_shared/protocol/policy_hello_messages.hpp"
#include "policy_shared/protocol/policy_maintenance_action_messages.hpp"
#include "policy_shared/protocol/policy_mutation_messages.hpp"
#include "policy_shared/protocol/policy_product_maintenance_messages.hpp"
#include "policy_shared/protocol/policy_settings_maintenance_messages.hpp"
#include "policy_shared/protocol/policy_xpc_interfaces.hpp"
#include "storage/policy_completion_history.hpp"
#include "storage/quenlith_state_store.hpp"

namespace quenlith::lifecycle {

namespace xpc = platform::xpc;
namespace selectors = policy::PolicyXPCSelectors;
using Clock = std::chrono::steady_clock;

namespace {

// Both names are looked up letter for letter in the capabilities of the daemon's hello. Without
// the first, product claims and product tickets are refused before a request is sent; the second
// gates adoptLegacyProduct.
constexpr std::string_view productMaintenanceCapability = "product_maintenance_v2";
constexpr std::string_view legacyContinuationCapability = "legacy_product_continuation_v2";
// The controller build the client announces (the daemon's service build).
constexpr std::int64_t clientBuild = 47;

// Gives a missing approval its own error code, so that a caller can tell it from the healthFailed
// errors used for the other refusals.
PolicyLifecycleError ticketUnavailable(std::string message) {
    return PolicyLifecycleError::transaction(PolicyServiceTransactionError::ticketUnavailable, std::move(message));
}

// Called once per message. A message that sendRetryingBusy sends again keeps the id it was built
// with.
std::string newRequestID() { return platform::crypto::randomUUID(); }

// What a refusal of the daemon means for the person installing a package.
std::string refusalInWords(const std::string& result) {
    using Code = policy::PolicyResultCode;
    const auto code = policy::fromString<Code>(result);
    // A word outside the known codes is quoted as it came, since there is nothing to translate it
    // to.
    if (!code) {
        return "Guardian answered with something this tool does not know (" + result + ").";
    }
    switch (*code) {
    case Code::candidateIncompatible:
        return "Guardian refuses this package: it is older than the installed Quenlith or cannot follow it.";
    case Code::notIdle:
    case Code::alreadyActive:
    case Code::unstoppableLocked:
    case Code::pendingReceipt:
        return "A focus session is running or has just ended. Wait until it is over and Quenlith has shown its "
               "result, then run the installer again.";
    case Code::maintenanceActive:
        return "Another installation, update or removal of Quenlith, or the removal of its saved data, is under "
               "way. Wait until it ends, then run the installer again.";
    case Code::busy:
    case Code::rateLimited:
        return "Guardian is busy. Run the installer again in a moment.";
    case Code::settingsTicketRequired:
    case Code::settingsTicketExpired:
    case Code::settingsTicketMismatch:
        return "Guardian holds no approval for this package (" + result + ").";
    // A claim or ticket answered "storage_degraded" gets this sentence only after
    // maintenanceRefusal found no maintenance in the daemon's status, or could not read the
    // status. While a lease is held, the same code means something else.
    case Code::storageDegraded:
    case Code::recoveryRequired:
        return "Guardian cannot trust its stored state (" + result + "); it needs a repair first.";
    case Code::wrongControllerUID:
    case Code::unauthorizedPeer:
        return "Guardian does not accept this request from the user at the desktop (" + result + ").";
    // Codes without a sentence of their own still show their wire name, so a code added to the
    // enumeration stays readable here.
    default:
        return "Guardian refused (" + result + ").";
    }
}

constexpr uid_t kNobodyUID = 65534;

// The daemon went away under the call, or refused it because it is ending: either way no instance took
// the step, and the next one is to be asked.
bool lostTheDaemon(const xpc::CallError& error) {
    // Other remote errors come from a daemon that is alive and answered. The difference matters
    // twice: attempt uses it to report a hello as unanswered, and call uses it to mark the client
    // as failed.
    return error.kind == xpc::CallError::Kind::interrupted || error.kind == xpc::CallError::Kind::invalidated ||
           (error.kind == xpc::CallError::Kind::remote && error.code == xpc::error_code::interrupted);
}

} // namespace

// Finds the person at the desktop and refuses everyone a product cannot be set up for. The tests
// run from the special case to the general one, so each refusal names its own cause: root, nobody
// logged in, a system account, or a uid without an account.
PolicyLifecycleResult<std::uint32_t> interactiveConsoleUID(const platform::layout::Layout& layout) {
    const auto uid = platform::session::consoleUser(layout);
    // Root is tested before the missing user. With no console user but uid 0 on the seat, the next
    // test would otherwise tell someone who is logged in that nobody is.
    if ((uid && *uid == 0) || (!uid && platform::session::seatUser(layout) == uid_t{0})) {
        // Root's session has no login-session folder of its own on most machines: the seat says who it is.
        return std::unexpected(PolicyLifecycleError::unsafeState(
            "root cannot be the desktop user: the user logged in at the desktop is root (uid 0). Log in at the "
            "desktop as the person who will use Quenlith, then run the installer again."));
    }
    if (!uid) {
        return std::unexpected(PolicyLifecycleError::unsafeState(
            "No user is logged in at the desktop. Log in at the desktop as the person who will use Quenlith, "
            "then run the installer again."));
    }
    // Below 500, the overflow id and "nobody" (the account unprivileged services run as) are no person's.
    if (*uid < 500 || *uid == static_cast<uid_t>(4294967295U) || *uid == kNobodyUID) {
        return std::unexpected(PolicyLifecycleError::unsafeState(
            "The user logged in at the desktop is a system account (uid " + std::to_string(*uid) +
            "). Log in at the desktop as the person who will use Quenlith, then run the installer again."));
    }
    std::vector<char> buffer(16384);
    struct passwd entry {};
    struct passwd* account = nullptr;
    // getpwuid_r returns 0 and leaves the account null when there is no entry for the uid, so the
    // return value alone does not prove that the account exists.
    if (::getpwuid_r(*uid, &entry, buffer.data(), buffer.size(), &account) != 0 || account == nullptr) {
        return std::unexpected(PolicyLifecycleError::unsafeState(
            "The user logged in at the desktop (uid " + std::to_string(*uid) +
            ") has no account on this machine. Log in at the desktop as the person who will use Quenlith, then "
            "run the installer again."));
    }
    return static_cast<std::uint32_t>(*uid);
}

PolicyLifecycleXPCClient::ConnectionFactory PolicyLifecycleXPCClient::daemonConnection(platform::layout::Layout layout,
                                                                                      std::chrono::milliseconds greeting) {
    // The lambda owns its copy of the layout, so the factory can outlive the caller's and be used
    // again, each use connecting anew. The failure keeps the connector's code because attempt
    // decides by it whether the service was unanswered or was not the daemon.
    return [layout = std::move(layout), greeting]() -> std::expected<std::shared_ptr<xpc::Connection>, ConnectFailure> {
        auto connection = clients::connectToDaemon(layout, greeting);
        if (!connection) {
            return std::unexpected(ConnectFailure(connection.error().code, connection.error().message));
        }
        return std::move(*connection);
    };
}

// The logger's initialiser reads options_, so options_ must be declared before logger_ in the
// class. The mutex and the flag are shared pointers because the connection's handlers hold them
// too and may run after the client is gone. The constructor sends nothing; attempt sets up the
// connection and resumes it.
PolicyLifecycleXPCClient::PolicyLifecycleXPCClient(std::shared_ptr<xpc::Connection> connection, Options options)
    : connection_(std::move(connection)),
      options_(std::move(options)),
      logger_("com.quenlith.guardian", "lifecycle",
              options_.logSink ? options_.logSink : platform::log::systemSink()),
      mutex_(std::make_shared<platform::locks::CheckedMutex>()),
      failed_(std::make_shared<bool>(false)) {
    // The default reads the layout from the environment on each call, so a user who logs in after
    // the client was opened is still found. A caller can supply its own function instead.
    if (!options_.consoleUser) {
        options_.consoleUser = [] { return interactiveConsoleUID(platform::layout::Layout::fromEnvironment()); };
    }
}

PolicyLifecycleXPCClient::~PolicyLifecycleXPCClient() {
    if (connection_) {
        // Handlers that run because of this, or later, touch the shared flag and mutex and not the
        // client, so they need no part of the object being destroyed.
        connection_->invalidate();
    }
}

PolicyLifecycleResult<std::shared_ptr<PolicyLifecycleXPCClient>> PolicyLifecycleXPCClient::open(
    const ConnectionFactory& factory) {
    return open(factory, Options{});
}

PolicyLifecycleResult<std::shared_ptr<PolicyLifecycleXPCClient>> PolicyLifecycleXPCClient::open(
    const ConnectionFactory& factory, Options options) {
    // Keeps only the error of a failed attempt. A caller that must decide whether trying again
    // makes sense needs attempt, which also says whether the daemon went unanswered.
    auto opened = attempt(factory, std::move(options));
    if (!opened) {
        return std::unexpected(std::move(opened.error().error));
    }
    return std::move(*opened);
}

// Connects, installs the handlers, resumes and greets, in that order, and returns a client only
// after an "ok" hello. On a failure after the client was built, its last reference goes away on
// return and the destructor invalidates the connection, so no half-open connection is left behind.
std::expected<std::shared_ptr<PolicyLifecycleXPCClient>, PolicyLifecycleXPCClient::OpenFailure>
PolicyLifecycleXPCClient::attempt(const ConnectionFactory& factory, Options options) {
    // A missing factory is treated like a connection that failed, so both take the same way out
    // below.
    auto connection = factory ? factory() : std::unexpected(ConnectFailure(xpc::error_code::invalid));
    // A factory may also succeed with a null pointer. That is reported as "no connection" and not
    // as unanswered, since there is no connection error to judge by.
    if (!connection || !*connection) {
        // A service that fails the daemon's code requirement is not the daemon; anything else (nobody
        // listening, the connection closed before the greeting, no greeting in time) went unanswered.
        // The sentence names what the connection met, so that a log tells those cases apart.
        const bool unanswered =
            !connection && connection.error().code != xpc::error_code::codeSigningRequirementFailure;
        const std::string cause = connection ? "no connection" : connection.error().text();
        return std::unexpected(OpenFailure{
            PolicyLifecycleError::healthFailed("Guardian does not answer (" + cause + "). " + std::string(serviceRemedy)),
            unanswered, cause});
    }
    std::shared_ptr<PolicyLifecycleXPCClient> client(new PolicyLifecycleXPCClient(*connection, std::move(options)));
    // Interruption and invalidation fail the client for good; the transport fails the waiting call.
    const auto fail = [mutex = client->mutex_, failed = client->failed_] {
        platform::locks::LockGuard lock(*mutex);
        *failed = true;
    };
    // The handlers go in before resume so that an interruption during the hello is not missed.
    // They capture the shared mutex and flag, not the client: the client owns the connection, and
    // a handler owning the client would keep both alive for good.
    client->connection_->setInterruptionHandler(fail);
    client->connection_->setInvalidationHandler(fail);
    client->connection_->setRemoteInterface(policy::PolicyXPCInterfaces::operational());
    client->connection_->resume();

    // The hello comes first because its answer holds the capabilities that the later requests are
    // checked against.
    const policy::PolicyClientHelloV1 hello(policy::PolicyContract::wireSchema, 1, 0, 0, clientBuild, newRequestID());
    auto reply = client->connection_->callSync(selectors::negotiate, xpc::archive(hello), client->options_.replyDeadline);
    if (!reply) {
        const auto kind = reply.error().kind;
        // A remote error, a rejected argument or an unreadable reply shows that something
        // answered, so the failure is not marked as unanswered. The exception is a remote error
        // with the code interrupted: a daemon that is ending sent it, and the next instance may
        // well answer. A hello that ran into another kind of error counts as unanswered.
        const bool answered = (kind == xpc::CallError::Kind::remote || kind == xpc::CallError::Kind::invalidArgument ||
                               kind == xpc::CallError::Kind::invalidReply) &&
                              !lostTheDaemon(reply.error());
        return std::unexpected(OpenFailure{
            PolicyLifecycleError::healthFailed("no answer to the hello: " + reply.error().message), !answered,
            reply.error().message});
    }
    auto answer = xpc::unarchive<policy::PolicyServiceHelloV1>(*reply);
    if (!answer) {
        // A reply that cannot be decoded is still an answer, hence the false; the same holds for
        // the refused hello below.
        return std::unexpected(OpenFailure{PolicyLifecycleError::healthFailed("an unexpected hello from the daemon"), false});
    }
    // Written here before the client is handed out and not changed afterwards, so the capability
    // checks read the set without taking the mutex.
    client->capabilities_ = std::set<std::string>(answer->capabilities().begin(), answer->capabilities().end());
    if (answer->result() != "ok") {
        return std::unexpected(OpenFailure{PolicyLifecycleError::healthFailed("the daemon refused the hello"), false});
    }
    return client;
}

bool PolicyLifecycleXPCClient::supportsProductMaintenance() const {
    return capabilities_.contains(std::string(productMaintenanceCapability));
}

bool PolicyLifecycleXPCClient::failed() const {
    // The handlers may set the flag from another thread, so even this single read takes the mutex.
    platform::locks::LockGuard lock(*mutex_);
    return *failed_;
}

// Every request after the hello passes through here, which makes it the one place where the failed
// flag is tested before sending. A lost daemon sets the flag, and later calls fail at once. Other
// errors, such as a missed deadline, are returned but leave the flag alone, so the next call is
// still sent.
PolicyLifecycleResult<xpc::ArchiveValue> PolicyLifecycleXPCClient::call(std::string_view selector,
                                                                        xpc::ArchiveValue argument) {
    if (failed()) {
        return std::unexpected(PolicyLifecycleError::healthFailed("the daemon connection has failed"));
    }
    auto reply = connection_->callSync(selector, std::move(argument), options_.replyDeadline);
    if (!reply) {
        // The call fails before the connection's handlers run: the client is failed from here on.
        if (lostTheDaemon(reply.error())) {
            platform::locks::LockGuard lock(*mutex_);
            *failed_ = true;
        }
        return std::unexpected(PolicyLifecycleError::healthFailed("no reply from the daemon: " + reply.error().message));
    }
    return std::move(*reply);
}

// Adds the typed layer to call: the message is archived on the way out and the reply decoded as R.
// A reply of another shape is an error for this request only and does not mark the client as
// failed.
template <class R, class M>
PolicyLifecycleResult<R> PolicyLifecycleXPCClient::send(std::string_view selector, const M& message) {
    auto reply = call(selector, xpc::archive(message));
    if (!reply) {
        return std::unexpected(std::move(reply.error()));
    }
    auto value = xpc::unarchive<R>(*reply);
    if (!value) {
        return std::unexpected(PolicyLifecycleError::healthFailed("an unexpected reply from the daemon"));
    }
    return std::move(*value);
}

// Repeats the same message while the daemon answers "busy" or "rate_limited", and hands back the
// last such reply when time runs out, so the caller sees the refusal itself. The spacing counts
// from the moment a reply arrives. With a spacing of 1 s, a window of 3 s and instant replies,
// requests go out at 0, 1 and 2 s; the next would fall at 3 s, so the third reply is returned.
template <class R, class M>
PolicyLifecycleResult<R> PolicyLifecycleXPCClient::sendRetryingBusy(
    std::string_view selector, const M& message, std::chrono::milliseconds spacing,
    const std::function<const std::string&(const R&)>& resultOf) {
    const auto start = Clock::now();
    while (true) {
        auto reply = send<R>(selector, message);
        // Transport errors are not repeated: after a lost daemon the client is failed and another
        // call could not succeed.
        if (!reply) {
            return reply;
        }
        const auto next = Clock::now() + spacing;
        // A busy daemon, or one that counts this connection's earlier requests (claims asked again
        // while it was busy among them) against its per-second budget, is asked again a moment later.
        const auto& result = resultOf(*reply);
        if ((result != "busy" && result != "rate_limited") || next >= start + options_.busyWindow) {
            return reply;
        }
        // Checking the clock again after each sleep of at most 50 ms keeps the next request from
        // going out before its time.
        while (Clock::now() < next) {
            std::this_thread::sleep_for(std::min<Clock::duration>(std::chrono::milliseconds(50), next - Clock::now()));
        }
    }
}

// For requests where nothing but "ok" is of use to the caller. Any other word becomes healthFailed
// and names the selector, so the message shows which step was refused. With retryBusy, a "busy"
// that outlasts the window ends up here as such a refusal.
template <class M>
PolicyLifecycleResult<void> PolicyLifecycleXPCClient::requireOK(std::string_view selector, const M& message,
                                                                bool retryBusy) {
    using Result = policy::PolicyOperationResultV1;
    const auto result =
        retryBusy ? sendRetryingBusy<Result>(selector, message, options_.claimSpacing,
                                             [](const Result& r) -> const std::string& { return r.result(); })
                  : send<Result>(selector, message);
    if (!result) {
        return std::unexpected(result.error());
    }
    if (result->result() != "ok") {
        return std::unexpected(
            PolicyLifecycleError::healthFailed("the daemon refused " + std::string(selector) + ": " + result->result()));
    }
    return {};
}

// Sorts the answer to a claim or ticket request. The order matters: a missing approval is split
// off first, then maintenanceRefusal may ask the daemon who holds it, and the fixed sentences of
// refusalInWords are the last resort.
PolicyLifecycleResult<void> PolicyLifecycleXPCClient::requireMaintenanceResult(const std::string& result,
                                                                               std::string_view action) {
    if (result == "ok") {
        return {};
    }
    // Only known codes are logged as they are; anything else appears as "invalid_result", while
    // the error sentence still quotes the word the daemon sent.
    const bool known = policy::fromString<policy::PolicyResultCode>(result).has_value();
    logger_.error("action=" + std::string(action) + " result=failed code=" + (known ? result : "invalid_result"));
    // These two codes mean "ask for approval first" only in answer to a claim. In answer to a
    // ticket request they fall through and become an ordinary healthFailed.
    if (action == "claim" && (result == "settings_ticket_required" || result == "settings_ticket_expired")) {
        return std::unexpected(ticketUnavailable(refusalInWords(result)));
    }
    if (auto words = maintenanceRefusal(result)) {
        return std::unexpected(PolicyLifecycleError::healthFailed(std::move(*words)));
    }
    return std::unexpected(PolicyLifecycleError::healthFailed(refusalInWords(result)));
}

// Returns a sentence when the refusal comes from someone else's lease, and none when the caller
// should word the code itself. It asks for the daemon's status only for the three codes where the
// answer can change the sentence.
std::optional<std::string> PolicyLifecycleXPCClient::maintenanceRefusal(const std::string& result) {
    if (result == "settings_ticket_mismatch") {
        return interruptedHolderRefusal();
    }
    if (result != "maintenance_active" && result != "storage_degraded") {
        return std::nullopt;
    }
    // While any lease holds it the daemon's health is "maintenance" and it refuses a new one with
    // "storage_degraded" though its stored state is fine; its status says who holds it.
    const auto answer = status();
    // A status that cannot be read is treated as showing no lease. "maintenance_active" already
    // says that something is under way and keeps its general sentence; "storage_degraded" is left
    // to the caller, which then reports the stored state.
    if (!answer || answer->health() != "maintenance") {
        return result == "maintenance_active" ? std::optional(refusalInWords(result)) : std::nullopt;
    }
    const auto holder = clients::maintenanceHolderInWords(*answer);
    // The lease is certain but its holder cannot be put into words, so the general sentence about
    // another installation stands in, even when the code was "storage_degraded".
    if (!holder) {
        return refusalInWords("maintenance_active");
    }
    return "Guardian is held by " + *holder + ". Wait until it ends, then run the installer again.";
}

std::optional<std::string> PolicyLifecycleXPCClient::interruptedHolderRefusal() {
    // The approval Guardian holds is another package's, and that package's lease holds Guardian: its
    // run ended before it finished (the installer runs one package at a time, so it is not running now).
    // Running that package again finishes it, forward or back, with no new approval.
    const auto answer = status();
    // Without a lease in the status nothing shows that another package was interrupted. The caller
    // then says only that no approval is held for this package.
    if (!answer || answer->health() != "maintenance") {
        return std::nullopt;
    }
    const auto holder = clients::maintenanceHolderInWords(*answer);
    const std::string what = holder ? *holder : "an installation, update or removal of Quenlith";
    return "Guardian holds no approval for this package (settings_ticket_mismatch): it is held by " + what +
           ", which was interrupted before it finished. Run that package again, which finishes it with no new "
           "approval, then run this package again.";
}

// Goes through send and so is not repeated when the daemon is busy. The result word is not checked
// here: a caller that relies on the content has to do that, as pendingReceipt does.
PolicyLifecycleResult<policy::PolicyStatusResponseV1> PolicyLifecycleXPCClient::status() {
    return send<policy::PolicyStatusResponseV1>(selectors::status, policy::PolicyStatusRequestV1(newRequestID()));
}

// Trades the approval held by the daemon for a transaction id. Product installs and removals use
// the product claim, which also returns a scope; everything else, and any claim marked legacy,
// uses the settings claim. Both routes retry while the daemon is busy and pass the result through
// requireMaintenanceResult before reading anything else from the reply.
PolicyLifecycleResult<std::string> PolicyLifecycleXPCClient::claim(const PolicyLifecycleDescriptor& descriptor,
                                                                   std::optional<policy::PolicyMaintenanceKind> kind,
                                                                   bool legacy) {
    // The claim names the desktop user, so without one it fails here, before the daemon is asked
    // and before an approval could be used up.
    const auto console = options_.consoleUser();
    if (!console) {
        return std::unexpected(console.error());
    }
    const auto settingsClaim = descriptor.maintenanceClaim(kind, *console);
    std::optional<std::string> transactionID;
    if (!legacy && (descriptor.productManifest || descriptor.productRemoval)) {
        if (!supportsProductMaintenance()) {
            return std::unexpected(PolicyLifecycleError::healthFailed("the daemon does not support product maintenance"));
        }
        // The product claim wraps the settings claim and adds the declaration's digest, so both
        // routes describe the user and package in the same way.
        const policy::PolicyProductMaintenanceClaimV2 productClaim(settingsClaim, descriptor.declarationSHA256);
        auto reply = sendRetryingBusy<policy::PolicyProductMaintenanceResultV2>(
            selectors::claimProductMaintenanceTicket, productClaim, options_.claimSpacing,
            [](const policy::PolicyProductMaintenanceResultV2& r) -> const std::string& { return r.result().result(); });
        if (!reply) {
            return std::unexpected(reply.error());
        }
        if (auto checked = requireMaintenanceResult(reply->result().result(), "claim"); !checked) {
            return std::unexpected(checked.error());
        }
        // A missing scope and a scope word this tool does not know both end up empty and are
        // refused by the test below.
        const auto scope = reply->scope() ? policy::fromString<policy::PolicyProductScope>(*reply->scope())
                                          : std::optional<policy::PolicyProductScope>();
        const bool removal = descriptor.operation == PolicyLifecycleOperation::remove;
        // The comparison refuses a scope that does not fit the operation. For a removal,
        // productUpdate gives true == true and is refused; for an install, any other scope gives
        // false == false and is refused too. The two matching pairs give unequal values and pass.
        if (!scope || (*scope == policy::PolicyProductScope::productUpdate) == removal) {
            logger_.error("action=claim result=failed code=invalid_scope");
            return std::unexpected(PolicyLifecycleError::healthFailed("the daemon approved another scope"));
        }
        // Stored only after the check, so a scope that was refused is not kept. The settings route
        // leaves it untouched.
        approvedScope_ = *scope;
        transactionID = reply->result().transactionID();
    } else {
        auto reply = sendRetryingBusy<policy::PolicyOperationResultV1>(
            selectors::claimSettingsMaintenanceTicket, settingsClaim, options_.claimSpacing,
            [](const policy::PolicyOperationResultV1& r) -> const std::string& { return r.result(); });
        if (!reply) {
            return std::unexpected(reply.error());
        }
        if (auto checked = requireMaintenanceResult(reply->result(), "claim"); !checked) {
            return std::unexpected(checked.error());
        }
        transactionID = reply->transactionID();
    }
    // An "ok" without an id is no use: shutdown, adoption, enrolment, advance and finish all name
    // the transaction by it.
    if (!transactionID) {
        logger_.error("action=claim result=failed code=missing_transaction");
        return std::unexpected(PolicyLifecycleError::healthFailed("the claim named no transaction"));
    }
    return *transactionID;
}

// Asks the daemon to approve the package described by the manifest. A given legacy digest selects
// the older settings ticket, meant for a daemon without product maintenance, which is why the
// capability is demanded only when that digest is absent.
PolicyLifecycleResult<void> PolicyLifecycleXPCClient::requestProductTicket(
    const PolicyProductManifest& manifest, const std::string& rootClientCDHash,
    const std::string& controllerClientCDHash, const std::optional<std::string>& legacyDeclarationSHA256) {
    const bool legacy = legacyDeclarationSHA256.has_value();
    if (!legacy && !supportsProductMaintenance()) {
        return std::unexpected(PolicyLifecycleError::healthFailed("the daemon does not support product maintenance"));
    }
    // One request serves both routes. The legacy form names a service update and carries the
    // legacy declaration's digest where the product form carries the manifest's. The manifest
    // digest and the daemon's build and hashes are included either way, so even a legacy ticket is
    // tied to this manifest.
    const policy::PolicySettingsMaintenanceRequestV1 request(
        newRequestID(), legacy ? "service_update" : "product_update",
        legacy ? "com.quenlith.pkg.policy-service" : "com.quenlith.pkg.product", 1,
        legacy ? *legacyDeclarationSHA256 : manifest.digest, rootClientCDHash, clientBuild, controllerClientCDHash,
        "signed-product-manifest", manifest.digest, manifest.serviceBuild, manifest.daemonSHA256, manifest.plistSHA256,
        1, 0, 0, {policy::PolicyContract::stateSchema});
    if (legacy) {
        auto reply = sendRetryingBusy<policy::PolicyOperationResultV1>(
            selectors::requestSettingsMaintenanceTicket, request, options_.claimSpacing,
            [](const policy::PolicyOperationResultV1& r) -> const std::string& { return r.result(); });
        if (!reply) {
            return std::unexpected(reply.error());
        }
        // The action word "ticket" keeps the answer out of the branch for unavailable tickets,
        // which applies to claims.
        return requireMaintenanceResult(reply->result(), "ticket");
    }
    const policy::PolicyProductMaintenanceRequestV2 productRequest(request, manifest.digest, "product_update");
    auto reply = sendRetryingBusy<policy::PolicyProductMaintenanceResultV2>(
        selectors::requestProductMaintenanceTicket, productRequest, options_.claimSpacing,
        [](const policy::PolicyProductMaintenanceResultV2& r) -> const std::string& { return r.result().result(); });
    if (!reply) {
        return std::unexpected(reply.error());
    }
    if (auto checked = requireMaintenanceResult(reply->result().result(), "ticket"); !checked) {
        return checked;
    }
    // Comparing with an optional makes a missing scope unequal as well, so silence about the scope
    // is refused just like a wrong one.
    if (reply->scope() != std::optional<std::string>("product_update")) {
        logger_.error("action=ticket result=failed code=invalid_scope");
        return std::unexpected(PolicyLifecycleError::healthFailed("the daemon granted another scope"));
    }
    return {};
}

// Returns the completion receipt the daemon still holds, or none when it is established that none
// waits. It uses call instead of send because a null reply is a valid answer here and has to be
// recognised before decoding.
PolicyLifecycleResult<std::optional<policy::PolicyCompletionReceipt>> PolicyLifecycleXPCClient::pendingReceipt() {
    auto value = call(selectors::fetchCompletionReceipt, xpc::archive(policy::PolicyStatusRequestV1(newRequestID())));
    if (!value) {
        return std::unexpected(std::move(value.error()));
    }
    // Null alone does not say that nothing waits: the daemon also withholds its details from users
    // it is not set up for. The status separates the two, and "none" is returned only if it is
    // "ok" and details are authorised.
    if (value->is_null()) {
        auto answer = status();
        if (!answer) {
            return std::unexpected(answer.error());
        }
        if (answer->result() != "ok") {
            return std::unexpected(PolicyLifecycleError::healthFailed(
                "Guardian did not say whether a session's result waits (its status answered " + answer->result() +
                "); run the installer again in a moment"));
        }
        if (!answer->detailsAuthorized()) {
            // This process runs as the user at the desktop: Guardian shows its session only to the user
            // Quenlith is set up for, and tells no one else who that is.
            const auto console = options_.consoleUser();
            // If the desktop user cannot be determined, the sentence names the user this process
            // runs as, so the refusal still says whom the daemon turned away.
            const std::string who =
                console ? clients::userInWords(*console) : clients::userInWords(static_cast<std::uint32_t>(::geteuid()));
            return std::unexpected(PolicyLifecycleError::healthFailed(
                "Guardian withholds its details from " + who +
                ", the user at the desktop: it shows them only to the user Quenlith on this machine is set up for, "
                "and this is another user. Log in at the desktop as the user Quenlith is set up for, then run the "
                "installer again."));
        }
        return std::optional<policy::PolicyCompletionReceipt>();
    }
    const auto wire = xpc::unarchive<policy::PolicyCompletionReceiptV1>(*value);
    if (!wire) {
        return std::unexpected(PolicyLifecycleError::healthFailed("an unexpected receipt"));
    }
    // A receipt that does not convert is refused with the history check below.
    auto receipt = storage::PolicyCompletionHistory::receipt(*wire);
    if (!receipt) {
        logger_.error("action=completion result=failed code=history_not_persisted");
        return std::unexpected(PolicyLifecycleError::unsafeState("the completion receipt is invalid"));
    }
    return std::optional<policy::PolicyCompletionReceipt>(std::move(*receipt));
}

// Clears a waiting receipt so that it does not block the maintenance. The receipt is fetched,
// looked up in the user's stored history and only then acknowledged; with no receipt waiting there
// is nothing to do.
PolicyLifecycleResult<void> PolicyLifecycleXPCClient::preparePendingCompletion(
    const storage::QuenlithSafeStorage& storage, const storage::QuenlithSafeStorage::Directory& dataDirectory) {
    auto pending = pendingReceipt();
    if (!pending) {
        return std::unexpected(pending.error());
    }
    if (!*pending) {
        return {};
    }
    const auto& receipt = **pending;
    const auto document = storage::QuenlithStateStore::durableSnapshot(storage, dataDirectory);
    // The daemon may drop a receipt once it is acknowledged, so the session's result must already
    // be in the durable history. A receipt of another user, an unreadable store and a history
    // without the entry are all refused before anything is sent.
    if (receipt.ownerUID != ::getuid() || !document || !storage::PolicyCompletionHistory::contains(receipt, *document)) {
        logger_.error("action=completion result=failed code=history_not_persisted");
        return std::unexpected(PolicyLifecycleError::unsafeState("the completion receipt is not in the user's history"));
    }
    // Generated once because the same id goes into the message and into the digest beside it; two
    // calls would make them disagree.
    const std::string requestID = newRequestID();
    const policy::PolicyCompletionAckRequestV1 acknowledgement(
        requestID,
        clients::canonicalRequestDigest({requestID, receipt.sessionID, std::to_string(receipt.completionSequence)}),
        receipt.sessionID, receipt.completionSequence);
    auto reply = sendRetryingBusy<policy::PolicyOperationResultV1>(
        selectors::acknowledgeCompletionReceipt, acknowledgement, options_.acknowledgementSpacing,
        [](const policy::PolicyOperationResultV1& r) -> const std::string& { return r.result(); });
    if (reply && reply->result() == "ok") {
        return {};
    }
    // Kept for the end: if the receipt turns out to be still waiting, this first refusal explains
    // why, while the second fetch only shows that it is still there.
    const auto first = reply ? PolicyLifecycleError::healthFailed("the daemon refused the acknowledgement: " + reply->result())
                             : reply.error();
    // The daemon may have dropped the receipt meanwhile: then the acknowledgement is done.
    auto again = pendingReceipt();
    // If the second fetch fails too, it is unknown whether the receipt is gone, and that newer
    // error is returned instead of the first one.
    if (!again) {
        return std::unexpected(again.error());
    }
    if (!*again) {
        return {};
    }
    return std::unexpected(first);
}

PolicyLifecycleResult<void> PolicyLifecycleXPCClient::requestControllerShutdown(const std::string& transactionID) {
    const auto until = Clock::now() + options_.shutdownDelay;
    // Waits out the configured delay before the request is sent, in steps of at most 200 ms: a
    // delay of 500 ms is slept as 200, 200 and 100. A delay of zero sends at once.
    while (Clock::now() < until) {
        std::this_thread::sleep_for(std::min<Clock::duration>(std::chrono::milliseconds(200), until - Clock::now()));
    }
    // Answered "busy" like the transaction's steps below, and sent again like them.
    return requireOK(selectors::requestControllerShutdown,
                     policy::PolicyLeaseActionRequestV1(newRequestID(), transactionID), true);
}

PolicyLifecycleResult<void> PolicyLifecycleXPCClient::adoptLegacyProduct(const std::string& transactionID,
                                                                         const std::string& manifestSHA256,
                                                                         std::uint64_t device, std::uint64_t inode) {
    // Checked before sending, so a daemon that did not announce the capability is not sent a
    // selector it may not know.
    if (!capabilities_.contains(std::string(legacyContinuationCapability))) {
        return std::unexpected(PolicyLifecycleError::healthFailed("the daemon does not support legacy product continuation"));
    }
    return requireOK(selectors::adoptLegacyProductContinuation,
                     policy::PolicyLegacyProductContinuationV2(transactionID, manifestSHA256, device, inode));
}

// The transaction's steps (enrolment, advance, finish) that meet the daemon writing its store, just
// after a claim or a restart, are answered "busy" and change nothing: they are sent again like a claim.
PolicyLifecycleResult<void> PolicyLifecycleXPCClient::enroll(const std::string& transactionID,
                                                             std::uint32_t controllerUID, std::uint64_t device,
                                                             std::uint64_t inode) {
    // The enrolment message carries a request id of its own, unlike those of advance and finish,
    // and keeps it through the retries.
    return requireOK(selectors::enrollInitialController,
                     policy::PolicyInitialEnrollmentRequestV1(newRequestID(), transactionID, controllerUID, device, inode),
                     true);
}

PolicyLifecycleResult<void> PolicyLifecycleXPCClient::advance(const std::string& transactionID, std::uint64_t device,
                                                              std::uint64_t inode) {
    // Advance and finish share one message type and differ in selector and phase. The phase is
    // fixed here, so the caller has only the transaction and its directory to name.
    return requireOK(selectors::advanceServiceMaintenance,
                     policy::PolicyServiceMaintenanceActionV1(transactionID, "preparing", device, inode), true);
}

PolicyLifecycleResult<void> PolicyLifecycleXPCClient::finish(const std::string& transactionID, std::string_view phase,
                                                             std::uint64_t device, std::uint64_t inode) {
    // The phase is passed on unchecked, so it must be one of the words listed at the interface; a
    // wrong one is left to the daemon to judge.
    return requireOK(selectors::finishServiceMaintenance,
                     policy::PolicyServiceMaintenanceActionV1(transactionID, std::string(phase), device, inode), true);
}

} // namespace quenlith::lifecycle

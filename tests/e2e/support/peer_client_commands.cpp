/*
 * Answers JSON requests by running one operation of a policy client and turning its result back
 * into JSON. The request's "call" picks the branch, and absent fields take defaults instead of
 * being refused. Errors of the session calls go through failure(), while the two identity checks
 * answer "refused". The receipt is state kept between requests: "receipt" stores it and
 * "acknowledge" sends it back, so they must come in that order. lock_ guards that receipt and the
 * making of the client.
 */
#include "peer_client_commands.hpp"

namespace quenlith::testing::guardian {
namespace {

using platform::json::Value;

// Callers can tell the cases apart by field without reading the description: "rejected" is there
// only when the error carries a policy code, "unreached" only for the two kinds below.
Value failure(const clients::PolicyClientError& error) {
    Value answer{{"error", "client"}, {"description", error.description()}};
    if (error.kind == clients::PolicyClientError::Kind::rejected) {
        answer["rejected"] = std::string(policy::toString(error.code));
    }
    // The daemon was not reached, or did not answer in time (a daemon that ended itself when idle
    // answers only once the service manager has started it again).
    if (error.kind == clients::PolicyClientError::Kind::connectionFailed ||
        error.kind == clients::PolicyClientError::Kind::timedOut) {
        answer["unreached"] = true;
    }
    return answer;
}

} // namespace

// The lock keeps two simultaneous first requests from making two clients. It is released before
// the caller uses the reference, which stays valid because client_ is never reset or replaced once
// it is set.
clients::PolicyClient& PeerClientCommands::client() {
    std::lock_guard guard(lock_);
    if (!client_) {
        auto environment = clients::PolicyClientEnvironment::ofThisProcess(layout_);
        client_ = std::make_unique<clients::PolicyClient>(
            std::make_shared<clients::PolicyXPCTransport>(layout_, clients::PolicyXPCTransport::defaultOptions()),
            std::move(environment));
    }
    return *client_;
}

Value PeerClientCommands::handle(const Value& request) {
    const std::string call = request.value("call", "");
    // Fetched before any branch takes lock_: the mutex is not recursive, so calling client() with
    // it held would deadlock. This also means that an unknown call still makes the client.
    auto& client = this->client();
    if (call == "prepare") {
        const auto prepared = client.prepareRuntime(request.value("owner", ""));
        return prepared ? Value::object() : failure(prepared.error());
    }
    if (call == "release") {
        client.releasePreparationConnection(request.value("owner", ""));
        return Value::object();
    }
    if (call == "arm") {
        clients::PolicySessionStart start;
        // An unknown mode name becomes normal, just as a missing one does, and any
        // application_mode other than "allowlist" means blocklist. A misspelt name is therefore
        // not reported here; the session is still requested.
        start.mode = policy::fromString<policy::PolicyMode>(request.value("mode", "normal")).value_or(policy::PolicyMode::normal);
        start.goal = request.value("goal", "");
        start.durationMinutes = request.value("duration_minutes", 1);
        start.applicationMode = request.value("application_mode", "blocklist") == "allowlist"
                                    ? policy::PolicyApplicationMode::allowlist
                                    : policy::PolicyApplicationMode::blocklist;
        start.listedApplications = request.value("listed", std::vector<std::string>{});
        start.timingMode = request.value("timing_mode", "pause_while_powered_off");
        const auto begun = client.armSession(start);
        if (!begun) {
            return failure(begun.error());
        }
        return Value{{"session_id", begun->sessionID().value_or("")}, {"session_revision", begun->sessionRevision()}};
    }
    if (call == "status") {
        const auto status = client.status();
        if (!status) {
            return failure(status.error());
        }
        // A missing session id or mode becomes an empty string, so a successful answer has the
        // same four fields in every phase.
        return Value{{"phase", std::string(policy::toString(status->phase))},
                     {"session_id", status->sessionID.value_or("")},
                     {"session_revision", status->sessionRevision},
                     {"mode", status->mode ? std::string(policy::toString(*status->mode)) : std::string()}};
    }
    if (call == "stop") {
        const auto stopped = client.stopNormal(request.value("session_id", ""), request.value("revision", std::int64_t{0}));
        return stopped ? Value::object() : failure(stopped.error());
    }
    if (call == "receipt") {
        const auto receipt = client.completionReceipt();
        if (!receipt) {
            return failure(receipt.error());
        }
        // The daemon has already answered, so the lock covers only the stored copy and the answer
        // built from it. A successful reply without a receipt is stored as well and clears an
        // earlier one: the next "acknowledge" then answers "no_receipt".
        std::lock_guard guard(lock_);
        receipt_ = *receipt;
        if (!receipt_) {
            return Value{{"receipt", nullptr}};
        }
        return Value{{"receipt",
                      {{"session_id", receipt_->sessionID},
                       {"completion_sequence", receipt_->completionSequence},
                       {"owner_uid", receipt_->ownerUID},
                       {"reason", std::string(policy::toString(receipt_->reason))}}}};
    }
    if (call == "acknowledge") {
        std::optional<policy::PolicyCompletionReceipt> receipt;
        {
            // Copied out so that the daemon call below runs without the lock. receipt_ is not
            // cleared afterwards: a second "acknowledge" sends the same receipt again unless
            // another "receipt" has replaced it.
            std::lock_guard guard(lock_);
            receipt = receipt_;
        }
        if (!receipt) {
            return Value{{"error", "no_receipt"}};
        }
        const auto acknowledged = client.acknowledgeCompletionReceipt(*receipt);
        return acknowledged ? Value::object() : failure(acknowledged.error());
    }
    if (call == "check_peer") {
        const platform::xpc::PeerIdentity peer{request.value("pid", 0), request.value("uid", 0u), 0,
                                               request.value("start_identity", std::int64_t{0})};
        const auto vouched = client.checkUserPeer(peer, request.value("identifier", ""));
        if (!vouched) {
            return Value{{"refused", vouched.error()}};
        }
        return Value{{"identifier", vouched->signingIdentifier},
                     {"cd_hash", vouched->cdHash},
                     {"executable", vouched->executable.string()},
                     {"code", vouched->code.string()}};
    }
    if (call == "check_installed") {
        const auto checked = client.checkInstalledCode(request.value("identifier", ""), request.value("requirement", ""));
        if (!checked) {
            return Value{{"refused", checked.error()}};
        }
        return Value{{"identifier", checked->signingIdentifier},
                     {"cd_hash", checked->cdHash},
                     {"executable", checked->executable.string()},
                     {"code", checked->code.string()}};
    }
    return Value{{"error", "unknown_call"}};
}

} // namespace quenlith::testing::guardian

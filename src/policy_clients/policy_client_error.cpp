/*
 * Turns a failed daemon call into the one sentence a user reads. The kind of the error picks the
 * sentence; for a rejection alone the result code decides too, through a second switch that folds
 * codes together where the same advice fits. Two kinds also put their own details, a path or a
 * transport code, into the text. Nothing is kept between calls, so the same error reads the same
 * each time.
 */
#include "policy_clients/policy_client_error.hpp"

namespace quenlith::clients {
namespace {

using policy::PolicyResultCode;

// Neither this switch nor the one on the kind has a default label, so a compiler that checks enum
// switches can point out a new enumerator without a sentence. The returned pointers are to string
// literals and need no owner.
const char* rejectionText(PolicyResultCode code) {
    switch (code) {
    case PolicyResultCode::ok:
    case PolicyResultCode::invalidRequest:
    case PolicyResultCode::replayMismatch:
        return "Guardian could not accept this request. Check the current session and try again.";
    case PolicyResultCode::incompatibleProtocol:
    case PolicyResultCode::candidateIncompatible:
        return "Guardian needs an update before a new session can start.";
    case PolicyResultCode::unauthorizedPeer:
    case PolicyResultCode::wrongControllerUID:
        return "Guardian could not authorize this app. Open the installed copy of Quenlith and try again.";
    case PolicyResultCode::rateLimited: return "Guardian is busy. Wait a moment and try again.";
    case PolicyResultCode::busy: return "Guardian is finishing another operation. Wait a moment and try again.";
    case PolicyResultCode::staleSession:
        return "The session changed before this action completed. Check its current state and try again.";
    case PolicyResultCode::notIdle:
    case PolicyResultCode::alreadyActive:
        return "A session is already in progress. Wait for it to finish or stop it if allowed.";
    case PolicyResultCode::pendingReceipt: return "Guardian is finishing your previous session. Wait a moment and try again.";
    case PolicyResultCode::unstoppableLocked: return "This action is unavailable until your Unstoppable session ends.";
    case PolicyResultCode::maintenanceActive: return "Guardian maintenance is in progress. Wait for it to finish.";
    case PolicyResultCode::settingsTicketRequired:
    case PolicyResultCode::settingsTicketExpired:
    case PolicyResultCode::settingsTicketMismatch:
        return "The maintenance authorization is no longer valid. Start the action again from Settings.";
    case PolicyResultCode::storageDegraded:
    case PolicyResultCode::recoveryRequired:
        return "Guardian could not verify the saved session. Reopen Quenlith to check its status.";
    case PolicyResultCode::browserPreflightRequired:
        return "Your browser is not ready for protection. Check its extension connection and permissions.";
    case PolicyResultCode::enforcementUnhealthy:
        return "Guardian could not verify that protection is working. Wait a moment and try again; if this continues, "
               "reopen Quenlith.";
    case PolicyResultCode::trustedTimeUnavailable:
        return "Check your computer\u2019s date and time and try again, or choose Pause while powered off.";
    }
    // Reached only by a value that matches no case, such as an integer cast to the enum; it then
    // reads like an invalid request.
    return "Guardian could not accept this request. Check the current session and try again.";
}

} // namespace

std::string PolicyClientError::description() const {
    switch (kind) {
    case Kind::rejected: return rejectionText(code);
    case Kind::invalidIdentity: return "The application identity could not be verified: " + subject + ".";
    case Kind::connectionFailed:
        // The cause is added only when one is known: code 61 without a subject gives "(61).", with
        // the subject "refused" it gives "(61: refused).".
        return "The Guardian connection failed (" + std::to_string(transportCode) +
               (subject.empty() ? "" : ": " + subject) + ").";
    case Kind::unavailable: return "Guardian is unavailable.";
    case Kind::incompatible: return "This Guardian version needs an update.";
    case Kind::timedOut: return "Guardian did not reply in time.";
    case Kind::runningExecutableUnavailable:
        return "A running app or helper no longer has an executable on disk. Restart your computer, then start the "
               "session again.";
    }
    // A kind that matches no case reads like `unavailable`, so the caller gets a full sentence and
    // never an empty one.
    return "Guardian is unavailable.";
}

} // namespace quenlith::clients

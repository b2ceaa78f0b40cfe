/*
 * Has the daemon put a copy of the update helper into a removal's stage folder, and words each
 * failure for the user. A request can fail at three levels, checked in turn: no reply came, the
 * result code is not "ok", or the stage itself was refused. The last two share one table of
 * sentences, looked up by the text the daemon sent. Two factories offer the same request as a
 * callback, over a client owned elsewhere or over a new one for each call.
 */
#include <string_view>
#include <utility>

#include "platform/crypto/random.hpp"
#include "policy_clients/policy_client.hpp"
#include "policy_shared/protocol/policy_removal_helper_stage_messages.hpp"
#include "policy_shared/protocol/policy_xpc_interfaces.hpp"

namespace quenlith::clients {

namespace {

constexpr const char* kRemovalHelperStage = "removal_helper_stage_v1";

// What the user reads for each of Guardian's refusals (a result code or the stage's own refusal).
std::string refusalSentence(std::string_view why) {
    // Result codes and stage refusals stand side by side in this table, so a text must mean the
    // same in both roles. Each pair views string literals, which live as long as the program.
    static constexpr std::pair<std::string_view, std::string_view> sentences[] = {
        {"settings_ticket_required", "Guardian has no removal of yours under way. Start the removal again."},
        {"settings_ticket_mismatch",
         "Another user's removal is under way. Wait until it has finished, then start the removal again."},
        {"ticket_used", "Guardian has already prepared the update helper for this removal. Start the removal again."},
        {"low_disk_space",
         "There is not enough free disk space: Guardian leaves at least 256 MiB free. Free some space, then start "
         "the removal again."},
        {"invalid_stage", "The removal's temporary folder is not one Guardian prepares the update helper in."},
        {"unsafe_stage", "The removal's temporary folder is not a private folder of yours. Start the removal again."},
        {"unprotected_links", "This system lets users link to other users' files (fs.protected_hardlinks is off), so "
                              "Guardian will not prepare the update helper. Turn that protection on, then start the "
                              "removal again."},
        {"write_failed", "Guardian could not write the update helper. Check the disk, then start the removal again."},
        {"unsafe_installation", "The installed update helper is not as the installer left it. Reinstall Quenlith, "
                                "then start the removal again."},
        {"rate_limited", "Guardian was asked too often. Start the removal again in a moment."},
        {"busy", "Guardian is busy. Start the removal again in a moment."},
        {"unauthorized_peer", "Only your own Quenlith application may prepare its removal."},
    };
    // The match is exact and case-sensitive, and the first hit wins, so a second row with the same
    // code would never be read.
    for (const auto& [code, sentence] : sentences) {
        if (code == why) {
            return std::string(sentence);
        }
    }
    // A code without a row still reaches the user by name: "foo" becomes "Guardian refused (foo)."
    return "Guardian refused (" + std::string(why) + ").";
}

} // namespace

std::expected<void, std::string> PolicyClient::stageRemovalHelper(std::string_view stage) {
    const policy::PolicyRemovalHelperStageRequestV1 message(platform::crypto::randomUUID(), std::string(stage));
    // Not retried: a copy that was written refuses a second one.
    const auto reply = transport_->request<policy::PolicyRemovalHelperStageResultV1>(
        ordinary({kRemovalHelperStage}), [&](PolicyXPCTransport::Proxy& proxy, const std::vector<std::string>&) {
            return proxy.send<policy::PolicyRemovalHelperStageResultV1>(policy::PolicyXPCSelectors::stageRemovalHelper,
                                                                         message);
        });
    // No reply does not prove that no copy was written: after a timeout the daemon may still carry
    // the request out.
    if (!reply) {
        return std::unexpected("Guardian did not answer: " + reply.error().description());
    }
    // The raw result text is looked up, not the error from requireOK. That error turns an unknown
    // text into plain `unavailable`, while the lookup can still show the text itself.
    if (auto answered = requireOK(reply->result()); !answered) {
        return std::unexpected("Guardian could not prepare the removal: " + refusalSentence(reply->result()));
    }
    // A refusal can come with an "ok" result, so success needs both: "ok" and no refusal. With
    // "write_failed" here the user reads the opening words and then the sentence about checking
    // the disk.
    if (reply->refusal()) {
        return std::unexpected("Guardian could not prepare the removal: " + refusalSentence(*reply->refusal()));
    }
    return {};
}

RemovalHelperStager removalHelperStager(std::weak_ptr<PolicyClient> client) {
    return [client = std::move(client)](std::string_view stage) -> std::expected<void, std::string> {
        // Locking first keeps the client alive for the whole request; a client that is already
        // gone becomes an ordinary error line, not a crash.
        const auto held = client.lock();
        if (!held) {
            return std::unexpected(std::string("Guardian cannot be asked any more."));
        }
        return held->stageRemovalHelper(stage);
    };
}

RemovalHelperStager daemonRemovalHelperStager(platform::layout::Layout layout) {
    return [layout = std::move(layout)](std::string_view stage) {
        // The captured layout stays in the callback for later calls, so the transport and the
        // environment each get it by reference or copy, never by move.
        PolicyClient client(std::make_shared<PolicyXPCTransport>(layout, PolicyXPCTransport::defaultOptions()),
                            PolicyClientEnvironment::ofThisProcess(layout));
        return client.stageRemovalHelper(stage);
    };
}

} // namespace quenlith::clients

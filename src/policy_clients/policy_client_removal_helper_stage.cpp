#include "platform/crypto/random.hpp"
#include "policy_clients/policy_client.hpp"
#include "policy_shared/protocol/policy_removal_helper_stage_messages.hpp"
#include "policy_shared/protocol/policy_xpc_interfaces.hpp"

namespace quenlith::clients {

namespace {

constexpr const char* kRemovalHelperStage = "removal_helper_stage_v1";

} // namespace

std::expected<void, std::string> PolicyClient::stageRemovalHelper(std::string_view stage) {
    const policy::PolicyRemovalHelperStageRequestV1 message(platform::crypto::randomUUID(), std::string(stage));
    // Not retried: a copy that was written refuses a second one.
    const auto reply = transport_->request<policy::PolicyRemovalHelperStageResultV1>(
        ordinary({kRemovalHelperStage}), [&](PolicyXPCTransport::Proxy& proxy, const std::vector<std::string>&) {
            return proxy.send<policy::PolicyRemovalHelperStageResultV1>(policy::PolicyXPCSelectors::stageRemovalHelper,
                                                                         message);
        });
    if (!reply) {
        return std::unexpected("Guardian did not answer: " + reply.error().description());
    }
    if (auto answered = requireOK(reply->result()); !answered) {
        return std::unexpected("Guardian refused: " + std::string(policy::toString(answered.error().code)));
    }
    if (reply->refusal()) {
        return std::unexpected("Guardian could not stage the update helper: " + *reply->refusal());
    }
    return {};
}

RemovalHelperStager removalHelperStager(std::weak_ptr<PolicyClient> client) {
    return [client = std::move(client)](std::string_view stage) -> std::expected<void, std::string> {
        const auto held = client.lock();
        if (!held) {
            return std::unexpected(std::string("Guardian cannot be asked any more."));
        }
        return held->stageRemovalHelper(stage);
    };
}

RemovalHelperStager daemonRemovalHelperStager(platform::layout::Layout layout) {
    return [layout = std::move(layout)](std::string_view stage) {
        PolicyClient client(std::make_shared<PolicyXPCTransport>(layout, PolicyXPCTransport::defaultOptions()),
                            PolicyClientEnvironment::ofThisProcess(layout));
        return client.stageRemovalHelper(stage);
    };
}

} // namespace quenlith::clients

/*
 * Opens the client's connection to the daemon, with the demands on the server passed along in the
 * connect options and any connect error handed back unchanged.
 */
#include "policy_clients/policy_daemon_connector.hpp"

#include "platform/xpc/code_signing_peer.hpp"
#include "policy_clients/policy_service_footprint.hpp"
#include "policy_shared/protocol/policy_xpc_service.hpp"

namespace quenlith::clients {

platform::xpc::ServerRequirement daemonServerRequirement(const platform::layout::Layout& layout) {
    // The verifier is given the program's path as the layout resolves it, so it follows the layout
    // in use and not the fixed constant.
    return platform::xpc::ServerRequirement{
        0, true, std::string(policy::PolicyXPCService::serviceCodeSigningRequirement),
        platform::xpc::codeSigningPeerVerifier(layout, layout.resolve(PolicyServiceFootprint::daemonExecutable))};
}

std::expected<std::shared_ptr<platform::xpc::Connection>, platform::xpc::ConnectError> connectToDaemon(
    const platform::layout::Layout& layout, std::chrono::milliseconds deadline) {
    platform::xpc::ConnectOptions options;
    options.deadline = deadline;
    options.server = daemonServerRequirement(layout);
    return platform::xpc::connectToService(layout, policy::PolicyXPCService::machServiceName, options);
}

} // namespace quenlith::clients

#pragma once

#include <optional>
#include <string_view>

namespace quenlith::policyd {

// The part a verified peer plays towards the daemon.
enum class PolicyPeerRole {
    controller,      // "controller": the application, signed "com.quenlith.app"
    engine,          // "engine": the user's runtime agent, signed "com.quenlith.runtime"
    updateHelper,    // "updateHelper": signed "com.quenlith.app.update"
    lifecycleClient, // "lifecycleClient": root, signed "com.quenlith.policyd" or "com.quenlith.product-lifecycle"
    bridgeHost,      // "bridgeHost": a browser's native-messaging host, signed "com.quenlith.app.native-host";
                     // it may only ask Guardian to check the runtime agent it relays to
};

std::string_view toString(PolicyPeerRole role);
// The role of that string value; no value for any other text.
std::optional<PolicyPeerRole> peerRoleFromString(std::string_view text);

} // namespace quenlith::policyd

#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "browser/browser_product_code.hpp"
#include "native_host/browser_socket_client.hpp"
#include "platform/layout/layout.hpp"

namespace quenlith::native_host {

// What the host runs with: its command line, its streams, and the product constants a test build of
// the host replaces to admit a test extension.
struct NativeHostOptions {
    std::vector<std::string> arguments;
    platform::layout::Layout layout = platform::layout::Layout::fromEnvironment();
    int input = 0;
    int output = 1;
    std::string chromiumOrigin = std::string(browser::BrowserProductCode::chromiumExtensionOrigin);
    std::string firefoxAddon = std::string(browser::BrowserProductCode::firefoxAddonIdentifier);
    BrowserSocketClient::PeerCheck verifyPeer; // the installed runtime agent when not set
    // How long a request waits for an absent agent before the browser is answered with the failure
    // "runtime_unavailable"; the extension asks again when it wants to.
    std::chrono::milliseconds agentWaitLimit = defaultAgentWaitLimit;

    static constexpr std::chrono::milliseconds defaultAgentWaitLimit{10000};
};

// The native-messaging host, which ends its process: status 1 when its parent is not a vendor-signed
// browser of this user or the command line does not name the product's extension (before anything is
// read or written); otherwise relays frames to the agent until the browser closes the port or a frame
// cannot be handled, and ends with 0. A closed input ends the host at once, also while a request waits
// for the agent or for its reply.
[[noreturn]] int runNativeHost(NativeHostOptions options);

} // namespace quenlith::native_host

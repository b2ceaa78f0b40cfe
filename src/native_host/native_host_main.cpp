#include "native_host/native_host_main.hpp"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <thread>

#include "browser/browser_json.hpp"
#include "browser/browser_peer_authentication.hpp"
#include "browser/browser_protocol.hpp"
#include "native_host/browser_endpoint_observer.hpp"
#include "native_host/native_host_rebinder.hpp"
#include "native_host/native_messaging_framing.hpp"
#include "platform/dispatch/program_end.hpp"
#include "platform/dispatch/system_dispatcher.hpp"
#include "platform/proc/own_group_access.hpp"

namespace quenlith::native_host {
namespace {

// Watches the browser's end of the input: once the browser closed it, nobody waits for an answer, so a
// request that waits for the agent, or for the agent's reply, stops waiting and the host ends, whatever
// the agent does. Only the hang-up is asked for, so pending input never wakes the watch.
void stopWaitingWhenInputCloses(int input, std::weak_ptr<BrowserSocketClient> client) {
    std::thread([input, client = std::move(client)] {
        pollfd watched{input, POLLRDHUP, 0};
        int ready;
        do {
            ready = ::poll(&watched, 1, -1);
        } while (ready < 0 && errno == EINTR);
        if (ready > 0) {
            if (const auto waiting = client.lock()) {
                waiting->stopWaiting();
            }
        }
    }).detach();
}

// Relays the browser's frames until one cannot be handled or the port closes; answers the status.
int relayFrames(const NativeHostOptions& options, browser::BrowserFamily family, browser::BrowserIdentity identity,
                NativeHostRebinder& rebinder, BrowserSocketClient& client) {
    for (;;) {
        const auto frame = NativeMessagingFraming::readFrame(options.input);
        if (!frame) {
            return 0;
        }
        const auto request = browser::BrowserProtocol::decodeRequest(*frame);
        if (!request) {
            return 0;
        }
        const browser::NativeHostRequest envelope{family, identity, *request};
        if (request->op == browser::BrowserOperation::hello) {
            rebinder.setHello(envelope);
        }
        const auto reply = client.request(envelope);
        if (!reply) {
            return 0;
        }
        const auto encoded = browser::encodeJSON(browser::toJSON(*reply));
        if (!encoded || !NativeMessagingFraming::writeFrame(*encoded, options.output)) {
            return 0;
        }
    }
}

} // namespace

[[noreturn]] int runNativeHost(NativeHostOptions options) {
    // Only a supported browser of this user, started on behalf of the product's own extension.
    const browser::BrowserPeerAuthentication authentication(options.layout);
    // Started set-group-ID, the host looks at the browser that started it, the agent and their files as
    // its user could: the product's group owns nothing, and only proves to Guardian how it started.
    platform::proc::accessWithOwnGroup();
    const auto browserIdentity = authentication.verifiedBrowserParent(::getpid());
    // Nothing runs yet on these paths: the host leaves at once.
    if (!browserIdentity) {
        platform::dispatch::ProgramEnd::exitAtOnce(1);
    }
    if (!browser::BrowserPeerAuthentication::acceptsCaller(options.arguments, *browserIdentity, options.chromiumOrigin,
                                                           options.firefoxAddon)) {
        platform::dispatch::ProgramEnd::exitAtOnce(1);
    }
    const auto family = *browserIdentity == browser::BrowserIdentity::firefox ? browser::BrowserFamily::firefox
                                                                                : browser::BrowserFamily::chromium;

    auto watcher = platform::dispatch::EventWatcher::make();
    if (!watcher) {
        platform::dispatch::ProgramEnd::exitAtOnce(0); // nothing can be relayed: as if the agent never answered
    }
    const auto dispatcher = platform::dispatch::systemDispatcher();
    auto rebinder = std::make_shared<NativeHostRebinder>(options.output);
    BrowserSocketClient::Options clientOptions;
    clientOptions.waitForEndpoint = true;
    clientOptions.endpointWaitLimit = options.agentWaitLimit;
    clientOptions.verifyPeer = std::move(options.verifyPeer);
    clientOptions.onPeerDisconnect = [rebinder] { rebinder->reconnect(true); };
    clientOptions.onSessionEnded = [rebinder] { rebinder->announceAvailability(); };
    auto client = BrowserSocketClient::make(std::move(clientOptions), *watcher, *dispatcher, options.layout);
    rebinder->setClient(client);
    stopWaitingWhenInputCloses(options.input, client);
    // Kept for the life of the process: a changed socket folder re-sends the hello once, without waiting.
    auto observer = BrowserEndpointObserver::make(*watcher, *dispatcher, client->path(),
                                                  [rebinder] { rebinder->reconnect(false); });

    const int status = relayFrames(options, family, *browserIdentity, *rebinder, *client);

    // The end: a wait for the agent ends, the workers finish, then the parts go (the observer's watch
    // first, the watcher's thread last).
    platform::dispatch::ProgramEnd end(dispatcher);
    end.stopFirst([client] {
        client->stopWaiting();
        client->disconnect();
    });
    end.own(std::move(*watcher));
    end.own(std::move(rebinder));
    end.own(std::move(client));
    end.own(std::move(observer));
    end.exit(status);
}

} // namespace quenlith::native_host

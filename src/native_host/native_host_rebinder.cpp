/*
 * Replays the last stored hello through the client and writes a status message to the output when
 * an answer other than the expired-wait failure comes back. Before a hello is stored, or once the
 * client is gone, it does nothing.
 */
#include "native_host/native_host_rebinder.hpp"

#include "native_host/native_messaging_framing.hpp"
#include "platform/locks/checked_mutex.hpp"

namespace quenlith::native_host {

void NativeHostRebinder::setHello(browser::NativeHostRequest hello) {
    platform::locks::LockGuard guard(lock_);
    hello_ = std::move(hello);
}

void NativeHostRebinder::setClient(std::shared_ptr<BrowserSocketClient> client) {
    platform::locks::LockGuard guard(lock_);
    client_ = client;
}

void NativeHostRebinder::reconnect(bool waitForEndpoint) {
    std::optional<browser::NativeHostRequest> hello;
    std::shared_ptr<BrowserSocketClient> client;
    {
        // Both are copied out, since the request may block for long and setHello() must not wait
        // for it.
        platform::locks::LockGuard guard(lock_);
        hello = hello_;
        client = client_.lock();
    }
    if (!hello || !client) {
        return;
    }
    // Any answer, a local one too, except that the agent stayed away for the whole wait.
    const auto reply = client->request(*hello, waitForEndpoint);
    if (reply && reply->error != BrowserSocketClient::unavailableError) {
        announceAvailability();
    }
}

void NativeHostRebinder::announceAvailability() {
    (void)NativeMessagingFraming::writeFrame(R"({"name":"quenlith_status"})", output_);
}

} // namespace quenlith::native_host

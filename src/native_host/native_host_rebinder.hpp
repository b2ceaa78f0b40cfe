#pragma once

#include <memory>
#include <mutex>
#include <optional>

#include "browser/browser_request.hpp"
#include "native_host/browser_socket_client.hpp"
#include "platform/locks/checked_mutex.hpp"

namespace quenlith::native_host {

// Re-sends the extension's last hello when the agent may have come back, and tells the extension the
// agent is available again. Its lock guards only the stored hello and the client; it is never held
// while sending.
class NativeHostRebinder {
public:
    explicit NativeHostRebinder(int output = 1) : output_(output) {}

    void setHello(browser::NativeHostRequest hello);
    void setClient(std::shared_ptr<BrowserSocketClient> client);

    // Sends the stored hello through the client; any answer (a local one too) is announced.
    void reconnect(bool waitForEndpoint);
    // Writes {"name":"quenlith_status"}; a failed write is ignored.
    void announceAvailability();

private:
    platform::locks::CheckedMutex lock_;
    std::optional<browser::NativeHostRequest> hello_;
    std::weak_ptr<BrowserSocketClient> client_; // the host owns the client; the client's callbacks own this
    int output_;
};

} // namespace quenlith::native_host

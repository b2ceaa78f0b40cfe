#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "native_host/browser_socket_client.hpp"
#include "platform/dispatch/dispatch.hpp"
#include "platform/dispatch/event_watcher.hpp"
#include "platform/locks/checked_mutex.hpp"
#include "platform/log/logger.hpp"
#include "safari_web_extension/safari_extension_context.hpp"

namespace quenlith::safari_web_extension {

// The connections of the extension process to the agent, one per profile and connection role, kept
// while the process lives. At most 64.
class SafariClientCache {
public:
    static constexpr std::size_t capacity = 64;
    using Factory = std::function<std::shared_ptr<native_host::BrowserSocketClient>()>;

    explicit SafariClientCache(Factory factory) : factory_(std::move(factory)) {}

    // The cached client for the profile and role, a new one while there is room, or none.
    std::shared_ptr<native_host::BrowserSocketClient> client(const std::string& profile, const std::string& role);

private:
    Factory factory_;
    platform::locks::CheckedMutex lock_;
    std::map<std::string, std::shared_ptr<native_host::BrowserSocketClient>> clients_;
};

// Relays one native message of the Safari extension to the agent's browser socket and completes the
// request with the agent's reply (or a local answer of the client); every failure is logged with its
// word and completes without items. Validation runs on the caller's thread, the exchange on the
// global user-initiated queue, so the caller never waits for the agent.
class SafariWebExtensionHandler {
public:
    SafariWebExtensionHandler(std::shared_ptr<SafariClientCache> clients, platform::dispatch::Dispatcher& dispatcher,
                              platform::log::Logger logger = platform::log::Logger("com.quenlith.guardian", "safari"));

    void beginRequest(SafariExtensionContext context);

    // "safari-default" when absent, a UUID's lowercase text, a string unchanged; none otherwise.
    static std::optional<std::string> profileIdentifier(const SafariProfileValue& value);


private:
    static void fail(const platform::log::Logger& logger, const SafariExtensionContext& context, std::string_view word);

    std::shared_ptr<SafariClientCache> clients_;
    platform::dispatch::Dispatcher& dispatcher_;
    platform::log::Logger logger_;
};

} // namespace quenlith::safari_web_extension

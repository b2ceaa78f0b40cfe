/*
 * Checks one native message from the extension, sends it to the agent through a cached client and
 * completes the context once with the reply or with none. The checks and the client lookup run on
 * the calling thread, and only the exchange is queued. Clients are shared between requests that
 * have the same profile and role, so the cache guards its map with a lock.
 */
#include "safari_web_extension/safari_web_extension_handler.hpp"

#include <fmt/format.h>

#include "browser/browser_json.hpp"
#include "browser/browser_protocol.hpp"
#include "platform/locks/checked_mutex.hpp"

namespace quenlith::safari_web_extension {

std::shared_ptr<native_host::BrowserSocketClient> SafariClientCache::client(const std::string& profile,
                                                                           const std::string& role) {
    platform::locks::LockGuard guard(lock_);
    const std::string key = profile + ":" + role;
    if (const auto it = clients_.find(key); it != clients_.end()) {
        return it->second;
    }
    // Entries are not evicted, so at 64 keys a new profile and role pair gets none while known
    // pairs keep working.
    if (clients_.size() >= capacity) {
        return nullptr;
    }
    // The factory runs under the lock, so two simultaneous requests for one key cannot create two
    // clients. A null result is not cached, and the next request tries again.
    auto made = factory_();
    if (made) {
        clients_.emplace(key, made);
    }
    return made;
}

SafariWebExtensionHandler::SafariWebExtensionHandler(std::shared_ptr<SafariClientCache> clients,
                                                     platform::dispatch::Dispatcher& dispatcher,
                                                     platform::log::Logger logger)
    : clients_(std::move(clients)), dispatcher_(dispatcher), logger_(std::move(logger)) {}

std::optional<std::string> SafariWebExtensionHandler::profileIdentifier(const SafariProfileValue& value) {
    if (std::holds_alternative<std::monostate>(value)) {
        return "safari-default";
    }
    if (const auto* text = std::get_if<std::string>(&value)) {
        return *text; // used unchanged: an uppercase UUID text is its own key
    }
    if (const auto* uuid = std::get_if<SafariProfileUUID>(&value)) {
        const auto& b = uuid->bytes;
        return fmt::format("{:02x}{:02x}{:02x}{:02x}-{:02x}{:02x}-{:02x}{:02x}-{:02x}{:02x}-{:02x}{:02x}{:02x}{:02x}{:02x}{:02x}",
                           b[0], b[1], b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13],
                           b[14], b[15]);
    }
    return std::nullopt;
}

void SafariWebExtensionHandler::fail(const platform::log::Logger& logger, const SafariExtensionContext& context,
                                     std::string_view word) {
    logger.error(fmt::format("[Quenlith][safari] Native message failed: {}", word));
    context.complete(std::nullopt);
}

void SafariWebExtensionHandler::beginRequest(SafariExtensionContext context) {
    // The emptiness test must come first, since front() on an empty vector is undefined. Later
    // items are ignored.
    if (context.inputItems.empty() || !context.inputItems.front().isExtensionItem ||
        !context.inputItems.front().hasUserInfo || !context.inputItems.front().message ||
        !context.inputItems.front().message->is_object()) {
        fail(logger_, context, "invalid_context");
        return;
    }
    const SafariExtensionItem& item = context.inputItems.front();
    const auto profile = profileIdentifier(item.profile);
    if (!profile) {
        fail(logger_, context, "invalid_profile");
        return;
    }
    auto message = *item.message;
    // Set before encoding, so the decoder checks the same profile that chooses the client.
    message["profile"] = *profile; // the handler's word for the profile, whatever the extension sent
    const auto bytes = browser::encodeJSON(message);
    const auto request = bytes ? browser::BrowserProtocol::decodeRequest(*bytes) : std::nullopt;
    if (!request) {
        fail(logger_, context, "invalid_request");
        return;
    }
    // A request that names no role shares the client of the "data" role.
    const std::string role = request->connectionRole.value_or("data");
    auto client = clients_->client(*profile, role);
    // None means either a full cache or a factory that made nothing; both are logged with the same
    // word.
    if (!client) {
        fail(logger_, context, "profile_capacity");
        return;
    }
    // The block owns copies of the logger and request and takes over the context and client, so it
    // does not touch the handler, which may be gone by then. After this move `item` must not be
    // used.
    dispatcher_.globalQueue(platform::dispatch::QualityOfService::userInitiated)
        ->async([logger = logger_, context = std::move(context), client = std::move(client), request = *request] {
            const browser::NativeHostRequest envelope{browser::BrowserFamily::safari, browser::BrowserIdentity::safari,
                                                      request};
            const auto reply = client->request(envelope);
            if (!reply) {
                fail(logger, context, "app_transport");
                return;
            }
            const auto encoded = browser::encodeJSON(browser::toJSON(*reply));
            // The reply goes through text and back, so an encoding failure, unparsable text and a
            // value that is not an object all end in one error.
            auto parsed = encoded ? browser::parseJSON(*encoded) : std::nullopt;
            if (!parsed || !parsed->is_object()) {
                fail(logger, context, "invalid_app_response");
                return;
            }
            context.complete(std::move(*parsed));
        });
}

} // namespace quenlith::safari_web_extension

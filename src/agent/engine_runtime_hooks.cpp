#include <utility>

#include "engine/engine_contract.hpp"
#include "engine/quenlith_engine_xpc.hpp"
#include "platform/crypto/random.hpp"
#include "platform/xpc/code_signing_peer.hpp"
#include "agent/engine_runtime.hpp"

namespace quenlith::agent {

namespace xpc = platform::xpc;
using engine::EngineContract;

bool EngineRuntime::setSharedTheme(const std::string& theme) {
    if (theme != "light" && theme != "dark") {
        return false;
    }
    const std::string id = platform::crypto::randomUUID();
    {
        platform::locks::LockGuard guard(lock_);
        f_.pendingTheme = std::make_pair(id, theme); // a newer change replaces an earlier one
    }
    const auto& storage = o_.stateStore->storage();
    bool stored = false;
    for (int attempt = 1; attempt <= themeAttempts; ++attempt) {
        {
            platform::locks::LockGuard guard(lock_);
            if (!f_.pendingTheme || f_.pendingTheme->first != id) {
                break;
            }
        }
        if (storage::QuenlithStateStore::browserPreferencesSnapshot(storage).theme == theme ||
            storage::QuenlithStateStore::saveBrowserThemeWhileGUIAbsent(storage, theme)) {
            stored = true;
            break;
        }
        if (attempt < themeAttempts) {
            // The application's window holds the state file; it may adopt the change itself meanwhile.
            o_.dispatcher->makeSemaphore(0)->wait(o_.dispatcher->now() + themeRetryDelay);
        }
    }
    platform::locks::LockGuard guard(lock_);
    if (f_.pendingTheme && f_.pendingTheme->first == id) {
        f_.pendingTheme.reset();
    }
    return stored;
}

namespace {

// The preparation service of one accepted connection: each call goes to the agent, whose reply goes
// back as bytes.
class PreparationService final : public xpc::ExportedObject {
public:
    explicit PreparationService(std::weak_ptr<EngineRuntime> runtime) : runtime_(std::move(runtime)) {}

    void handleCall(const xpc::MethodDescription&, xpc::ArchiveValue argument, xpc::ReplyBlock reply) override {
        auto runtime = runtime_.lock();
        if (!runtime) {
            return; // the reply block answers the caller with an error when it goes
        }
        std::string body;
        if (argument.is_binary()) {
            body.assign(argument.get_binary().begin(), argument.get_binary().end());
        }
        runtime->prepare(body, [reply](std::string envelope) {
            reply(xpc::ArchiveValue::binary(std::vector<std::uint8_t>(envelope.begin(), envelope.end())));
        });
    }

private:
    std::weak_ptr<EngineRuntime> runtime_;
};

} // namespace

bool EngineRuntime::acceptConnection(const std::shared_ptr<xpc::Connection>& connection) {
    const auto& peer = connection->peer();
    if (peer.uid != o_.uid) {
        return false;
    }
    // Pinned to the very process and code checked (the application's signed code, here or, for an
    // application that is not dumpable, by Guardian): a later exec or another writer ends the connection.
    auto check = o_.applicationCodeCheck;
    if (!check) {
        check = [verifier = xpc::codeSigningPeerVerifier(o_.layout),
                 requirement = EngineContract::requirement(EngineContract::applicationIdentifier)](const xpc::PeerIdentity& who) {
            return verifier(who, requirement);
        };
    }
    if (!connection->verifyAndPinPeer(
            check, xpc::vouchedCheck(o_.voucher, std::string(EngineContract::applicationIdentifier)))) {
        return false;
    }
    connection->setExportedInterface(engine::QuenlithEngineXPC::interface());
    connection->setExportedObject(std::make_shared<PreparationService>(weak_from_this()));
    return true;
}

} // namespace quenlith::agent

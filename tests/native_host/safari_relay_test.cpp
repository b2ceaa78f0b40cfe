// The Safari extension's relay: profile keys, the client cache and its failures.
#include <gtest/gtest.h>

#include <future>

#include "framed_agent.hpp"
#include "native_host_requests.hpp"
#include "platform/dispatch/system_dispatcher.hpp"
#include "platform/xpc/peer.hpp"
#include "safari_web_extension/safari_web_extension_handler.hpp"
#include "support/temp_root.hpp"

namespace quenlith::safari_web_extension {
namespace {

using native_host::testing::FramedAgent;
using JSON = platform::json::Value;

// Each test sends messages through a real handler and client cache to a socket under its own root.
// Member order matters: socket comes from root, the cache's factory reads socket, watcher,
// dispatcher and root through `this`, and handler takes the cache, so each is declared after what
// it uses and destroyed before it.
class SafariRelay : public ::testing::Test {
protected:
    quenlith::testing::TempRoot root;
    std::filesystem::path socket = root.path() / "group/browser-v1.sock";
    std::shared_ptr<platform::dispatch::EventWatcher> watcher = *platform::dispatch::EventWatcher::make();
    std::shared_ptr<platform::dispatch::Dispatcher> dispatcher = platform::dispatch::systemDispatcher();
    std::shared_ptr<platform::log::CapturingSink> sink = std::make_shared<platform::log::CapturingSink>();
    std::shared_ptr<SafariClientCache> cache = std::make_shared<SafariClientCache>([this] {
        native_host::BrowserSocketClient::Options options;
        options.path = socket;
        // Keeps a relay without an agent from waiting for the socket to appear; the last failure
        // case below depends on it.
        options.waitForEndpoint = false;
        // Wraps whatever peer the socket reports without comparing it to anything; nullopt is left
        // for a peer that cannot be read.
        options.verifyPeer = [](int s) -> std::optional<platform::xpc::PeerTrust> {
            auto peer = platform::xpc::peerOfConnectedSocket(s);
            return peer ? std::optional(platform::xpc::PeerTrust(std::move(*peer))) : std::nullopt;
        };
        return native_host::BrowserSocketClient::make(std::move(options), watcher, *dispatcher, root.layout());
    });
    SafariWebExtensionHandler handler{cache, *dispatcher, platform::log::Logger("com.quenlith.guardian", "safari", sink)};

    // Builds the success reply for the request it is given and puts it in one frame whose header
    // holds the body's exact size.
    static FramedAgent::Answer answer(const std::string& frame) {
        const auto body = native_host::testing::successFrameFor(frame);
        return {{FramedAgent::rawFrame(static_cast<std::uint32_t>(body.size()), body)}, false};
    }
    // Without a role this is a session_status carrying a profile of its own, which the relay must
    // replace. With a role it is a hello instead, with no profile in it.
    static JSON sessionStatus(std::optional<std::string> role = std::nullopt) {
        JSON message = {{"v", 4}, {"op", "session_status"}, {"profile", "the extension's own"}};
        if (role) {
            // A hello names its connection's role.
            const JSON capabilities = {{"native_messaging", true}, {"tab_events", true}, {"content_script", true},
                                       {"private_access", "granted"}, {"site_access", "granted"}};
            message = {{"v", 4}, {"op", "hello"}, {"extension_version", "1.38.0"}, {"capabilities", capabilities},
                       {"connection_role", *role}};
        }
        return message;
    }
    // Relays one message and waits for its completion.
    std::optional<JSON> relay(std::optional<JSON> message, SafariProfileValue profile = {}) {
        // The completion refers to this local promise, so the function must block until the reply
        // is in. A completion that never came would hang the test, and a second one would throw
        // from set_value.
        std::promise<std::optional<JSON>> done;
        SafariExtensionContext context;
        context.inputItems.push_back(SafariExtensionItem{true, true, std::move(message), std::move(profile)});
        context.complete = [&](std::optional<JSON> reply) { done.set_value(std::move(reply)); };
        handler.beginRequest(std::move(context));
        return done.get_future().get();
    }
    // Profiles as the agent received them, in order of arrival; "-" stands for a request without
    // one.
    std::vector<std::string> profilesSent(const FramedAgent& agent) {
        std::vector<std::string> profiles;
        for (const auto& frame : agent.received()) {
            const auto request = (*browser::parseJSON(frame))["request"];
            profiles.push_back(request.contains("profile") ? request["profile"].get<std::string>() : "-");
        }
        return profiles;
    }
    // Compares the whole message, so `word` must be everything after the prefix. Records pile up
    // during a test: a match says the word was logged at some point, not by the latest relay.
    bool logged(std::string_view word) const {
        for (const auto& record : sink->records()) {
            if (record.message == "[Quenlith][safari] Native message failed: " + std::string(word)) {
                return true;
            }
        }
        return false;
    }
};

TEST_F(SafariRelay, ProfilesAndRolesKeyTheCachedConnections) {
    FramedAgent agent(socket, answer);
    SafariProfileUUID uuid;
    // Bytes 0xa0 to 0xaf, so every letter digit shows which case the relay writes.
    for (int i = 0; i < 16; ++i) {
        uuid.bytes[i] = static_cast<std::uint8_t>(0xa0 + i);
    }
    const std::string upper = "A0A1A2A3-A4A5-A6A7-A8A9-AAABACADAEAF";
    ASSERT_TRUE(relay(sessionStatus()));
    ASSERT_TRUE(relay(sessionStatus(), uuid));
    ASSERT_TRUE(relay(sessionStatus(), upper));
    ASSERT_TRUE(relay(sessionStatus(), upper));
    // The message's own profile never arrives. No profile becomes "safari-default", a UUID is
    // written in lower case, and a string is passed on as it stands, so the two spellings of one
    // UUID are different keys.
    EXPECT_EQ(profilesSent(agent), (std::vector<std::string>{"safari-default", "a0a1a2a3-a4a5-a6a7-a8a9-aaabacadaeaf",
                                                             upper, upper}));
    // Four requests over three connections: the default, the lower-case key, and the upper-case
    // key, used twice.
    EXPECT_EQ(agent.connections(), 3);

    // The role is part of the key: "control" opens a fourth connection for a profile that already
    // has one.
    ASSERT_TRUE(relay(sessionStatus("control"), upper));
    ASSERT_TRUE(relay(sessionStatus("data"), upper)); // the same connection as the session_status above
    EXPECT_EQ(agent.connections(), 4);
    const auto reply = relay(sessionStatus());
    ASSERT_TRUE(reply);
    EXPECT_EQ((*reply)["op"], "session_status");
    EXPECT_EQ((*reply)["ok"], true);
}

TEST_F(SafariRelay, The65thProfileIsRefusedWhileTheFirst64KeepWorking) {
    FramedAgent agent(socket, answer);
    // Fills the cache to its limit, one new profile at a time.
    for (int i = 0; i < 64; ++i) {
        ASSERT_TRUE(relay(sessionStatus(), "profile-" + std::to_string(i))) << i;
    }
    EXPECT_FALSE(relay(sessionStatus(), std::string("profile-64")));
    EXPECT_TRUE(logged("profile_capacity"));
    // The refusal must not have pushed out an older profile, so the first and the last one
    // admitted are both tried again.
    EXPECT_TRUE(relay(sessionStatus(), std::string("profile-0")));
    EXPECT_TRUE(relay(sessionStatus(), std::string("profile-63")));
}

// No agent runs in this test, so an empty reply alone would not tell one cause from another; the
// logged words do.
TEST_F(SafariRelay, EveryFailureCompletesWithoutItemsAndLogsItsWord) {
    EXPECT_FALSE(relay(std::nullopt));
    EXPECT_TRUE(logged("invalid_context"));
    EXPECT_FALSE(relay(JSON::array()));
    EXPECT_FALSE(relay(sessionStatus(), SafariProfileOther{}));
    EXPECT_TRUE(logged("invalid_profile"));
    EXPECT_FALSE(relay(JSON{{"v", 4}, {"op", "no_such_op"}}));
    EXPECT_TRUE(logged("invalid_request"));
    // No agent and no snapshot: nothing to answer, at once.
    EXPECT_FALSE(relay(sessionStatus()));
    EXPECT_TRUE(logged("app_transport"));
}

} // namespace
} // namespace quenlith::safari_web_extension

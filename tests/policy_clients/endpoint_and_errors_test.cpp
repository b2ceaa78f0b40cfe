/*
 * Checks two separate pieces that need no daemon: the endpoint that accepts a maintenance request
 * and acts on it later, and the sentence shown for each client error. The endpoint test runs on
 * virtual time, which moves only when the test advances it, so the delay can be checked to the
 * millisecond. The sentence tests compare whole strings, so any change of wording must be made
 * here too.
 */
#include <gtest/gtest.h>

#include "platform/dispatch/virtual_dispatcher.hpp"
#include "policy_clients/policy_client_error.hpp"
#include "policy_clients/policy_controller_maintenance_endpoint.hpp"

namespace quenlith::clients {
namespace {

using namespace std::chrono_literals;

TEST(PolicyControllerMaintenanceEndpointTest, RepliesAtOnceAndActsOnTheMainQueueLater) {
    // Declared before the endpoint, like the counter, so both outlive the object that uses them.
    platform::dispatch::VirtualDispatcher dispatcher;
    int acts = 0;
    PolicyControllerMaintenanceEndpoint endpoint(dispatcher.mainQueue(), [&] { ++acts; });

    // An identifier in upper case, one a character short and an empty one. The format is strict,
    // and upper case is refused, not converted.
    for (const char* bad : {"3F2B9A4E-8C1D-4E7F-9A6B-2C5D8E1F4A7B", "3f2b9a4e-8c1d-4e7f-9a6b-2c5d8e1f4a7", ""}) {
        EXPECT_FALSE(endpoint.prepareForProductMaintenance(bad)) << bad;
    }
    // Far longer than the delay of an accepted call, so a refused one has queued nothing.
    dispatcher.advance(1s);
    EXPECT_EQ(acts, 0);

    EXPECT_TRUE(endpoint.prepareForProductMaintenance("3f2b9a4e-8c1d-4e7f-9a6b-2c5d8e1f4a7b"));
    // Accepting only queues the act. At 199 ms nothing has happened, and the next millisecond
    // completes the 200 ms delay.
    dispatcher.advance(199ms);
    EXPECT_EQ(acts, 0);
    dispatcher.advance(1ms);
    EXPECT_EQ(acts, 1);

    // Two calls in a row: two acts, each 0.2 s after its own call.
    EXPECT_TRUE(endpoint.prepareForProductMaintenance("3f2b9a4e-8c1d-4e7f-9a6b-2c5d8e1f4a7b"));
    // Counting from the first of the two calls, the second comes at 100 ms and the acts fall at
    // 200 and 300 ms. The later call neither postpones the earlier act nor merges with it, and the
    // identifiers need not match.
    dispatcher.advance(100ms);
    EXPECT_TRUE(endpoint.prepareForProductMaintenance("00000000-0000-4000-8000-000000000000"));
    dispatcher.advance(100ms);
    EXPECT_EQ(acts, 2);
    dispatcher.advance(100ms);
    EXPECT_EQ(acts, 3);
}

TEST(PolicyClientErrorTest, EverySentence) {
    using E = PolicyClientError;
    // The connection code is printed with its sign, and a detail, when there is one, follows it
    // after a colon inside the same brackets.
    const std::pair<E, const char*> cases[] = {
        {E::invalidIdentity("Editor"), "The application identity could not be verified: Editor."},
        {E::connectionFailed(4097), "The Guardian connection failed (4097)."},
        {E::connectionFailed(-3), "The Guardian connection failed (-3)."},
        {E::connectionFailed(4099, "the service closed the connection"),
         "The Guardian connection failed (4099: the service closed the connection)."},
        {E::unavailable(), "Guardian is unavailable."},
        {E::incompatible(), "This Guardian version needs an update."},
        {E::timedOut(), "Guardian did not reply in time."},
        {E::runningExecutableUnavailable(),
         "A running app or helper no longer has an executable on disk. Restart your computer, then start the session "
         "again."},
    };
    for (const auto& [error, text] : cases) {
        EXPECT_EQ(error.description(), text);
    }
}

TEST(PolicyClientErrorTest, EveryResultCodeHasItsSentence) {
    // Sentences that several codes share are named once. This one is the general answer, used
    // where no more specific advice is given; "ok" gets it as well, since a rejection can be built
    // from any code.
    const std::string accept = "Guardian could not accept this request. Check the current session and try again.";
    const std::string update = "Guardian needs an update before a new session can start.";
    const std::string authorize = "Guardian could not authorize this app. Open the installed copy of Quenlith and try again.";
    const std::string ticket = "The maintenance authorization is no longer valid. Start the action again from Settings.";
    const std::string saved = "Guardian could not verify the saved session. Reopen Quenlith to check its status.";
    const std::string inProgress = "A session is already in progress. Wait for it to finish or stop it if allowed.";
    const std::pair<const char*, std::string> cases[] = {
        {"ok", accept},
        {"incompatible_protocol", update},
        {"unauthorized_peer", authorize},
        {"wrong_controller_uid", authorize},
        {"invalid_request", accept},
        {"rate_limited", "Guardian is busy. Wait a moment and try again."},
        {"busy", "Guardian is finishing another operation. Wait a moment and try again."},
        {"stale_session", "The session changed before this action completed. Check its current state and try again."},
        {"replay_mismatch", accept},
        {"not_idle", inProgress},
        {"already_active", inProgress},
        {"pending_receipt", "Guardian is finishing your previous session. Wait a moment and try again."},
        {"unstoppable_locked", "This action is unavailable until your Unstoppable session ends."},
        {"maintenance_active", "Guardian maintenance is in progress. Wait for it to finish."},
        {"settings_ticket_required", ticket},
        {"settings_ticket_expired", ticket},
        {"settings_ticket_mismatch", ticket},
        {"storage_degraded", saved},
        {"recovery_required", saved},
        {"browser_preflight_required",
         "Your browser is not ready for protection. Check its extension connection and permissions."},
        {"enforcement_unhealthy", "Guardian could not verify that protection is working. Wait a moment and try again; "
                                  "if this continues, reopen Quenlith."},
        {"candidate_incompatible", update},
        {"trusted_time_unavailable",
         "Check your computer\u2019s date and time and try again, or choose Pause while powered off."},
    };
    // Ties the number to the table: adding or removing a row requires changing it here too.
    static_assert(std::size(cases) == 23);
    for (const auto& [raw, text] : cases) {
        // Starts from the wire name, so each row also checks that the name is decoded to a code.
        const auto code = policy::fromString<policy::PolicyResultCode>(raw);
        // Stops the test at an unknown name, because the next line dereferences the code.
        ASSERT_TRUE(code.has_value()) << raw;
        EXPECT_EQ(PolicyClientError::rejected(*code).description(), text) << raw;
    }
}

} // namespace
} // namespace quenlith::clients

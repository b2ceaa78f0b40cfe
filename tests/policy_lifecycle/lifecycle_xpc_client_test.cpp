// The lifecycle tool's daemon connection against a scripted daemon on the real transport.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <thread>

#include "platform/log/logger.hpp"
#include "policy_clients/policy_maintenance_holder_words.hpp"
#include "policy_lifecycle/policy_lifecycle_xpc_client.hpp"
#include "policy_shared/protocol/policy_maintenance_action_messages.hpp"
#include "policy_shared/protocol/policy_product_maintenance_messages.hpp"
#include "policy_shared/protocol/policy_completion_receipt_message.hpp"
#include "policy_shared/protocol/policy_xpc_interfaces.hpp"
#include "storage/policy_completion_history.hpp"
#include "storage/quenlith_safe_storage.hpp"
#include "storage/quenlith_state_store.hpp"
#include "storage/quenlith_strict_json.hpp"
#include "lifecycle_fixture.hpp"
#include "support/eventually.hpp"
#include "support/scripted_daemon/scripted_daemon.hpp"
#include "support/temp_root.hpp"

namespace quenlith::lifecycle {
namespace {

using testing::ScriptedDaemon;
namespace xpc = platform::xpc;
namespace selectors = policy::PolicyXPCSelectors;
using namespace std::chrono_literals;

// Two different ids let a test tell which scripted reply a call received.
const std::string kTransaction = "6f1e8a52-3d7b-4c0e-9a41-2b5d8c7e9f10";
const std::string kOtherTransaction = "0b7c2e41-95d3-4f6a-8e12-7c4b9d3a5e61";

// Each test drives the real client over a socket in a temporary root, with the daemon's answers
// scripted per selector. A test sets the script first, then opens a client, then checks the
// result, the log and the daemon's count of calls.
class LifecycleXPCClientTest : public ::testing::Test {
protected:
    // The socket path comes from root_, so root_ has to be declared before daemon_; it is then
    // also destroyed after it, and the folder outlasts the daemon that uses it.
    LifecycleXPCClientTest() : daemon_(root_.path() / "socket" / "daemon.sock") {}

    // Fixes what would otherwise depend on the machine: the console user is 501 and the shutdown
    // delay is zero. A failed open is recorded as a test failure and gives null, so callers assert
    // on the pointer before using it.
    std::shared_ptr<PolicyLifecycleXPCClient> open(std::chrono::milliseconds replyDeadline = 5000ms) {
        PolicyLifecycleXPCClient::Options options;
        options.replyDeadline = replyDeadline;
        options.shutdownDelay = 0ms;
        options.consoleUser = []() -> PolicyLifecycleResult<std::uint32_t> { return 501; };
        options.logSink = log_;
        auto client = PolicyLifecycleXPCClient::open([this] { return daemon_.connect(); }, options);
        EXPECT_TRUE(client.has_value());
        return client ? *client : nullptr;
    }

    static PolicyLifecycleDescriptor serviceDescriptor() { return testing::lifecycle::serviceUpdateDescriptor(); }

    // Wraps a plain result in the product reply that also carries a scope. Leaving `scope` out
    // sends a reply with none, which is a case of its own and not the same as an unknown scope.
    static ScriptedDaemon::Answer claimResult(std::string_view code, std::optional<std::string> scope = std::nullopt,
                                              std::chrono::milliseconds delay = 0ms,
                                              const std::string& transaction = kTransaction) {
        return ScriptedDaemon::reply(
            policy::PolicyProductMaintenanceResultV2(ScriptedDaemon::result(code, 0, transaction), std::move(scope)),
            delay);
    }

    // Matches a whole message, not a part of one, among those captured since the log was last
    // cleared. Clients opened in the same test share the log, so a line may stem from an earlier
    // one.
    bool logged(std::string_view line) const {
        const auto messages = log_->messages();
        return std::find(messages.begin(), messages.end(), line) != messages.end();
    }

    // An error without a code reads as unsafeState, so a test that expects another code fails with
    // a readable difference and does not dereference an empty optional.
    static PolicyServiceTransactionError code(const PolicyLifecycleError& error) {
        return error.code.value_or(PolicyServiceTransactionError::unsafeState);
    }

    // Declaration order matters here: the daemon's socket path is built from root_ in the
    // constructor.
    testing::TempRoot root_;
    ScriptedDaemon daemon_;
    // Shared with the clients through their options, so the sink stays alive for as long as any of
    // them holds it.
    std::shared_ptr<platform::log::CapturingSink> log_ = std::make_shared<platform::log::CapturingSink>();
};

TEST_F(LifecycleXPCClientTest, HelloRecordsCapabilitiesAndARefusedHelloFails) {
    // Capabilities are set before the open, because the client learns them from the hello and
    // answers supportsProductMaintenance() from that. The second client below has to be opened
    // anew to see the empty list.
    daemon_.setCapabilities({"product_maintenance_v2"});
    auto client = open();
    ASSERT_NE(client, nullptr);
    EXPECT_TRUE(client->supportsProductMaintenance());

    daemon_.setCapabilities({});
    auto without = open();
    ASSERT_NE(without, nullptr);
    EXPECT_FALSE(without->supportsProductMaintenance());

    // This hello arrives intact but carries incompatibleProtocol, so the failure comes from what
    // the reply says and not from the transport.
    daemon_.on(selectors::negotiate, [](const platform::xpc::ArchiveValue&) {
        return ScriptedDaemon::reply(policy::PolicyServiceHelloV1(
            0, "1", 47, {1}, {1}, {}, "idle", std::nullopt, 0, 0, "ready", policy::PolicyResultCode::incompatibleProtocol));
    });
    // Calls the client's open directly, since the fixture's helper treats a failed open as a test
    // failure.
    PolicyLifecycleXPCClient::Options options;
    options.logSink = log_;
    const auto failed = PolicyLifecycleXPCClient::open([this] { return daemon_.connect(); }, options);
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(code(failed.error()), PolicyServiceTransactionError::healthFailed);

    // No daemon at all.
    const auto unreachable = PolicyLifecycleXPCClient::open(
        []() -> std::expected<std::shared_ptr<platform::xpc::Connection>, int> { return std::unexpected(4099); });
    // The connect function itself fails, before any hello could be sent, and the caller sees the
    // same healthFailed as for a refused hello.
    ASSERT_FALSE(unreachable.has_value());
    EXPECT_EQ(code(unreachable.error()), PolicyServiceTransactionError::healthFailed);
}

TEST_F(LifecycleXPCClientTest, BusyClaimIsRetriedWithinTwoSecondsThenFinal) {
    const auto busy = ScriptedDaemon::reply(ScriptedDaemon::result("busy"));
    const auto ok = ScriptedDaemon::reply(ScriptedDaemon::result("ok", 0, kTransaction));
    {
        // Three busy answers and then an ok make four calls in total, which the count below
        // confirms: the client repeats the claim itself and the caller sees just the success.
        daemon_.sequence(selectors::claimSettingsMaintenanceTicket, {busy, busy, busy, ok});
        auto client = open();
        ASSERT_NE(client, nullptr);
        const auto claimed = client->claim(serviceDescriptor(), std::nullopt, false);
        ASSERT_TRUE(claimed.has_value());
        EXPECT_EQ(*claimed, kTransaction);
        EXPECT_EQ(daemon_.calls(selectors::claimSettingsMaintenanceTicket), 4);
        // A service claim has no product scope, so the scope stays empty even though the claim
        // succeeded.
        EXPECT_FALSE(client->approvedScope().has_value());
    }
    {
        daemon_.sequence(selectors::claimSettingsMaintenanceTicket, {busy});
        auto client = open();
        ASSERT_NE(client, nullptr);
        // The steady clock is not moved by changes to the system time. The bound of three seconds
        // leaves one second of slack over the two-second retry window for a busy machine.
        const auto start = std::chrono::steady_clock::now();
        const auto claimed = client->claim(serviceDescriptor(), std::nullopt, false);
        ASSERT_FALSE(claimed.has_value());
        EXPECT_EQ(code(claimed.error()), PolicyServiceTransactionError::healthFailed);
        // The log keeps the daemon's own code, while the caller gets the more general
        // healthFailed.
        EXPECT_TRUE(logged("action=claim result=failed code=busy"));
        EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
    }
}

TEST_F(LifecycleXPCClientTest, ClaimRefusalsMapToTheirErrors) {
    // Each row gives the daemon's code, the error the caller gets and the exact log line. The two
    // ticket codes become ticketUnavailable and the other two healthFailed; a code the client does
    // not know is logged as invalid_result and its text is not repeated.
    struct Case {
        const char* result;
        PolicyServiceTransactionError error;
        const char* line;
    };
    const Case cases[] = {
        {"settings_ticket_required", PolicyServiceTransactionError::ticketUnavailable,
         "action=claim result=failed code=settings_ticket_required"},
        {"settings_ticket_expired", PolicyServiceTransactionError::ticketUnavailable,
         "action=claim result=failed code=settings_ticket_expired"},
        {"unauthorized_peer", PolicyServiceTransactionError::healthFailed,
         "action=claim result=failed code=unauthorized_peer"},
        {"no_such_code", PolicyServiceTransactionError::healthFailed, "action=claim result=failed code=invalid_result"},
    };
    // The log is not cleared between rows. That is enough here because the four lines differ, so
    // none can be satisfied by an earlier row.
    for (const auto& c : cases) {
        daemon_.sequence(selectors::claimSettingsMaintenanceTicket, {ScriptedDaemon::reply(ScriptedDaemon::result(c.result))});
        auto client = open();
        ASSERT_NE(client, nullptr);
        const auto claimed = client->claim(serviceDescriptor(), std::nullopt, false);
        ASSERT_FALSE(claimed.has_value()) << c.result;
        EXPECT_EQ(code(claimed.error()), c.error) << c.result;
        EXPECT_TRUE(logged(c.line)) << c.result;
    }
    // An "ok" without a transaction id.
    daemon_.sequence(selectors::claimSettingsMaintenanceTicket, {ScriptedDaemon::reply(ScriptedDaemon::result("ok"))});
    // The reply says "ok", yet the claim has to fail: its value is the transaction id that later
    // steps pass back, and without one there is nothing to return.
    auto client = open();
    ASSERT_NE(client, nullptr);
    EXPECT_FALSE(client->claim(serviceDescriptor(), std::nullopt, false).has_value());
    EXPECT_TRUE(logged("action=claim result=failed code=missing_transaction"));
}

TEST_F(LifecycleXPCClientTest, ProductClaimAcceptsOnlyTheScopeOfItsOperation) {
    // A product update is a service descriptor with the product's package identifier and a
    // manifest. An empty manifest will do, as the scripted daemon does not judge it.
    auto update = serviceDescriptor();
    update.packageIdentifier = "com.quenlith.pkg.product";
    update.productManifest = PolicyProductManifest{};
    // For a removal, the operation and the productRemoval flag together make it a product claim,
    // which goes to the product selector.
    auto removal = serviceDescriptor();
    removal.operation = PolicyLifecycleOperation::remove;
    removal.productRemoval = true;
    // The rows point at the two descriptors above, so those must stay alive and unchanged while
    // the table is in use.
    struct Case {
        const char* name;
        const PolicyLifecycleDescriptor* descriptor;
        std::optional<std::string> scope;
        std::optional<policy::PolicyProductScope> approved; // none: refused with invalid_scope
    };
    // The daemon answers "ok" in all seven rows, so a refusal is the client's own check of the
    // scope against its operation. An update takes product_update and refuses product_erase; a
    // removal takes product_erase and guardian_remove, but not product_update, an unknown scope or
    // none.
    const Case cases[] = {
        {"update as product_update", &update, "product_update", policy::PolicyProductScope::productUpdate},
        {"update as product_erase", &update, "product_erase", std::nullopt},
        {"removal as product_erase", &removal, "product_erase", policy::PolicyProductScope::productErase},
        {"removal as guardian_remove", &removal, "guardian_remove", policy::PolicyProductScope::guardianRemove},
        {"removal as product_update", &removal, "product_update", std::nullopt},
        {"removal without a scope", &removal, std::nullopt, std::nullopt},
        {"removal with an unknown scope", &removal, "everything", std::nullopt},
    };
    for (const auto& c : cases) {
        // Four rows expect the same invalid_scope line, so without this a later row could pass on
        // the line of an earlier one.
        log_->clear();
        daemon_.sequence(selectors::claimProductMaintenanceTicket, {claimResult("ok", c.scope)});
        auto client = open();
        ASSERT_NE(client, nullptr);
        const auto claimed = client->claim(*c.descriptor, std::nullopt, false);
        // Success and the recorded scope are checked together: a refused claim must leave
        // approvedScope() empty, so that no later step can act on a scope that was turned down.
        EXPECT_EQ(claimed.has_value(), c.approved.has_value()) << c.name;
        EXPECT_EQ(client->approvedScope(), c.approved) << c.name;
        if (!c.approved) {
            EXPECT_TRUE(logged("action=claim result=failed code=invalid_scope")) << c.name;
        }
    }
    // A product claim needs the capability before anything is sent.
    daemon_.setCapabilities({});
    // The daemon counts calls over the whole test, so the number is taken here and compared after
    // the claim. An unchanged count shows the client refused by itself, with nothing sent.
    const int before = daemon_.calls(selectors::claimProductMaintenanceTicket);
    auto client = open();
    ASSERT_NE(client, nullptr);
    EXPECT_FALSE(client->claim(update, std::nullopt, false).has_value());
    EXPECT_EQ(daemon_.calls(selectors::claimProductMaintenanceTicket), before);
}

TEST_F(LifecycleXPCClientTest, ALateReplyNeverReachesTheNextCall) {
    // The first claim's reply comes after its deadline; the second call gets its own.
    daemon_.sequence(selectors::claimSettingsMaintenanceTicket,
                     {ScriptedDaemon::reply(ScriptedDaemon::result("ok", 0, kTransaction), 600ms),
                      ScriptedDaemon::reply(ScriptedDaemon::result("ok", 0, kOtherTransaction), 700ms)});
    // With a deadline of 300 ms, the reply sent after 600 ms comes about 300 ms too late for the
    // first claim. The second scripted answer, at 700 ms, would miss the deadline as well.
    auto client = open(300ms);
    ASSERT_NE(client, nullptr);
    const auto late = client->claim(serviceDescriptor(), std::nullopt, false);
    ASSERT_FALSE(late.has_value());
    EXPECT_EQ(code(late.error()), PolicyServiceTransactionError::healthFailed);
    // Waits until the overdue reply has really been sent. Without this step the second claim could
    // finish before it, and the test would pass without having met the case it is about.
    ASSERT_TRUE(quenlith::testing::eventually([&] { return daemon_.delayedRepliesSent() == 1; }))
        << "the late reply was never sent";
    // Replaces the rest of the script with an immediate answer, which the second claim can receive
    // well within its deadline.
    daemon_.sequence(selectors::claimSettingsMaintenanceTicket,
                     {ScriptedDaemon::reply(ScriptedDaemon::result("ok", 0, kOtherTransaction))});
    const auto next = client->claim(serviceDescriptor(), std::nullopt, false);
    ASSERT_TRUE(next.has_value());
    // A late reply matched to the wrong call would show here as kTransaction.
    EXPECT_EQ(*next, kOtherTransaction);
}

TEST_F(LifecycleXPCClientTest, AnInterruptionFailsTheWaitingCallAndEveryLaterOne) {
    // Drops the connection in place of an answer, while the client is waiting for its reply.
    daemon_.on(selectors::status, [](const platform::xpc::ArchiveValue&) { return ScriptedDaemon::drop(); });
    auto client = open();
    ASSERT_NE(client, nullptr);
    const auto status = client->status();
    ASSERT_FALSE(status.has_value());
    EXPECT_EQ(code(status.error()), PolicyServiceTransactionError::healthFailed);

    // After the drop the client must fail a further step by itself. The count is compared
    // afterwards to show that the step did not reach the daemon over some new connection.
    const int advances = daemon_.calls(selectors::advanceServiceMaintenance);
    const auto advanced = client->advance(kTransaction, 1, 2);
    ASSERT_FALSE(advanced.has_value());
    EXPECT_EQ(code(advanced.error()), PolicyServiceTransactionError::healthFailed);
    EXPECT_EQ(daemon_.calls(selectors::advanceServiceMaintenance), advances);
}

TEST_F(LifecycleXPCClientTest, MaintenanceStepsSendTheirPhaseAndRequireOK) {
    auto client = open();
    ASSERT_NE(client, nullptr);
    // The caller gives advance() no phase; the client fills in "preparing" itself. finish() below
    // sends the phase it is given, which is why one is checked against a fixed word and the other
    // against its argument.
    ASSERT_TRUE(client->advance(kTransaction, 7, 9).has_value());
    auto sent = daemon_.lastArgument<policy::PolicyServiceMaintenanceActionV1>(selectors::advanceServiceMaintenance);
    ASSERT_TRUE(sent.has_value());
    EXPECT_EQ(sent->phase(), "preparing");
    ASSERT_TRUE(client->finish(kTransaction, "committed", 7, 9).has_value());
    sent = daemon_.lastArgument<policy::PolicyServiceMaintenanceActionV1>(selectors::finishServiceMaintenance);
    ASSERT_TRUE(sent.has_value());
    EXPECT_EQ(sent->phase(), "committed");

    // The transaction's steps, and the request to quit the controller's application, are sent again
    // while the daemon is busy writing its store.
    const auto busy = ScriptedDaemon::reply(ScriptedDaemon::result("busy"));
    const auto ok = ScriptedDaemon::reply(ScriptedDaemon::result("ok"));
    // Each of the four steps meets one busy answer and then an ok, so each has to be sent exactly
    // twice.
    for (const auto selector : {selectors::advanceServiceMaintenance, selectors::finishServiceMaintenance,
                                selectors::enrollInitialController, selectors::requestControllerShutdown}) {
        daemon_.sequence(selector, {busy, ok});
    }
    // advance and finish were already called above, so their counts are compared as differences.
    // The other two selectors are first used here, and their totals can be checked directly.
    const auto advancesBefore = daemon_.calls(selectors::advanceServiceMaintenance);
    const auto finishesBefore = daemon_.calls(selectors::finishServiceMaintenance);
    EXPECT_TRUE(client->advance(kTransaction, 7, 9).has_value());
    EXPECT_TRUE(client->finish(kTransaction, "cleanup_authorized", 7, 9).has_value());
    EXPECT_TRUE(client->enroll(kTransaction, 501, 7, 9).has_value());
    EXPECT_TRUE(client->requestControllerShutdown(kTransaction).has_value());
    // Two more calls: the one answered with busy and its repeat.
    EXPECT_EQ(daemon_.calls(selectors::advanceServiceMaintenance), advancesBefore + 2);
    EXPECT_EQ(daemon_.calls(selectors::finishServiceMaintenance), finishesBefore + 2);
    EXPECT_EQ(daemon_.calls(selectors::enrollInitialController), 2);
    EXPECT_EQ(daemon_.calls(selectors::requestControllerShutdown), 2);

    // A step that the daemon's per-second budget of this connection refuses (the claims before it were
    // asked again while the daemon was busy) is sent again once the budget allows it.
    const auto limited = ScriptedDaemon::reply(ScriptedDaemon::result("rate_limited"));
    // "rate_limited" is handled like "busy" in that the step is sent again, so the caller sees
    // success after two calls.
    daemon_.sequence(selectors::advanceServiceMaintenance, {limited, ok});
    const auto limitedBefore = daemon_.calls(selectors::advanceServiceMaintenance);
    EXPECT_TRUE(client->advance(kTransaction, 7, 9).has_value());
    EXPECT_EQ(daemon_.calls(selectors::advanceServiceMaintenance), limitedBefore + 2);

    // Busy past the window, or any other refusal, fails the step.
    daemon_.sequence(selectors::enrollInitialController, std::vector<ScriptedDaemon::Answer>(12, busy));
    // The window for repeats is bounded, so a daemon that stays busy ends in an error for the
    // caller and not in an endless wait.
    const auto enrolled = client->enroll(kTransaction, 501, 7, 9);
    ASSERT_FALSE(enrolled.has_value());
    EXPECT_EQ(code(enrolled.error()), PolicyServiceTransactionError::healthFailed);

    // The legacy continuation needs its capability before anything is sent.
    daemon_.setCapabilities({"product_maintenance_v2"});
    // The capabilities come with the hello, so a new client is needed; the one opened above still
    // has what it was told then.
    auto without = open();
    ASSERT_NE(without, nullptr);
    EXPECT_FALSE(without->adoptLegacyProduct(kTransaction, std::string(64, 'e'), 7, 9).has_value());
    // No earlier step in this test uses this selector, so the total itself has to be zero.
    EXPECT_EQ(daemon_.calls(selectors::adoptLegacyProductContinuation), 0);
}

TEST_F(LifecycleXPCClientTest, ProductTicketRequestNamesTheManifestAndRequiresTheUpdateScope) {
    // Every digest is a run of a different character, 64 long like a SHA-256 in hexadecimal, so a
    // value that lands in the wrong field shows up at once. Some letters used below are not
    // hexadecimal digits; they serve as markers.
    PolicyProductManifest manifest;
    manifest.digest = std::string(64, '1');
    manifest.daemonSHA256 = std::string(64, '2');
    manifest.plistSHA256 = std::string(64, '3');
    manifest.serviceBuild = 47;
    {
        daemon_.sequence(selectors::requestProductMaintenanceTicket, {claimResult("ok", "product_update")});
        auto client = open();
        ASSERT_NE(client, nullptr);
        // The last argument chooses the form of the request: without a legacy digest the client
        // sends the product request, with one it sends the settings request checked in the last
        // block.
        ASSERT_TRUE(client->requestProductTicket(manifest, std::string(64, 'r'), std::string(64, 'c'), std::nullopt));
        const auto sent = daemon_.lastArgument<policy::PolicyProductMaintenanceRequestV2>(
            selectors::requestProductMaintenanceTicket);
        ASSERT_TRUE(sent.has_value());
        EXPECT_EQ(sent->scope(), "product_update");
        EXPECT_EQ(sent->request().kind(), "product_update");
        EXPECT_EQ(sent->request().packageIdentifier(), "com.quenlith.pkg.product");
        // In a product request the declaration field carries the digest of the manifest, whereas
        // the legacy request further down carries the legacy declaration's digest in the field of
        // that name.
        EXPECT_EQ(sent->request().lifecycleDeclarationSHA256(), manifest.digest);
        EXPECT_EQ(sent->request().lifecycleClientCDHash(), std::string(64, 'r'));
        EXPECT_EQ(sent->request().controllerCDHash(), std::string(64, 'c'));
    }
    {
        // The daemon grants the ticket, but for a different scope, and the client has to treat
        // that as a failure although the code is "ok".
        daemon_.sequence(selectors::requestProductMaintenanceTicket, {claimResult("ok", "product_erase")});
        auto client = open();
        ASSERT_NE(client, nullptr);
        EXPECT_FALSE(client->requestProductTicket(manifest, std::string(64, 'r'), std::string(64, 'c'), std::nullopt));
        EXPECT_TRUE(logged("action=ticket result=failed code=invalid_scope"));
    }
    {
        // The legacy request is a settings ticket for the service package.
        auto client = open();
        ASSERT_NE(client, nullptr);
        // The same manifest now goes out under the service package's identifier and with the kind
        // "service_update", as an older Guardian expects for a settings ticket.
        ASSERT_TRUE(client->requestProductTicket(manifest, std::string(64, 'r'), std::string(64, 'c'),
                                                 std::string(64, 'l')));
        // Reading the message under the settings selector and as the V1 type shows which path the
        // request took, not just that some request succeeded.
        const auto sent = daemon_.lastArgument<policy::PolicySettingsMaintenanceRequestV1>(
            selectors::requestSettingsMaintenanceTicket);
        ASSERT_TRUE(sent.has_value());
        EXPECT_EQ(sent->kind(), "service_update");
        EXPECT_EQ(sent->packageIdentifier(), "com.quenlith.pkg.policy-service");
        EXPECT_EQ(sent->lifecycleDeclarationSHA256(), std::string(64, 'l'));
    }
}

// A ticket refused because maintenance holds Guardian says so in words: it names the holder Guardian's
// status names, or, from a Guardian that names none, what may hold it; "storage_degraded" under
// maintenance is no storage fault. A storage fault outside maintenance keeps its own words; the code
// of a maintenance refusal goes to the log, not into the sentence. Another package's approval while
// its lease holds Guardian is an interrupted run, which running that package again finishes.
TEST_F(LifecycleXPCClientTest, AMaintenanceRefusalNamesTheOneHolderGuardianNames) {
    // The manifest is the same for every row, so the wording can depend just on the refusal code
    // and on what Guardian's status says.
    PolicyProductManifest manifest;
    manifest.digest = std::string(64, '1');
    manifest.daemonSHA256 = std::string(64, '2');
    manifest.plistSHA256 = std::string(64, '3');
    manifest.serviceBuild = 47;
    // Shared by the two rows in which maintenance is under way but the status names no holder.
    const std::string general = "Another installation, update or removal of Quenlith, or the removal of its saved "
                                "data, is under way. Wait until it ends, then run the installer again.";
    using Health = policy::PolicyServiceHealth;
    using Holder = policy::PolicyMaintenanceHolderV1;
    // Code, health and holder vary separately because the sentence depends on their combination:
    // "storage_degraded" means a storage fault under persistenceDegraded but a wait under
    // maintenance. In a holder, the second field decides the words when it is given, so an update
    // that carries "product_remove" reads as a removal. A start of 1'700'000'000'000 ms is
    // 1'700'000'000 s after the epoch, 22:13:20 UTC, shown as 22:13; without a start the sentence
    // has no time.
    const struct {
        const char* name;
        const char* code;
        Health health;
        std::optional<Holder> holder;
        std::string expected;
    } cases[] = {
        {"a data removal holds Guardian", "storage_degraded", Health::maintenance,
         Holder{"data_remove", std::nullopt, 0, 1'700'000'000'000},
         "Guardian is held by the removal of Quenlith's saved data, started by root at 2023-11-14 22:13 UTC. Wait "
         "until it ends, then run the installer again."},
        {"a product removal Guardian read back after a restart", "maintenance_active", Health::maintenance,
         Holder{"product_update", "product_remove", 0, std::nullopt},
         "Guardian is held by a removal of Quenlith, started by root. Wait until it ends, then run the installer "
         "again."},
        {"a Guardian that names no holder", "storage_degraded", Health::maintenance, std::nullopt, general},
        {"a lease Guardian has not taken up yet", "maintenance_active", Health::ready, std::nullopt, general},
        {"a storage fault", "storage_degraded", Health::persistenceDegraded, std::nullopt,
         "Guardian cannot trust its stored state (storage_degraded); it needs a repair first."},
        {"an interrupted installation holds Guardian", "settings_ticket_mismatch", Health::maintenance,
         Holder{"product_update", "product_update", 0, std::nullopt},
         "Guardian holds no approval for this package (settings_ticket_mismatch): it is held by an installation of "
         "Quenlith, started by root, which was interrupted before it finished. Run that package again, which "
         "finishes it with no new approval, then run this package again."},
        {"an interrupted run Guardian names no holder for", "settings_ticket_mismatch", Health::maintenance,
         std::nullopt,
         "Guardian holds no approval for this package (settings_ticket_mismatch): it is held by an installation, "
         "update or removal of Quenlith, which was interrupted before it finished. Run that package again, which "
         "finishes it with no new approval, then run this package again."},
        {"another package's approval, nothing holds Guardian", "settings_ticket_mismatch", Health::ready, std::nullopt,
         "Guardian holds no approval for this package (settings_ticket_mismatch)."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The handler copies the health and holder, so it does not refer to the loop's row.
        // Setting it again in each round replaces the answer of the previous one.
        daemon_.on(selectors::status, [health = c.health, holder = c.holder](const platform::xpc::ArchiveValue&) {
            // The status itself is an ordinary "ok" in the idle phase; health and holder are the
            // parts that differ between rows.
            return ScriptedDaemon::reply(policy::PolicyStatusResponseV1(
                policy::PolicyResultCode::ok, policy::PolicyPhase::idle, std::nullopt, std::nullopt, 0, 3, 47, health,
                0, 0, false, std::nullopt, std::nullopt, 0, std::nullopt, holder));
        });
        // The ticket reply carries a code and nothing about a holder, so the client has to take
        // the rest of the sentence from the status reply scripted above.
        daemon_.sequence(selectors::requestProductMaintenanceTicket, {claimResult(c.code)});
        auto client = open();
        ASSERT_NE(client, nullptr);
        const auto ticket = client->requestProductTicket(manifest, std::string(64, 'r'), std::string(64, 'c'),
                                                         std::nullopt);
        ASSERT_FALSE(ticket.has_value());
        // Compares the whole sentence, so a change of wording in the client has to be made in this
        // table too.
        EXPECT_EQ(ticket.error().message, c.expected);
        EXPECT_TRUE(logged("action=ticket result=failed code=" + std::string(c.code)));
    }
}

// Guardian shows whether a session's result waits only to the user Quenlith is set up for: to anyone
// else at the desktop the refusal names that user and what to do, never a bare "withholds".
TEST_F(LifecycleXPCClientTest, DetailsWithheldFromTheUserAtTheDesktopNameThatUser) {
    daemon_.on(selectors::fetchCompletionReceipt,
               [](const platform::xpc::ArchiveValue&) { return ScriptedDaemon::reply(xpc::ArchiveValue()); });
    // An empty receipt is no error in itself: the "nothing pending" case of the next test succeeds
    // with one. It is this status reply beside it that makes the client refuse.
    daemon_.on(selectors::status, [](const platform::xpc::ArchiveValue&) {
        return ScriptedDaemon::reply(policy::PolicyStatusResponseV1(
            policy::PolicyResultCode::ok, policy::PolicyPhase::idle, std::nullopt, std::nullopt, 0, 3, 47,
            policy::PolicyServiceHealth::ready, 0, 0, false, std::nullopt, std::nullopt, 0, std::nullopt));
    });
    // The client opened here takes 501 as the desktop user, from the fixture's consoleUser, and
    // that is the uid the expected sentence has to name.
    auto client = open();
    ASSERT_NE(client, nullptr);
    const storage::QuenlithSafeStorage storage(root_.layout());
    const auto pending = client->preparePendingCompletion(storage, storage.dataDirectory());
    ASSERT_FALSE(pending.has_value());
    // The user's name comes from the same helper that puts a uid into words, so the expectation
    // does not spell out how uid 501 is described on the machine that runs the test.
    EXPECT_EQ(pending.error().message,
              "Guardian withholds its details from " + clients::userInWords(501) +
                  ", the user at the desktop: it shows them only to the user Quenlith on this machine is set up "
                  "for, and this is another user. Log in at the desktop as the user Quenlith is set up for, then run "
                  "the installer again.");
}

// The controller acknowledges a pending completion receipt only once the user's own history holds it;
// a refused acknowledgement of a receipt the daemon dropped meanwhile is done all the same.
TEST_F(LifecycleXPCClientTest, APendingReceiptIsAcknowledgedOnlyOnceTheHistoryHoldsIt) {
    const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
    // The owner is the uid running the test, so the receipt counts as the user's own on any
    // machine. The planned 1500000 ms are 25 minutes and the actual focus is one millisecond less,
    // so the two fields can be told apart.
    const policy::PolicyCompletionReceipt receipt{
        .sessionID = "5f2b8c1e-7a3d-4e9f-b6c2-1d0e8f7a9b3c",
        .completionSequence = 3,
        .ownerUID = ::getuid(),
        .mode = policy::PolicyMode::normal,
        .goal = "Write the report",
        .plannedDurationMS = 1500000,
        .actualContinuousFocusMS = 1499999,
        .finalSessionRevision = 2,
        .reason = policy::PolicyCompletionReason::expired,
        .blockedApplicationCount = 4,
        .completionWallTimeMS = now,
        .timing = std::nullopt,
    };
    // Differs from the first receipt in its owner alone. Its row also puts it into the history, so
    // the refusal there cannot be put down to a missing record.
    auto othersReceipt = receipt;
    othersReceipt.ownerUID = ::getuid() + 1;
    const auto wire = xpc::archive(policy::PolicyCompletionReceiptV1(receipt));
    const auto othersWire = xpc::archive(policy::PolicyCompletionReceiptV1(othersReceipt));
    const auto none = ScriptedDaemon::reply(xpc::ArchiveValue());
    // `recorded` is what the user's history holds, `fetches` what the daemon hands out in turn.
    // After a refused acknowledgement the client fetches again: an empty second answer means the
    // receipt is gone and counts as success, while a receipt that is still there makes the step
    // fail.
    const struct {
        const char* what;
        std::optional<policy::PolicyCompletionReceipt> recorded;
        std::vector<ScriptedDaemon::Answer> fetches;
        std::vector<ScriptedDaemon::Answer> acknowledgements;
        bool succeeds;
        int acknowledgementCalls;
    } cases[] = {
        {"recorded", receipt, {ScriptedDaemon::reply(wire)}, {ScriptedDaemon::reply(ScriptedDaemon::result("ok"))}, true, 1},
        {"not recorded", std::nullopt, {ScriptedDaemon::reply(wire)}, {}, false, 0},
        {"another user's receipt", othersReceipt, {ScriptedDaemon::reply(othersWire)}, {}, false, 0},
        {"nothing pending", std::nullopt, {none}, {}, true, 0},
        {"refused, then dropped", receipt, {ScriptedDaemon::reply(wire), none},
         {ScriptedDaemon::reply(ScriptedDaemon::result("invalid_request"))}, true, 1},
        {"refused, still pending", receipt, {ScriptedDaemon::reply(wire)},
         {ScriptedDaemon::reply(ScriptedDaemon::result("invalid_request"))}, false, 1},
    };
    // All rows share one data directory in the temporary root, so each row has to write its
    // history anew.
    const storage::QuenlithSafeStorage storage(root_.layout());
    const auto data = storage.dataDirectory();
    for (const auto& c : cases) {
        // Starts from the product's default document so that the rest of the state is well formed,
        // and empties the list so that it holds this row's record or nothing.
        auto document = storage::QuenlithStateStore::defaultDocument();
        document["completed_sessions"] = storage::JSONValue::array();
        if (c.recorded) {
            // Uses the product's own conversion, so the entry has the form the history really
            // stores for this receipt.
            document["completed_sessions"].push_back(storage::PolicyCompletionHistory::record(*c.recorded));
        }
        // Comes before the write, because the stream below creates the file but not the directory
        // it belongs in.
        ASSERT_TRUE(storage.prepare(data));
        // The stream is a temporary, destroyed at the end of this statement, so the document is
        // complete on disk before the mode is set and the client reads it. Truncation removes what
        // the previous row left.
        std::ofstream(std::filesystem::path(data.path) / "state.json", std::ios::binary | std::ios::trunc)
            << *storage::QuenlithStrictJSON::canonicalData(document);
        // Limits the file to its owner; the stream alone would create it with whatever mode the
        // umask allows.
        std::filesystem::permissions(std::filesystem::path(data.path) / "state.json", std::filesystem::perms(0600));

        const int before = daemon_.calls(selectors::acknowledgeCompletionReceipt);
        daemon_.sequence(selectors::fetchCompletionReceipt, c.fetches);
        // The rows without scripted acknowledgements expect no such call, and the count below
        // fails the row if one is made.
        if (!c.acknowledgements.empty()) {
            daemon_.sequence(selectors::acknowledgeCompletionReceipt, c.acknowledgements);
        }
        auto client = open();
        ASSERT_NE(client, nullptr);
        EXPECT_EQ(client->preparePendingCompletion(storage, data).has_value(), c.succeeds) << c.what;
        // A difference, since the daemon's count goes on from row to row. It also shows that a
        // refused acknowledgement is not sent a second time: both refused rows expect one call.
        EXPECT_EQ(daemon_.calls(selectors::acknowledgeCompletionReceipt) - before, c.acknowledgementCalls) << c.what;
    }
    // The log is kept across the rows, so one check after the loop is enough to show that the
    // missing record was reported under this code.
    EXPECT_TRUE(logged("action=completion result=failed code=history_not_persisted"));
}

} // namespace
} // namespace quenlith::lifecycle

namespace quenlith::lifecycle {
namespace {

// Who is at the desktop, as the seat file and the login-session folders say. Root is named as root
// whether or not its session has a folder of its own (most machines make none for it), never taken
// for nobody at all.
TEST(InteractiveConsoleUser, EachSeatIsAnsweredInWords) {
    // A user at the seat without a session folder gets the same answer as an empty seat, as uid
    // 501 shows. A system account is refused by its uid even though its folder exists, and root is
    // refused with or without one.
    const struct {
        const char* name;
        std::optional<uid_t> active; // none: no seat file
        bool sessionFolder;
        std::string expected; // the refusal's opening, or "ok"
    } cases[] = {
        {"nobody is at the seat", std::nullopt, false, "No user is logged in at the desktop."},
        {"root with a session folder", 0, true, "root cannot be the desktop user"},
        {"root without a session folder", 0, false, "root cannot be the desktop user"},
        {"a system account", 100, true, "The user logged in at the desktop is a system account (uid 100)."},
        {"a user without a session folder", 501, false, "No user is logged in at the desktop."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new root for each row, so no seat file or session folder is carried over from the row
        // before.
        testing::TempRoot root;
        // Tests whether a uid is given, not its value: root's uid 0 still enters the block and
        // gets a seat file.
        if (c.active) {
            std::filesystem::create_directories(root.path() / "run/systemd/seats");
            // The temporary stream is closed at the end of the statement, so the seat file is
            // complete before it is read below.
            std::ofstream(root.path() / "run/systemd/seats/seat0") << "ACTIVE=c1\nACTIVE_UID=" << *c.active << "\n";
            if (c.sessionFolder) {
                // The folder is named after the uid, for example run/user/100 for the system
                // account.
                std::filesystem::create_directories(root.path() / "run/user" / std::to_string(*c.active));
            }
        }
        const auto uid = interactiveConsoleUID(root.layout());
        // All five rows are refusals, so an answer with a uid ends the test here, before error()
        // is called on a successful result.
        ASSERT_FALSE(uid);
        // Compares the opening words alone, which leaves the advice after them free to change; on
        // failure the full message is printed.
        EXPECT_TRUE(uid.error().message.starts_with(c.expected)) << uid.error().message;
    }
}

} // namespace
} // namespace quenlith::lifecycle

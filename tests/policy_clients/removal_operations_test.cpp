/*
 * Exercises the client's removal calls against a scripted daemon: getting a ticket for the sealed
 * removal package, beginning and finishing a data removal, withdrawing a ticket, and asking for a
 * helper stage. A signed application bundle is written into a temporary tree, and the client takes
 * its identity and package from there while the daemon fixture supplies the transport. The tests
 * script the daemon's answers, call the client, then check both the value or error returned and
 * what the daemon received. Call and connection counts matter as much as errors, because they show
 * whether a refusal came before anything was sent. Answers scripted as a sequence are used up in
 * order, so the order of the calls belongs to the test.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "client_fixture.hpp"
#include "identity_tree.hpp"
#include "platform/bundle/running_bundle.hpp"
#include "platform/crypto/sha256.hpp"
#include "policy_shared/protocol/policy_maintenance_action_messages.hpp"
#include "policy_shared/protocol/policy_product_maintenance_messages.hpp"
#include "policy_shared/protocol/policy_removal_helper_stage_messages.hpp"
#include "storage/quenlith_strict_json.hpp"

namespace quenlith::clients::test {
namespace {

using policy::PolicyProductScope;
using policy::PolicyResultCode;

// The identity's size and digest are computed from these 30 bytes, so the text may change freely,
// but the replacement in the changed-package test has to keep the same length.
const std::string kPackage = "offline remover package bytes\n";
// Canonical means lower case here: the tests use the same UUID in upper case as the form that must
// be refused.
const std::string kTransaction = "3f2b9a4e-8c1d-4e7f-9a6b-2c5d8e1f4a7b";

// The signed application bundle of a removal: its product identity and removal package, as the
// product identity's own check requires them.
class RemovalFixture {
public:
    // The default version has a sign on purpose: "+12" has to be read as controller build 12.
    // Another value can be passed to test how an unusual version is read.
    explicit RemovalFixture(const std::string& bundleVersion = "+12") {
        tree.write("opt/Quenlith.app/Contents/Info.plist",
                   "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
                   "<key>CFBundleExecutable</key><string>Quenlith</string>"
                   "<key>CFBundleIdentifier</key><string>com.quenlith.app</string>"
                   "<key>CFBundleVersion</key><string>" + bundleVersion + "</string></dict></plist>\n");
        tree.program("opt/Quenlith.app/Contents/MacOS/Quenlith");
        // The filler digests use a different letter each, so a request that took its value from
        // the wrong field would fail its comparison. Size and digest of the package are derived
        // from kPackage, which keeps the identity true to the file written below.
        const storage::JSONValue identity{
            {"schema", 2},
            {"service_build", 47},
            {"daemon_sha256", std::string(64, 'd')},
            {"launchd_plist_sha256", std::string(64, 'e')},
            {"removal_package",
             {{"bytes", static_cast<std::int64_t>(kPackage.size())},
              {"sha256", platform::crypto::sha256Hex(kPackage)},
              {"resource", "Quenlith Maintenance.pkg"}}},
            {"removal_lifecycle_sha256", std::string(64, 'f')},
            {"removal_client_cdhash", std::string(64, 'c')},
            {"protocol", {{"major", 1}, {"minimum_minor", 0}, {"maximum_minor", 2}}},
            {"accepted_policy_schemas", {1, 2}},
        };
        tree.write("opt/Quenlith.app/Contents/Resources/ProductMaintenance/ProductIdentity.json",
                   *storage::QuenlithStrictJSON::canonicalData(identity));
        tree.write("opt/Quenlith.app/Contents/Resources/ProductMaintenance/Quenlith Maintenance.pkg", kPackage);
        // Signing comes after every file of the bundle is in place, so that the signature is made
        // over the finished bundle. Tests that alter the package do so after this point.
        tree.sign(bundle(), "com.quenlith.app");
    }

    stdfs::path bundle() const { return tree.path("opt/Quenlith.app"); }
    // Asks the product's own function for the path, whereas the constructor writes to a literal
    // one. If the two drift apart, the client finds no package and the tests fail.
    stdfs::path package() const { return platform::bundle::removalPackagePath(bundle()); }

    // Each call makes a new client, but all clients of one ClientFixture share its transport, and
    // so its connection and the daemon's counters.
    std::unique_ptr<PolicyClient> client(ClientFixture& fixture) const {
        PolicyClientEnvironment environment;
        environment.mainBundle = bundle();
        // The bundle's root (trust anchors included) is the tree's.
        environment.layout = tree.layout();
        environment.clock = fixture.clock;
        return std::make_unique<PolicyClient>(fixture.transport, environment);
    }

    IdentityTree tree;
};

// An ok result that differs only in scope and transaction. Passing nullopt or a malformed
// transaction gives a ticket that reports success and still has to be refused.
policy::PolicyProductMaintenanceResultV2 ticket(const std::string& scope, std::optional<std::string> transaction = kTransaction) {
    return policy::PolicyProductMaintenanceResultV2(
        policy::PolicyOperationResultV1(PolicyResultCode::ok, std::nullopt, 0, 1, std::move(transaction), 5), scope);
}

TEST(PolicyClientRemovalTest, TheTicketRequestIsBoundToTheSealedRemovalPackage) {
    RemovalFixture removal;
    ClientFixture fixture;
    // The scope in the answer has to equal the one asked for; a ticket for another scope is
    // refused even when its result is ok.
    fixture.daemon.on(S::requestProductMaintenanceTicket,
                      [](const xpc::ArchiveValue&) { return ScriptedDaemon::reply(ticket("guardian_remove")); });
    auto client = removal.client(fixture);
    const auto authorised = client->authorizeRemovalPackage(PolicyProductScope::guardianRemove);
    ASSERT_TRUE(authorised.has_value()) << describe(authorised.error());
    EXPECT_EQ(authorised->first, removal.package());
    EXPECT_EQ(authorised->second, kTransaction);

    const auto sent = fixture.daemon.lastArgument<policy::PolicyProductMaintenanceRequestV2>(S::requestProductMaintenanceTicket);
    ASSERT_TRUE(sent.has_value());
    // Computed from the bytes rather than copied from the identity, so the check also covers the
    // path from the file through the identity to the request.
    const std::string digest = platform::crypto::sha256Hex(kPackage);
    EXPECT_EQ(sent->scope(), "guardian_remove");
    // The manifest digest and the lifecycle declaration digest below both come from the identity's
    // single removal_lifecycle_sha256 entry, hence the same letter in both.
    EXPECT_EQ(sent->manifestSHA256(), std::string(64, 'f'));
    const auto& request = sent->request();
    EXPECT_EQ(request.kind(), "service_remove");
    EXPECT_EQ(request.packageIdentifier(), "com.quenlith.pkg.policy-removal");
    EXPECT_EQ(request.lifecycleSchema(), 1);
    EXPECT_EQ(request.lifecycleDeclarationSHA256(), std::string(64, 'f'));
    EXPECT_EQ(request.lifecycleClientCDHash(), std::string(64, 'c'));
    // The bundle version "+12" read as a number.
    EXPECT_EQ(request.controllerBuild(), 12);
    // Measured from the signed bundle on disk, unlike removal_client_cdhash, which is copied from
    // the identity. The request carries both, and they must not be swapped.
    EXPECT_EQ(request.controllerCDHash(), *platform::bundle::codeDirectoryHash(removal.tree.layout(), removal.bundle()));
    EXPECT_EQ(request.artifactProvenance(), "sealed-app-remover:" + digest);
    EXPECT_EQ(request.flatPackageSHA256(), digest);
    // A removal offers no new daemon. The candidate build is therefore 0 and both candidate
    // digests are absent, although the identity does name build 47 and digests for the daemon and
    // its property list.
    EXPECT_EQ(request.candidateServiceBuild(), 0);
    EXPECT_EQ(request.candidateDaemonSHA256(), std::nullopt);
    EXPECT_EQ(request.candidatePlistSHA256(), std::nullopt);
    EXPECT_EQ(request.protocolMajor(), 1);
    EXPECT_EQ(request.maximumMinor(), 2);
    EXPECT_EQ(request.acceptedStateSchemas(), (std::vector<std::int64_t>{1, 2}));
    EXPECT_EQ(client->removalPackage(), removal.package());
}

// The whole version has to be a number: "12a" is not read as 12 but falls back to 1. The call
// still succeeds, so an odd version does not stop a removal. It also covers the product_erase
// scope, which the test above does not ask for.
TEST(PolicyClientRemovalTest, ABundleVersionThatIsNoNumberGivesControllerBuildOne) {
    RemovalFixture removal("12a");
    ClientFixture fixture;
    fixture.daemon.on(S::requestProductMaintenanceTicket,
                      [](const xpc::ArchiveValue&) { return ScriptedDaemon::reply(ticket("product_erase")); });
    ASSERT_TRUE(removal.client(fixture)->authorizeRemovalPackage(PolicyProductScope::productErase).has_value());
    const auto sent = fixture.daemon.lastArgument<policy::PolicyProductMaintenanceRequestV2>(S::requestProductMaintenanceTicket);
    EXPECT_EQ(sent->request().controllerBuild(), 1);
    EXPECT_EQ(sent->scope(), "product_erase");
}

// Separates the ways a ticket request can fail. A wrong scope asked for is incompatible and sends
// nothing; an ok answer that does not fit the request is unavailable; a refusal by the daemon
// keeps its own result code, so that the caller can tell that maintenance is active.
TEST(PolicyClientRemovalTest, RefusedTicketsAndReplies) {
    const struct {
        const char* name;
        PolicyProductScope scope;
        // No answer is scripted where none should be needed; the expected count of 0 then proves
        // that the client refused by itself.
        std::optional<ScriptedDaemon::Answer> answer;
        PolicyRemovalError error;
        int sent;
    } cases[] = {
        {"an update is no removal", PolicyProductScope::productUpdate, std::nullopt, PolicyClientError::incompatible(), 0},
        {"a ticket for another scope", PolicyProductScope::guardianRemove, ScriptedDaemon::reply(ticket("product_remove")),
         PolicyClientError::unavailable(), 1},
        {"a ticket without a canonical transaction", PolicyProductScope::productRemove,
         ScriptedDaemon::reply(ticket("product_remove", "3F2B9A4E-8C1D-4E7F-9A6B-2C5D8E1F4A7B")),
         PolicyClientError::unavailable(), 1},
        {"a ticket without a transaction", PolicyProductScope::productRemove,
         ScriptedDaemon::reply(ticket("product_remove", std::nullopt)), PolicyClientError::unavailable(), 1},
        {"a refusal", PolicyProductScope::productRemove,
         ScriptedDaemon::reply(policy::PolicyProductMaintenanceResultV2(
             ScriptedDaemon::result(PolicyResultCode::maintenanceActive), std::nullopt)),
         PolicyClientError::rejected(PolicyResultCode::maintenanceActive), 1},
    };
    // No case changes the bundle, so one serves them all. The daemon fixture is made anew for each
    // case, which starts its call counts at zero.
    RemovalFixture removal;
    for (const auto& c : cases) {
        ClientFixture fixture;
        if (c.answer) {
            fixture.daemon.on(S::requestProductMaintenanceTicket, [answer = *c.answer](const xpc::ArchiveValue&) { return answer; });
        }
        EXPECT_EQ(removal.client(fixture)->authorizeRemovalPackage(c.scope).error(), c.error) << c.name;
        EXPECT_EQ(fixture.daemon.calls(S::requestProductMaintenanceTicket), c.sent) << c.name;
    }
}

// A package that is not exactly the sealed one fails before anything is sent.
TEST(PolicyClientRemovalTest, AChangedOrUnstablePackageFailsAtOnce) {
    // Each change is applied to a complete, signed bundle just before the client is made, so the
    // client meets a package that no longer fits its identity.
    const std::pair<const char*, std::function<void(const RemovalFixture&)>> changes[] = {
        {"one byte changed",
         [](const RemovalFixture& r) {
             // The final newline becomes an exclamation mark, so the file keeps its 30 bytes and a
             // comparison of sizes alone would pass; the digest has to catch it. The path is made
             // relative because the tree's write takes paths below its root.
             r.tree.write(stdfs::relative(r.package(), r.tree.path("")).string(), "offline remover package bytes!");
         }},
        {"hard-linked", [](const RemovalFixture& r) { stdfs::create_hard_link(r.package(), r.tree.path("second.pkg")); }},
        {"a FIFO",
         [](const RemovalFixture& r) {
             // Opening a FIFO for reading normally blocks until a writer appears, and none comes
             // here. A client that opened the package without regard to its type would hang, which
             // the time limit below is there to show.
             stdfs::remove(r.package());
             ASSERT_EQ(::mkfifo(r.package().c_str(), 0644), 0);
         }},
        {"missing", [](const RemovalFixture& r) { stdfs::remove(r.package()); }},
    };
    for (const auto& [name, change] : changes) {
        // Made for each case because the changes damage or delete the package.
        RemovalFixture removal;
        change(removal);
        ClientFixture fixture;
        auto client = removal.client(fixture);
        const auto started = std::chrono::steady_clock::now();
        EXPECT_FALSE(client->authorizeRemovalPackage(PolicyProductScope::guardianRemove).has_value()) << name;
        EXPECT_FALSE(client->removalPackage().has_value()) << name;
        EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5)) << name;
        // Not even a connection is opened, so the package is checked before the transport is used
        // at all.
        EXPECT_EQ(fixture.daemon.connections(), 0) << name;
    }
}

// A ticket left in place holds Guardian in maintenance, so a withdrawal refused because Guardian was busy
// (which changes nothing) is asked again within a short window; any other answer is final at once.
TEST(PolicyClientRemovalTest, AWithdrawalRefusedAsBusyIsAskedAgain) {
    const auto answer = [](PolicyResultCode code) { return ScriptedDaemon::reply(ScriptedDaemon::result(code)); };
    const struct {
        const char* name;
        std::vector<ScriptedDaemon::Answer> answers;
        bool withdrawn;
        // A range rather than one number, because the count of repeats depends on real time. The
        // cases with a definite answer use the same number twice and so stay exact.
        int fewestSent;
        int mostSent;
    } cases[] = {
        {"busy, then withdrawn", {answer(PolicyResultCode::busy), answer(PolicyResultCode::ok)}, true, 2, 2},
        {"rate limited, then withdrawn", {answer(PolicyResultCode::rateLimited), answer(PolicyResultCode::ok)}, true, 2, 2},
        // Asked again 550 ms apart within 2 s: at most four times, fewer when each answer is slow.
        {"busy throughout", {answer(PolicyResultCode::busy)}, false, 2, 4},
        {"a mismatch is final", {answer(PolicyResultCode::settingsTicketMismatch), answer(PolicyResultCode::ok)}, false, 1, 1},
    };
    for (const auto& c : cases) {
        ClientFixture fixture;
        // The case that is busy throughout scripts one answer for two to four requests, so it
        // relies on the last answer of a sequence being repeated. With requests at about 0, 550,
        // 1100 and 1650 ms, a fifth at 2200 ms would fall outside the 2 s window.
        fixture.daemon.sequence(S::cancelSettingsMaintenanceTicket, c.answers);
        const auto withdrawn = fixture.client()->cancelSettingsMaintenance(kTransaction);
        EXPECT_EQ(withdrawn.has_value(), c.withdrawn) << c.name;
        EXPECT_GE(fixture.daemon.calls(S::cancelSettingsMaintenanceTicket), c.fewestSent) << c.name;
        EXPECT_LE(fixture.daemon.calls(S::cancelSettingsMaintenanceTicket), c.mostSent) << c.name;
    }
}

// Covers the order of a data removal, begin and then finish with the transaction that begin
// returned, and then the withdrawal of a ticket on the same connection.
TEST(PolicyClientRemovalTest, DataRemovalAndTicketCancellation) {
    ClientFixture fixture;
    auto client = fixture.client();
    // The first answer is ok but names no transaction. Without one the removal could not be
    // finished later, so the client reports unavailable instead of success; the second answer
    // carries it.
    fixture.daemon.sequence(S::beginDataRemoval,
                            {ScriptedDaemon::reply(ScriptedDaemon::result(PolicyResultCode::ok)),
                             ScriptedDaemon::reply(ScriptedDaemon::result(PolicyResultCode::ok, 0, kTransaction))});
    EXPECT_EQ(client->beginDataRemoval().error(), PolicyClientError::unavailable());
    EXPECT_EQ(client->beginDataRemoval(), kTransaction);
    ASSERT_TRUE(client->finishDataRemoval(kTransaction).has_value());
    EXPECT_EQ(fixture.daemon.lastArgument<policy::PolicyLeaseActionRequestV1>(S::finishDataRemoval)->transactionID(),
              kTransaction);

    // Taken before the withdrawals to show two things: the malformed transaction is refused
    // without a call, and the valid one travels on the connection that is already open.
    const int connections = fixture.daemon.connections();
    EXPECT_EQ(client->cancelSettingsMaintenance("3F2B9A4E-8C1D-4E7F-9A6B-2C5D8E1F4A7B").error(), PolicyClientError::unavailable());
    EXPECT_EQ(fixture.daemon.calls(S::cancelSettingsMaintenanceTicket), 0);
    ASSERT_TRUE(client->cancelSettingsMaintenance(kTransaction).has_value());
    EXPECT_EQ(fixture.daemon.calls(S::cancelSettingsMaintenanceTicket), 1);
    EXPECT_EQ(fixture.daemon.connections(), connections);

    ClientFixture older;
    // This daemon announces one capability, and not one for data removal. Both calls end as
    // incompatible, which the caller can tell from the unavailable of a malformed answer.
    older.daemon.setCapabilities({"health_snapshot_v2"});
    EXPECT_EQ(older.client()->beginDataRemoval().error(), PolicyClientError::incompatible());
    EXPECT_EQ(older.client()->finishDataRemoval(kTransaction).error(), PolicyClientError::incompatible());
}

} // namespace
} // namespace quenlith::clients::test

namespace quenlith::clients::test {
namespace {

// The stage request names the stage, is asked once (a written copy refuses a second), and its
// answers become a line for the user; a daemon without the capability is not asked.
TEST(RemovalHelperStage, TheAnswerIsTheStagesOrWhyNot) {
    using policy::PolicyRemovalHelperStageResultV1;
    using policy::PolicyResultCode;
    // The stage's folder name ends in the transaction.
    const std::string stage = "/private/tmp/Quenlith-removal-" + kTransaction;
    ClientFixture fixture;
    auto capabilities = ScriptedDaemon::allCapabilities();
    // Not part of the fixture's standard capabilities, so it is added here; the last part of this
    // test uses a plain fixture as the daemon that lacks it.
    capabilities.push_back("removal_helper_stage_v1");
    fixture.daemon.setCapabilities(capabilities);
    // One answer for each call of asked() below, in the same order: prepared, refused with a
    // reason, rate limited, and a dropped connection.
    fixture.daemon.sequence(
        S::stageRemovalHelper,
        {ScriptedDaemon::reply(PolicyRemovalHelperStageResultV1(PolicyResultCode::ok)),
         ScriptedDaemon::reply(PolicyRemovalHelperStageResultV1(PolicyResultCode::ok, std::string("unsafe_stage"))),
         ScriptedDaemon::reply(PolicyRemovalHelperStageResultV1(PolicyResultCode::rateLimited)),
         ScriptedDaemon::drop()});
    const auto client = fixture.client();
    // Folds success and error into one string, so that each step below compares a single value.
    // Every call sends a new request and takes the next scripted answer.
    const auto asked = [&] {
        const auto answer = client->stageRemovalHelper(stage);
        return answer ? std::string("ok") : answer.error();
    };
    EXPECT_EQ(asked(), "ok");
    const auto request = fixture.daemon.lastArgument<policy::PolicyRemovalHelperStageRequestV1>(S::stageRemovalHelper);
    ASSERT_TRUE(request);
    EXPECT_EQ(request->stage(), stage);
    // The result code here is ok, yet the call fails: a reason beside the code means that the
    // stage was refused. A caller that looked at the code alone would take this for success.
    EXPECT_EQ(asked(), "Guardian could not prepare the removal: The removal's temporary folder is not a private "
                       "folder of yours. Start the removal again.");
    EXPECT_EQ(asked(), "Guardian could not prepare the removal: Guardian was asked too often. Start the removal "
                       "again in a moment.");
    // Only the beginning is compared, since the rest describes the transport's error.
    EXPECT_TRUE(asked().starts_with("Guardian did not answer: "));
    // Four calls of asked() gave exactly four requests. That covers the rate-limited answer too:
    // unlike a ticket withdrawal, a stage request is not repeated after it.
    EXPECT_EQ(fixture.daemon.calls(S::stageRemovalHelper), 4) << "a dropped connection is not asked again";

    // Each of Guardian's refusals of a copy reads as its own sentence.
    ClientFixture refusals;
    refusals.daemon.setCapabilities(capabilities);
    // The order has to match the sentences below, because the loop pairs them by position. The
    // first two refusals come as result codes, the others as a reason beside an ok code.
    refusals.daemon.sequence(
        S::stageRemovalHelper,
        {ScriptedDaemon::reply(PolicyRemovalHelperStageResultV1(PolicyResultCode::settingsTicketRequired)),
         ScriptedDaemon::reply(PolicyRemovalHelperStageResultV1(PolicyResultCode::settingsTicketMismatch)),
         ScriptedDaemon::reply(PolicyRemovalHelperStageResultV1(PolicyResultCode::ok, std::string("ticket_used"))),
         ScriptedDaemon::reply(PolicyRemovalHelperStageResultV1(PolicyResultCode::ok, std::string("low_disk_space"))),
         ScriptedDaemon::reply(PolicyRemovalHelperStageResultV1(PolicyResultCode::ok, std::string("something_new")))});
    const auto refusalsClient = refusals.client();
    const std::string prefix = "Guardian could not prepare the removal: ";
    // The last reason is one the client has no sentence for. It is quoted in brackets, so the user
    // still gets something to report.
    const std::vector<std::string> sentences = {
        "Guardian has no removal of yours under way. Start the removal again.",
        "Another user's removal is under way. Wait until it has finished, then start the removal again.",
        "Guardian has already prepared the update helper for this removal. Start the removal again.",
        "There is not enough free disk space: Guardian leaves at least 256 MiB free. Free some space, then start the "
        "removal again.",
        "Guardian refused (something_new).",
    };
    for (const auto& sentence : sentences) {
        const auto answer = refusalsClient->stageRemovalHelper(stage);
        ASSERT_FALSE(answer);
        EXPECT_EQ(answer.error(), prefix + sentence);
    }

    // A count of 0 shows that the missing capability is noticed before the request goes out; the
    // user gets the same opening words as for a dropped connection.
    ClientFixture older;
    const auto answer = older.client()->stageRemovalHelper(stage);
    ASSERT_FALSE(answer);
    EXPECT_TRUE(answer.error().starts_with("Guardian did not answer: ")) << answer.error();
    EXPECT_EQ(older.daemon.calls(S::stageRemovalHelper), 0);
}

} // namespace
} // namespace quenlith::clients::test

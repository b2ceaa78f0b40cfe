/*
 * Tests the lifecycle journal first as a value and then as a file on disk. The value tests start
 * from a journal that is valid for its operation, change it, and check validation, the recovery
 * decision, the canonical bytes, the legacy form and the policy digest. The file tests write and
 * load through a transaction made by TransactionFixture, whose transaction directory has to be
 * made before the first write. Injected failures and spoiled files then show which journal is left
 * and which error comes back. Most outcomes are compared as the short text from codeOf, with "ok"
 * for success.
 */
#include <sys/stat.h>

#include <functional>

#include <gtest/gtest.h>

#include "policy_lifecycle/policy_lifecycle_journal.hpp"
#include "transaction_fixture.hpp"

namespace quenlith::testing::lifecycle {
namespace {

using quenlith::lifecycle::PolicyActiveRepairProof;
using quenlith::lifecycle::PolicyJournalWriteStep;
using quenlith::lifecycle::PolicyLegacyProductState;
using quenlith::lifecycle::PolicyLifecycleJournal;
using quenlith::lifecycle::PolicyLifecycleRecoveryAction;
using quenlith::lifecycle::PolicyProductTransactionState;
using Operation = quenlith::lifecycle::PolicyLifecycleOperation;
using Phase = quenlith::lifecycle::PolicyLifecyclePhase;
using Scope = policy::PolicyProductScope;
using Action = PolicyLifecycleRecoveryAction;

// Serves as both transaction id and session id. It contains letters, so its upper-case form is a
// different string, which the rules below use as an id that must be refused.
const std::string kID = "3f6c2a1e-9b8d-4e7f-a1b2-0123456789ab";
// Has the shape of a lower-case SHA-256 in hex: 64 characters. Giving the fields of one journal
// different characters lets an equality check notice two swapped digests.
std::string hex(char c) { return std::string(64, c); }

// Sets what a valid product half needs and leaves lifecycleClientCDHash and createdRuntimeParent
// unset, so that tests can tell an absent member from one that was written.
PolicyProductTransactionState productState() {
    PolicyProductTransactionState p;
    p.manifestSHA256 = hex('a');
    p.stagingDevice = 2049;
    p.stagingInode = 77;
    p.candidateApplicationSHA256 = hex('b');
    return p;
}

// The remaining time sits exactly on the accepted limit: 28800000 ms is 8 x 3600 x 1000, or 8
// hours. The rule table adds 1 ms to it and expects a refusal, so raising this value would make
// the base journal itself invalid.
PolicyActiveRepairProof proof() { return PolicyActiveRepairProof{kID, 3, 28800000, hex('9')}; }

// A valid journal of each operation.
PolicyLifecycleJournal journal(Operation operation) {
    // Members not set below stay absent, and that matters as much as those that are set:
    // validation also refuses members that do not belong to the operation.
    PolicyLifecycleJournal j;
    j.transactionID = kID;
    j.operation = operation;
    j.phase = Phase::prepared;
    // A removal installs nothing, and a removal journal that names candidate digests is refused.
    if (operation != Operation::remove) {
        j.candidateDaemonSHA256 = hex('1');
        j.candidatePlistSHA256 = hex('2');
    }
    // The digests of the build being replaced. A repair is refused without the prior plist, while
    // an update stays valid with the prior daemon alone.
    if (operation == Operation::update || operation == Operation::corruptStateRepair) {
        j.priorDaemonSHA256 = hex('3');
        j.priorPlistSHA256 = hex('4');
    }
    // Repair and removal have to name the policy and its mirror. An install may not carry these
    // digests, and an update may do so when it also has a product half.
    if (operation == Operation::corruptStateRepair || operation == Operation::remove) {
        j.priorPolicySHA256 = hex('5');
        j.priorPolicyMirrorSHA256 = hex('6');
    }
    // These two operations enrol a controller. 501 is accepted and 500 is refused, so the value
    // lies right at the lower bound.
    if (operation == Operation::install || operation == Operation::corruptStateRepair) {
        j.enrollmentControllerUID = 501;
    }
    // This operation is refused without a proof, and an install is refused with one.
    if (operation == Operation::activeSameByteRepair) {
        j.activeRepairProof = proof();
    }
    return j;
}

// One row of the validation table: change is applied to a fresh journal(operation), and valid says
// whether validate() must still accept the result.
struct Rule {
    const char* name;
    Operation operation;
    std::function<void(PolicyLifecycleJournal&)> change;
    bool valid;
};

// The first five rows change nothing and show that each base journal is valid, which the other
// rows rely on: a refusal there can then be put down to the row's change. Several rows come in
// pairs around a limit or a condition, such as product_erase with and without a removal
// controller. A new rule should get both an accepted and a refused row.
TEST(Journal, ValidationRules) {
    const std::vector<Rule> rules = {
        {"install", Operation::install, [](auto&) {}, true},
        {"update", Operation::update, [](auto&) {}, true},
        {"corrupt state repair", Operation::corruptStateRepair, [](auto&) {}, true},
        {"active same-byte repair", Operation::activeSameByteRepair, [](auto&) {}, true},
        {"remove", Operation::remove, [](auto&) {}, true},
        {"schema 2", Operation::update, [](auto& j) { j.schema = 2; }, false},
        {"upper-case id", Operation::update, [](auto& j) { j.transactionID = "3F6C2A1E-9B8D-4E7F-A1B2-0123456789AB"; }, false},
        {"upper-case digest", Operation::update, [](auto& j) { j.priorDaemonSHA256 = std::string(64, 'A'); }, false},
        {"short digest", Operation::update, [](auto& j) { j.candidatePlistSHA256 = std::string(63, 'a'); }, false},
        {"guardian_remove", Operation::remove, [](auto& j) { j.removalScope = Scope::guardianRemove; }, true},
        {"guardian_remove with a removal controller", Operation::remove,
         [](auto& j) { j.removalScope = Scope::guardianRemove, j.removalControllerUID = 501; }, false},
        {"product_erase with a removal controller", Operation::remove,
         [](auto& j) { j.removalScope = Scope::productErase, j.removalControllerUID = 501; }, true},
        {"product_erase without a removal controller", Operation::remove,
         [](auto& j) { j.removalScope = Scope::productErase; }, false},
        {"product_remove with controller 500", Operation::remove,
         [](auto& j) { j.removalScope = Scope::productRemove, j.removalControllerUID = 500; }, false},
        {"removal scope product_update", Operation::remove, [](auto& j) { j.removalScope = Scope::productUpdate; }, false},
        {"update with scope product_update", Operation::update, [](auto& j) { j.removalScope = Scope::productUpdate; }, false},
        {"update with a removal scope", Operation::update, [](auto& j) { j.removalScope = Scope::guardianRemove; }, false},
        {"removal controller without scope", Operation::remove, [](auto& j) { j.removalControllerUID = 501; }, false},
        {"product half", Operation::update, [](auto& j) { j.product = productState(); }, true},
        {"product staging inode 0", Operation::update,
         [](auto& j) { j.product = productState(), j.product->stagingInode = 0; }, false},
        {"product upper-case manifest digest", Operation::update,
         [](auto& j) { j.product = productState(), j.product->manifestSHA256 = std::string(64, 'A'); }, false},
        {"product 40-character cdhash", Operation::update,
         [](auto& j) { j.product = productState(), j.product->lifecycleClientCDHash = std::string(40, 'a'); }, false},
        {"product cdhash", Operation::update,
         [](auto& j) { j.product = productState(), j.product->lifecycleClientCDHash = hex('c'); }, true},
        {"install without candidate plist", Operation::install, [](auto& j) { j.candidatePlistSHA256.reset(); }, false},
        {"install with policy digests", Operation::install,
         [](auto& j) { j.priorPolicySHA256 = hex('5'), j.priorPolicyMirrorSHA256 = hex('6'); }, false},
        {"install without enrolment", Operation::install, [](auto& j) { j.enrollmentControllerUID.reset(); }, false},
        {"install enrolling uid 500", Operation::install, [](auto& j) { j.enrollmentControllerUID = 500; }, false},
        {"install with a proof", Operation::install, [](auto& j) { j.activeRepairProof = proof(); }, false},
        {"install in payload_removed", Operation::install, [](auto& j) { j.phase = Phase::payloadRemoved; }, false},
        {"update with policy digests, no product", Operation::update,
         [](auto& j) { j.priorPolicySHA256 = hex('5'), j.priorPolicyMirrorSHA256 = hex('6'); }, false},
        {"update with policy digests and product", Operation::update,
         [](auto& j) {
             // The previous row sets the same two digests without a product half and is refused.
             // Adding the product here is what makes them allowed.
             j.priorPolicySHA256 = hex('5'), j.priorPolicyMirrorSHA256 = hex('6');
             j.product = productState();
         },
         true},
        {"update with one prior plist", Operation::update, [](auto& j) { j.priorPlistSHA256.reset(); }, true},
        {"update enrolling", Operation::update, [](auto& j) { j.enrollmentControllerUID = 501; }, false},
        {"repair without prior plist", Operation::corruptStateRepair, [](auto& j) { j.priorPlistSHA256.reset(); }, false},
        {"repair without mirror digest", Operation::corruptStateRepair, [](auto& j) { j.priorPolicyMirrorSHA256.reset(); }, false},
        {"active repair without proof", Operation::activeSameByteRepair, [](auto& j) { j.activeRepairProof.reset(); }, false},
        {"active repair revision 0", Operation::activeSameByteRepair, [](auto& j) { j.activeRepairProof->sessionRevision = 0; }, false},
        {"active repair 1 ms over the longest session", Operation::activeSameByteRepair,
         [](auto& j) { j.activeRepairProof->maximumRemainingMS = 28800001; }, false},
        {"active repair upper-case session id", Operation::activeSameByteRepair,
         [](auto& j) { j.activeRepairProof->sessionID = "3F6C2A1E-9B8D-4E7F-A1B2-0123456789AB"; }, false},
        {"remove with candidate digests", Operation::remove,
         [](auto& j) { j.candidateDaemonSHA256 = hex('1'), j.candidatePlistSHA256 = hex('2'); }, false},
        {"remove without policy digests", Operation::remove, [](auto& j) { j.priorPolicySHA256.reset(); }, false},
        {"remove in candidate_installed", Operation::remove, [](auto& j) { j.phase = Phase::candidateInstalled; }, false},
        {"remove in candidate_healthy", Operation::remove, [](auto& j) { j.phase = Phase::candidateHealthy; }, false},
        {"remove in payload_removed", Operation::remove, [](auto& j) { j.phase = Phase::payloadRemoved; }, true},
    };
    // Each row gets its own journal, so changes do not add up. All refusals share the code
    // invalidJournal, which makes the row name in the trace the way to find the failing rule.
    for (const auto& rule : rules) {
        SCOPED_TRACE(rule.name);
        auto j = journal(rule.operation);
        rule.change(j);
        EXPECT_EQ(codeOf(j.validate()), rule.valid ? "ok" : "invalidJournal");
    }
}

// Checks from which phase an interrupted run is completed rather than undone. The product half
// moves that point: an update in candidate_healthy finishes forward without a product but rolls
// back with one, where cleaned and committed go forward. The operation counts too, since an
// install in cleaned without a product rolls back. rolled_back gives finishRollback, because only
// the end of the rollback remains.
TEST(Journal, RecoveryDecision) {
    struct Case {
        Operation operation;
        bool product;
        Phase phase;
        Action action;
    };
    const std::vector<Case> cases = {
        {Operation::update, false, Phase::committed, Action::finishForward},
        {Operation::update, false, Phase::rolledBack, Action::finishRollback},
        {Operation::update, false, Phase::rollingBack, Action::rollback},
        {Operation::update, false, Phase::candidateHealthy, Action::finishForward},
        {Operation::update, false, Phase::appInstalled, Action::rollback},
        {Operation::update, false, Phase::priorStopped, Action::rollback},
        {Operation::install, false, Phase::cleaned, Action::rollback},
        {Operation::remove, false, Phase::payloadRemoved, Action::finishForward},
        // A removal holds its approval until it has finished: forward once prepared.
        {Operation::remove, false, Phase::prepared, Action::finishForward},
        {Operation::remove, false, Phase::priorStopped, Action::finishForward},
        {Operation::remove, false, Phase::preparing, Action::rollback},
        {Operation::remove, false, Phase::rollingBack, Action::rollback},
        {Operation::update, true, Phase::cleaned, Action::finishForward},
        {Operation::update, true, Phase::committed, Action::finishForward},
        {Operation::update, true, Phase::rolledBack, Action::finishRollback},
        {Operation::update, true, Phase::candidateHealthy, Action::rollback},
        {Operation::update, true, Phase::verified, Action::rollback},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << policy::toString(c.operation) << (c.product ? " with product " : " ")
                                          << policy::toString(c.phase));
        auto j = journal(c.operation);
        if (c.product) {
            j.product = productState();
        }
        // The phase is set last, on a journal that is otherwise complete, because recoveryAction()
        // answers with an error for an invalid journal, as the check after the loop shows.
        j.phase = c.phase;
        const auto action = j.recoveryAction();
        ASSERT_TRUE(action) << action.error().message;
        EXPECT_EQ(*action, c.action);
    }
    // An invalid journal must not lead to any action: a default of rolling back or finishing
    // forward would change the system on the word of a record that cannot be relied on.
    auto invalid = journal(Operation::update);
    invalid.schema = 0;
    EXPECT_EQ(codeOf(invalid.recoveryAction()), "invalidJournal");
}

// The same members with the top-level keys in reverse order.
std::string reversedKeys(const std::string& bytes) {
    const auto value = Value::parse(bytes);
    std::vector<std::pair<std::string, Value>> members;
    for (const auto& [key, member] : value.items()) {
        members.emplace_back(key, member);
    }
    // ordered_json keeps the order of insertion, whereas nlohmann's plain json sorts its keys and
    // would undo the reversal. Each member is carried over whole, so the keys inside nested
    // objects keep their order.
    nlohmann::ordered_json reordered = nlohmann::ordered_json::object();
    for (auto it = members.rbegin(); it != members.rend(); ++it) {
        reordered[it->first] = nlohmann::ordered_json::parse(it->second.dump());
    }
    return reordered.dump();
}

// A journal with every kind of member.
PolicyLifecycleJournal fullJournal() {
    // An update is the base because it may carry policy digests together with a product half.
    // Setting those digests without the product would make the journal invalid.
    auto j = journal(Operation::update);
    j.priorPolicySHA256 = hex('5');
    j.priorPolicyMirrorSHA256 = hex('6');
    j.product = productState();
    j.product->lifecycleClientCDHash = hex('c');
    // An explicit false, unlike an unset value, has to appear in the bytes. The canonical form
    // test looks for it, and the product half test checks that an unset one is left out.
    j.product->createdRuntimeParent = false;
    return j;
}

// Decoding accepts one spelling of a journal. The variants below include documents that an
// ordinary JSON parser would read as the same content, and these must be refused just like broken
// ones.
TEST(Journal, CanonicalFormRoundTripsAndNothingElseDecodes) {
    const auto j = fullJournal();
    const std::string bytes = *j.canonical();
    // active_repair_proof would sort before this key, but it is unset and so is not written at
    // all. The null variant below checks the other side: an unset member spelled out as null is
    // refused.
    EXPECT_TRUE(bytes.starts_with("{\"candidate_daemon_sha256\":"));
    // The keys inside the product half are in camel case, unlike the top-level ones, and the whole
    // object is compact and sorted. Renaming one of them changes the stored format.
    EXPECT_NE(bytes.find("\"product\":{\"candidateApplicationSHA256\":\"" + hex('b') +
                         "\",\"createdRuntimeParent\":false,\"legacyLifecycleOwner\":false,\"lifecycleClientCDHash\":"),
              std::string::npos);
    EXPECT_EQ(PolicyLifecycleJournal::decodeCanonical(bytes), j);

    // Changes the first match only, so replacing "{" inserts a member at the very start of the
    // document. Text that is not found makes std::string::replace throw, so a variant cannot
    // silently stay equal to the valid bytes.
    auto replace = [&](const std::string& from, const std::string& to) {
        std::string changed = bytes;
        changed.replace(changed.find(from), from.size(), to);
        return changed;
    };
    const std::vector<std::pair<const char*, std::string>> variants = {
        {"keys in another order", reversedKeys(bytes)},
        {"whitespace", replace("\"schema\":1", "\"schema\": 1")},
        {"an escaped character", replace("\"phase\":\"prepared\"", "\"phase\":\"prep\\u0061red\"")},
        {"an escaped slash in an unknown member", replace("{", "{\"a\\/b\":1,")},
        {"explicit null", replace("{", "{\"active_repair_proof\":null,")},
        {"a final line feed", bytes + "\n"},
        {"schema 1.0", replace("\"schema\":1", "\"schema\":1.0")},
        {"duplicate key", replace("\"schema\":1", "\"schema\":1,\"schema\":1")},
        {"unknown phase", replace("\"phase\":\"prepared\"", "\"phase\":\"Prepared\"")},
        {"not JSON", "{"},
        {"empty", ""},
    };
    for (const auto& [name, document] : variants) {
        SCOPED_TRACE(name);
        EXPECT_EQ(codeOf(PolicyLifecycleJournal::decodeCanonical(document)), "invalidJournal");
    }
}

TEST(Journal, ProductHalfAndBridgeStateDecoding) {
    using quenlith::lifecycle::legacyProductStateFromJSON;
    using quenlith::lifecycle::productStateFromJSON;
    auto value = quenlith::lifecycle::toJSON(productState());
    EXPECT_FALSE(value.contains("createdRuntimeParent"));
    EXPECT_EQ(productStateFromJSON(value), productState());

    // legacyLifecycleOwner is false here, yet it may not be left out: a missing required member is
    // an error and is not read as the default.
    auto withoutOwner = value;
    withoutOwner.erase("legacyLifecycleOwner");
    EXPECT_FALSE(productStateFromJSON(withoutOwner));
    // The right digits as a string are still refused, because numbers are not converted from text.
    auto wrongType = value;
    wrongType["stagingDevice"] = "2049";
    EXPECT_FALSE(productStateFromJSON(wrongType));

    const PolicyLegacyProductState legacy{kID, 10, 11, productState(), hex('5'), hex('6')};
    auto legacyValue = quenlith::lifecycle::toJSON(legacy);
    EXPECT_EQ(legacyProductStateFromJSON(legacyValue), legacy);
    // The product half nested in the bridge state is decoded by the same strict standard, and a
    // member missing there makes the whole state fail to decode.
    legacyValue["product"].erase("stagingDevice");
    EXPECT_FALSE(legacyProductStateFromJSON(legacyValue));
}

TEST(Journal, LegacyFormDropsTheNewerMembers) {
    auto j = fullJournal();
    // Turning an update into a removal leaves the candidate digests in place, a mix that
    // validate() would refuse. legacy() is tested purely as a copy with members dropped, so one
    // journal can hold all the members of interest at once.
    j.operation = Operation::remove;
    j.removalScope = Scope::productErase;
    j.removalControllerUID = 501;
    const auto legacy = j.legacy();
    // The condition is true as soon as one of the five is still set, so this passes only when all
    // of them have been dropped.
    EXPECT_FALSE(legacy.priorPolicySHA256 || legacy.priorPolicyMirrorSHA256 || legacy.product || legacy.removalScope ||
                 legacy.removalControllerUID);
    EXPECT_EQ(legacy.priorDaemonSHA256, j.priorDaemonSHA256);
    EXPECT_EQ(legacy.candidatePlistSHA256, j.candidatePlistSHA256);
    EXPECT_EQ(legacy.phase, j.phase);
}

// The digest identifies a session by what was agreed at its start, so it has to stay the same
// while the session runs and change when its terms do.
TEST(Journal, ImmutablePolicyDigestIgnoresWhatRunsDown) {
    policy::PolicyActiveSession session;
    session.sessionID = kID;
    session.armRequestID = "4f6c2a1e-9b8d-4e7f-a1b2-0123456789ab";
    session.goal = "Write the report";
    session.initialDurationMS = 3600000;
    session.remainingMS = 3600000;
    session.authorityServiceBuild = "47";
    session.authorityBinarySHA256 = hex('d');
    session.requiredPlanes = {"applications"};
    const auto digest = quenlith::lifecycle::immutablePolicySHA256(session);
    // The comparisons below say something only if a digest was really made, so a failure ends the
    // test here.
    ASSERT_TRUE(digest);

    // These members change as time passes or the machine restarts. Remaining time drops from
    // 3600000 to 10 ms, and the digest must still be equal. A new session member belongs here if
    // it runs down, or with the goal below if it is fixed.
    auto later = session;
    later.remainingMS = 10;
    later.bootSessionID = "other";
    later.continuousCheckpointNS = 99;
    later.browserUnhealthyUsedMS = 5;
    EXPECT_EQ(quenlith::lifecycle::immutablePolicySHA256(later), digest);
    auto changed = session;
    changed.goal = "Read mail";
    EXPECT_NE(quenlith::lifecycle::immutablePolicySHA256(changed), digest);
}

TEST(JournalFile, WritesDurablyLogsAndReadsBack) {
    TransactionFixture f;
    f.makeTransactionDirectory();
    // Declared before the transaction, whose observer keeps a reference to it, so it is destroyed
    // after the transaction.
    std::vector<Phase> observed;
    auto c = f.configuration();
    c.phaseObserver = [&](Phase phase) -> quenlith::lifecycle::PolicyLifecycleResult<void> {
        observed.push_back(phase);
        return {};
    };
    const auto t = f.transaction(std::move(c));
    auto j = journal(Operation::update);
    j.phase = Phase::preparing;
    ASSERT_EQ(codeOf(t->journal().write(j)), "ok");
    j.phase = Phase::prepared;
    ASSERT_EQ(codeOf(t->journal().write(j)), "ok");

    // The second write replaces the first, so loading gives the journal in prepared, while the
    // observer and the log each have one entry per write in the order of the writes.
    EXPECT_EQ(t->journal().load(), j);
    EXPECT_EQ(observed, (std::vector<Phase>{Phase::preparing, Phase::prepared}));
    const auto records = f.log->records();
    ASSERT_EQ(records.size(), 2u);
    // The exact text matters to whoever searches the log. It uses the stored names of operation
    // and phase, not the C++ ones.
    EXPECT_EQ(records[1].message, "action=journal operation=update phase=prepared result=durable");
    EXPECT_EQ(records[1].subsystem, "com.quenlith.guardian");
    EXPECT_EQ(records[1].category, "lifecycle");
    struct stat st {};
    ASSERT_EQ(::stat(f.paths.journalURL.c_str(), &st), 0);
    // The mask drops the file type and keeps the permission, set-id and sticky bits, so the
    // comparison requires exactly read and write for the owner and nothing more.
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(fs::directory_iterator(f.paths.transactionDirectory)->path().filename(), "transaction.json");
}

TEST(JournalFile, AFailedWriteKeepsTheOldJournalAndLeavesNoTemporary) {
    // These are the steps up to and including the rename, so a failure at any of them must leave
    // the old journal in force. syncDirectory is absent because the new journal has already taken
    // its place by then; the next block covers it.
    const std::vector<PolicyJournalWriteStep> steps = {
        PolicyJournalWriteStep::openDirectory, PolicyJournalWriteStep::createTemporary, PolicyJournalWriteStep::write,
        PolicyJournalWriteStep::changeOwner,   PolicyJournalWriteStep::changeMode,      PolicyJournalWriteStep::syncFile,
        PolicyJournalWriteStep::rename,
    };
    for (const auto failing : steps) {
        SCOPED_TRACE(static_cast<int>(failing));
        TransactionFixture f;
        f.makeTransactionDirectory();
        auto c = f.configuration();
        // The first write has to succeed to give an old journal worth keeping. The injector holds
        // a reference to this flag, so setting it later also affects the transaction already
        // built. It returns an errno value, and 0 lets the step go ahead.
        bool armed = false;
        c.journalFailureInjector = [&](PolicyJournalWriteStep step) { return armed && step == failing ? EIO : 0; };
        const auto t = f.transaction(std::move(c));
        auto j = journal(Operation::update);
        ASSERT_EQ(codeOf(t->journal().write(j)), "ok");
        const std::string old = readText(f.paths.journalURL);

        armed = true;
        j.phase = Phase::priorStopped;
        EXPECT_EQ(codeOf(t->journal().write(j)), "unsafeState");
        // The old file is compared byte for byte, and the count that follows must be 1: a second
        // entry would be a temporary left behind by the failed write.
        EXPECT_EQ(readText(f.paths.journalURL), old);
        EXPECT_EQ(std::distance(fs::directory_iterator(f.paths.transactionDirectory), fs::directory_iterator()), 1);
    }
    {
        SCOPED_TRACE("directory sync and observer: the new journal is in place, the error is the result");
        TransactionFixture f;
        f.makeTransactionDirectory();
        auto c = f.configuration();
        c.journalFailureInjector = [](PolicyJournalWriteStep step) { return step == PolicyJournalWriteStep::syncDirectory ? EIO : 0; };
        auto j = journal(Operation::update);
        EXPECT_EQ(codeOf(f.transaction(std::move(c))->journal().write(j)), "unsafeState");
        // A new transaction without the injector reads the file from disk, so the result cannot
        // come from anything the failing one held in memory.
        EXPECT_EQ(f.transaction()->journal().load(), j);

        auto observing = f.configuration();
        observing.phaseObserver = [](Phase) -> quenlith::lifecycle::PolicyLifecycleResult<void> {
            // The observer's error comes back under its own code, not as unsafeState. Since it
            // runs after the write, a caller that gets an error cannot conclude that the old
            // journal is still the current one.
            return std::unexpected(quenlith::lifecycle::PolicyLifecycleError::transaction(PolicyServiceTransactionError::healthFailed));
        };
        j.phase = Phase::priorStopped;
        EXPECT_EQ(codeOf(f.transaction(std::move(observing))->journal().write(j)), "healthFailed");
        EXPECT_EQ(f.transaction()->journal().load(), j);
    }
    {
        SCOPED_TRACE("a journal over 65536 bytes is never written");
        TransactionFixture f;
        f.makeTransactionDirectory();
        auto j = journal(Operation::update);
        // The id alone is longer than 65536 bytes, whatever the other members add. The write is
        // refused with nothing left in the directory, not even a temporary file.
        j.transactionID = std::string(70000, 'a');
        EXPECT_EQ(codeOf(f.transaction()->journal().write(j)), "invalidJournal");
        EXPECT_TRUE(fs::is_empty(f.paths.transactionDirectory));
    }
}

// Each case starts from a journal that loads, then spoils one thing about the file or its content.
// The owner case needs the right to change a file's owner; without it the file would stay
// acceptable and the expectation would fail.
TEST(JournalFile, ReadBackRefusesUnsafeFiles) {
    const std::vector<std::pair<const char*, std::function<void(const TransactionFixture&, const std::string&)>>> cases = {
        {"missing", [](const TransactionFixture& f, const std::string&) { fs::remove(f.paths.journalURL); }},
        {"0 bytes", [](const TransactionFixture& f, const std::string&) { writeFile(f.paths.journalURL, "", 0600); }},
        {"65537 bytes",
         [](const TransactionFixture& f, const std::string& bytes) {
             // Pads the valid bytes with spaces to exactly one byte over the limit of 65536.
             writeFile(f.paths.journalURL, bytes + std::string(65537 - bytes.size(), ' '), 0600);
         }},
        {"mode 0644", [](const TransactionFixture& f, const std::string&) { ::chmod(f.paths.journalURL.c_str(), 0644); }},
        {"two links",
         [](const TransactionFixture& f, const std::string&) {
             // The second name raises the link count to 2 while content, owner and mode stay as
             // they were, so the count is the reason for the refusal.
             fs::create_hard_link(f.paths.journalURL, f.root.path() / "second");
         }},
        {"another owner",
         [](const TransactionFixture& f, const std::string&) { (void)!::chown(f.paths.journalURL.c_str(), kNobody, 0); }},
        {"a link",
         [](const TransactionFixture& f, const std::string&) {
             // The real file keeps its content, owner and mode at its new place. The symbolic link
             // at the journal's path is what has to be refused, even though it leads to a good
             // file.
             fs::rename(f.paths.journalURL, f.root.path() / "journal");
             fs::create_symlink(f.root.path() / "journal", f.paths.journalURL);
         }},
        {"not valid",
         [](const TransactionFixture& f, const std::string&) {
             // File type, mode and size are in order here. An update that enrols a controller
             // breaks a validation rule, so loading has to check the content as well as the file.
             auto j = journal(Operation::update);
             j.enrollmentControllerUID = 501;
             writeFile(f.paths.journalURL, *j.canonical(), 0600);
         }},
    };
    for (const auto& [name, spoil] : cases) {
        SCOPED_TRACE(name);
        TransactionFixture f;
        f.makeTransactionDirectory();
        const auto t = f.transaction();
        ASSERT_EQ(codeOf(t->journal().write(journal(Operation::update))), "ok");
        spoil(f, readText(f.paths.journalURL));
        EXPECT_EQ(codeOf(t->journal().load()), "invalidJournal");
    }
}

// Phase names are written into the journal, so a changed spelling would make a journal already on
// disk unreadable after an upgrade. The loops cover every enumerator, but a round trip would still
// pass after a rename, which is why some spellings are also fixed as literals.
TEST(TransactionCodes, StoredValues) {
    for (const auto operation : policy::allCases<Operation>()) {
        EXPECT_EQ(policy::fromString<Operation>(policy::toString(operation)), operation);
    }
    for (const auto phase : policy::allCases<Phase>()) {
        EXPECT_EQ(policy::fromString<Phase>(policy::toString(phase)), phase);
    }
    EXPECT_EQ(policy::toString(Operation::corruptStateRepair), "corrupt_state_repair");
    EXPECT_EQ(policy::toString(Operation::activeSameByteRepair), "active_same_byte_repair");
    EXPECT_EQ(policy::fromString<Phase>("rolling_back"), Phase::rollingBack);
    EXPECT_EQ(policy::fromString<Phase>("rolled_back"), Phase::rolledBack);
    EXPECT_EQ(policy::toString(Phase::priorStopped), "prior_stopped");
    EXPECT_EQ(policy::toString(Phase::payloadRemoved), "payload_removed");
    // The C++ spelling of the enumerator is not accepted in place of the stored "rolling_back".
    EXPECT_EQ(policy::fromString<Phase>("rollingBack"), std::nullopt);

    using quenlith::lifecycle::PolicyLifecycleError;
    const std::vector<std::pair<PolicyServiceTransactionError, std::string>> codes = {
        {PolicyServiceTransactionError::unsafeState, "unsafeState"},
        {PolicyServiceTransactionError::invalidJournal, "invalidJournal"},
        {PolicyServiceTransactionError::commandFailed, "commandFailed"},
        {PolicyServiceTransactionError::healthFailed, "healthFailed"},
        {PolicyServiceTransactionError::ticketUnavailable, "ticketUnavailable"},
    };
    for (const auto& [code, text] : codes) {
        EXPECT_EQ(PolicyLifecycleError::transaction(code).logCode(), text);
    }
    // The message of any other error stays out of the log code, which is the fixed word
    // "unexpected".
    EXPECT_EQ(PolicyLifecycleError::other("a reader's error").logCode(), "unexpected");
}

} // namespace
} // namespace quenlith::testing::lifecycle

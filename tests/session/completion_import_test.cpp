/*
 * Checks how a session manager turns the daemon's completion receipts into entries of the
 * completed-sessions list in the state file. A receipt arrives by the projection or by a fetch, is
 * stored, and is then acknowledged so that the daemon stops offering it. The helpers script the
 * daemon's side, build stored documents and read the file back past the manager. The tests cover
 * duplicates, the limits on count, age and size, damaged stored data, and failures of the daemon
 * or of a write.
 */
#include <gtest/gtest.h>

#include <cerrno>

#include "policy_shared/protocol/policy_completion_receipt_message.hpp"
#include "session_fixture.hpp"
#include "storage/quenlith_strict_json.hpp"

namespace quenlith::session::test {
namespace {

using Role = SessionManagerRole;
using storage::QuenlithStrictJSON;

// Has to match the fixture clock to the second, as the age case in ListRules places its records
// one second apart at the cut-off.
const double kNow = 1704067200.0;

// A daemon holding `receipt` until it is acknowledged.
void holdReceipt(SessionFixture& f, const policy::PolicyCompletionReceipt& receipt, std::shared_ptr<std::atomic<bool>> acknowledged) {
    const policy::PolicyCompletionReceiptV1 wire(receipt);
    // The handlers outlive this call, so they hold the message by value and share the flag with
    // the test. Once the flag is set, a fetch gets an empty value, which stands for nothing
    // pending.
    f.daemon.on(S::fetchCompletionReceipt, [wire, acknowledged](const xpc::ArchiveValue&) {
        return *acknowledged ? ScriptedDaemon::reply(xpc::ArchiveValue()) : ScriptedDaemon::reply(wire);
    });
    f.daemon.on(S::acknowledgeCompletionReceipt, [acknowledged](const xpc::ArchiveValue&) {
        *acknowledged = true;
        return ScriptedDaemon::reply(ScriptedDaemon::result("ok"));
    });
}

// The numbers agree with each other: 25 planned minutes are 1500 seconds, the gap between start
// and end. The record has no policy_session_id, so a test can tell it from an imported one.
Value basicRecord(double end, const std::string& goal = "Read") {
    return Value{{"ts_start", end - 1500}, {"ts_end", end},       {"duration_min_planned", 25}, {"focus_seconds", 1500},
                 {"goal", goal},          {"completed_naturally", true}, {"blocked_count", 0},     {"blocked_top", Value::object()}};
}

std::string stateWith(const Value& completed) {
    // Starting from the default document keeps every other field valid, so a test's outcome
    // depends on the list alone.
    auto document = storage::QuenlithStateStore::defaultDocument();
    document["completed_sessions"] = completed;
    return *QuenlithStrictJSON::canonicalData(document);
}

// Reads the file itself, so a check on the result proves what was saved and not what the manager
// holds in memory.
Value storedCompleted(SessionFixture& f) {
    std::ifstream in(f.stateFile(), std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    return QuenlithStrictJSON::parse(bytes.str()).value()["completed_sessions"];
}

std::vector<std::string> dataFolderNames(SessionFixture& f) {
    std::vector<std::string> names;
    for (const auto& entry : stdfs::directory_iterator(f.dataFolder())) {
        names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
}

policy::PolicySessionProjection projectionWith(const policy::PolicyCompletionReceipt& receipt) {
    // The record takes the receipt's owner, so a receipt of another user gives a projection that
    // belongs to that user throughout.
    auto record = policy::PolicyRecord::initial(receipt.ownerUID);
    record.completionReceipt = receipt;
    return policy::PolicySessionProjection(record, 0, 0, "0a1b2c3d-0000-4000-8000-000000000000", policy::PolicyServiceHealth::ready);
}

TEST(CompletionImportTest, AReceiptIsRecordedOnceAndAcknowledged) {
    SessionFixture f;
    const auto receipt = receiptFor(::getuid());
    auto acknowledged = std::make_shared<std::atomic<bool>>(false);
    holdReceipt(f, receipt, acknowledged);
    // The projection carries it first (construction imports it), the daemon then hands it over.
    f.projection = projectionWith(receipt);
    auto manager = f.manager(Role::application);
    EXPECT_EQ(manager->completedSessionsSnapshot().size(), 1u);
    // The daemon hands over the receipt that the projection already delivered. It adds no second
    // entry but is still acknowledged, or the daemon would go on offering it.
    EXPECT_TRUE(manager->importPendingPolicyCompletion());
    EXPECT_TRUE(*acknowledged);
    const auto completed = storedCompleted(f);
    ASSERT_EQ(completed.size(), 1u);
    EXPECT_EQ(completed[0]["policy_session_id"], kSession);
    EXPECT_EQ(completed[0]["completion_sequence"], 4);
    // A status request imports from the projection again without a second record.
    manager->getStatus();
    EXPECT_EQ(manager->completedSessionsSnapshot().size(), 1u);
    // Nothing pending any more.
    EXPECT_TRUE(manager->importPendingPolicyCompletion());
    // Two imports but one acknowledgement: the second fetch found nothing, which counts as
    // success.
    EXPECT_EQ(f.daemon.calls(S::acknowledgeCompletionReceipt), 1);
}

TEST(CompletionImportTest, ListRules) {
    struct Case {
        const char* name;
        Value stored;
        policy::PolicyCompletionReceipt receipt;
        std::function<void(const Value&)> check;
    };
    Value full = Value::array();
    for (int i = 0; i < 2000; ++i) {
        // The ends run from kNow - 2000 to kNow - 1 in steps of a second, so each record can be
        // told by its ts_end.
        full.push_back(basicRecord(kNow - 2000 + i));
    }
    // Gives a stored record the session id that the receipt carries, leaving the sequence as the
    // one difference: 3 here, 4 in the receipt.
    const auto identified = [](std::int64_t sequence) {
        auto record = basicRecord(kNow - 100);
        record["policy_session_id"] = kSession;
        record["completion_sequence"] = sequence;
        return record;
    };
    const Case cases[] = {
        {"another completion sequence of the same session is a second entry", Value::array({identified(3)}),
         receiptFor(::getuid(), kSession, 4),
         [](const Value& list) {
             ASSERT_EQ(list.size(), 2u);
             EXPECT_EQ(list[1]["completion_sequence"], 4);
         }},
        {"2000 records and one more drop the oldest", full, receiptFor(::getuid()),
         [](const Value& list) {
             // 2000 stored and one imported make 2001, so the record ending at kNow - 2000 goes,
             // the next one moves to index 0 and the import takes index 1999.
             ASSERT_EQ(list.size(), 2000u);
             EXPECT_EQ(list[0]["ts_end"], kNow - 1999);
             EXPECT_EQ(list[1999]["policy_session_id"], kSession);
         }},
        {"records older than 365 days disappear", Value::array({basicRecord(kNow - 31536001), basicRecord(kNow - 31536000)}),
         receiptFor(::getuid()),
         [](const Value& list) {
             // 365 days of 86400 seconds are 31536000. A record of exactly that age stays and one
             // a second older goes, which leaves the survivor and the import.
             ASSERT_EQ(list.size(), 2u);
             EXPECT_EQ(list[0]["ts_end"], kNow - 31536000);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SessionFixture f;
        // The stored list has to be on disk before the manager reads it.
        f.writeState(stateWith(c.stored));
        auto acknowledged = std::make_shared<std::atomic<bool>>(false);
        holdReceipt(f, c.receipt, acknowledged);
        auto manager = f.manager(Role::application);
        EXPECT_TRUE(manager->importPendingPolicyCompletion());
        EXPECT_TRUE(*acknowledged);
        // A failed ASSERT inside a check leaves just that lambda, so the later cases still run.
        c.check(storedCompleted(f));
    }
}

TEST(CompletionImportTest, ReceiptsThatAreNotImportedOrNotAcknowledged) {
    // Another user's receipt from the projection: not imported.
    {
        SessionFixture f;
        f.projection = projectionWith(receiptFor(::getuid() + 1));
        auto manager = f.manager(Role::application);
        EXPECT_TRUE(manager->completedSessionsSnapshot().empty());
    }
    // The runtime agent answers at once.
    {
        SessionFixture f;
        EXPECT_TRUE(f.manager(Role::runtimeAgent)->importPendingPolicyCompletion());
        EXPECT_EQ(f.daemon.calls(S::fetchCompletionReceipt), 0);
    }
    // The daemon cannot be reached: false.
    {
        SessionFixture f;
        f.daemon.on(S::fetchCompletionReceipt, [](const xpc::ArchiveValue&) { return ScriptedDaemon::drop(); });
        EXPECT_FALSE(f.manager(Role::application)->importPendingPolicyCompletion());
    }
    // A lost acknowledgement: confirmed by a second fetch that finds nothing pending, or not.
    for (const bool tookEffect : {true, false}) {
        SessionFixture f;
        const policy::PolicyCompletionReceiptV1 wire(receiptFor(::getuid()));
        auto gone = std::make_shared<std::atomic<bool>>(false);
        f.daemon.on(S::fetchCompletionReceipt, [wire, gone](const xpc::ArchiveValue&) {
            return *gone ? ScriptedDaemon::reply(xpc::ArchiveValue()) : ScriptedDaemon::reply(wire);
        });
        // The reply is lost in both runs; the flag decides whether the daemon has let the receipt
        // go, which the manager can learn only by fetching again.
        f.daemon.on(S::acknowledgeCompletionReceipt, [gone, tookEffect](const xpc::ArchiveValue&) {
            *gone = tookEffect;
            return ScriptedDaemon::drop();
        });
        auto manager = f.manager(Role::application);
        EXPECT_EQ(manager->importPendingPolicyCompletion(), tookEffect) << tookEffect;
        EXPECT_EQ(f.daemon.calls(S::fetchCompletionReceipt), 2) << tookEffect;
        // The entry is stored even when the acknowledgement fails. The import then reports false,
        // and the receipt stays pending at the daemon.
        EXPECT_EQ(manager->completedSessionsSnapshot().size(), 1u) << tookEffect;
    }
}

TEST(CompletionImportTest, OneBadStoredRecordCostsOnlyItself) {
    SessionFixture f;
    auto bad = basicRecord(kNow - 50);
    // A whole number, but stored as floating point where the other records hold an integer, and
    // that is enough to make the record invalid.
    bad["duration_min_planned"] = 30.0;
    f.writeState(stateWith(Value::array({basicRecord(kNow - 100), bad, basicRecord(kNow - 10)})));
    // Taken after the state file is written, so the comparison at the end shows that dropping a
    // record leaves no extra file behind.
    const auto before = dataFolderNames(f);
    auto acknowledged = std::make_shared<std::atomic<bool>>(false);
    holdReceipt(f, receiptFor(::getuid()), acknowledged);
    auto manager = f.manager(Role::application);
    EXPECT_TRUE(manager->importPendingPolicyCompletion());
    EXPECT_TRUE(*acknowledged);
    const auto completed = storedCompleted(f);
    // The two valid records keep their order around the dropped one, and the import follows them.
    ASSERT_EQ(completed.size(), 3u);
    EXPECT_EQ(completed[0]["ts_end"], kNow - 100);
    EXPECT_EQ(completed[1]["ts_end"], kNow - 10);
    EXPECT_EQ(completed[2]["policy_session_id"], kSession);
    EXPECT_EQ(f.sessionLines(), std::vector<std::string>{
                                    "[SessionManager] Dropped invalid completed-session record at index 1: invalid duration_min_planned."});
    EXPECT_EQ(dataFolderNames(f), before);
}

TEST(CompletionImportTest, AStoredValueThatIsNotAListStartsAnEmptyList) {
    SessionFixture f;
    auto document = storage::QuenlithStateStore::defaultDocument();
    // The document is otherwise valid, so the wrong type of this one field is all the manager has
    // to cope with.
    document["completed_sessions"] = Value::object();
    f.writeState(*QuenlithStrictJSON::canonicalData(document));
    auto manager = f.manager(Role::application);
    EXPECT_TRUE(manager->completedSessionsSnapshot().empty());
    EXPECT_EQ(f.sessionLines(), std::vector<std::string>{
                                    "[SessionManager] Stored completed-session history is not a list; starting from an empty list."});
}

TEST(CompletionImportTest, AWriteThatFailsOnceIsWrittenByTheNextImport) {
    SessionFixture f;
    f.writeState(stateWith(Value::array()));
    auto failures = std::make_shared<std::atomic<int>>(1);
    f.storage.setWriteHook([failures](storage::QuenlithSafeStorage::WritePoint point) {
        // The counter is touched only at the bytesWritten point. The first write there finds 1 and
        // fails with EIO; the next finds 0 and goes through.
        return point == storage::QuenlithSafeStorage::WritePoint::bytesWritten && (*failures)-- > 0 ? EIO : 0;
    });
    // The store is made anew from the storage that now has the hook, before the manager is created
    // with it.
    f.store = std::make_shared<storage::QuenlithStateStore>(f.storage);
    auto acknowledged = std::make_shared<std::atomic<bool>>(false);
    holdReceipt(f, receiptFor(::getuid()), acknowledged);
    auto manager = f.manager(Role::application);
    EXPECT_FALSE(manager->importPendingPolicyCompletion());
    // A receipt must not be acknowledged before its entry is saved, or the daemon would drop it
    // and the session would be lost.
    EXPECT_FALSE(*acknowledged);
    EXPECT_TRUE(storedCompleted(f).empty());
    EXPECT_TRUE(manager->importPendingPolicyCompletion());
    EXPECT_TRUE(*acknowledged);
    // The retry leaves one entry, so the failed attempt did not add a second.
    EXPECT_EQ(storedCompleted(f).size(), 1u);
}

TEST(CompletionImportTest, AListThatWouldOutgrowTheDocumentIsTrimmedNotQuarantined) {
    SessionFixture f;
    // Records of large goals until the document sits just under its size limit, with too little room
    // left for one more record.
    const auto limit = static_cast<std::size_t>(storage::QuenlithStateStore::maximumBytes);
    const auto record = basicRecord(kNow - 100, std::string(8000, 'g'));
    const std::size_t base = stateWith(Value::array({record})).size();
    // What one more record adds to the document, its separating comma included.
    const std::size_t step = stateWith(Value::array({record, record})).size() - base;
    // Five letters and 7995 more make 8000, so this record is as long as the others and the sizes
    // above hold for it too. Its goal marks it as the oldest.
    Value completed = Value::array({basicRecord(kNow - 100, "first" + std::string(7995, 'g'))});
    // Adds as many full records as still fit. With 20000 bytes left after the first and a step of
    // 8200, that is two, for n = 1 and 2.
    for (std::size_t n = 1; n < 1 + (limit - base) / step; ++n) {
        completed.push_back(record);
    }
    const std::size_t room = limit - stateWith(completed).size();
    const std::size_t emptyGoalStep = step - 8000;
    // Fills the rest with a shorter record that leaves 50 bytes free. With a step of 8200 and 5000
    // bytes of room, an empty goal costs 200, so the filler's goal gets 4750 letters. A smaller
    // room is left as it is.
    if (room > emptyGoalStep + 50) {
        completed.push_back(basicRecord(kNow - 100, std::string(room - emptyGoalStep - 50, 'f')));
    }
    // These two check the setup itself: the document must still be valid in size, yet have less
    // than 300 bytes to spare.
    ASSERT_LE(stateWith(completed).size(), limit);
    ASSERT_GT(stateWith(completed).size() + 300, limit);
    f.writeState(stateWith(completed));
    const auto count = completed.size();

    auto acknowledged = std::make_shared<std::atomic<bool>>(false);
    holdReceipt(f, receiptFor(::getuid()), acknowledged);
    auto manager = f.manager(Role::application);
    EXPECT_TRUE(manager->importPendingPolicyCompletion());
    EXPECT_TRUE(*acknowledged);
    const auto stored = storedCompleted(f);
    // The count is unchanged because one record left at the front for the one added at the end.
    ASSERT_EQ(stored.size(), count);
    // The full records share one end time, so the goal is what shows that the oldest was dropped.
    EXPECT_FALSE(stored[0]["goal"].get<std::string>().starts_with("first"));
    EXPECT_EQ(stored[count - 1]["policy_session_id"], kSession);
    EXPECT_LE(stdfs::file_size(f.stateFile()), limit);
}

} // namespace
} // namespace quenlith::session::test

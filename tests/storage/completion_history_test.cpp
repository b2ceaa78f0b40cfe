/*
 * Checks how a completion receipt becomes a history record and how a list of such records is kept.
 * A receipt arrives in its wire form and passes through History::receipt, which applies the
 * limits; record turns it into JSON, importing adds that to a list and prunes the list, decoded
 * accepts or refuses a list as a whole, and contains looks for an exact match in a stored
 * document. The tests start from one valid receipt and mostly change a single thing, so a failure
 * points to one rule.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "platform/xpc/keyed_archiver.hpp"
#include "storage/policy_completion_history.hpp"
#include "storage/quenlith_strict_json.hpp"
#include "support/canonical_text.hpp"

using namespace quenlith::storage;
using namespace quenlith::policy;
using History = PolicyCompletionHistory;

namespace {

using quenlith::testing::canonicalText;

// Passes the wire rules as it stands and carries no timing. Focus is 1 ms under the plan, and the
// wall time of 1700000000000 ms is the same instant as the 1700000000.0 s used as the present in
// the import test.
PolicyCompletionReceipt makeReceipt() {
    return PolicyCompletionReceipt{
        .sessionID = "5f2b8c1e-7a3d-4e9f-b6c2-1d0e8f7a9b3c",
        .completionSequence = 3,
        .ownerUID = 501,
        .mode = PolicyMode::normal,
        .goal = "Write the report",
        .plannedDurationMS = 1500000,
        .actualContinuousFocusMS = 1499999,
        .finalSessionRevision = 2,
        .reason = PolicyCompletionReason::expired,
        .blockedApplicationCount = 4,
        .completionWallTimeMS = 1700000000000,
        .timing = std::nullopt,
    };
}


// A wire receipt whose archived keys are edited after encoding a valid receipt.
std::optional<PolicyCompletionReceipt> fromWire(const PolicyCompletionReceipt& receipt,
                                                const std::function<void(quenlith::platform::xpc::KeyedArchiver&)>& edit) {
    nlohmann::json keys = nlohmann::json::object();
    quenlith::platform::xpc::KeyedArchiver archiver(keys);
    // Encoding a valid receipt first puts its keys in place, so an edit replaces or adds one value
    // and a refusal can be put down to that value.
    PolicyCompletionReceiptV1(receipt).encode(archiver);
    edit(archiver);
    const auto wire = PolicyCompletionReceiptV1::decode(quenlith::platform::xpc::KeyedUnarchiver(keys));
    // A refusal by the decoder and one by History::receipt both come out as no value, so callers
    // test the two steps as one.
    if (!wire) {
        return std::nullopt;
    }
    return History::receipt(*wire);
}

} // namespace

TEST(CompletionHistory, BuildsTheRecordOfAReceipt) {
    auto r = makeReceipt();
    r.completionWallTimeMS = 10000;
    // A focus of 20 s before an end at 10 s would put the start at -10. It is held at 0, since
    // decoded refuses a record with a negative start.
    r.actualContinuousFocusMS = 20000;
    JSONValue record = History::record(r);
    EXPECT_EQ(record["ts_start"], 0.0);
    EXPECT_EQ(record["ts_end"], 10.0);
    // Compared as text to pin the kinds of number too: the two times are written with a fraction,
    // as 10.0, while counts and minutes are integers.
    EXPECT_EQ(canonicalText(record),
              R"({"blocked_count":4,"blocked_top":{},"completed_naturally":true,"completion_sequence":3,)"
              R"("duration_min_planned":25,"focus_seconds":20,"goal":"Write the report",)"
              R"("policy_session_id":"5f2b8c1e-7a3d-4e9f-b6c2-1d0e8f7a9b3c","ts_end":10.0,"ts_start":0.0})");
    struct Case {
        std::uint64_t planned;
        std::uint64_t focus;
        std::int64_t minutes;
        std::int64_t seconds;
    };
    // Minutes round up and are at least 1, seconds round down: 60001 ms planned gives 2, 0 gives
    // 1, and 1999 ms of focus gives 1. record accepts a plan of 0 here; the minimum is applied to
    // receipts from the wire.
    for (const auto& c : std::vector<Case>{{60000, 1999, 1, 1}, {60001, 0, 2, 0}, {0, 999, 1, 0}, {28800000, 28800000, 480, 28800}}) {
        r.plannedDurationMS = c.planned;
        r.actualContinuousFocusMS = c.focus;
        record = History::record(r);
        EXPECT_EQ(record["duration_min_planned"], c.minutes) << c.planned;
        EXPECT_EQ(record["focus_seconds"], c.seconds) << c.focus;
    }
    r.reason = PolicyCompletionReason::normalStop;
    r.timing = PolicySessionTiming{.finishAtUTCMS = 1700000123456, .timeSource = PolicyTimeSource::localClockFallback};
    record = History::record(r);
    EXPECT_EQ(record["completed_naturally"], false);
    EXPECT_EQ(record["timing_mode"], "fixed_finish");
    EXPECT_EQ(record["finish_at_utc_ms"], 1700000123456);
    EXPECT_EQ(record["time_source"], "local_clock_fallback");
    // Ten members of a record with an identity, and three more for its timing.
    EXPECT_EQ(record.size(), 13u);
    EXPECT_TRUE(History::decoded(JSONValue::array({record})).has_value());
}

TEST(CompletionHistory, ImportsOncePrunesByAgeAndCount) {
    const auto r = makeReceipt();
    const double now = 1700000000.0;
    JSONValue list = History::importing(r, JSONValue::array(), now);
    ASSERT_EQ(list.size(), 1u);
    // Importing the same receipt again leaves the list as it was, so an import can be repeated
    // without making duplicates.
    EXPECT_EQ(History::importing(r, list, now), list);
    auto next = r;
    next.completionSequence = 4;
    EXPECT_EQ(History::importing(next, list, now).size(), 2u);

    // 2000 records: importing one more drops the oldest.
    JSONValue full = JSONValue::array();
    // The sequences run from 1000 to 2999. The new one, 3, is lower than all of them and still
    // goes last, while 1000 is dropped: the order of the list decides what is oldest, not the
    // sequence number.
    for (int i = 0; i < 2000; ++i) {
        JSONValue record = History::record(r);
        record["completion_sequence"] = 1000 + i;
        full.push_back(record);
    }
    const JSONValue trimmed = History::importing(r, full, now);
    ASSERT_EQ(trimmed.size(), 2000u);
    EXPECT_EQ(trimmed[0]["completion_sequence"], 1001);
    EXPECT_EQ(trimmed[1999]["completion_sequence"], 3);

    // Records older than 365 days, and records without an end, go at the next import.
    JSONValue old = History::record(r);
    old["ts_end"] = now - 366 * 86400.0;
    old["completion_sequence"] = 90;
    JSONValue noEnd = History::record(r);
    noEnd.erase("ts_end");
    noEnd["completion_sequence"] = 91;
    // A boolean does not count as a time, so this record goes the same way as the one without an
    // end.
    JSONValue boolEnd = History::record(r);
    boolEnd["ts_end"] = true;
    boolEnd["completion_sequence"] = 92;
    // Four records go in and three are pruned. The one left keeps its place before the new
    // receipt, which makes two.
    const JSONValue pruned = History::importing(next, JSONValue::array({old, noEnd, boolEnd, list[0]}), now);
    ASSERT_EQ(pruned.size(), 2u);
    EXPECT_EQ(pruned[0]["completion_sequence"], 3);
    EXPECT_EQ(pruned[1]["completion_sequence"], 4);
    // A receipt that itself ended before the cut-off is not kept either.
    auto ancient = next;
    ancient.completionSequence = 5;
    // An end at 1000 ms is 1 s, far before the cut-off, so pruning takes in the newly imported
    // record as well.
    ancient.completionWallTimeMS = 1000;
    EXPECT_EQ(History::importing(ancient, list, now), list);
}

TEST(CompletionHistory, DecodedRefusesTheWholeListForOneBadRecord) {
    const JSONValue good = History::record(makeReceipt());
    using Edit = std::function<void(JSONValue&)>;
    struct Case {
        std::string name;
        Edit edit;
        bool valid;
    };
    // Session id and sequence must be present or absent together, and timing needs both. The kind
    // of number matters too: 25.0 is refused for the planned minutes, while the two times may be
    // integers.
    const std::vector<Case> cases = {
        {"identified", [](JSONValue&) {}, true},
        {"basic", [](JSONValue& r) { r.erase("policy_session_id"); r.erase("completion_sequence"); }, true},
        {"identity half", [](JSONValue& r) { r.erase("completion_sequence"); }, false},
        {"eleventh member", [](JSONValue& r) { r["extra"] = 1; }, false},
        {"timed without identity",
         [](JSONValue& r) {
             r.erase("policy_session_id");
             r.erase("completion_sequence");
             r["timing_mode"] = "fixed_finish";
             r["finish_at_utc_ms"] = 1;
             r["time_source"] = "signed_time";
         },
         false},
        {"blocked_top of 11",
         [](JSONValue& r) {
             for (int i = 0; i < 11; ++i) {
                 r["blocked_top"]["app" + std::to_string(i)] = i;
             }
         },
         false},
        {"blocked_top of 10",
         [](JSONValue& r) {
             for (int i = 0; i < 10; ++i) {
                 r["blocked_top"]["app" + std::to_string(i)] = i;
             }
         },
         true},
        {"blocked_top empty name", [](JSONValue& r) { r["blocked_top"][""] = 1; }, false},
        {"blocked_top negative", [](JSONValue& r) { r["blocked_top"]["x"] = -1; }, false},
        {"pause_while_powered_off",
         [](JSONValue& r) {
             r["timing_mode"] = "pause_while_powered_off";
             r["finish_at_utc_ms"] = 1;
             r["time_source"] = "signed_time";
         },
         false},
        {"finish 0",
         [](JSONValue& r) {
             r["timing_mode"] = "fixed_finish";
             r["finish_at_utc_ms"] = 0;
             r["time_source"] = "https_time";
         },
         false},
        {"start after end", [](JSONValue& r) { r["ts_start"] = r["ts_end"].get<double>() + 1; }, false},
        {"negative start", [](JSONValue& r) { r["ts_start"] = -1.0; }, false},
        {"integer times", [](JSONValue& r) { r["ts_start"] = 5; r["ts_end"] = 6; }, true},
        {"boolean end", [](JSONValue& r) { r["ts_end"] = true; }, false},
        {"planned 0", [](JSONValue& r) { r["duration_min_planned"] = 0; }, false},
        {"planned 1000001", [](JSONValue& r) { r["duration_min_planned"] = 1000001; }, false},
        {"planned 25.0", [](JSONValue& r) { r["duration_min_planned"] = 25.0; }, false},
        {"uppercase session id", [](JSONValue& r) { r["policy_session_id"] = "5F2B8C1E-7A3D-4E9F-B6C2-1D0E8F7A9B3C"; }, false},
        {"sequence 0", [](JSONValue& r) { r["completion_sequence"] = 0; }, false},
        {"goal of 16385 bytes", [](JSONValue& r) { r["goal"] = std::string(16385, 'g'); }, false},
        {"completed 1", [](JSONValue& r) { r["completed_naturally"] = 1; }, false},
        {"not an object", [](JSONValue& r) { r = JSONValue::array(); }, false},
    };
    for (const auto& c : cases) {
        JSONValue record = good;
        c.edit(record);
        // The untouched record goes first, so a refusal shows that one bad entry costs the good
        // one as well.
        const JSONValue list = JSONValue::array({good, record});
        EXPECT_EQ(History::decoded(list).has_value(), c.valid) << c.name;
    }
    JSONValue many = JSONValue::array();
    for (int i = 0; i < 3; ++i) {
        many.push_back(good);
    }
    // The limit refuses a longer list outright and does not cut it down. At exactly 3 the list
    // comes back unchanged with its three identical records, so decoded does not object to
    // duplicates.
    EXPECT_FALSE(History::decoded(many, 2).has_value());
    EXPECT_EQ(History::decoded(many, 3), many);
}

TEST(CompletionHistory, WireReceiptRules) {
    using quenlith::platform::xpc::KeyedArchiver;
    using Edit = std::function<void(KeyedArchiver&)>;
    struct Case {
        std::string name;
        Edit edit;
        bool accepted;
    };
    // Several limits are tried from both sides: a plan of 59999 ms is refused and 60000 taken, a
    // goal of 16384 bytes is taken and 16385 refused. The accepted plan of 60000 ms keeps a focus
    // of 1499999 ms, so focus has a maximum of its own and is not held to the plan.
    const std::vector<Case> cases = {
        {"valid", [](KeyedArchiver&) {}, true},
        {"mode unstoppable", [](KeyedArchiver& a) { a.encodeString("mode", "unstoppable"); }, true},
        {"mode strict", [](KeyedArchiver& a) { a.encodeString("mode", "strict"); }, false},
        {"reason cancelled", [](KeyedArchiver& a) { a.encodeString("reason", "cancelled"); }, false},
        {"reason normal_stop", [](KeyedArchiver& a) { a.encodeString("reason", "normal_stop"); }, true},
        {"planned 59999", [](KeyedArchiver& a) { a.encodeInt64("planned_duration_ms", 59999); }, false},
        {"planned 60000", [](KeyedArchiver& a) { a.encodeInt64("planned_duration_ms", 60000); }, true},
        {"planned above maximum", [](KeyedArchiver& a) { a.encodeInt64("planned_duration_ms", 28800001); }, false},
        {"focus above maximum", [](KeyedArchiver& a) { a.encodeInt64("actual_continuous_focus_ms", 28800001); }, false},
        {"sequence 0", [](KeyedArchiver& a) { a.encodeInt64("completion_sequence", 0); }, false},
        {"revision 0", [](KeyedArchiver& a) { a.encodeInt64("final_session_revision", 0); }, false},
        {"goal of 16385 bytes", [](KeyedArchiver& a) { a.encodeString("goal", std::string(16385, 'g')); }, false},
        {"goal of 16384 bytes", [](KeyedArchiver& a) { a.encodeString("goal", std::string(16384, 'g')); }, true},
        {"uppercase session id", [](KeyedArchiver& a) { a.encodeString("session_id", "5F2B8C1E-7A3D-4E9F-B6C2-1D0E8F7A9B3C"); }, false},
        {"blocked 2^31", [](KeyedArchiver& a) { a.encodeInteger("blocked_application_count", 2147483648LL); }, false},
        {"blocked -1", [](KeyedArchiver& a) { a.encodeInteger("blocked_application_count", -1); }, false},
        {"negative wall time", [](KeyedArchiver& a) { a.encodeInt64("completion_wall_time_ms", -1); }, false},
        {"timing",
         [](KeyedArchiver& a) {
             // Timing travels as the bytes of a JSON text inside the archive. The refused case
             // below differs from this one in its mode alone.
             const std::string t = R"({"anchor_generation":1,"counted_continuous_ms":0,"finish_at_utc_ms":1700000000000,"mode":"fixed_finish","schema":1,"time_source":"https_time"})";
             a.encodeData("timing", std::vector<std::uint8_t>(t.begin(), t.end()));
         },
         true},
        {"pause timing",
         [](KeyedArchiver& a) {
             const std::string t = R"({"anchor_generation":1,"counted_continuous_ms":0,"finish_at_utc_ms":1700000000000,"mode":"pause_while_powered_off","schema":1,"time_source":"https_time"})";
             a.encodeData("timing", std::vector<std::uint8_t>(t.begin(), t.end()));
         },
         false},
    };
    for (const auto& c : cases) {
        const auto receipt = fromWire(makeReceipt(), c.edit);
        EXPECT_EQ(receipt.has_value(), c.accepted) << c.name;
        if (receipt) {
            // Whatever is accepted makes a record the history accepts.
            EXPECT_TRUE(History::decoded(JSONValue::array({History::record(*receipt)})).has_value()) << c.name;
        }
    }
    // Compares the whole receipt and not just its presence, so a field lost or altered in transit
    // would show.
    EXPECT_EQ(fromWire(makeReceipt(), [](KeyedArchiver&) {}), makeReceipt());
}

TEST(CompletionHistory, ContainsMatchesOnlyAnIdenticalRecord) {
    const auto r = makeReceipt();
    JSONValue document = {{"completed_sessions", JSONValue::array({History::record(r)})}};
    EXPECT_TRUE(History::contains(r, document));
    // Round trip through the stored text keeps the match.
    document = *QuenlithStrictJSON::parse(canonicalText(document));
    EXPECT_TRUE(History::contains(r, document));
    auto otherGoal = r;
    otherGoal.goal = "Another goal";
    EXPECT_FALSE(History::contains(otherGoal, document));
    auto otherWall = r;
    // One millisecond is enough to break the match, as ts_end keeps the fraction: 1700000000.001
    // against 1700000000.0.
    otherWall.completionWallTimeMS += 1;
    EXPECT_FALSE(History::contains(otherWall, document));
    JSONValue invalid = document;
    // The matching record is still there, but the list as a whole is no longer valid, so contains
    // answers no.
    invalid["completed_sessions"].push_back(JSONValue{{"goal", "x"}});
    EXPECT_FALSE(History::contains(r, invalid));
    // A missing list, and below it a document that is not an object, count as not contained and
    // raise no error.
    EXPECT_FALSE(History::contains(r, JSONValue::object()));
    EXPECT_FALSE(History::contains(r, JSONValue::array()));
}

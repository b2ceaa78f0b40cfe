/*
 * Pins the canonical text of a policy record and the answer given for each way a text can break
 * it. Tests start from a valid fixture record, turn it into text through canonicalData and feed
 * text back to decodeCanonicalRecord, comparing records, bytes or error paths. Refusal tests
 * mostly parse that text, edit the JSON tree and write it canonically again without the rules, so
 * the edit is the only thing wrong. A refusal comes in two kinds, a validation error with a path
 * or a JSON layer error, and pathOf folds both into one comparable string. The expected paths also
 * fix the order of checks: shape, then types, then values.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "fixtures.hpp"
#include "platform/json/canonical_writer.hpp"
#include "policy_shared/domain/policy_json.hpp"
#include "policy_shared/domain/policy_validation.hpp"

using namespace quenlith::policy;
using namespace quenlith::policy::testing;
namespace json = quenlith::platform::json;

namespace {

// Writes a record that the test expects to be valid. A refusal is recorded as a non-fatal failure
// and an empty string comes back, since a fatal ASSERT cannot be used in a function that returns a
// value. The caller then carries on with "", which the decoder answers with record_size.
std::string canonical(const PolicyRecord& record) {
    auto bytes = PolicyValidation::canonicalData(record);
    EXPECT_TRUE(bytes.has_value()) << (bytes ? "" : bytes.error().description());
    return bytes.value_or("");
}

// The record's JSON form written canonically without running the rules, so a test can store what
// canonicalData would refuse.
std::string writeUnchecked(const JSONValue& value) {
    return json::writeCanonical(value).value();
}

// Reduces a decoding outcome to one string for EXPECT_EQ. A validation error gives its bare path,
// such as "schema"; acceptance and JSON errors are put in angle brackets, so neither can be
// mistaken for a path. Comparing with a path therefore also checks that the refusal came from
// validation and not from the JSON layer.
std::string pathOf(const std::expected<PolicyRecord, PolicyRecordDecodeError>& decoded) {
    if (decoded) {
        return "<accepted>";
    }
    // get_if yields null when the variant holds the JSON error, which leaves that case to the last
    // return.
    if (const auto* v = std::get_if<PolicyValidationError>(&decoded.error())) {
        return v->path;
    }
    return "<json: " + std::get<PolicyJSONError>(decoded.error()).description() + ">";
}

// True only for a refusal that carries a PolicyJSONError. The order of the two operands matters:
// error() may be read only once the result is known to hold no value.
bool isJSONLayerError(const std::expected<PolicyRecord, PolicyRecordDecodeError>& decoded) {
    return !decoded && std::holds_alternative<PolicyJSONError>(decoded.error());
}

} // namespace

// The literal shows the form itself: keys in alphabetical order, no white space, and active and
// completion_receipt written as null when unset. An unset pending_engine_cleanup is left out
// altogether. The size depends on the uid having three digits; 1000 would make it 191 bytes.
TEST(CanonicalRecord, InitialRecordIsExactly190Bytes) {
    const std::string expected =
        R"({"active":null,"completion_receipt":null,"completion_sequence":0,"controller_uid":501,)"
        R"("idempotency":{"recent_results":[]},"phase":"idle","schema":1,"session_revision":0,"store_generation":1})";
    const PolicyRecord initial = PolicyRecord::initial(501);
    const std::string bytes = canonical(initial);
    EXPECT_EQ(bytes, expected);
    EXPECT_EQ(bytes.size(), 190u);
    auto decoded = PolicyValidation::decodeCanonicalRecord(bytes);
    ASSERT_TRUE(decoded.has_value()) << describe(decoded.error());
    EXPECT_EQ(*decoded, initial);
}

// Two fixtures are needed because an active record may not carry a cleanup, so no single valid
// record can populate both. Writing the decoded record again and comparing bytes catches a field
// that decodes to an equal record but is written differently.
TEST(CanonicalRecord, FullRecordsRoundTrip) {
    for (const PolicyRecord& record : {fullRecord(), idleRecordWithCleanup()}) {
        const std::string bytes = canonical(record);
        auto decoded = PolicyValidation::decodeCanonicalRecord(bytes);
        ASSERT_TRUE(decoded.has_value()) << describe(decoded.error());
        EXPECT_EQ(*decoded, record);
        EXPECT_EQ(canonical(*decoded), bytes);
    }
}

TEST(CanonicalRecord, GoalTextSurvivesByteForByte) {
    PolicyRecord record = fullRecord();
    // The goal mixes what must be escaped (quotes, a newline) with what must stay raw (a slash,
    // accented and Japanese letters, a symbol).
    const std::string goal = "Finish \"chapter 3\"\nthen read a/b notes — Übung, 日本語 ✓";
    record.active->goal = goal;
    const std::string bytes = canonical(record);
    // In the raw literal each backslash is a real byte of the output, so this looks for the
    // two-byte escapes of quote and newline next to unescaped UTF-8.
    EXPECT_NE(bytes.find(R"(Finish \"chapter 3\"\nthen read a/b notes — Übung, 日本語 ✓)"), std::string::npos);
    // Searches the whole record, so a slash escaped in any other field fails here too.
    EXPECT_EQ(bytes.find("\\/"), std::string::npos);
    auto decoded = PolicyValidation::decodeCanonicalRecord(bytes);
    ASSERT_TRUE(decoded.has_value());
    EXPECT_EQ(decoded->active->goal, goal);
}

// Each text is derived from one valid canonical text. Being readable as JSON is not enough: the
// bytes themselves have to be the canonical ones.
TEST(CanonicalRecord, NonCanonicalTextsAreRefused) {
    const std::string bytes = canonical(fullRecord());
    ASSERT_NE(bytes.find('/'), std::string::npos) << "fixture must hold a slash";
    // Edits a copy and leaves bytes untouched. The text in from has to occur: otherwise find gives
    // npos and replace throws std::out_of_range. The slash is asserted beforehand because it
    // depends on fixture content and not on a fixed key.
    const auto replaceFirst = [&](const std::string& from, const std::string& to) {
        std::string out = bytes;
        out.replace(out.find(from), from.size(), to);
        return out;
    };
    // Most rows keep the meaning and change only the spelling, such as 1.0 or 1e0 for 1. Turning
    // block_disabling_apps to false changes a value, yet is answered as noncanonical_json as well
    // and has no path of its own. The duplicate key row puts the valid phase last.
    const std::pair<const char*, std::string> cases[] = {
        {"pretty-printed", JSONValue::parse(bytes).dump(2)},
        {"escaped slash", replaceFirst("/", "\\/")},
        {"trailing newline", bytes + "\n"},
        {"space after a colon", replaceFirst("\"phase\":", "\"phase\": ")},
        {"block_disabling_apps false",
         replaceFirst("\"block_disabling_apps\":true", "\"block_disabling_apps\":false")},
        {"integer written as 1.0", replaceFirst("\"schema\":1,", "\"schema\":1.0,")},
        {"integer written as 1e0", replaceFirst("\"schema\":1,", "\"schema\":1e0,")},
        {"unneeded unicode escape", replaceFirst("\"phase\":\"active\"", "\"phase\":\"\\u0061ctive\"")},
        {"byte-order mark", "\xEF\xBB\xBF" + bytes},
        {"space before a colon", replaceFirst(R"("active":)", R"("active" :)")},
        {"duplicate key", replaceFirst(R"("phase":"active")", R"("phase":"idle","phase":"active")")},
    };
    for (const auto& [name, text] : cases) {
        // Guards against an edit that changed nothing, which would hand the decoder the valid
        // text.
        ASSERT_NE(text, bytes) << name;
        EXPECT_EQ(pathOf(PolicyValidation::decodeCanonicalRecord(text)), "noncanonical_json") << name;
    }

    // A missing optional that the canonical form writes as null passes the decoder, not the check.
    JSONValue withoutSessionID = JSONValue::parse(bytes);
    // The edited tree is written canonically, so spacing and key order are right and only the
    // missing key is left to refuse. The answer is the shape path and not noncanonical_json, so
    // session_id has to be present even when it is null.
    withoutSessionID["idempotency"]["recent_results"][0].erase("session_id");
    EXPECT_EQ(pathOf(PolicyValidation::decodeCanonicalRecord(writeUnchecked(withoutSessionID))),
              "idempotency.result.shape");
}

TEST(CanonicalRecord, KeysInAnotherOrderAreRefused) {
    // Swap two adjacent members of the top level by hand.
    const std::string bytes = canonical(PolicyRecord::initial(501));
    const std::string swapped =
        R"({"completion_receipt":null,"active":null,"completion_sequence":0,"controller_uid":501,)"
        R"("idempotency":{"recent_results":[]},"phase":"idle","schema":1,"session_revision":0,"store_generation":1})";
    // The literal is typed by hand; equal length shows that no byte was added or lost, leaving the
    // order of the two members as the difference.
    ASSERT_EQ(swapped.size(), bytes.size());
    EXPECT_EQ(pathOf(PolicyValidation::decodeCanonicalRecord(swapped)), "noncanonical_json");
}

// Covers both ends of the size range and both directions. Empty and oversized input give
// record_size instead of a syntax error, the largest allowed record round-trips, and one byte more
// is refused when writing.
TEST(CanonicalRecord, SizeLimits) {
    EXPECT_EQ(pathOf(PolicyValidation::decodeCanonicalRecord("")), "record_size");
    // Refused before parsing: 1048577 bytes that are not even JSON.
    EXPECT_EQ(pathOf(PolicyValidation::decodeCanonicalRecord(std::string(1'048'577, ' '))), "record_size");

    // A valid record whose canonical text is exactly 1048576 bytes: identities with long requirement
    // texts of escaped control characters (6 bytes each), the last one trimmed to the exact size.
    constexpr std::size_t target = 1'048'576;
    PolicyRecord record = fullRecord();
    // A reference into record, so each change to the list below shows up the next time record is
    // written.
    auto& listed = record.active->appPolicy.listedIdentities;
    // Stays empty if no number of identities lands close enough to the target, which the assertion
    // after the loop reports.
    std::optional<std::string> exact;
    // Tries growing lists until the space left can be filled by the last identity's requirement
    // alone. The list is rebuilt on each pass, and setting exact ends the loop.
    for (int n = 1; n <= 250 && !exact; ++n) {
        listed.clear();
        char name[32];
        for (int i = 0; i < n; ++i) {
            // Zero padding keeps text order equal to number order (app009 before app010), so the
            // list stays sorted as the identity order rule wants, and the counter keeps the names
            // distinct. Eighteen characters and the terminator fit in the buffer.
            std::snprintf(name, sizeof name, "com.example.app%03d", i);
            // Each identity but the last holds 2048 control characters, which take 12,288 bytes
            // once escaped. The last gets a one-byte placeholder that is replaced below.
            listed.push_back(PolicySignedIdentity{name, "ABCDE12345", name, i + 1 < n ? std::string(2048, '\x01') : "a"});
        }
        const std::size_t base = writeUnchecked(toJSON(record)).size();
        // More identities only make the text longer, so no later pass could fit. Leaving here also
        // keeps the unsigned subtraction below from wrapping.
        if (base > target) {
            break;
        }
        // The bytes the last requirement must take up when written. The 1 gives back the
        // placeholder already counted in base: with a base of 1,040,000 the content is 8,577,
        // because 1,039,999 + 8,577 = 1,048,576.
        const std::size_t content = target - base + 1;
        // Too much space is left for one requirement, so another identity is added. The limit
        // keeps the last text at 2004 characters or fewer, below the 2048 used for the others.
        if (content > 12'000) {
            continue;
        }
        // Splits the content into six-byte escapes and a plain remainder of 0 to 5 bytes. For
        // 8,577 that is 1429 control characters (8,574 bytes) and three letters, which hits the
        // size exactly.
        const std::size_t escaped = content / 6;
        auto& requirement = std::get<PolicySignedIdentity>(listed.back().value).designatedRequirement;
        requirement = std::string(escaped, '\x01') + std::string(content - 6 * escaped, 'a');
        exact = canonical(record);
    }
    ASSERT_TRUE(exact.has_value());
    ASSERT_EQ(exact->size(), target);
    auto decoded = PolicyValidation::decodeCanonicalRecord(*exact);
    ASSERT_TRUE(decoded.has_value()) << describe(decoded.error());
    EXPECT_EQ(*decoded, record);

    // One byte more: canonicalData refuses to write it.
    std::get<PolicySignedIdentity>(listed.back().value).designatedRequirement += "a";
    auto tooLarge = PolicyValidation::canonicalData(record);
    ASSERT_FALSE(tooLarge.has_value());
    EXPECT_EQ(tooLarge.error().path, "record_size");
}

// A bare scalar such as null or 42 is valid JSON but is still reported as a syntax error, the same
// kind as an unclosed brace or a byte that is not UTF-8. An empty array does get through the
// parser, so its refusal comes from validation, with the path "record".
TEST(CanonicalRecord, NotJSONIsTheParsersError) {
    for (const char* text : {"null", "42", "\"record\"", "{", "{\"a\":\"\xff\"}", "true"}) {
        auto decoded = PolicyValidation::decodeCanonicalRecord(text);
        EXPECT_TRUE(isJSONLayerError(decoded)) << text << ": " << pathOf(decoded);
        EXPECT_EQ(std::get<PolicyJSONError>(decoded.error()).kind, PolicyJSONError::Kind::syntax) << text;
    }
    EXPECT_EQ(pathOf(PolicyValidation::decodeCanonicalRecord("[]")), "record");
}

// One edit of a fully populated valid record per row, and the path the decoding answers. Rows whose
// edited record still decodes into the types are also refused by canonicalData with the same path.
TEST(CanonicalRecord, ErrorPaths) {
    using Edit = std::function<void(JSONValue&)>;
    // One table entry. The edit works on a fresh copy of the chosen base, and the name appears in
    // the failure message.
    struct Row {
        const char* name;
        bool idleBase; // edit the idle record with a cleanup instead of the active one
        Edit edit;
        const char* path;
    };
    // These helpers return references, and the explicit return type is essential: a lambda without
    // it would return a copy and the edit would be lost.
    const auto active = [](JSONValue& r) -> JSONValue& { return r["active"]; };
    const auto app = [](JSONValue& r) -> JSONValue& { return r["active"]["app_policy"]; };
    const auto firstListed = [](JSONValue& r) -> JSONValue& { return r["active"]["app_policy"]["listed_identities"][0]; };
    const auto site = [](JSONValue& r) -> JSONValue& { return r["active"]["site_policy"]; };
    const auto receipt = [](JSONValue& r) -> JSONValue& { return r["completion_receipt"]; };
    const auto result0 = [](JSONValue& r) -> JSONValue& { return r["idempotency"]["recent_results"][0]; };
    // A well-formed UUID in upper case. The id fields it is put into accept lower case only, so it
    // tests letter case and not format.
    const std::string uuidUpper = "6F1C2B7E-3A4D-4E5F-8A9B-0C1D2E3F4A5B";

    // A bare path mostly means the value has the wrong JSON type, and a path ending in .shape
    // means that keys are missing or extra. An identity's kind is looked at before its keys; a
    // kind that is a string but unknown gives identity.shape. Null is refused for a cleanup, so
    // having none is expressed by omitting the key.
    const Row shapeRows[] = {
        // Closed shape, walked in order: record, cleanup, idempotency, active, receipt.
        {"extra top-level key", false, [](JSONValue& r) { r["extra"] = 1; }, "record.shape"},
        {"no active key", true, [](JSONValue& r) { r.erase("active"); }, "record.shape"},
        {"cleanup null", true, [](JSONValue& r) { r["pending_engine_cleanup"] = nullptr; }, "pending_engine_cleanup"},
        {"cleanup extra key", true, [](JSONValue& r) { r["pending_engine_cleanup"]["x"] = 1; },
         "pending_engine_cleanup.shape"},
        {"idempotency array", false, [](JSONValue& r) { r["idempotency"] = JSONValue::array(); }, "idempotency"},
        {"idempotency extra key", false, [](JSONValue& r) { r["idempotency"]["x"] = 1; }, "idempotency.shape"},
        {"recent_results object", false, [](JSONValue& r) { r["idempotency"]["recent_results"] = JSONValue::object(); },
         "idempotency.recent_results"},
        {"result a string", false, [&](JSONValue& r) { result0(r) = "x"; }, "idempotency.result"},
        {"result without session_id", false, [&](JSONValue& r) { result0(r).erase("session_id"); },
         "idempotency.result.shape"},
        {"active a number", false, [&](JSONValue& r) { active(r) = 5; }, "active"},
        {"active without goal", false, [&](JSONValue& r) { active(r).erase("goal"); }, "active.shape"},
        {"active extra key", false, [&](JSONValue& r) { active(r)["x"] = 1; }, "active.shape"},
        {"timing null", false, [&](JSONValue& r) { active(r)["timing"] = nullptr; }, "timing"},
        {"timing without counted", false, [&](JSONValue& r) { active(r)["timing"].erase("counted_continuous_ms"); },
         "timing.shape"},
        {"app_policy array", false, [&](JSONValue& r) { app(r) = JSONValue::array(); }, "app_policy"},
        {"app_policy extra key", false, [&](JSONValue& r) { app(r)["x"] = 1; }, "app_policy.shape"},
        {"listed not an array", false, [&](JSONValue& r) { app(r)["listed_identities"] = nullptr; },
         "app_policy.listed_identities"},
        {"forced not an array", false, [&](JSONValue& r) { app(r)["forced_blocked_identities"] = "x"; },
         "app_policy.forced_blocked_identities"},
        {"identity not an object", false, [&](JSONValue& r) { firstListed(r) = 1; }, "identity"},
        {"identity kind a number", false, [&](JSONValue& r) { firstListed(r)["kind"] = 1; }, "identity.kind"},
        {"identity without kind", false, [&](JSONValue& r) { firstListed(r).erase("kind"); }, "identity.kind"},
        {"identity unknown kind", false, [&](JSONValue& r) { firstListed(r)["kind"] = "notarized"; }, "identity.shape"},
        {"signed identity with a digest", false, [&](JSONValue& r) { firstListed(r)["executable_sha256"] = "x"; },
         "identity.shape"},
        {"site_policy null", false, [&](JSONValue& r) { site(r) = nullptr; }, "site_policy"},
        {"site_policy extra key", false, [&](JSONValue& r) { site(r)["x"] = 1; }, "site_policy.shape"},
        {"rules an object", false, [&](JSONValue& r) { site(r)["rules"] = JSONValue::object(); }, "site_policy.rules"},
        {"rule a string", false, [&](JSONValue& r) { site(r)["rules"][0] = "rule"; }, "site_rule"},
        {"rule without action", false, [&](JSONValue& r) { site(r)["rules"][0].erase("action"); }, "site_rule.shape"},
        {"required_browsers null", false, [&](JSONValue& r) { active(r)["required_browsers"] = nullptr; },
         "required_browsers"},
        {"browser a number", false, [&](JSONValue& r) { active(r)["required_browsers"][0] = 1; }, "browser"},
        {"browser fourth key", false, [&](JSONValue& r) { active(r)["required_browsers"][0]["x"] = 1; },
         "browser.shape"},
        {"receipt an array", false, [&](JSONValue& r) { receipt(r) = JSONValue::array(); }, "completion_receipt"},
        {"receipt extra key", false, [&](JSONValue& r) { receipt(r)["x"] = 1; }, "completion_receipt.shape"},
        {"receipt timing short", false, [&](JSONValue& r) { receipt(r)["timing"].erase("schema"); }, "timing.shape"},
        // Shape before values.
        {"shape beats values", false,
         [&](JSONValue& r) {
             // Both edits are refused on their own, the second as controller_uid. Getting
             // active.shape shows that the shape is settled before values are looked at.
             active(r).erase("goal");
             r["controller_uid"] = 0;
         },
         "active.shape"},
        {"shape beats types", false,
         [&](JSONValue& r) {
             // A string schema alone would be a JSON layer error. The receipt is the last part of
             // the shape walk and still wins, so the whole walk finishes before any conversion to
             // types.
             r["schema"] = "one";
             receipt(r)["x"] = 1;
         },
         "completion_receipt.shape"},
    };
    // These edits keep keys and types intact, so the record still decodes and a value rule has to
    // refuse it. Rows with two faults pin which rule comes first. In the last row a goal of 4096
    // control characters passes the goal rule but takes 24,576 bytes when escaped, above the
    // receipt's 16,384.
    const Row ruleRows[] = {
        // Record rules, in order.
        {"schema 2", false, [](JSONValue& r) { r["schema"] = 2; }, "schema"},
        {"negative store generation", false, [](JSONValue& r) { r["store_generation"] = -1; }, "store_generation"},
        {"controller uid 500", false, [](JSONValue& r) { r["controller_uid"] = 500; }, "controller_uid"},
        {"controller uid 4294967294", false, [](JSONValue& r) { r["controller_uid"] = 4294967294U; }, "controller_uid"},
        {"negative session revision", false, [](JSONValue& r) { r["session_revision"] = -1; }, "session_revision"},
        {"negative completion sequence", false, [](JSONValue& r) { r["completion_sequence"] = -1; },
         "completion_sequence"},
        {"33 results, all bad", false,
         [&](JSONValue& r) {
             // Has to be a copy: the entry it comes from disappears when the array is replaced
             // below. A bad request id alone gives idempotency.request_id, so the expected path
             // shows that the count is checked before the entries.
             JSONValue bad = result0(r);
             bad["request_id"] = "not a uuid";
             r["idempotency"]["recent_results"] = JSONValue::array();
             for (int i = 0; i < 33; ++i) {
                 r["idempotency"]["recent_results"].push_back(bad);
             }
         },
         "idempotency.recent_results"},
        {"idle with revision 3", true, [](JSONValue& r) { r["session_revision"] = 3; }, "idle_shape"},
        {"idle with a session", false, [](JSONValue& r) { r["phase"] = "idle"; }, "idle_shape"},
        {"active with revision 0", false, [](JSONValue& r) { r["session_revision"] = 0; }, "active_shape"},
        {"expiring without a session", true,
         [](JSONValue& r) {
             // The idle base has revision 0, which gives active_shape by itself in an active
             // record. Raising it to 1 leaves the missing session as the cause. The base also has
             // a cleanup, so active_shape is checked ahead of the cleanup rule.
             r["phase"] = "expiring";
             r["session_revision"] = 1;
         },
         "active_shape"},
        {"active with a cleanup", false,
         [](JSONValue& r) { r["pending_engine_cleanup"] = {{"owner_uid", 501}, {"boot_session_id", kBootSessionID}}; },
         "pending_engine_cleanup"},
        {"cleanup for another uid", true, [](JSONValue& r) { r["pending_engine_cleanup"]["owner_uid"] = 502; },
         "pending_engine_cleanup"},
        {"cleanup boot id uppercase", true,
         [&](JSONValue& r) { r["pending_engine_cleanup"]["boot_session_id"] = uuidUpper; },
         "pending_engine_cleanup.boot_session_id"},
        {"result request id", false, [&](JSONValue& r) { result0(r)["request_id"] = "x"; }, "idempotency.request_id"},
        {"result digest", false, [&](JSONValue& r) { result0(r)["canonical_request_sha256"] = std::string(63, 'a'); },
         "idempotency.canonical_request_sha256"},
        {"result session id", false, [&](JSONValue& r) { result0(r)["session_id"] = uuidUpper; },
         "idempotency.session_id"},
        {"result revision", false, [&](JSONValue& r) { result0(r)["resulting_session_revision"] = -1; },
         "idempotency.resulting_session_revision"},
        {"duplicate request id", false,
         [](JSONValue& r) {
             // The copied id is valid in itself, so only the comparison between entries can refuse
             // it.
             r["idempotency"]["recent_results"][1]["request_id"] = r["idempotency"]["recent_results"][0]["request_id"];
         },
         "idempotency.duplicate_request_id"},
        // Active session rules.
        {"active session id", false, [&](JSONValue& r) { active(r)["session_id"] = uuidUpper; }, "active.session_id"},
        {"active arm request id", false, [&](JSONValue& r) { active(r)["arm_request_id"] = ""; },
         "active.arm_request_id"},
        {"active owner", false, [&](JSONValue& r) { active(r)["owner_uid"] = 502; }, "active.owner_uid"},
        {"controller uid before active owner", false, [](JSONValue& r) { r["controller_uid"] = 0; }, "controller_uid"},
        {"active goal empty", false, [&](JSONValue& r) { active(r)["goal"] = ""; }, "goal"},
        {"active goal 4097 bytes", false, [&](JSONValue& r) { active(r)["goal"] = std::string(4097, 'g'); }, "goal"},
        {"active duration", false, [&](JSONValue& r) { active(r)["initial_duration_ms"] = 59'999; },
         "active.initial_duration_ms"},
        {"active remaining", false, [&](JSONValue& r) { active(r)["remaining_ms"] = 3'600'001; }, "active.remaining_ms"},
        {"active timing anchor 0", false, [&](JSONValue& r) { active(r)["timing"]["anchor_generation"] = 0; }, "timing"},
        {"timing before boot id", false,
         [&](JSONValue& r) {
             // Both fields are wrong, and the timing has to be reported before the boot id.
             active(r)["timing"]["schema"] = 2;
             active(r)["boot_session_id"] = "x";
         },
         "timing"},
        {"active boot id", false, [&](JSONValue& r) { active(r)["boot_session_id"] = "x"; }, "active.boot_session_id"},
        {"active build", false, [&](JSONValue& r) { active(r)["authority_service_build"] = ""; },
         "active.authority_service_build"},
        {"active binary digest", false, [&](JSONValue& r) { active(r)["authority_binary_sha256"] = std::string(64, 'A'); },
         "active.authority_binary_sha256"},
        {"planes reversed", false, [&](JSONValue& r) { active(r)["required_planes"] = {"browser", "applications"}; },
         "active.required_planes"},
        {"identity team", false, [&](JSONValue& r) { firstListed(r)["team_identifier"] = "abcde12345"; },
         "identity.team_identifier"},
        {"identity digest before order", false,
         [&](JSONValue& r) {
             auto& listed = app(r)["listed_identities"];
             // Puts the list out of order and then breaks the digest of the entry that moved to
             // the front. The digest path is expected, so identities are checked one by one before
             // their order is.
             std::swap(listed[0], listed[2]);
             listed[0]["executable_sha256"] = "short";
         },
         "identity.executable_sha256"},
        {"identity order", false,
         [&](JSONValue& r) { std::swap(app(r)["listed_identities"][0], app(r)["listed_identities"][1]); },
         "app_policy.identity_order"},
        {"duplicate across lists", false,
         [&](JSONValue& r) { app(r)["forced_blocked_identities"][0] = app(r)["listed_identities"][2]; },
         "app_policy.duplicate_identity"},
        {"site rule id", false, [&](JSONValue& r) { site(r)["rules"][0]["id"] = uuidUpper; }, "site_policy.rule.id"},
        {"site host", false, [&](JSONValue& r) { site(r)["rules"][0]["host"] = "News.example.com"; },
         "site_policy.host"},
        {"blocklist allow", false, [&](JSONValue& r) { site(r)["rules"][1]["action"] = "allow"; },
         "site_policy.blocklist_action"},
        {"catalog revision 0", false, [&](JSONValue& r) { active(r)["browser_catalog_revision"] = 0; },
         "active.browser_catalog_revision"},
        {"no browsers", false, [&](JSONValue& r) { active(r)["required_browsers"] = JSONValue::array(); },
         "required_browsers"},
        {"browser order", false,
         [&](JSONValue& r) { std::swap(active(r)["required_browsers"][0], active(r)["required_browsers"][1]); },
         "browser.order"},
        {"browser allowance", false, [&](JSONValue& r) { active(r)["browser_unhealthy_used_ms"] = 90'001; },
         "active.browser_unhealthy_used_ms"},
        // Receipt rules.
        {"receipt session id", false, [&](JSONValue& r) { receipt(r)["session_id"] = "x"; }, "receipt.session_id"},
        {"receipt sequence 2 of 3", false, [&](JSONValue& r) { receipt(r)["completion_sequence"] = 2; },
         "receipt.completion_sequence"},
        {"receipt owner", false, [&](JSONValue& r) { receipt(r)["owner_uid"] = 502; }, "receipt.owner_uid"},
        {"receipt goal", false, [&](JSONValue& r) { receipt(r)["goal"] = ""; }, "goal"},
        {"receipt timing before duration", false,
         [&](JSONValue& r) {
             // Two receipt fields are edited at once; the expected path shows that timing is
             // checked ahead of the planned duration.
             receipt(r)["timing"]["counted_continuous_ms"] = 1'800'001;
             receipt(r)["planned_duration_ms"] = 1;
         },
         "timing"},
        {"receipt duration", false, [&](JSONValue& r) { receipt(r)["planned_duration_ms"] = 28'800'001; },
         "receipt.planned_duration_ms"},
        {"receipt wall time", false, [&](JSONValue& r) { receipt(r)["completion_wall_time_ms"] = -1; },
         "receipt.bounds"},
        {"receipt blocked count", false, [&](JSONValue& r) { receipt(r)["blocked_application_count"] = 2147483648LL; },
         "receipt.bounds"},
        {"receipt over 16384 bytes", false, [&](JSONValue& r) { receipt(r)["goal"] = std::string(4096, '\x01'); },
         "completion_receipt_size"},
    };

    const JSONValue activeBase = JSONValue::parse(canonical(fullRecord()));
    const JSONValue idleBase = JSONValue::parse(canonical(idleRecordWithCleanup()));
    // Runs one row. The decoding is checked for each; with rule set, the same edit also goes
    // through the typed record and canonicalData, which must refuse it with the same path.
    const auto check = [&](const Row& row, bool rule) {
        // A copy, so that one row's edit cannot leak into the next.
        JSONValue edited = row.idleBase ? idleBase : activeBase;
        row.edit(edited);
        // Written in canonical form so that the row's own path is reached instead of
        // noncanonical_json.
        const std::string text = writeUnchecked(edited);
        EXPECT_EQ(pathOf(PolicyValidation::decodeCanonicalRecord(text)), row.path) << row.name;
        // Shape rows stop here, as wrong keys or JSON types need not convert to a PolicyRecord at
        // all.
        if (!rule) {
            return;
        }
        auto typed = fromJSON<PolicyRecord>(edited);
        // Shows that the edit stayed within the types. A fatal failure inside the lambda returns
        // from the lambda only, so the remaining rows still run.
        ASSERT_TRUE(typed.has_value()) << row.name;
        {
            auto written = PolicyValidation::canonicalData(*typed);
            ASSERT_FALSE(written.has_value()) << row.name;
            EXPECT_EQ(written.error().path, row.path) << row.name;
            // Pins the message as well, for example "invalid policy field: schema".
            EXPECT_EQ(written.error().description(), std::string("invalid policy field: ") + row.path);
        }
    };
    for (const Row& row : shapeRows) {
        check(row, false);
    }
    for (const Row& row : ruleRows) {
        check(row, true);
    }
}

// The keys are right but a value does not fit its type, so the refusal comes from the JSON layer
// and has no validation path.
TEST(CanonicalRecord, TypeErrorsAreTheDecodersError) {
    const JSONValue base = JSONValue::parse(canonical(fullRecord()));
    // Unknown names for phase and action count as type errors, as does a fraction for a whole
    // number. A negative owner_uid fails here too, whereas a negative store_generation decodes and
    // is left to its rule.
    const std::function<void(JSONValue&)> edits[] = {
        [](JSONValue& r) { r["schema"] = "1"; },
        [](JSONValue& r) { r["phase"] = "paused"; },
        [](JSONValue& r) { r["active"]["owner_uid"] = -1; },
        [](JSONValue& r) { r["active"]["remaining_ms"] = 1.5; },
        [](JSONValue& r) { r["active"]["app_policy"]["block_disabling_apps"] = nullptr; },
        [](JSONValue& r) { r["active"]["site_policy"]["rules"][0]["action"] = "block"; },
        [](JSONValue& r) { r["active"]["required_planes"][0] = 1; },
    };
    for (const auto& edit : edits) {
        JSONValue edited = base;
        edit(edited);
        auto decoded = PolicyValidation::decodeCanonicalRecord(writeUnchecked(edited));
        // The dump is cut to 80 characters to keep the failure message readable, as a full record
        // is long.
        EXPECT_TRUE(isJSONLayerError(decoded)) << edited.dump().substr(0, 80) << " -> " << pathOf(decoded);
    }
}

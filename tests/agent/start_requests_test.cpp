// Start requests as the web view sends them: through the application's engine client, the agent's
// route and its session operations, to a scripted daemon. Each is answered, and what the answer
// accepts is exactly what the daemon is asked to arm and what the agent's session keeps.
#include <gtest/gtest.h>

#include "agent_api/start_request.hpp"
#include "agent_behind_engine_client.hpp"
#include "platform/crypto/random.hpp"
#include "policy_shared/protocol/policy_arm_begin_messages.hpp"

namespace quenlith::agent::test {
namespace {

namespace S = policy::PolicyXPCSelectors;

// These texts are compared whole with the answer's "error" field, so rewording a refusal in the
// product means changing it here too.
const std::string kGoalRequired = "Write a goal for this session.";
const std::string kGoalTooLong = "This goal is too long. Shorten it to at most 4096 bytes.";
const std::string kInvalidDuration = "invalid duration";
const std::string kNotNames = "The app lists must be lists of app names.";
const std::string kTooManyApps = "A session holds at most 256 apps.";
const std::string kNameTooLong = "An app name is too long.";
const std::string kTooManySites = "A session holds at most 512 site rules. Remove some sites and try again.";

// `count` names "App 0", "App 1", ...
Value names(std::size_t count) {
    Value list = Value::array();
    for (std::size_t i = 0; i < count; ++i) {
        list.push_back("App " + std::to_string(i));
    }
    return list;
}

// `count` site rules as the browser coordinator keeps them, each under its own identifier.
std::vector<neighbours::BrowserRule> siteRules(std::size_t count) {
    // The host names differ by index, so 513 rules stay 513 different sites and none can drop out
    // of the count as a duplicate.
    std::vector<neighbours::BrowserRule> rules;
    for (std::size_t i = 0; i < count; ++i) {
        rules.push_back({platform::crypto::randomUUID(), "site" + std::to_string(i) + ".example", true, "redirect"});
    }
    return rules;
}

std::string repeated(std::string_view piece, std::size_t times) {
    std::string text;
    for (std::size_t i = 0; i < times; ++i) {
        text += piece;
    }
    return text;
}

// One request and what must come of it. The fields after the refusal describe an armed session and
// are read only when there is no refusal.
struct Row {
    std::string name;
    Value body; // the start body, with "study_goal" "Write" unless it says otherwise
    std::optional<std::string> refusal; // none: the start is accepted
    // What an accepted start arms: the goal, minutes, listed and always-blocked identities, site rules.
    std::string goal = "Write";
    // 25 is also what a body without "duration_minutes" must arm, so rows that leave the duration
    // out need not set it.
    std::uint64_t minutes = 25;
    std::size_t listed = 0, forced = 0, sites = 0;
    // Kept apart from `sites` because a refused row can have rules configured, such as 513, while
    // nothing is armed.
    std::size_t configuredSites = 0; // site rules configured before the start
};

// Leaves the armed-session expectations at their defaults, since the test moves on to the next row
// before it would read them.
Row refused(std::string name, Value body, std::string refusal) {
    return Row{std::move(name), std::move(body), std::move(refusal)};
}

// The empty refusal is what marks the row as accepted. Only the minutes are a parameter; a row
// that arms a different goal, apps or sites sets those on the returned value.
Row accepted(std::string name, Value body, std::uint64_t minutes = 25) {
    Row row{std::move(name), std::move(body), std::nullopt};
    row.minutes = minutes;
    return row;
}

// Fills in the goal only when the key is missing. Without it, rows about durations, apps or sites
// would be refused for their goal before showing anything about their own subject.
Value withGoal(Value body) {
    if (!body.contains("study_goal")) {
        body["study_goal"] = "Write";
    }
    return body;
}

std::vector<Row> rows() {
    std::vector<Row> rows;
    // Goals that show nothing, by the same Unicode test as a justification's reason, and goals that
    // are no text at all.
    for (const auto& [name, goal] : std::vector<std::pair<std::string, Value>>{
             {"an empty goal", ""},
             {"three spaces", "   "},
             {"a zero width space", "\u200b"},
             {"a NUL", std::string(1, '\0')},
             {"tabs and line breaks", "\t\r\n"},
             {"no-break and ideographic spaces", "\u00a0\u3000"},
             {"a byte order mark and a joiner", "\ufeff\u200d"},
             {"a goal that is a number", 5},
             {"a goal that is null", nullptr},
             {"a goal that is a list", Value::array({"Write"})}}) {
        // The value goes in with its JSON type, so the number, null and list cases must get the
        // same refusal as an absent goal, not one about types.
        rows.push_back(refused("goal: " + name, Value{{"study_goal", goal}}, kGoalRequired));
    }
    rows.push_back(refused("goal: absent", Value::object(), kGoalRequired));
    {
        // 2048 characters of two bytes are exactly 4096 bytes, the largest goal accepted. The row
        // below adds one "x" for 4097 and must be refused, which shows the limit counts bytes and
        // includes its edge.
        auto row = accepted("goal: 4096 bytes in two-byte characters", Value{{"study_goal", repeated("\u00e9", 2048)}});
        row.goal = repeated("\u00e9", 2048);
        rows.push_back(row);
        // Blankness is judged without trimming what is kept: the two spaces on each side must
        // reach both the daemon and the session state.
        auto spaced = accepted("goal: kept as written, spaces around it too", Value{{"study_goal", "  Write  "}});
        spaced.goal = "  Write  ";
        rows.push_back(spaced);
    }
    rows.push_back(refused("goal: 4097 bytes", Value{{"study_goal", repeated("\u00e9", 2048) + "x"}}, kGoalTooLong));
    rows.push_back(refused("goal: 1 MiB", Value{{"study_goal", std::string(1 << 20, 'x')}}, kGoalTooLong));
    // This goal is both blank and too long. Expecting the length message fixes the order: size is
    // judged before blankness.
    rows.push_back(refused("goal: 1 MiB of spaces", Value{{"study_goal", std::string(1 << 20, ' ')}}, kGoalTooLong));

    // Durations: every JSON type, the range's edges, and numbers written in other forms.
    rows.push_back(accepted("duration: absent", withGoal(Value::object()), 25));
    for (const auto& [text, minutes] : std::vector<std::pair<std::string, std::uint64_t>>{
             {"1", 1}, {"480", 480}, {"10.0", 10}, {"1e1", 10}, {"4.8e2", 480}}) {
        // Parsing the text keeps the kind of number, so 10.0 and 1e1 go out as floating-point
        // values and must still count as 10 whole minutes. 1 and 480 are the accepted edges.
        rows.push_back(accepted("duration: " + text, withGoal(Value{{"duration_minutes", Value::parse(text)}}), minutes));
    }
    for (const std::string text : {R"("10")", R"("")", "10.5", "0.999", "480.5", "0", "-0", "-1", "481", "1e300", "-1e300",
                                   "9223372036854775807", "18446744073709551615", "-9223372036854775808", "true", "false",
                                   "null", "[10]", R"({"minutes":10})"}) {
        // Nothing is rounded into range: 0.999 must not become 1, nor 480.5 become 480. An
        // explicit null is refused although an absent duration means 25, and the huge values must
        // be refused rather than wrapped into range by an integer conversion.
        rows.push_back(refused("duration: " + text, withGoal(Value{{"duration_minutes", Value::parse(text)}}), kInvalidDuration));
    }

    // App lists: their shape, their size and their names' size.
    rows.push_back(refused("apps: a name, not a list", withGoal(Value{{"allowed_apps", "Editor"}}), kNotNames));
    rows.push_back(refused("apps: a number among the names", withGoal(Value{{"allowed_apps", Value::array({"Editor", 5})}}),
                           kNotNames));
    // A null list is not the same as an absent one, which is accepted as empty.
    rows.push_back(refused("apps: blocked list of null", withGoal(Value{{"blocked_list", nullptr}}), kNotNames));
    rows.push_back(refused("apps: 257 allowed", withGoal(Value{{"allowed_apps", names(257)}}), kTooManyApps));
    // The limit covers both lists together: 200 + 57 = 257. The 57 blocked names also occur among
    // the 200 allowed, so entries are counted, not distinct names.
    rows.push_back(refused("apps: 200 allowed and 57 always blocked",
                           withGoal(Value{{"allowed_apps", names(200)}, {"blocked_list", names(57)}}), kTooManyApps));
    rows.push_back(refused("apps: 257 blocked in a blocklist session",
                           withGoal(Value{{"app_list_mode", "blocklist"}, {"blocked_list", names(257)}}), kTooManyApps));
    // The allowed list counts against the limit even in a mode that does not arm it, so the size
    // check cannot be left to the lists actually sent to the daemon.
    rows.push_back(refused("apps: 100,000 allowed the blocklist session would not carry",
                           withGoal(Value{{"app_list_mode", "blocklist"}, {"allowed_apps", names(100000)}}), kTooManyApps));
    rows.push_back(refused("apps: a name of 4097 bytes", withGoal(Value{{"blocked_list", Value::array({std::string(4097, 'a')})}}),
                           kNameTooLong));
    {
        auto row = accepted("apps: one allowed, one always blocked",
                            withGoal(Value{{"allowed_apps", Value::array({"Editor"})}, {"blocked_list", Value::array({"Game"})}}));
        row.listed = 1;
        row.forced = 1;
        rows.push_back(row);
        // In this mode "Game" becomes the one listed identity and nothing is forced, so `forced`
        // stays 0. "Editor" is not armed, yet the session state must still keep it as an allowed
        // app.
        auto blocklist = accepted("apps: a blocklist session lists its blocked apps only",
                                  withGoal(Value{{"app_list_mode", "blocklist"},
                                                 {"allowed_apps", Value::array({"Editor"})},
                                                 {"blocked_list", Value::array({"Game"})}}));
        blocklist.listed = 1;
        rows.push_back(blocklist);
    }

    // Site rules configured before the start.
    {
        auto row = accepted("sites: 512 rules", withGoal(Value::object()));
        // 512 is the largest number accepted, and every configured rule must be armed; one more is
        // refused in the row below.
        row.configuredSites = row.sites = 512;
        rows.push_back(row);
        auto over = refused("sites: 513 rules", withGoal(Value::object()), kTooManySites);
        over.configuredSites = 513;
        rows.push_back(over);
        auto many = refused("sites: 100,000 rules", withGoal(Value::object()), kTooManySites);
        many.configuredSites = 100000;
        rows.push_back(many);
    }
    return rows;
}

TEST(StartRequests, EachIsAnsweredAndWhatIsAcceptedIsKept) {
    for (const auto& row : rows()) {
        SCOPED_TRACE(row.name);
        // A fresh world for each row keeps a session started by one row from affecting the next,
        // and makes the count of begins belong to this row alone.
        AgentBehindTheEngineClient world;
        auto& backend = world.backendWorld;
        // Both names used by the accepted app rows are installed, so that each can be armed as an
        // application identity.
        backend.f.installApplication("Editor");
        backend.f.installApplication("Game");
        backend.browsers->stored = siteRules(row.configuredSites);

        const auto answer = world.request("/api/session/start", row.body.dump());
        // A refusal also travels with status 200; only the JSON body tells it from a success.
        EXPECT_EQ(answer.status, 200);
        const auto state = backend.manager->state();
        if (row.refusal) {
            // Parsing without exceptions turns a malformed answer into a value that fails the
            // comparison, instead of a throw that would end the test.
            EXPECT_EQ(Value::parse(answer.body, nullptr, false), (Value{{"status", "error"}, {"error", *row.refusal}}));
            EXPECT_EQ(world.begins(), 0);
            EXPECT_FALSE(state.isRunning);
            continue;
        }
        EXPECT_EQ(Value::parse(answer.body, nullptr, false), (Value{{"status", "success"}, {"focus_lock", false}}));
        const auto begin = backend.f.daemon.lastArgument<policy::PolicyBeginRequestV2>(S::begin);
        // `begin` is dereferenced below, so a missing one has to stop the test here, leaving later
        // rows unrun.
        ASSERT_TRUE(begin.has_value());
        EXPECT_EQ(begin->armRequest().goal(), row.goal);
        // The daemon is armed in milliseconds: 25 minutes become 1,500,000.
        EXPECT_EQ(begin->armRequest().durationMS(), row.minutes * 60000);
        EXPECT_EQ(begin->armRequest().listedIdentities().size(), row.listed);
        EXPECT_EQ(begin->armRequest().forcedBlockedIdentities().size(), row.forced);
        EXPECT_EQ(begin->armRequest().siteRules().size(), row.sites);
        EXPECT_TRUE(state.isRunning);
        EXPECT_EQ(state.studyGoal, row.goal);
        EXPECT_EQ(state.durationMinutes, static_cast<std::int64_t>(row.minutes));
        // A list absent from the body must be kept as an empty one. The names are compared as
        // sent, in their order.
        EXPECT_EQ(state.allowedApps, row.body.value("allowed_apps", std::vector<std::string>{}));
        EXPECT_EQ(state.blockedList, row.body.value("blocked_list", std::vector<std::string>{}));
    }
}

// Every option a start carries is read with the request, as the manager is to be asked for it.
TEST(StartRequests, TheOptionsAreReadWithTheRequest) {
    // Each expectation starts from a default request and changes only the named fields, so an
    // option that is absent or has an unusable type must come out at its default.
    const auto expected = [](auto change) {
        session::SessionStartRequest request;
        request.goal = "Write";
        change(request);
        return request;
    };
    const struct {
        const char* name;
        Value body;
        session::SessionStartRequest read;
    } cases[] = {
        {"nothing but the goal", Value::object(), expected([](auto&) {})},
        {"every option",
         Value{{"focus_lock", true},
               {"block_disabling_apps", true},
               {"app_list_mode", "blocklist"},
               {"timing_mode", "pause_while_powered_off"},
               {"ask_before_blocking", false}},
         expected([](auto& r) {
             r.focusLock = true;
             r.blockDisablingApps = true;
             r.appListMode = "blocklist";
             r.timingMode = "pause_while_powered_off";
             r.askBeforeBlocking = false;
         })},
        {"asked to ask", Value{{"ask_before_blocking", true}}, expected([](auto& r) { r.askBeforeBlocking = true; })},
        {"options of another type keep their defaults",
         Value{{"focus_lock", 1}, {"timing_mode", 2}, {"ask_before_blocking", "no"}, {"app_list_mode", true}},
         expected([](auto&) {})},
    };
    for (const auto& c : cases) {
        // The goal is added to a copy because the cases are constant, and without a goal the
        // request would be refused before its options could be compared.
        Value body = c.body;
        body["study_goal"] = "Write";
        // Calls the reader directly, with no client, agent or daemon involved.
        const auto read = app::readStartRequest(body);
        ASSERT_TRUE(read.has_value()) << c.name;
        // Compares whole requests, so an option that also disturbs another field fails too.
        EXPECT_EQ(*read, c.read) << c.name;
    }
}

} // namespace
} // namespace quenlith::agent::test

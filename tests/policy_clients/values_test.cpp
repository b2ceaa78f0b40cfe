/*
 * Checks the small values the policy clients exchange: a browser rule's id read as a UUID, API
 * replies written as JSON, and requests to remove the product. The parsing tests walk tables of
 * inputs in which nullopt means refused. The removal tests follow a request from body text to
 * selection, from selection to the arguments the coordinator gets, and from result to reply body
 * and HTTP status.
 */
#include <gtest/gtest.h>

#include "neighbours/api_response.hpp"
#include "neighbours/browser_rule.hpp"
#include "policy_clients/policy_maintenance_coordinator_interface.hpp"
#include "support/neighbour_fakes.hpp"

namespace quenlith::clients {
namespace {

// The answer is the bare UUID in lower case, so the first three rows, with and without the prefix,
// all give one string. Anything else gives nullopt; spaces are not trimmed and missing hyphens are
// not put back.
TEST(BrowserRuleTest, PolicyIdentifierAcceptsOnlyAUUIDWithAnOptionalSitePrefix) {
    const struct {
        const char* id;
        std::optional<std::string> expected;
    } cases[] = {
        {"3f2b9a4e-8c1d-4e7f-9a6b-2c5d8e1f4a7b", "3f2b9a4e-8c1d-4e7f-9a6b-2c5d8e1f4a7b"},
        {"site-3F2B9A4E-8C1D-4E7F-9A6B-2C5D8E1F4A7B", "3f2b9a4e-8c1d-4e7f-9a6b-2c5d8e1f4a7b"},
        {"3F2B9A4E-8c1d-4e7f-9a6b-2c5d8e1f4a7b", "3f2b9a4e-8c1d-4e7f-9a6b-2c5d8e1f4a7b"},
        {"3f2b9a4e8c1d4e7f9a6b2c5d8e1f4a7b", std::nullopt},          // no hyphens
        {"site-", std::nullopt},
        {"", std::nullopt},
        {"site-site-3f2b9a4e-8c1d-4e7f-9a6b-2c5d8e1f4a7b", std::nullopt}, // one prefix only
        {"3f2b9a4e-8c1d-4e7f-9a6b-2c5d8e1f4a7g", std::nullopt},      // 36 characters, not hexadecimal
        {"3f2b9a4e-8c1d-4e7f-9a6b2-c5d8e1f4a7b", std::nullopt},      // hyphens in the wrong places
        {" 3f2b9a4e-8c1d-4e7f-9a6b-2c5d8e1f4a7b", std::nullopt},
        {"SITE-3f2b9a4e-8c1d-4e7f-9a6b-2c5d8e1f4a7b", std::nullopt}, // the prefix is case-sensitive
    };
    for (const auto& c : cases) {
        // The extra parentheses keep the macro from splitting its arguments at the commas inside
        // the braces.
        EXPECT_EQ((neighbours::BrowserRule{c.id, "example.com", true, "close"}.policyIdentifier()), c.expected) << c.id;
    }
}

TEST(APIResponseTest, HelpersAnswerCompactJSON) {
    // Keys go in as b, a and come out as a, b, with no spaces and the slash unescaped, so the body
    // can be compared as exact text.
    const auto ok = neighbours::APIResponse::json(platform::json::Value{{"b", 1}, {"a", "x/y"}});
    EXPECT_EQ(ok, (neighbours::APIResponse{200, "application/json", R"({"a":"x/y","b":1})"}));
    EXPECT_EQ(neighbours::APIResponse::json(platform::json::Value::array({1, 2}), 503).status, 503);
    EXPECT_EQ(neighbours::APIResponse::error("invalid_goal"), (neighbours::APIResponse{400, "application/json", R"({"error":"invalid_goal"})"}));
    EXPECT_EQ(neighbours::APIResponse::error("busy", 409).status, 409);
    EXPECT_EQ(neighbours::APIResponse::notImplemented("/api/session/start"),
              (neighbours::APIResponse{501, "application/json", R"({"error":"not_implemented","path":"/api/session/start"})"}));
}

// Never a success with an empty body: the caller would read it as "nothing there".
TEST(APIResponseTest, AValueThatCannotBeWrittenIsAServerError) {
    for (const int asked : {200, 202, 409}) {
        // The bytes FF and FE never occur in UTF-8, so this string has no JSON form. The status
        // asked for is dropped with the value, even an error such as 409.
        const auto response = neighbours::APIResponse::json(platform::json::Value{{"text", std::string("\xff\xfe")}}, asked);
        EXPECT_EQ(response, (neighbours::APIResponse{500, "application/json", R"({"error":"response_unwritable"})"}))
            << asked;
    }
}

} // namespace
} // namespace quenlith::clients

namespace quenlith::clients {
namespace {

TEST(QuenlithRemovalTest, SelectionIsAnObjectWithOnlyAKnownScope) {
    const struct {
        // The object in the last two rows is 16 bytes, so 240 spaces make 256, the longest body
        // accepted. Trailing spaces are legal JSON, which leaves length as the only reason to
        // refuse 257.
        std::string body;
        std::optional<QuenlithRemovalSelection> selection;
    } cases[] = {
        {R"({"scope":"data"})", QuenlithRemovalSelection::data},
        {R"({"scope":"installation"})", QuenlithRemovalSelection::installation},
        {R"({ "scope" : "all" })", QuenlithRemovalSelection::all},
        {R"({"scope":"All"})", std::nullopt},
        {R"({"scope":"data","extra":1})", std::nullopt},
        {R"({"scope":"data","scope":"all"})", std::nullopt},
        {R"(["data"])", std::nullopt},
        {R"({"scope":1})", std::nullopt},
        {"", std::nullopt},
        {R"({"scope":"data"})" + std::string(241, ' '), std::nullopt}, // 257 bytes
        {R"({"scope":"data"})" + std::string(240, ' '), QuenlithRemovalSelection::data}, // 256 bytes
    };
    for (const auto& c : cases) {
        EXPECT_EQ(removalSelection(c.body), c.selection) << c.body;
    }
}

// Accepted and cancelled both answer 200, so a caller tells them apart by the status field in the
// body, not by the HTTP status.
TEST(QuenlithRemovalTest, ResultBodiesAndStatuses) {
    EXPECT_EQ(QuenlithRemovalResult::accepted().body(), (platform::json::Value{{"status", "accepted"}}));
    EXPECT_EQ(QuenlithRemovalResult::cancelled().body(),
              (platform::json::Value{{"status", "cancelled"}, {"message", "Removal cancelled."}}));
    EXPECT_EQ(QuenlithRemovalResult::failed("No.").body(),
              (platform::json::Value{{"status", "error"}, {"message", "No."}}));
    EXPECT_EQ(QuenlithRemovalResult::accepted().httpStatus(), 200);
    EXPECT_EQ(QuenlithRemovalResult::cancelled().httpStatus(), 200);
    EXPECT_EQ(QuenlithRemovalResult::failed("No.").httpStatus(), 409);
}

// The selection names the removal the coordinator carries out.
TEST(QuenlithRemovalTest, SelectionMapsToScopeAndData) {
    struct Recorder final : quenlith::testing::FakeMaintenanceCoordinatorBase {
        std::vector<std::pair<std::optional<policy::PolicyProductScope>, bool>> calls;
        bool beginSessionStart() override { return false; }
        void endSessionStart() override {}
        void refresh() override {}
        platform::json::Value readiness() override { return {}; }
        bool ensureCurrent() override { return false; }
        QuenlithRemovalResult remove(std::optional<policy::PolicyProductScope> scope, bool removingData) override {
            calls.emplace_back(scope, removingData);
            return QuenlithRemovalResult::accepted();
        }
        bool changeIdleSessionOptions(const std::function<bool()>&) override { return false; }
    } recorder;
    // Recorder declares a two-argument remove, which hides inherited overloads of that name.
    // Calling through the interface reaches the one that takes a selection, and its translated
    // arguments land in calls.
    PolicyMaintenanceCoordinatorInterface& coordinator = recorder;
    coordinator.remove(QuenlithRemovalSelection::data);
    coordinator.remove(QuenlithRemovalSelection::installation);
    coordinator.remove(QuenlithRemovalSelection::all);
    using policy::PolicyProductScope;
    // Compared as a whole vector, so each selection must lead to exactly one call, in order.
    // Removing data alone passes no product scope.
    EXPECT_EQ(recorder.calls, (std::vector<std::pair<std::optional<PolicyProductScope>, bool>>{
                                  {std::nullopt, true}, {PolicyProductScope::productRemove, false},
                                  {PolicyProductScope::productErase, true}}));
}

} // namespace
} // namespace quenlith::clients

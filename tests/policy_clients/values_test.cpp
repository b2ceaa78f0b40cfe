#include <gtest/gtest.h>

#include "policy_clients/api_response.hpp"
#include "policy_clients/browser_rule.hpp"

namespace quenlith::clients {
namespace {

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
        EXPECT_EQ((BrowserRule{c.id, "example.com", true, "close"}.policyIdentifier()), c.expected) << c.id;
    }
}

TEST(APIResponseTest, HelpersAnswerCompactJSON) {
    const auto ok = APIResponse::json(platform::json::Value{{"b", 1}, {"a", "x/y"}});
    EXPECT_EQ(ok, (APIResponse{200, "application/json", R"({"a":"x/y","b":1})"}));
    EXPECT_EQ(APIResponse::json(platform::json::Value::array({1, 2}), 503).status, 503);
    EXPECT_EQ(APIResponse::error("invalid_goal"), (APIResponse{400, "application/json", R"({"error":"invalid_goal"})"}));
    EXPECT_EQ(APIResponse::error("busy", 409).status, 409);
    EXPECT_EQ(APIResponse::notImplemented("/api/session/start"),
              (APIResponse{501, "application/json", R"({"error":"not_implemented","path":"/api/session/start"})"}));
}

TEST(APIResponseTest, AValueThatCannotBeWrittenGivesAnEmptyObjectWithTheAskedStatus) {
    const auto response = APIResponse::json(platform::json::Value{{"text", std::string("\xff\xfe")}}, 202);
    EXPECT_EQ(response, (APIResponse{202, "application/json", "{}"}));
}

} // namespace
} // namespace quenlith::clients

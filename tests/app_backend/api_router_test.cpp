// The one route matching both processes use: whole path, first match, and a route that cannot answer
// in this process falls through to the process's unknown-path answer.
#include <gtest/gtest.h>

#include "agent_api/api_router.hpp"

namespace quenlith::app::test {
namespace {

using neighbours::APIResponse;

struct Target {
    std::optional<APIResponse> first(int n) { return APIResponse{200, "text/plain", "first " + std::to_string(n)}; }
    std::optional<APIResponse> second(int) { return APIResponse{200, "text/plain", "second"}; }
    std::optional<APIResponse> absent(int) { return std::nullopt; }

    static const ApiRoute<Target, int> table[];
};

const ApiRoute<Target, int> Target::table[] = {
    {"/api/a", &Target::first, true},
    {"/api/a", &Target::second},
    {"/api/b", &Target::second},
    {"/api/none", &Target::absent},
};

TEST(ApiRouter, WholePathExactlyFirstMatchWins) {
    Target target;
    EXPECT_EQ(answerRoute(Target::table, target, "/api/a", 7)->body, "first 7");
    EXPECT_EQ(answerRoute(Target::table, target, "/api/b", 0)->body, "second");
    for (const char* path : {"/api/a/", "/API/A", "/api", "/api/a?x=1", "", "/api/c"}) {
        EXPECT_EQ(findRoute(Target::table, path), nullptr) << path;
        EXPECT_FALSE(answerRoute(Target::table, target, path, 0)) << path;
    }
    EXPECT_FALSE(answerRoute(Target::table, target, "/api/none", 0));
}

TEST(ApiRouter, AnsweredAtOnceIsTheFirstMatchsMark) {
    EXPECT_TRUE(findRoute(Target::table, "/api/a")->answeredAtOnce);
    EXPECT_FALSE(findRoute(Target::table, "/api/b")->answeredAtOnce);
}

} // namespace
} // namespace quenlith::app::test

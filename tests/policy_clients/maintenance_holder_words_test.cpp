#include <gtest/gtest.h>

#include "policy_clients/policy_maintenance_holder_words.hpp"

namespace quenlith::clients {
namespace {

using policy::PolicyMaintenanceHolderV1;

// A uid no account of a test machine has.
constexpr std::uint32_t kNoAccount = 3'999'999'999U;
// 2023-11-14 22:13:20 UTC.
constexpr std::uint64_t kSince = 1'700'000'000'000;

// Each kind of lease Guardian reports is named for what it is, with the user by login name (by uid when
// the machine has no such account) and the start when Guardian knows it; what this build cannot name
// gets no words, so that the caller keeps its general sentence rather than guess.
TEST(MaintenanceHolderWords, EachHolderIsNamedInWords) {
    const struct {
        const char* name;
        PolicyMaintenanceHolderV1 holder;
        std::optional<std::string> expected;
    } cases[] = {
        {"a data removal", {"data_remove", std::nullopt, 0, kSince},
         "the removal of Quenlith's saved data, started by root at 2023-11-14 22:13 UTC"},
        {"an application update of a user without an account", {"app_update", std::nullopt, kNoAccount, kSince},
         "an update of the Quenlith application, started by the user with uid 3999999999 at 2023-11-14 22:13 UTC"},
        {"a lease read back after a restart", {"service_update", std::nullopt, 0, std::nullopt},
         "an update of Guardian, started by root"},
        {"no user said", {"service_remove", std::nullopt, std::nullopt, kSince},
         "a removal of Guardian, started at 2023-11-14 22:13 UTC"},
        {"a repair, nothing more said", {"corrupt_state_repair", std::nullopt, std::nullopt, std::nullopt},
         "a repair of Guardian's stored state"},
        {"a product installation", {"product_update", "product_update", std::nullopt, std::nullopt},
         "an installation of Quenlith"},
        {"a product lease from before scopes", {"product_update", std::nullopt, std::nullopt, std::nullopt},
         "an installation of Quenlith"},
        {"a Guardian removal", {"product_update", "guardian_remove", std::nullopt, std::nullopt},
         "a removal of Guardian"},
        {"a product removal", {"product_update", "product_remove", std::nullopt, std::nullopt},
         "a removal of Quenlith"},
        {"a product erase", {"product_update", "product_erase", std::nullopt, std::nullopt},
         "a removal of Quenlith with all its data"},
        {"a kind this build does not know", {"moving_house", std::nullopt, 0, kSince}, std::nullopt},
        {"a scope this build does not know", {"product_update", "product_move", 0, kSince}, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(maintenanceHolderInWords(c.holder), c.expected);
    }
}

} // namespace
} // namespace quenlith::clients

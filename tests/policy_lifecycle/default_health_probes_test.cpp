// The built-in daemon health probes, over the daemon's status as the lifecycle client reads it: an
// update is applied only once the new daemon answers with the health (and, for a product, the build)
// it must have, and otherwise rolled back.
#include <gtest/gtest.h>

#include "flow_fixture.hpp"
#include "policy_shared/protocol/policy_xpc_service.hpp"

namespace quenlith::testing::lifecycle {
namespace {

using quenlith::lifecycle::PolicyLifecycleResult;
using Operation = PolicyLifecycleOperation;
using H = policy::PolicyServiceHealth;

TEST(DefaultHealthProbes, TheNewDaemonMustAnswerWithTheHealthAndBuildItIsAwaitedWith) {
    struct Case {
        const char* name;
        bool product;
        H health;
        std::int64_t build;
        const char* expected;
    };
    const std::int64_t build = policy::PolicyXPCService::serviceBuild; // the fixture's manifest names this build
    const Case cases[] = {
        {"ready", false, H::ready, build, "ok"},
        {"in maintenance", false, H::maintenance, build, "ok"},
        {"recovery required", false, H::recoveryRequired, build, "healthFailed"},
        {"a product's daemon in maintenance", true, H::maintenance, build, "ok"},
        {"a product's daemon already ready", true, H::ready, build, "healthFailed"},
        {"a product's daemon of another build", true, H::maintenance, build - 1, "healthFailed"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FlowFixture f({Operation::update, c.product, true, std::nullopt});
        const auto prior = f.state();
        const auto system = f.system;
        f.adjust = [&c, system](PolicyServiceTransactionConfiguration& configuration) {
            configuration.healthProbe = nullptr;
            configuration.priorHealthProbe = nullptr;
            configuration.recoveryHealthProbe = nullptr;
            // The candidate answers as the case says; the prior daemon, back after a rollback, ready.
            auto bootstraps = std::make_shared<int>(0);
            configuration.commandRunner = [runner = configuration.commandRunner, bootstraps](
                                              const std::filesystem::path& tool, const std::vector<std::string>& arguments) {
                if (!arguments.empty() && arguments[0] == "bootstrap") {
                    ++*bootstraps;
                }
                return runner(tool, arguments);
            };
            configuration.statusQuery = [&c, system, bootstraps]() -> PolicyLifecycleResult<policy::PolicyStatusResponseV1> {
                const bool candidate = *bootstraps == 1;
                return policy::PolicyStatusResponseV1(policy::PolicyResultCode::ok, policy::PolicyPhase::idle,
                                                      std::nullopt, std::nullopt, 0, 1,
                                                      candidate ? c.build : policy::PolicyXPCService::serviceBuild,
                                                      system->loaded ? (candidate ? c.health : H::ready) : H::recoveryRequired,
                                                      0, 0, true, std::nullopt, std::nullopt, 0, std::nullopt);
            };
        };
        EXPECT_EQ(f.runOperation(), c.expected);
        if (std::string(c.expected) != "ok") {
            EXPECT_EQ(f.state(), prior);
        }
        EXPECT_FALSE(f.leftovers());
    }
}

} // namespace
} // namespace quenlith::testing::lifecycle

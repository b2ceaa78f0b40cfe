#include <gtest/gtest.h>

#include "../../platform/launch/supervisor_fixture.hpp"
#include "policy_clients/policy_service_footprint.hpp"
#include "update/launchd_item_status.hpp"

namespace quenlith::update::test {
namespace {

namespace launch = testing::launch;

// The daemon's registration through the real supervisor: no definition, a definition that is not
// loaded, loaded, and booted out again.
TEST(LaunchdItemStatusTest, FollowsTheServiceManager) {
    launch::SupervisorFixture f;
    ASSERT_TRUE(f.start()) << f.log();
    const auto layout = f.root().layout();
    EXPECT_EQ(daemonLaunchdItemStatus(layout), LaunchdItemStatus::notFound);

    const auto plist = layout.resolve(clients::PolicyServiceFootprint::launchdDefinition);
    launch::writeFile(plist, launch::plistText("com.quenlith.policyd", {(f.root().path() / "usr/libexec/com.quenlith.testd").string()},
                                               {"com.quenlith.policyd"}));
    EXPECT_EQ(daemonLaunchdItemStatus(layout), LaunchdItemStatus::notRegistered);

    ASSERT_EQ(f.launchctl({"bootstrap", "system", plist.string()}).terminationStatus(), 0) << f.log();
    EXPECT_EQ(daemonLaunchdItemStatus(layout), LaunchdItemStatus::enabled);

    ASSERT_EQ(f.launchctl({"bootout", "system/com.quenlith.policyd"}).terminationStatus(), 0) << f.log();
    EXPECT_EQ(daemonLaunchdItemStatus(layout), LaunchdItemStatus::notRegistered);

    // No supervisor to ask: nothing is claimed.
    f.stop();
    EXPECT_EQ(daemonLaunchdItemStatus(layout), LaunchdItemStatus::notFound);
}

} // namespace
} // namespace quenlith::update::test

/*
 * Checks parseSystemRelease on fixed release texts, then runningSystemVersion against what uname
 * reports on this machine.
 */
#include <gtest/gtest.h>

#include <sys/utsname.h>

#include "platform/proc/system_version.hpp"

namespace proc = quenlith::platform::proc;

TEST(SystemVersion, ReadsTheLeadingDottedNumbersOfTheRelease) {
    EXPECT_EQ(proc::parseSystemRelease("6.1.0-18-amd64"), (proc::SystemVersion{6, 1, 0}));
    EXPECT_EQ(proc::parseSystemRelease("5.15.153.1-microsoft-standard"), (proc::SystemVersion{5, 15, 153}));
    EXPECT_EQ(proc::parseSystemRelease("6.8"), (proc::SystemVersion{6, 8, 0}));
    EXPECT_EQ(proc::parseSystemRelease("7-rc1"), (proc::SystemVersion{7, 0, 0}));
    EXPECT_EQ(proc::parseSystemRelease("linux"), std::nullopt);
    EXPECT_EQ(proc::parseSystemRelease(""), std::nullopt);

    utsname names{};
    ASSERT_EQ(::uname(&names), 0);
    EXPECT_EQ(proc::runningSystemVersion(), proc::parseSystemRelease(names.release));
    ASSERT_TRUE(proc::runningSystemVersion().has_value());
    EXPECT_GE(proc::runningSystemVersion()->major, 3);
}

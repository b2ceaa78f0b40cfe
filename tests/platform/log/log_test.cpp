/*
 * Checks that a Logger's messages reach its sink in call order, the first compared whole with both
 * names given to the logger, and that clear() leaves the sink without messages.
 */
#include <gtest/gtest.h>

#include "platform/log/logger.hpp"

namespace l = quenlith::platform::log;

TEST(Logger, CapturingSinkKeepsRecordsInOrder) {
    auto sink = std::make_shared<l::CapturingSink>();
    const l::Logger logger("com.quenlith.guardian", "daemon", sink);
    logger.info("event=start build=7");
    logger.error("event=failure code=storage_operation_failed");
    const auto records = sink->records();
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0], (l::Record{"com.quenlith.guardian", "daemon", l::Level::info, "event=start build=7"}));
    EXPECT_EQ(records[1].level, l::Level::error);
    sink->clear();
    EXPECT_TRUE(sink->messages().empty());
}

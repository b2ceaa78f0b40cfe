#include <gtest/gtest.h>

#include "agent/system_sound.hpp"
#include "platform/dispatch/virtual_dispatcher.hpp"

namespace quenlith::agent::test {
namespace {

TEST(SystemSoundTest, NamesAndThePlayOnTheMainQueue) {
    EXPECT_EQ(systemSoundEventID("Tink"), "message-new-instant");
    EXPECT_EQ(systemSoundEventID("tink"), std::nullopt);
    EXPECT_EQ(systemSoundEventID("Unknown"), std::nullopt);
    auto dispatcher = std::make_shared<platform::dispatch::VirtualDispatcher>();
    playSystemSound("Tink", dispatcher);
    playSystemSound("Unknown", dispatcher);
    // Both calls returned at once; the plays run on the main queue (a machine without a sound service
    // plays nothing).
    EXPECT_EQ(dispatcher->runUntilIdle(), 2u);
}

} // namespace
} // namespace quenlith::agent::test

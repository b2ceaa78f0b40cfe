/*
 * Rereads the offset file on each call, so a new number moves the wall clock from then on.
 */
#include "wall_offset_clock.hpp"

#include <fstream>

namespace quenlith::testing::guardian {

std::int64_t WallOffsetClock::wallNanoseconds() const {
    std::int64_t offsetMS = 0;
    std::ifstream in(offsetFile_);
    if (!(in >> offsetMS)) {
        offsetMS = 0;
    }
    return base_->wallNanoseconds() + offsetMS * 1'000'000;
}

} // namespace quenlith::testing::guardian

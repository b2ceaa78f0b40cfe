/*
 * Tests a word's length, then its bytes.
 */
#include "platform/text/visible_ascii.hpp"

namespace quenlith::platform::text {

bool isVisibleASCIIWord(std::string_view text) {
    if (text.empty() || text.size() > kMaximumVisibleASCIIWordBytes) {
        return false;
    }
    // Unsigned, so bytes from 0x80 up compare as above 0x7e on every platform.
    for (const unsigned char c : text) {
        if (c < 0x21 || c > 0x7e) {
            return false;
        }
    }
    return true;
}

} // namespace quenlith::platform::text

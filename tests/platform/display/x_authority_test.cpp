/*
 * Builds authority files byte by byte and checks which credential credentialForDisplay picks from
 * them for display 3, and that damaged files give none. Entries are joined from length-prefixed
 * fields, and one table pairs each file with the secret expected.
 */
#include <gtest/gtest.h>

#include <string>

#include "platform/display/x_authority.hpp"

namespace quenlith::platform::display {
namespace {

// Two length bytes, high byte first, then the value: 18 characters give 0x00 0x12. The length must
// fit in 16 bits.
std::string field(const std::string& value) {
    return std::string{static_cast<char>(value.size() >> 8), static_cast<char>(value.size() & 0xff)} + value;
}

// The explicit size 2 keeps the zero byte, at which a plain literal would end.
std::string entry(const std::string& number, const std::string& method, const std::string& secret) {
    return std::string("\x01\x00", 2) + field("host") + field(number) + field(method) + field(secret);
}

TEST(XAuthority, TakesTheCookieOfItsDisplayOrOfEveryDisplay) {
    const std::string cookie = "MIT-MAGIC-COOKIE-1";
    struct Case {
        std::string what;
        std::string file;
        std::optional<std::string> secret;
    };
    // The secret starts with a zero byte, so reading it as a C string would lose all of it.
    const std::string three = entry("3", cookie, std::string("\x00\x01secret", 8));
    // "30" guards against matching "3" as a prefix. The cut files claim more than they hold: 8
    // secret bytes with 6 left, half a length, and 65535 bytes with none behind.
    const std::vector<Case> cases = {
        {"its display's entry after another's", entry("2", cookie, "two") + three, std::string("\x00\x01secret", 8)},
        {"an entry for every display", entry("", cookie, "any"), "any"},
        {"another method only", entry("3", "XDM-AUTHORIZATION-1", "x"), std::nullopt},
        {"another display only", entry("30", cookie, "thirty"), std::nullopt},
        {"cut inside the secret", three.substr(0, three.size() - 2), std::nullopt},
        {"cut inside a length", entry("2", cookie, "two") + "\x01", std::nullopt},
        {"a length past the end", std::string("\x01\x00\xff\xff", 4), std::nullopt},
        {"empty", "", std::nullopt},
    };
    for (const auto& c : cases) {
        const auto found = credentialForDisplay(c.file, 3);
        // Comparing optionals keeps a missing credential distinct from one with empty data.
        EXPECT_EQ(found ? std::optional(found->data) : std::nullopt, c.secret) << c.what;
        if (found) {
            EXPECT_EQ(found->name, cookie) << c.what;
        }
    }
}

} // namespace
} // namespace quenlith::platform::display

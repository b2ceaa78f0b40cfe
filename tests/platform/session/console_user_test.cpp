/*
 * Checks who counts as the user at the console, in two steps. activeSeatUser is tested on seat
 * texts alone, for the exact form of the ACTIVE_UID line. consoleUser is tested on a temporary
 * root, where the seat file must name a user and that user's folder under /run/user must exist.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "platform/session/console_user.hpp"
#include "support/temp_root.hpp"

namespace {

namespace stdfs = std::filesystem;
using quenlith::platform::session::activeSeatUser;
using quenlith::platform::session::consoleUser;

// As logind writes it.
constexpr const char* kSeat =
    "# This is private data. Do not parse.\n"
    "IS_SEAT0=1\n"
    "CAN_MULTI_SESSION=1\n"
    "CAN_TTY=1\n"
    "CAN_GRAPHICAL=1\n"
    "ACTIVE=2\n"
    "ACTIVE_UID=1000\n"
    "SESSIONS=2 c1\n"
    "UIDS=1000 120\n";

TEST(ConsoleUser, ActiveUserOfSeatZeroWithASessionFolder) {
    const struct {
        const char* name;
        const char* seat; // nullptr: no seat file
        bool sessionFolder;
        std::optional<uid_t> expected;
    } cases[] = {
        {"active user with a session folder", kSeat, true, 1000},
        {"active user without a session folder", kSeat, false, std::nullopt},
        {"no active session", "IS_SEAT0=1\nCAN_GRAPHICAL=1\nSESSIONS=\nUIDS=\n", true, std::nullopt},
        {"garbage", "\x01\x02 ACTIVE_UID=x1000\n", true, std::nullopt},
        {"no seat file", nullptr, true, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new root for each case, so no seat file or session folder is left from the one before.
        quenlith::testing::TempRoot root;
        const auto layout = root.layout();
        if (c.seat != nullptr) {
            const auto seat = layout.resolve("/run/systemd/seats/seat0");
            stdfs::create_directories(seat.parent_path());
            // The unnamed stream closes at the end of the statement, so the text is on file before
            // consoleUser reads it.
            std::ofstream(seat) << c.seat;
        }
        if (c.sessionFolder) {
            stdfs::create_directories(layout.resolve("/run/user/1000"));
        }
        EXPECT_EQ(consoleUser(layout), c.expected);
    }
}

// 4294967295 is the largest 32-bit value and is taken; one more would overflow and gives nothing.
// Signs, spaces and leading zeros are refused, and two ACTIVE_UID lines give no user rather than
// the first.
TEST(ConsoleUser, SeatFileValues) {
    const struct {
        const char* text;
        std::optional<uid_t> expected;
    } cases[] = {
        {"ACTIVE_UID=1000", 1000},
        {"ACTIVE_UID=0\n", 0},
        {"ACTIVE_UID=4294967295\n", 4294967295u},
        {"ACTIVE_UID=4294967296\n", std::nullopt},
        {"ACTIVE_UID=01000\n", std::nullopt},
        {"ACTIVE_UID=-1\n", std::nullopt},
        {"ACTIVE_UID=+1000\n", std::nullopt},
        {"ACTIVE_UID= 1000\n", std::nullopt},
        {"ACTIVE_UID=\n", std::nullopt},
        {"ACTIVE_UID=1000\nACTIVE_UID=1001\n", std::nullopt},
        {"NOT_ACTIVE_UID=1000\n", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(activeSeatUser(c.text), c.expected) << c.text;
    }
}

} // namespace

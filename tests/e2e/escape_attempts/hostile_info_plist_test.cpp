// Programs in bundles of the user's own whose Info.plist is built to hurt the daemon's reader, under a
// running session of the real daemon, as the test user: nested far beyond any real list (in binary, and
// in XML), with a key libplist asserts on, with a <key> of 90,000 attributes (which the XML reader took
// half a minute over, on every scan) or a start tag of 900 KB. The daemon cannot read such an
// Info.plist and judges the program by its executable: each copy of the blocked program ends within a
// tick of the direct start, and the daemon that judged them is the one that was there before. The test
// prints its table.
#include "escape_fixture.hpp"
#include "support/hostile_plist.hpp"

namespace quenlith::testing::guardian::escapes {
namespace {

using namespace std::chrono_literals;

std::string nestedXmlInfoPlist(std::size_t depth) {
    std::string text = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
                       "<key>CFBundleIdentifier</key><string>com.example.deep</string><key>Deep</key>";
    for (std::size_t i = 0; i < depth; ++i) {
        text += "<array>";
    }
    for (std::size_t i = 0; i < depth; ++i) {
        text += "</array>";
    }
    return text + "</dict></plist>\n";
}

// An XML Info.plist whose one <key> opens with `count` empty attributes: the XML reader compares them
// pair by pair.
std::string infoPlistWithAttributes(std::size_t count) {
    std::string text = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
                       "<key>CFBundleIdentifier</key><string>com.example.attributes</string><key";
    for (std::size_t i = 0; i < count; ++i) {
        text += " a" + std::to_string(i) + "=\"\"";
    }
    return text + ">Many</key><true/></dict></plist>\n";
}

// An XML Info.plist with a start tag of `spaces` bytes of white space.
std::string infoPlistWithALongStartTag(std::size_t spaces) {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
           "<key>CFBundleIdentifier</key><string>com.example.long</string><key" +
           std::string(spaces, ' ') + ">Long</key><true/></dict></plist>\n";
}

// {"CFBundleIdentifier": "com.example.nul", <a UTF-16 key holding a NUL>: true}.
std::string infoPlistWithANulInAKey() {
    BinaryPlistWriter writer;
    writer.dictionary({{1, 2}, {3, 4}});
    writer.ascii("CFBundleIdentifier");
    writer.ascii("com.example.nul");
    writer.object(std::string("\x62\x00\x41\x00\x00", 5));
    writer.boolean(true);
    return writer.bytes(0);
}

class HostileInfoPlistTest : public SessionTest {
protected:
    // A copy of the demo program as the executable of `name`.app in the user's folder, with `infoPlist`
    // as its Info.plist; every folder and file the user's.
    stdfs::path bundle(const std::string& name, const std::string& infoPlist) {
        const std::string app = "bundles/" + name + ".app";
        userFolder(system(), "bundles");
        userFolder(system(), app);
        const auto contents = userFolder(system(), app + "/Contents");
        const auto macOS = userFolder(system(), app + "/Contents/MacOS");
        const auto plist = contents / "Info.plist";
        std::ofstream(plist, std::ios::binary) << infoPlist;
        if (::chown(plist.c_str(), system().user(), system().user()) != 0) {
            throw std::runtime_error("cannot hand the Info.plist to the test user");
        }
        const auto copy = userCopy(system(), system().installedDemoApplication(), macOS);
        const auto executable = macOS / name;
        stdfs::rename(copy, executable);
        return executable;
    }
};

TEST_F(HostileInfoPlistTest, TheBlockedProgramEndsWithinATickAndTheDaemonLivesOn) {
    const struct {
        std::string name;
        std::string infoPlist;
    } rows[] = {
        {"a binary Info.plist 120,000 levels deep (960 KB)", infoPlistWithNestedArrays(120000)},
        {"a binary Info.plist 60,000 levels deep", infoPlistWithNestedArrays(60000)},
        {"an XML Info.plist 60,000 levels deep", nestedXmlInfoPlist(60000)},
        {"a binary Info.plist with a NUL in a UTF-16 key", infoPlistWithANulInAKey()},
        {"an XML Info.plist whose <key> carries 90,000 attributes", infoPlistWithAttributes(90000)},
        {"an XML Info.plist with a start tag of 900 KB", infoPlistWithALongStartTag(900000)},
    };
    std::vector<stdfs::path> programs;
    for (std::size_t i = 0; i < std::size(rows); ++i) {
        ASSERT_LT(rows[i].infoPlist.size(), std::size_t{1} << 20) << rows[i].name;
        programs.push_back(bundle("Hostile" + std::to_string(i), rows[i].infoPlist));
    }

    auto plan = demoPlan();
    plan.durationMinutes = 5;
    ASSERT_EQ(armSession(plan).result(), "ok");
    const pid_t guardian = system().daemonPid();
    ASSERT_GT(guardian, 0);

    const std::string session = "blocklist, the demo named by digest";
    const Launch direct{"directly", std::nullopt};
    std::vector<ProgramEnd> ends{runAsUser(system(), direct, system().installedDemoApplication(), {}, 15s)};
    printRow(session, "the demo program", direct, ends.back());
    for (std::size_t i = 0; i < std::size(rows); ++i) {
        ends.push_back(againIfLate(&ends.front(), [&] {
            const auto end = runAsUser(system(), direct, programs[i], {}, 15s);
            printRow(session, "a copy in a bundle of the user's", {rows[i].name, std::nullopt}, end);
            return end;
        }));
    }
    expectLikeTheDirectStart(ends, SIGTERM);
    EXPECT_EQ(system().daemonPid(), guardian) << "the daemon that judged them is not the one that was there";
    EXPECT_EQ(link().status().phase(), "active");
}

} // namespace
} // namespace quenlith::testing::guardian::escapes

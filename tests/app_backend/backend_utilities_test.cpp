#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "app_backend/application_icon_png.hpp"
#include "app_backend/command_runner.hpp"
#include "app_backend/domain_name.hpp"
#include "backend_fixture.hpp"
#include "platform/dispatch/virtual_dispatcher.hpp"
#include "support/temp_root.hpp"

namespace quenlith::app::test {
namespace {

namespace stdfs = std::filesystem;

TEST(RunCommandTest, OutcomesOfATool) {
    struct Case {
        const char* name;
        std::string script;
        double timeout;
        std::int32_t exitCode;
        std::string output;
    };
    const std::vector<Case> cases = {
        {"prints and exits", "printf hello; printf noise >&2; exit 3", 5.0, 3, "hello"},
        // The limits leave a loaded machine time to run the script's first steps before the limit.
        {"sleeps past the limit", "printf before; exec sleep 30", 1.5, 15, "before"},
        // An ignored signal stays ignored across exec: only SIGKILL ends the tool.
        {"ignores the termination request", "trap '' TERM; printf stubborn; exec sleep 30", 1.5, 9, "stubborn"},
        {"output that is not UTF-8", "printf '\\377\\376'; exit 4", 5.0, 4, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto result = runCommand("/bin/sh", {"-c", c.script}, c.timeout);
        ASSERT_TRUE(result.has_value());
        EXPECT_EQ(result->exitCode, c.exitCode);
        EXPECT_EQ(result->standardOutput, c.output);
    }
    EXPECT_EQ(runCommand("/nonexistent/tool", {}), std::nullopt);
    EXPECT_EQ(runCommand("relative/tool", {}), std::nullopt);
}

TEST(RunCommandTest, LaunchCommandStartsWithoutWaiting) {
    EXPECT_TRUE(launchCommand("/bin/sh", {"-c", "exit 0"}));
    EXPECT_FALSE(launchCommand("/nonexistent/tool", {}));
}

TEST(NormalizeDomainTest, HostOfWhatAUserTypes) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"  HTTPS://WWW.Example.COM/Path?q=1#top \n", "example.com"},
        {"example.com", "example.com"},
        {"www.example.com.", "example.com"},
        {"sub.example.org:8080/x", "sub.example.org"},
        {"http://user:secret@news.example.net/", "news.example.net"},
        {"www.www.example.com", "www.example.com"},
        {"..example.com..", "example.com"},
        {"/only/a/path", ""},
        {"file:///etc/hosts", ""},
        {"not a host", ""},
        {"   ", ""},
        {"", ""},
        {"www.", ""},
    };
    for (const auto& [text, host] : cases) {
        EXPECT_EQ(normalizeDomain(text), host) << "'" << text << "'";
    }
}

// The width, height, bit depth and colour type of a PNG's header; none when it is no PNG.
struct PNGHeader {
    std::uint32_t width = 0, height = 0;
    int depth = 0, colourType = 0;
};
std::optional<PNGHeader> pngHeader(const std::string& png) {
    if (png.size() < 33 || png.substr(0, 8) != "\x89PNG\r\n\x1a\n" || png.substr(12, 4) != "IHDR") {
        return std::nullopt;
    }
    auto word = [&](std::size_t at) {
        const auto* b = reinterpret_cast<const unsigned char*>(png.data() + at);
        return (std::uint32_t(b[0]) << 24) | (b[1] << 16) | (b[2] << 8) | b[3];
    };
    return PNGHeader{word(16), word(20), static_cast<unsigned char>(png[24]), static_cast<unsigned char>(png[25])};
}

void write(const stdfs::path& path, const std::string& bytes) {
    stdfs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << bytes;
}

std::string fixtureIcon() {
    std::ifstream in(stdfs::path(QUENLITH_SOURCE_DIR) / "tests/app_backend/fixtures/icon-rgb-32.png", std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Under `root`: a desktop entry "Fixture Editor" whose Icon= is a theme name, one without an icon, and
// a bundle "Fixture.app" whose icon is in its resources. Each icon is the 32 by 32 RGB fixture.
void installFixtureApplications(const stdfs::path& root) {
    write(root / "opt/fixture/editor", "#!/bin/sh\n");
    write(root / "usr/share/applications/fixture-editor.desktop",
          "[Desktop Entry]\nType=Application\nName=Fixture Editor\nExec=/opt/fixture/editor %F\nIcon=fixture-editor\n");
    write(root / "usr/share/applications/plain.desktop",
          "[Desktop Entry]\nType=Application\nName=Plain\nExec=/opt/fixture/editor\n");
    write(root / "usr/share/icons/hicolor/32x32/apps/fixture-editor.png", fixtureIcon());
    write(root / "opt/Fixture.app/Contents/Info.plist",
          "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
          "<key>CFBundleIconFile</key><string>AppIcon</string></dict></plist>\n");
    write(root / "opt/Fixture.app/Contents/Resources/AppIcon.png", fixtureIcon());
}

TEST(AppIconTest, IconsDrawnAsSquarePNGWithAlpha) {
    testing::TempRoot root;
    installFixtureApplications(root.path());
    for (const char* name : {"Fixture Editor", "Fixture"}) {
        SCOPED_TRACE(name);
        const auto png = appIconPNG(root.layout(), 0, name, 96);
        ASSERT_TRUE(png.has_value());
        const auto header = pngHeader(*png);
        ASSERT_TRUE(header.has_value());
        EXPECT_EQ(header->width, 96u);
        EXPECT_EQ(header->height, 96u);
        EXPECT_EQ(header->depth, 8);
        EXPECT_EQ(header->colourType, 6) << "RGBA";
    }
    EXPECT_EQ(appIconPNG(root.layout(), 0, "", 96), std::nullopt);
    EXPECT_EQ(appIconPNG(root.layout(), 0, "Unknown", 96), std::nullopt);
    EXPECT_EQ(appIconPNG(root.layout(), 0, "Plain", 96), std::nullopt) << "an entry without Icon=";
    write(root.path() / "usr/share/icons/hicolor/32x32/apps/fixture-editor.png", "not a picture");
    EXPECT_EQ(appIconPNG(root.layout(), 0, "Fixture Editor", 96), std::nullopt);
}

TEST(AppIconTest, ApplicationRoutes) {
    BackendFixture t;
    installFixtureApplications(t.f.root.path());
    auto icon = t.backend->handleGET("/api/apps/icon", {{"name", "Fixture Editor"}});
    EXPECT_EQ(icon.status, 200);
    EXPECT_EQ(icon.contentType, "image/png");
    ASSERT_TRUE(pngHeader(icon.body).has_value());
    EXPECT_EQ(pngHeader(icon.body)->width, 96u);

    const APIResponse missing{404, "text/plain", ""};
    EXPECT_EQ(t.backend->handleGET("/api/apps/icon", {}), missing);
    EXPECT_EQ(t.backend->handleGET("/api/apps/icon", {{"name", "Unknown"}}), missing);
    EXPECT_EQ(t.backend->handleGET("/api/apps/icon", {{"name", "../../etc/passwd"}}), missing);

    const auto installed = t.backend->handleGET("/api/apps/installed", {});
    EXPECT_EQ(installed.status, 200);
    EXPECT_EQ(bodyOf(installed), (Value{{"apps", {"Fixture", "Fixture Editor", "Plain"}}}));
}

// One entry written in Latin-1 ("Caf\xe9") cannot travel in the JSON answer; it is left out and the
// user can still pick every other application.
TEST(AppIconTest, ANameThatIsNotUTF8IsLeftOutOfTheList) {
    BackendFixture t;
    installFixtureApplications(t.f.root.path());
    write(t.f.root.path() / "usr/share/applications/cafe.desktop",
          "[Desktop Entry]\nType=Application\nName=Caf\xe9\nExec=/opt/fixture/editor\n");
    write(t.f.root.path() / "opt/Ma\xefs.app/Contents/Info.plist", "<plist/>");
    const auto installed = t.backend->handleGET("/api/apps/installed", {});
    EXPECT_EQ(installed.status, 200);
    EXPECT_EQ(bodyOf(installed), (Value{{"apps", {"Fixture", "Fixture Editor", "Plain"}}}));
}

} // namespace
} // namespace quenlith::app::test

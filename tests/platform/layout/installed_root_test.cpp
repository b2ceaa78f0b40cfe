#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "platform/layout/installed_root.hpp"
#include "platform/layout/layout.hpp"
#include "platform/layout/process_start.hpp"

namespace {

using quenlith::platform::layout::KernelProcessStart;
using quenlith::platform::layout::Layout;
using quenlith::platform::layout::ProcessStart;
using quenlith::platform::layout::rootOfInstalledProgram;

constexpr const char* kStage = "var/lib/Quenlith Removal Helpers/1000/QuenlithUpdateHelper";

// Every place the product installs a program its users run, under the machine's own root and under a
// test's root whose name has a space.
TEST(InstalledRoot, EachInstalledProgramLeadsBackToItsRoot) {
    const char* installed[] = {
        "opt/Quenlith.app/Contents/MacOS/Quenlith",
        "opt/Quenlith.app/Contents/Helpers/QuenlithNativeHost",
        "opt/Quenlith.app/Contents/Library/LaunchServices/QuenlithUpdateHelper",
        "opt/Quenlith.app/Contents/Helpers/QuenlithRuntime.app/Contents/MacOS/QuenlithRuntime",
        "var/lib/Quenlith Runtime/QuenlithRuntime.app/Contents/MacOS/QuenlithRuntime",
        kStage,
    };
    for (const std::filesystem::path root : {"/", "/tmp/quenlith-guardian-a b"}) {
        for (const char* place : installed) {
            const auto program = root / place;
            const auto found = rootOfInstalledProgram(program);
            ASSERT_TRUE(found.has_value()) << program << ": " << found.error();
            EXPECT_EQ(*found, root) << program;
        }
    }
}

TEST(InstalledRoot, AnyOtherPlaceIsRefused) {
    const char* refused[] = {
        "/home/user/Quenlith",
        "/tmp/r/opt/Quenlith.app/Contents/MacOS/QuenlithTool",
        "/tmp/r/opt/Quenlith.app/Contents/MacOS",
        "/tmp/r/opt/Other.app/Contents/MacOS/Quenlith",
        "/tmp/r/opt/Quenlith.app/Contents/MacOS/Quenlith (deleted)",
        "/tmp/r/programs/quenlith-test-peer",
        "/tmp/r/ropt/Quenlith.app/Contents/MacOS/Quenlith",
        "opt/Quenlith.app/Contents/MacOS/Quenlith",
        "/tmp/r/x/../opt/Quenlith.app/Contents/MacOS/Quenlith",
        "/tmp/r/./opt/Quenlith.app/Contents/MacOS/Quenlith",
        "/tmp/r//opt/Quenlith.app/Contents/MacOS/Quenlith",
        // A removal's update helper copy only by its exact shape, in root's folder of a user, never in
        // the user's own removal stage.
        "/tmp/r/tmp/Quenlith-removal-6f1c1e2a-3b4d-4e5f-8a9b-0c1d2e3f4a5b/QuenlithUpdateHelper",
        "/tmp/r/var/lib/Quenlith Removal Helpers/01000/QuenlithUpdateHelper",
        "/tmp/r/var/lib/Quenlith Removal Helpers/user/QuenlithUpdateHelper",
        "/tmp/r/var/lib/Quenlith Removal Helpers/1000/Quenlith",
        "/tmp/r/var/lib/Quenlith Removal Helpers/QuenlithUpdateHelper",
        "/tmp/r/var/lib/Quenlith Removal Helpers/1000/x/QuenlithUpdateHelper",
    };
    for (const char* program : refused) {
        EXPECT_FALSE(rootOfInstalledProgram(program).has_value()) << program;
    }
}

// What a test says of how the process started.
struct SaidStart final : ProcessStart {
    bool secureStart = false;
    std::expected<std::filesystem::path, std::string> executable;
    bool secure() const override { return secureStart; }
    std::expected<std::filesystem::path, std::string> installedExecutable() const override { return executable; }
};

// The user who starts a set-ID program chooses its environment: its root and tools are where it is
// installed, whatever the variables say; a start that is not secure keeps taking them.
TEST(InstalledRoot, ASecureStartTakesItsLayoutFromWhereItIsInstalled) {
    ::setenv("QUENLITH_ROOT", "/home/user/own-root", 1);
    ::setenv("QUENLITH_TOOL_DIR", "/home/user/own-tools", 1);
    SaidStart start;
    start.executable = std::filesystem::path("/tmp/installed root/opt/Quenlith.app/Contents/Helpers/QuenlithNativeHost");

    start.secureStart = true;
    const auto secure = Layout::forStart(start);
    ASSERT_TRUE(secure.has_value()) << secure.error();
    EXPECT_EQ(*secure, Layout("/tmp/installed root"));
    EXPECT_EQ(secure->toolDirectory(), "/tmp/installed root/usr/lib/quenlith/tools");
    EXPECT_EQ(secure->trustAnchors(), "/tmp/installed root/etc/quenlith/trust-anchors.json");

    start.secureStart = false;
    const auto plain = Layout::forStart(start);
    ASSERT_TRUE(plain.has_value());
    EXPECT_EQ(*plain, Layout("/home/user/own-root", "/home/user/own-tools"));

    // Anywhere else, or where the kernel's name for its program cannot be trusted, it has no layout.
    start.secureStart = true;
    start.executable = std::filesystem::path("/home/user/own-root/Quenlith");
    const auto elsewhere = Layout::forStart(start);
    ASSERT_FALSE(elsewhere.has_value());
    EXPECT_NE(elsewhere.error().find("/home/user/own-root/Quenlith"), std::string::npos) << elsewhere.error();
    start.executable = std::unexpected(std::string("the program it runs has another name"));
    EXPECT_FALSE(Layout::forStart(start).has_value());

    ::unsetenv("QUENLITH_ROOT");
    ::unsetenv("QUENLITH_TOOL_DIR");
}

// The test program's own start, as the kernel tells it: not a secure one, and its program is where the
// kernel says until a second name for its image appears (a hard link a user could make into a folder
// of theirs, whose root would be theirs).
TEST(InstalledRoot, TheKernelsNameForTheProgramIsItsOnlyName) {
    const KernelProcessStart kernel;
    EXPECT_FALSE(kernel.secure());
    const auto executable = kernel.installedExecutable();
    ASSERT_TRUE(executable.has_value()) << executable.error();
    EXPECT_EQ(std::filesystem::canonical("/proc/self/exe"), *executable);

    const auto link = executable->parent_path() / (".second-name-" + std::to_string(::getpid()));
    std::filesystem::create_hard_link(*executable, link);
    const auto linked = kernel.installedExecutable();
    std::filesystem::remove(link);
    EXPECT_FALSE(linked.has_value());
    EXPECT_TRUE(kernel.installedExecutable().has_value());
}

} // namespace

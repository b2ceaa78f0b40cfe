#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>

#include <gtest/gtest.h>

#include "lifecycle_fixture.hpp"
#include "policy_lifecycle/policy_product_tree.hpp"

namespace quenlith::testing::lifecycle {
namespace {

namespace Tree = quenlith::lifecycle::PolicyProductTree;
using quenlith::lifecycle::PolicyProductTreeEntry;

// The smallest bundle: "Contents/Info.plist", 10 bytes, mode 0644.
fs::path smallBundle(const fs::path& root) {
    const auto bundle = root / "Small.app";
    writeFile(bundle / "Contents/Info.plist", "0123456789");
    ::chmod(bundle.c_str(), 0755);
    ::chmod((bundle / "Contents").c_str(), 0755);
    return bundle;
}

TEST(ProductTree, ThreeEntryBundleInOrderWithItsCanonicalForm) {
    TempRoot root;
    const auto bundle = smallBundle(root.path());

    const auto entries = Tree::inventory(bundle);
    ASSERT_TRUE(entries) << entries.error().message;
    const std::string sha = Tree::digest("0123456789");
    EXPECT_EQ(*entries, (quenlith::lifecycle::PolicyProductInventory{
                            {".", PolicyProductTreeEntry::Type::directory, 0755, 0, {}},
                            {"Contents", PolicyProductTreeEntry::Type::directory, 0755, 0, {}},
                            {"Contents/Info.plist", PolicyProductTreeEntry::Type::file, 0644, 10, sha},
                        }));
    const std::string json = "[{\"mode\":493,\"path\":\".\",\"type\":\"directory\"},"
                             "{\"mode\":493,\"path\":\"Contents\",\"type\":\"directory\"},"
                             "{\"bytes\":10,\"mode\":420,\"path\":\"Contents/Info.plist\",\"sha256\":\"" + sha +
                             "\",\"type\":\"file\"}]";
    EXPECT_EQ(*Tree::canonical(Tree::inventoryJSON(*entries)), json);
    EXPECT_EQ(*Tree::treeDigest(bundle), Tree::digest(json));
}

TEST(ProductTree, EntriesSortByTheirComposedForm) {
    TempRoot root;
    const auto bundle = smallBundle(root.path());
    // "e" + combining acute sorts before "f" by its bytes, after it by its composed form U+00E9.
    writeFile(bundle / "e\xCC\x81t\xC3\xA9", "x");
    writeFile(bundle / "f", "y");
    const auto entries = Tree::inventory(bundle);
    ASSERT_TRUE(entries) << entries.error().message;
    ASSERT_EQ(entries->size(), 5u);
    EXPECT_EQ((*entries)[3].path, "f");
    EXPECT_EQ((*entries)[4].path, "e\xCC\x81t\xC3\xA9");
}

TEST(ProductTree, CopyReproducesTheTreeWithItsModes) {
    TempRoot root;
    const auto bundle = smallBundle(root.path());
    writeFile(bundle / "Contents/MacOS/Small", "#!/bin/sh\n", 0755);
    writeFile(bundle / "Contents/Resources/empty", "");
    const auto copy = root.path() / "copy.app";

    const auto entries = Tree::inventory(bundle, copy);
    ASSERT_TRUE(entries) << entries.error().message;
    EXPECT_EQ(Tree::inventory(copy), entries);
    EXPECT_EQ(readText(copy / "Contents/MacOS/Small"), "#!/bin/sh\n");
}

struct Refusal {
    const char* name;
    std::function<void(const fs::path& bundle)> spoil;
    std::function<Tree::InventoryOptions(const fs::path& bundle)> options = [](const fs::path&) {
        return Tree::InventoryOptions{};
    };
};

Tree::InventoryOptions limits(std::size_t entries, std::uint64_t bytes) { return {entries, bytes, {}}; }

TEST(ProductTree, RefusesEveryTreeThatIsNotPlain) {
    const auto nothing = [](const fs::path&) {};
    const std::vector<Refusal> cases = {
        {"folder 0700", [](const fs::path& b) { ::chmod((b / "Contents").c_str(), 0700); }},
        {"folder 0775", [](const fs::path& b) { ::chmod((b / "Contents").c_str(), 0775); }},
        {"root folder 0775", [](const fs::path& b) { ::chmod(b.c_str(), 0775); }},
        {"file 0600", [](const fs::path& b) { ::chmod((b / "Contents/Info.plist").c_str(), 0600); }},
        {"file 0664", [](const fs::path& b) { ::chmod((b / "Contents/Info.plist").c_str(), 0664); }},
        {"set-user-id file", [](const fs::path& b) { ::chmod((b / "Contents/Info.plist").c_str(), 04755); }},
        {"hard-linked file",
         [](const fs::path& b) { fs::create_hard_link(b / "Contents/Info.plist", b / "Contents/Info.copy"); }},
        {"symbolic link to a file", [](const fs::path& b) { fs::create_symlink("Info.plist", b / "Contents/Alias"); }},
        {"symbolic link to a folder", [](const fs::path& b) { fs::create_symlink("/tmp", b / "Contents/Temp"); }},
        {"named pipe", [](const fs::path& b) { ::mkfifo((b / "Contents/pipe").c_str(), 0644); }},
        {"backslash in a name", [](const fs::path& b) { writeFile(b / "Contents/a\\b", "x"); }},
        {"names differing in case", [](const fs::path& b) { writeFile(b / "Contents/info.PLIST", "x"); }},
        {"composed and decomposed twins",
         [](const fs::path& b) {
             writeFile(b / "Contents/caf\xC3\xA9", "x");
             writeFile(b / "Contents/cafe\xCC\x81", "y");
         }},
        {"name not UTF-8", [](const fs::path& b) { writeFile(b / "Contents/\xFF", "x"); }},
        {"one entry over the limit", nothing, [](const fs::path&) { return limits(2, Tree::maximumBytes); }},
        {"one byte over the limit", nothing, [](const fs::path&) { return limits(Tree::maximumEntries, 9); }},
        {"sparse file one byte over 8 GiB",
         [](const fs::path& b) {
             writeFile(b / "Contents/huge", "");
             ASSERT_EQ(::truncate((b / "Contents/huge").c_str(), static_cast<off_t>(Tree::maximumBytes + 1)), 0);
         }},
        {"file appended to while hashed", nothing,
         [](const fs::path& b) {
             auto options = limits(Tree::maximumEntries, Tree::maximumBytes);
             options.afterRead = [b](const std::string& path) { appendTo(b / path, "!"); };
             return options;
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempRoot root;
        const auto bundle = smallBundle(root.path());
        c.spoil(bundle);
        EXPECT_EQ(codeOf(Tree::inventory(bundle, std::nullopt, c.options(bundle))), "unsafeState");
    }
}

// The programs a user runs are execute-only, wherever the walked bundle carries them, and no other
// file is: each file below is written into the smallest bundle with the mode given.
TEST(ProductTree, TheProgramsAUserRunsAreExactlySetGroupIDAndExecuteOnly) {
    const struct {
        const char* path;
        unsigned mode;
        bool accepted;
    } cases[] = {
        {"Contents/MacOS/Quenlith", 02711, true},
        {"Contents/Helpers/QuenlithNativeHost", 02711, true},
        {"Contents/Library/LaunchServices/QuenlithUpdateHelper", 02711, true},
        {"Contents/Library/LaunchServices/QuenlithUpdateHelper", 0755, false},
        {"Contents/Helpers/QuenlithRuntime.app/Contents/MacOS/QuenlithRuntime", 02711, true},
        {"Contents/MacOS/QuenlithRuntime", 02711, true},
        // Execute-only but not set-group-ID: its exec would prove nothing.
        {"Contents/MacOS/Quenlith", 0711, false},
        {"Contents/MacOS/QuenlithRuntime", 0711, false},
        // Readable by the user: exec would leave it dumpable.
        {"Contents/MacOS/Quenlith", 02755, false},
        {"Contents/Helpers/QuenlithNativeHost", 0755, false},
        {"Contents/Library/LaunchServices/QuenlithUpdateHelper", 02751, false},
        {"Contents/MacOS/QuenlithRuntime", 02711 | 04000, false},
        {"Contents/MacOS/QuenlithRuntime", 04711, false},
        // Not runnable by the user at all.
        {"Contents/MacOS/Quenlith", 02700, false},
        {"Contents/Helpers/QuenlithRuntime.app/Contents/MacOS/QuenlithRuntime", 0744, false},
        // Every other file stays readable: the libraries these programs map, the tools.
        {"Contents/Frameworks/libllama.so", 02711, false},
        {"Contents/Frameworks/libllama.so", 0644, true},
        {"Contents/SharedSupport/Platform/tools/launchctl", 0755, true},
        {"Contents/MacOS/Quenlith.sh", 02711, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.path) + " " + std::to_string(c.mode));
        TempRoot root;
        const auto bundle = smallBundle(root.path());
        writeFile(bundle / c.path, "program");
        ASSERT_EQ(::chmod((bundle / c.path).c_str(), c.mode), 0);
        for (auto folder = (bundle / c.path).parent_path(); folder != bundle; folder = folder.parent_path()) {
            ::chmod(folder.c_str(), 0755);
        }
        EXPECT_EQ(Tree::acceptedFileMode(c.path, c.mode), c.accepted);
        const auto entries = Tree::inventory(bundle);
        EXPECT_EQ(entries.has_value(), c.accepted) << (entries ? "" : entries.error().message);
    }
}

// A copy gives the programs a user runs the product's group before their mode (a change of group
// clears the set-group-ID bit), and refuses to copy one without that group: it would take the copier's.
TEST(ProductTree, ACopyGivesTheProgramsAUserRunsTheProductsGroupOrIsRefused) {
    TempRoot root;
    const auto bundle = smallBundle(root.path());
    writeFile(bundle / "Contents/MacOS/Quenlith", "program");
    ::chmod((bundle / "Contents/MacOS").c_str(), 0755);
    quenlith::testing::shipAsProductProgram(bundle / "Contents/MacOS/Quenlith");
    const gid_t group = quenlith::testing::productGroup(root.layout());

    Tree::InventoryOptions options;
    options.programGroup = group;
    ASSERT_TRUE(Tree::inventory(bundle, root.path() / "Copy.app", options));
    struct stat st {};
    ASSERT_EQ(::lstat((root.path() / "Copy.app/Contents/MacOS/Quenlith").c_str(), &st), 0);
    EXPECT_EQ(st.st_gid, group);
    EXPECT_EQ(st.st_mode & 07777, 02711u);

    EXPECT_EQ(codeOf(Tree::inventory(bundle, root.path() / "Ungrouped.app")), "unsafeState");
}

TEST(ProductTree, AcceptsExactlyTheLimits) {
    TempRoot root;
    const auto bundle = smallBundle(root.path());
    EXPECT_TRUE(Tree::inventory(bundle, std::nullopt, {3, 10, {}})); // three entries, ten bytes
}

TEST(ProductTree, RefusesALinkedRootAndAnExistingDestinationBeforeWriting) {
    TempRoot root;
    const auto bundle = smallBundle(root.path());
    fs::create_symlink(bundle, root.path() / "Alias.app");
    EXPECT_EQ(codeOf(Tree::inventory(root.path() / "Alias.app")), "unsafeState");

    const auto existing = root.path() / "existing";
    makeDirectory(existing);
    EXPECT_EQ(codeOf(Tree::inventory(bundle, existing)), "unsafeState");
    EXPECT_TRUE(fs::is_empty(existing));
    EXPECT_EQ(codeOf(Tree::inventory(root.path() / "Missing.app", root.path() / "never")), "unsafeState");
    EXPECT_FALSE(fs::exists(root.path() / "never"));
}

std::string plistWith(const std::string& versionEntry) {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<dict>\n"
           "\t<key>CFBundleIdentifier</key>\n\t<string>com.quenlith.app</string>\n" +
           versionEntry + "</dict>\n</plist>\n";
}

TEST(ProductTree, ApplicationBuildIsAPositivePlainDecimalText) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"<key>CFBundleVersion</key><string>1</string>", "1"},
        {"<key>CFBundleVersion</key><string>4711</string>", "4711"},
        {"<key>CFBundleVersion</key><string>0</string>", "unsafeState"},
        {"<key>CFBundleVersion</key><string>-3</string>", "unsafeState"},
        {"<key>CFBundleVersion</key><string>1.2</string>", "unsafeState"},
        {"<key>CFBundleVersion</key><string>01</string>", "unsafeState"},
        {"<key>CFBundleVersion</key><string>+1</string>", "unsafeState"},
        {"<key>CFBundleVersion</key><string> 1</string>", "unsafeState"},
        {"<key>CFBundleVersion</key><string>9223372036854775808</string>", "unsafeState"},
        {"", "unsafeState"},
        {"<key>CFBundleVersion</key><integer>1</integer>", "unsafeState"},
    };
    for (const auto& [entry, expected] : cases) {
        SCOPED_TRACE(entry);
        TempRoot root;
        const auto bundle = root.path() / "Quenlith.app";
        writeFile(bundle / "Contents/Info.plist", plistWith(entry));
        const auto build = Tree::applicationBuild(bundle);
        EXPECT_EQ(build ? std::to_string(*build) : std::string(build.error().logCode()), expected);
    }
}

TEST(ProductTree, ApplicationBuildRefusesUnsafeFilesAndPassesOnParseErrors) {
    TempRoot root;
    const auto bundle = root.path() / "Quenlith.app";
    writeFile(bundle / "Contents/Info.plist", plistWith("<key>CFBundleVersion</key><string>3</string>"), 0664);
    EXPECT_EQ(codeOf(Tree::applicationBuild(bundle)), "unsafeState");
    writeFile(bundle / "Contents/Info.plist", "not a property list", 0644);
    EXPECT_EQ(codeOf(Tree::applicationBuild(bundle)), "unexpected");
}

} // namespace
} // namespace quenlith::testing::lifecycle

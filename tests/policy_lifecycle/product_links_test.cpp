#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <string>
#include <vector>

#include "policy_lifecycle/policy_lifecycle_inventories.hpp"
#include "policy_lifecycle/policy_product_leftovers.hpp"
#include "policy_lifecycle/policy_product_links.hpp"
#include "policy_lifecycle/policy_product_paths.hpp"
#include "support/temp_root.hpp"

namespace quenlith::lifecycle {
namespace {

namespace stdfs = std::filesystem;

bool listed(const std::vector<ProductPath>& paths, const stdfs::path& path) {
    return std::any_of(paths.begin(), paths.end(), [&](const ProductPath& p) { return p.path == path; });
}

// The list holds every installed path of the inventory, the folders a run makes or enters that no
// inventory names (Guardian's definition folder, the menu folder, the installer's folder), and each
// folder above any of them up to the root, always before what is in it.
TEST(ProductLinks, TheListHoldsEveryPathAndEachFolderAboveItFirst) {
    testing::TempRoot root;
    const auto layout = root.layout();
    const auto paths = productPathsInRunOrder(layout);
    for (const auto path : PolicyLifecycleInventories::product) {
        if (path.find('{') == std::string_view::npos) {
            EXPECT_TRUE(listed(paths, layout.resolve(path))) << path;
        }
    }
    for (const auto* linux : {"etc/quenlith/LaunchDaemons", "usr/local/share/applications",
                              "usr/local/share/applications/com.quenlith.app.desktop", "var/lib/quenlith-installer",
                              "var/lib/quenlith-installer/receipts", "var/lib/Quenlith Status", "etc", "var/lib",
                              "opt", "usr/libexec", "usr/local"}) {
        EXPECT_TRUE(listed(paths, root.path() / linux)) << linux;
    }
    for (std::size_t i = 0; i < paths.size(); ++i) {
        const auto& path = paths[i].path;
        EXPECT_EQ(std::count_if(paths.begin(), paths.end(), [&](const ProductPath& p) { return p.path == path; }), 1)
            << path;
        if (path.parent_path() != root.path()) {
            const auto parent = std::find_if(paths.begin(), paths.end(),
                                             [&](const ProductPath& p) { return p.path == path.parent_path(); });
            ASSERT_NE(parent, paths.end()) << path;
            EXPECT_LT(parent - paths.begin(), static_cast<std::ptrdiff_t>(i)) << path;
            EXPECT_EQ(parent->kind, ProductPathKind::folder) << path;
        }
    }
    // The installer works in its folder before the package is checked against the trust anchors.
    const auto index = [&](const char* linux) {
        return std::find_if(paths.begin(), paths.end(),
                            [&](const ProductPath& p) { return p.path == root.path() / linux; }) -
               paths.begin();
    };
    EXPECT_LT(index("var/lib/quenlith-installer"), index("etc/quenlith/trust-anchors.json"));
    EXPECT_LT(index("etc/quenlith/trust-anchors.json"), index("opt/Quenlith.app"));
}

// A link at any path of the list is refused before anything is done, naming that path as a link: a
// link to a folder or a file elsewhere, or one that leads nowhere; the folders the product only passes
// through as much as its own. With links at two paths, the one a run meets first is named.
TEST(ProductLinks, EveryProductPathThatIsALinkIsRefusedNamingIt) {
    std::vector<stdfs::path> relative;
    {
        testing::TempRoot root;
        for (const auto& path : productPathsInRunOrder(root.layout())) {
            relative.push_back(path.path.lexically_relative(root.path()));
        }
    }
    ASSERT_GE(relative.size(), 29u);
    for (const auto& path : relative) {
        for (const bool dangling : {false, true}) {
            SCOPED_TRACE(path.string() + (dangling ? " (dangling)" : ""));
            testing::TempRoot root;
            const auto layout = root.layout();
            EXPECT_TRUE(refuseLinkedProductPaths(layout)) << "an empty machine";
            const auto elsewhere = root.path() / "elsewhere";
            if (!dangling) {
                stdfs::create_directories(elsewhere);
            }
            const auto linked = root.path() / path;
            stdfs::create_directories(linked.parent_path());
            stdfs::create_symlink(elsewhere, linked);
            const auto refused = refuseLinkedProductPaths(layout);
            ASSERT_FALSE(refused);
            EXPECT_EQ(refused.error().message.rfind(linked.string() + " is a symbolic link.", 0), 0u)
                << refused.error().message;
        }
    }
    testing::TempRoot root;
    const auto layout = root.layout();
    const auto menu = root.path() / "usr/local/share/applications";
    const auto installer = root.path() / "var/lib/quenlith-installer";
    for (const auto& path : {menu, installer}) {
        stdfs::create_directories(path.parent_path());
        stdfs::create_symlink(root.path(), path);
    }
    const auto refused = refuseLinkedProductPaths(layout);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message.rfind(installer.string() + " is a symbolic link.", 0), 0u)
        << refused.error().message;
}

// An entry of another kind than the product keeps at a path is refused as well, saying what it is and
// what belongs there.
TEST(ProductLinks, AnEntryOfAnotherKindIsRefusedNamingIt) {
    const struct {
        const char* path;
        const char* make; // "file", "folder" or "socket"
        const char* said;
    } cases[] = {
        {"etc/quenlith/LaunchDaemons", "file", " is a file where Quenlith keeps a folder"},
        {"usr/local/share/applications", "file", " is a file where Quenlith keeps a folder"},
        {"var/lib/quenlith-installer", "file", " is a file where Quenlith keeps a folder"},
        {"usr/libexec/com.quenlith.policyd", "folder", " is a folder where Quenlith keeps a file"},
        {"etc/quenlith/trust-anchors.json", "socket", " is a socket where Quenlith keeps a file"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        testing::TempRoot root;
        const auto path = root.path() / c.path;
        stdfs::create_directories(path.parent_path());
        const std::string make = c.make;
        if (make == "file") {
            std::ofstream(path) << "x";
        } else if (make == "folder") {
            stdfs::create_directories(path);
        } else {
            ASSERT_EQ(::mknod(path.c_str(), S_IFSOCK | 0600, 0), 0);
        }
        const auto refused = refuseLinkedProductPaths(root.layout());
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().message.rfind(path.string() + c.said, 0), 0u) << refused.error().message;
        EXPECT_NE(refused.error().message.find("Nothing was changed."), std::string::npos);
    }
}

// The product's own files and folders in place, none of them a link: nothing to refuse, and each of
// them is something of the product left on the machine; the folders of the system are not.
TEST(ProductLinks, AnInstalledProductWithoutLinksPassesAndIsWhatIsLeft) {
    testing::TempRoot root;
    const auto layout = root.layout();
    EXPECT_EQ(productLeftovers(layout), std::vector<stdfs::path>{});
    std::vector<stdfs::path> installed;
    for (const auto& path : productPathsInRunOrder(layout)) {
        if (path.kind == ProductPathKind::folder) {
            stdfs::create_directories(path.path);
        } else {
            std::ofstream(path.path) << "x";
        }
        if (path.leftover == ProductPathLeftover::ifPresent) {
            installed.push_back(path.path);
        }
    }
    stdfs::create_directories(layout.resolve("/Library/Application Support/Quenlith Status/501"));
    EXPECT_TRUE(refuseLinkedProductPaths(layout));
    EXPECT_EQ(productLeftovers(layout), installed);
    // The folders of shared contents are named only for what is not named on its own.
    std::ofstream(root.path() / "etc/quenlith/other") << "x";
    const auto left = productLeftovers(layout);
    EXPECT_NE(std::find(left.begin(), left.end(), root.path() / "etc/quenlith"), left.end());
}

} // namespace
} // namespace quenlith::lifecycle

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "policy_lifecycle/policy_lifecycle_inventories.hpp"
#include "policy_lifecycle/policy_product_links.hpp"
#include "support/temp_root.hpp"

namespace quenlith::lifecycle {
namespace {

namespace stdfs = std::filesystem;

// A link at any product path is refused before anything is done, naming that path as a link: a link
// to a folder or a file elsewhere, or one that leads nowhere. The status folder is one of them, though
// no inventory path names it alone.
TEST(ProductLinks, EveryProductPathThatIsALinkIsRefusedNamingIt) {
    std::vector<std::string> paths{"/Library/Application Support/Quenlith Status"};
    for (const auto path : PolicyLifecycleInventories::product) {
        if (path.find('{') == std::string_view::npos) {
            paths.emplace_back(path);
        }
    }
    ASSERT_EQ(paths.size(), 11u);
    for (const auto& path : paths) {
        for (const bool dangling : {false, true}) {
            SCOPED_TRACE(path + (dangling ? " (dangling)" : ""));
            testing::TempRoot root;
            const auto layout = root.layout();
            EXPECT_TRUE(refuseLinkedProductPaths(layout)) << "an empty machine";
            const auto elsewhere = root.path() / "elsewhere";
            if (!dangling) {
                stdfs::create_directories(elsewhere);
            }
            const auto linked = layout.resolve(path);
            stdfs::create_directories(linked.parent_path());
            stdfs::create_symlink(elsewhere, linked);
            const auto refused = refuseLinkedProductPaths(layout);
            ASSERT_FALSE(refused);
            EXPECT_EQ(refused.error().message.rfind(linked.string() + " is a symbolic link.", 0), 0u)
                << refused.error().message;
        }
    }
}

// The product's own files and folders in place, none of them a link: nothing to refuse.
TEST(ProductLinks, AnInstalledProductWithoutLinksPasses) {
    testing::TempRoot root;
    const auto layout = root.layout();
    for (const auto path : PolicyLifecycleInventories::product) {
        if (path.find('{') != std::string_view::npos) {
            continue;
        }
        const auto resolved = layout.resolve(path);
        stdfs::create_directories(resolved.parent_path());
        if (path.ends_with(".app") || path.ends_with("tools") || path.ends_with(".service-transaction")) {
            stdfs::create_directories(resolved);
        } else {
            std::ofstream(resolved) << "x";
        }
    }
    stdfs::create_directories(layout.resolve("/Library/Application Support/Quenlith Status/501"));
    EXPECT_TRUE(refuseLinkedProductPaths(layout));
}

} // namespace
} // namespace quenlith::lifecycle

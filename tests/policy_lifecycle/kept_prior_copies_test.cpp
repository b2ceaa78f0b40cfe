// The prior copies of the application that a finished update kept aside because the user's helper could
// not remove them: the lifecycle tool removes them as root, and nothing else beside the application.
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <sstream>

#include <gtest/gtest.h>

#include "platform/fs/unique_fd.hpp"
#include "storage/quenlith_update_swap_record.hpp"
#include "transaction_fixture.hpp"

namespace quenlith::testing::lifecycle {
namespace {

namespace record = quenlith::storage;

constexpr const char* kStage = ".quenlith-stage-3f2a1c4e-5b6d-4e7f-8a9b-0c1d2e3f4a5b";

std::string readText(const fs::path& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

record::SwapRecord installedRecord() {
    record::SwapRecord r;
    r.priorBuild = 100;
    r.candidateBuild = 101;
    r.candidateCDHash = std::string(64, 'a');
    r.exchanged = true;
    r.installed = true;
    return r;
}

// A staging folder of the user's holding a prior copy whose contents are root's (what the helper could
// not remove), with its record.
struct KeptCopy {
    TransactionFixture f;
    fs::path opt = f.paths.installedApplication.parent_path();
    fs::path stage = opt / kStage;
    fs::path outside = f.root.path() / "etc/secret";

    explicit KeptCopy(const std::optional<record::SwapRecord>& swap = installedRecord(), const char* name = kStage)
        : stage(opt / name) {
        makeDirectory(opt, 0755);
        makeDirectory(stage, 0700);
        makeDirectory(stage / "Quenlith.app/Contents/MacOS", 0755);
        writeFile(stage / "Quenlith.app/Contents/MacOS/Quenlith", "prior\n", 0755);
        writeFile(outside, "root's own\n", 0600);
        // The user's tricks: links to root's files and folders from inside the copy.
        fs::create_symlink(outside, stage / "Quenlith.app/Contents/secret");
        fs::create_directory_symlink(outside.parent_path(), stage / "Quenlith.app/Contents/etc");
        if (swap) {
            writeFile(stage / "swap.json", record::encodeSwapRecord(*swap), 0600);
            EXPECT_EQ(::lchown((stage / "swap.json").c_str(), kNobody, kNobody), 0);
        }
        EXPECT_EQ(::chown(stage.c_str(), kNobody, kNobody), 0);
    }
};

TEST(KeptPriorCopies, OnlyTheCopyOfAnInstalledUpdateGoesAndNoLinkIsFollowed) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "the kept copy is another user's folder holding root's files";
    }
    struct Case {
        const char* name;
        std::function<std::unique_ptr<KeptCopy>()> make;
        bool removed;
    };
    const auto with = [](std::function<void(record::SwapRecord&)> change) {
        return [change] {
            auto r = installedRecord();
            change(r);
            return std::make_unique<KeptCopy>(r);
        };
    };
    const std::vector<Case> cases = {
        {"an installed update's prior copy", [] { return std::make_unique<KeptCopy>(); }, true},
        {"a run not finished", with([](auto& r) { r.installed = false; }), false},
        {"both copies kept for the user", with([](auto& r) { r.preserved = true; }), false},
        {"no record", [] { return std::make_unique<KeptCopy>(std::nullopt); }, false},
        {"not a staging folder's name",
         [] { return std::make_unique<KeptCopy>(installedRecord(), ".quenlith-stage-not-a-uuid"); }, false},
        {"a record that is a link",
         [] {
             auto k = std::make_unique<KeptCopy>(std::nullopt);
             writeFile(k->f.root.path() / "record.json", record::encodeSwapRecord(installedRecord()), 0600);
             fs::create_symlink(k->f.root.path() / "record.json", k->stage / "swap.json");
             return k;
         },
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto k = c.make();
        const auto removed = k->f.transaction()->removeKeptPriorCopies();
        ASSERT_TRUE(removed.has_value()) << removed.error().message;
        EXPECT_EQ(!fs::exists(fs::symlink_status(k->stage)), c.removed);
        EXPECT_EQ(removed->size(), c.removed ? 1u : 0u);
        EXPECT_EQ(readText(k->outside), "root's own\n");
        EXPECT_TRUE(fs::exists(k->outside.parent_path()));
    }

    // A run of the helper that still works in its folder holds its lock: the folder stays.
    KeptCopy busy;
    const platform::fs::UniqueFd held(::open(busy.stage.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_EQ(::flock(held.get(), LOCK_EX), 0);
    const auto removed = busy.f.transaction()->removeKeptPriorCopies();
    ASSERT_TRUE(removed.has_value());
    EXPECT_TRUE(removed->empty());
    EXPECT_TRUE(fs::exists(busy.stage / "Quenlith.app/Contents/MacOS/Quenlith"));
}

} // namespace
} // namespace quenlith::testing::lifecycle

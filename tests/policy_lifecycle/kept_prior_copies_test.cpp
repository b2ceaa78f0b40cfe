// The prior copies of the application that a finished update kept aside because the user's helper could
// not remove them: the lifecycle tool removes them as root, and only what the helper left there (its
// record names each entry and the digest of its tree). Anything else stays where it is, named in the
// log, and a copy that cannot be removed never fails the step.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "platform/fs/unique_fd.hpp"
#include "storage/quenlith_kept_copy.hpp"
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

void giveToUser(const fs::path& path) { EXPECT_EQ(::lchown(path.c_str(), kNobody, kNogroup), 0) << path; }

// Owner and mode of every path below `folder`, the folder included.
std::map<std::string, std::pair<uid_t, mode_t>> ownersAndModes(const fs::path& folder) {
    std::map<std::string, std::pair<uid_t, mode_t>> found;
    struct stat st {};
    if (::lstat(folder.c_str(), &st) != 0) {
        return found;
    }
    found[folder.string()] = {st.st_uid, st.st_mode};
    if (S_ISDIR(st.st_mode)) {
        for (const auto& entry : fs::recursive_directory_iterator(folder)) {
            ::lstat(entry.path().c_str(), &st);
            found[entry.path().string()] = {st.st_uid, st.st_mode};
        }
    }
    return found;
}

// A staging folder of the user's holding what the helper could not remove: the user's prior copy with
// a folder an administrator made root's (0755, holding the user's files and links to root's own), and
// the record the helper wrote, naming the copy with the digest of its tree.
struct KeptCopy {
    TransactionFixture f;
    fs::path opt = f.paths.installedApplication.parent_path();
    fs::path stage;
    fs::path copy;
    fs::path outside = f.root.path() / "etc/secret";

    explicit KeptCopy(const char* name = kStage) : stage(opt / name), copy(stage / "Quenlith.app") {
        makeDirectory(opt, 0755);
        makeDirectory(stage, 0700);
        makeDirectory(copy / "Contents/MacOS", 0755);
        writeFile(copy / "Contents/MacOS/Quenlith", "prior\n", 0755);
        writeFile(copy / "Contents/Info.plist", "<plist/>\n", 0644);
        writeFile(outside, "root's own\n", 0600);
        fs::create_symlink(outside, copy / "Contents/secret");
        fs::create_directory_symlink(outside.parent_path(), copy / "Contents/etc");
        for (const auto& path : {stage, copy, copy / "Contents/MacOS", copy / "Contents/MacOS/Quenlith",
                                 copy / "Contents/Info.plist", copy / "Contents/secret", copy / "Contents/etc"}) {
            giveToUser(path);
        }
        // "Contents" stays root's: the helper, as the user, could not empty it.
    }

    // The record as the helper writes it once it has kept the folder: what it left, described now.
    void recordKept(record::SwapRecord r = installedRecord()) {
        const platform::fs::UniqueFd folder(::open(stage.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        for (const auto& entry : fs::directory_iterator(stage)) {
            const auto name = entry.path().filename().string();
            if (name == record::swapRecordName) {
                continue;
            }
            const auto tree = record::describeKeptTree(folder.get(), name);
            ASSERT_TRUE(tree.has_value()) << tree.error();
            r.kept[name] = record::keptTreeDigest(*tree);
        }
        writeRecord(r);
    }
    void writeRecord(const record::SwapRecord& r) {
        fs::remove(stage / "swap.json");
        writeFile(stage / "swap.json", record::encodeSwapRecord(r), 0600);
        giveToUser(stage / "swap.json");
    }

    std::vector<std::string> logLines() const { return f.log->messages(); }
    bool logged(const std::string& part) const {
        for (const auto& line : logLines()) {
            if (line.find(part) != std::string::npos) {
                return true;
            }
        }
        return false;
    }
};

// A folder of root's that every user may write (so a user can move it), holding a file of root's.
struct RootsFolder {
    fs::path folder;
    fs::path file = folder / "root-file";
    explicit RootsFolder(const fs::path& at) : folder(at) {
        makeDirectory(folder, 0777);
        ::chmod(folder.c_str(), 0777);
        writeFile(file, "root's\n", 0600);
    }
};

TEST(KeptPriorCopies, OnlyWhatTheUpdateLeftGoesAndAnythingElseStaysNamedInTheLog) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "the kept copy is another user's folder holding root's files";
    }
    struct Case {
        const char* name;
        std::function<void(KeptCopy&)> make;
        bool removed;
        const char* logged; // what the log says about a copy that stays, if anything
    };
    const std::vector<Case> cases = {
        {"an installed update's prior copy", [](KeptCopy& k) { k.recordKept(); }, true, "result=removed"},
        {"a run not finished",
         [](KeptCopy& k) {
             auto r = installedRecord();
             r.installed = false;
             k.writeRecord(r);
         },
         false, nullptr},
        {"both copies kept for the user",
         [](KeptCopy& k) {
             auto r = installedRecord();
             r.preserved = true;
             k.recordKept(r);
         },
         false, nullptr},
        {"no record", [](KeptCopy&) {}, false, nullptr},
        {"a record that is a link",
         [](KeptCopy& k) {
             writeFile(k.f.root.path() / "record.json", record::encodeSwapRecord(installedRecord()), 0600);
             fs::create_symlink(k.f.root.path() / "record.json", k.stage / "swap.json");
         },
         false, nullptr},
        {"a record that names nothing it left", [](KeptCopy& k) { k.writeRecord(installedRecord()); }, false,
         "its record names nothing the update left there"},
        {"a file of the user's added after the record",
         [](KeptCopy& k) {
             k.recordKept();
             writeFile(k.stage / "notes.txt", "mine\n", 0600);
             giveToUser(k.stage / "notes.txt");
         },
         false, "it holds 'notes.txt'"},
        {"a file of the user's changed after the record",
         [](KeptCopy& k) {
             k.recordKept();
             appendTo(k.copy / "Contents/MacOS/Quenlith", "more\n");
         },
         false, "is not what the update left there"},
        {"a folder of root's that every user may write, moved into the copy",
         [](KeptCopy& k) {
             k.recordKept();
             const RootsFolder intruder(k.f.root.path() / "shared");
             fs::rename(intruder.folder, k.copy / "shared");
         },
         false, "is not what the update left there"},
        {"a record that names a file of root's (the user wrote the record)",
         [](KeptCopy& k) {
             writeFile(k.copy / "Contents/root-file", "root's\n", 0600);
             k.recordKept();
         },
         false, "Contents/root-file' is not the user's"},
        {"a folder 70 deep, named by a record the user wrote",
         [](KeptCopy& k) {
             fs::path deep = k.copy;
             for (int i = 0; i < 70; ++i) {
                 deep /= "d";
                 makeDirectory(deep, 0755);
                 giveToUser(deep);
             }
             auto r = installedRecord();
             r.kept["Quenlith.app"] = std::string(64, 'b');
             k.writeRecord(r);
         },
         false, "nested deeper than 64 folders"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto k = std::make_unique<KeptCopy>();
        c.make(*k);
        const auto before = ownersAndModes(k->stage);
        const auto removed = k->f.transaction()->keptCopies().removeKeptPriorCopies();
        ASSERT_TRUE(removed.has_value()) << removed.error().message;
        EXPECT_EQ(!fs::exists(fs::symlink_status(k->stage)), c.removed);
        EXPECT_EQ(removed->size(), c.removed ? 1u : 0u);
        if (!c.removed) {
            // Left where it is, nothing of it taken from the user or changed.
            EXPECT_EQ(ownersAndModes(k->stage), before);
        }
        if (c.logged) {
            EXPECT_TRUE(k->logged(c.logged)) << ::testing::PrintToString(k->logLines());
        }
        if (!c.removed && c.logged) {
            EXPECT_TRUE(k->logged("result=left folder=\"" + k->stage.string() + "\"")) << ::testing::PrintToString(k->logLines());
        }
        EXPECT_EQ(readText(k->outside), "root's own\n");
        EXPECT_TRUE(fs::exists(k->outside.parent_path()));
    }

    // A run of the helper that still works in its folder holds its lock: the folder stays.
    KeptCopy busy;
    busy.recordKept();
    const platform::fs::UniqueFd held(::open(busy.stage.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_EQ(::flock(held.get(), LOCK_EX), 0);
    const auto removed = busy.f.transaction()->keptCopies().removeKeptPriorCopies();
    ASSERT_TRUE(removed.has_value());
    EXPECT_TRUE(removed->empty());
    EXPECT_TRUE(fs::exists(busy.stage / "Quenlith.app/Contents/MacOS/Quenlith"));
}

// The user races the removal: a folder of root's that every user may write, holding a file of root's,
// goes in and out of the copy (and of a folder inside it) while root removes the copy. Whenever the
// removal meets it, it stays with its file, and the step never fails.
TEST(KeptPriorCopies, AFolderOfRootsMovedInWhileTheCopyIsRemovedKeepsWhatItHolds) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "the kept copy is another user's folder holding root's files";
    }
    int met = 0;
    for (int round = 0; round < 200; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        KeptCopy k;
        k.recordKept();
        const RootsFolder intruder(k.f.root.path() / "shared");
        const fs::path places[] = {intruder.folder, k.copy / "shared", k.copy / "Contents/MacOS/shared", k.stage / "shared"};
        std::atomic<bool> stop{false};
        std::thread racer([&] {
            for (std::size_t at = 0; !stop.load(); at = (at + 1) % std::size(places)) {
                std::error_code ignored;
                fs::rename(places[at], places[(at + 1) % std::size(places)], ignored);
            }
        });
        const auto removed = k.f.transaction()->keptCopies().removeKeptPriorCopies();
        stop = true;
        racer.join();
        EXPECT_TRUE(removed.has_value()) << removed.error().message;
        fs::path now;
        for (const auto& place : places) {
            if (fs::exists(fs::symlink_status(place))) {
                now = place;
            }
        }
        ASSERT_FALSE(now.empty()) << "the folder of root's is gone";
        EXPECT_EQ(readText(now / "root-file"), "root's\n");
        EXPECT_EQ(fs::status(now).permissions(), fs::perms::all);
        met += now != intruder.folder ? 1 : 0;
        EXPECT_EQ(readText(k.outside), "root's own\n");
    }
    // Most rounds end with the folder inside what stayed of the copy.
    EXPECT_GT(met, 0);
}

} // namespace
} // namespace quenlith::testing::lifecycle

/*
 * Checks how the store chooses between its two slot files, Policy.json and Policy.mirror.json. A
 * table pairs the contents of the slots with the generation that must win or the error that must
 * come back. The fixture plants each pair in three folders, so that a read-only load, a load and a
 * commit all start from the same untouched state, and the test demands one verdict from the three.
 * The table fixes the rule: the highest valid generation wins and one valid slot is enough, but an
 * unsafe file, or two different records of one generation, fails the whole operation.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <optional>
#include <ostream>
#include <string>

#include "fixtures.hpp"
#include "store_fixture.hpp"

using namespace quenlith;
using namespace quenlith::policyd;
using namespace quenlith::policyd::testing;

namespace {

// What one slot file holds before the operation.
enum class Content {
    absent,
    gen3,
    gen4,
    gen4Other,     // generation 4, other bytes
    // Its generation is higher than the 3 it is paired with, so wrongly accepting it would show up
    // as 5 being selected.
    nonCanonical,  // a valid generation-5 record, pretty-printed
    garbage,
    maximumSize,   // 1 048 576 bytes that are not a record: safe, but invalid
    symlink,       // a link to a valid generation-9 slot elsewhere
    mode0644,      // otherwise a valid generation-9 slot
    twoLinks,
    empty,
    wrongOwner,
    // One byte over maximumSize, and that byte changes the outcome: the smaller file is passed
    // over as invalid, this one fails the operation as unsafe.
    tooLarge,      // 1 048 577 bytes
    directory,
};

// One row of the table. At most one of selected and error is set; when both are empty, as in
// BothAbsent, the operations succeed and find no record.
struct Case {
    const char* name;
    Content primary;
    Content mirror;
    std::optional<std::int64_t> selected;  // the generation selected, when selection succeeds
    std::optional<PolicyStoreError> error; // else the error of every operation
};

// A failure names its row, not the bytes of the struct.
void PrintTo(const Case& c, std::ostream* out) { *out << c.name; }

// Creates one slot in the given state, in a folder where that name is not yet taken. Files outside
// the folder carry the slot's name, so the two slots cannot collide there.
void place(const StoreFolder& folder, const std::string& name, Content content) {
    const auto path = folder.path() / name;
    const auto outside = folder.path().parent_path() / ("outside-" + name);
    switch (content) {
    case Content::absent:
        return;
    case Content::gen3:
        return folder.write(name, bytesOf(recordAt(3)));
    case Content::gen4:
        return folder.write(name, bytesOf(recordAt(4)));
    case Content::gen4Other: {
        auto record = recordAt(4);
        // Changes the content but not the generation, so both slots claim 4 and neither can be
        // preferred.
        record.active->goal = "Something else";
        return folder.write(name, bytesOf(record));
    }
    case Content::nonCanonical: {
        auto text = bytesOf(recordAt(5));
        // Puts a space after the first character, so {"a":1} would become { "a":1}: the same JSON
        // value in other bytes.
        return folder.write(name, text.substr(0, 1) + " " + text.substr(1));
    }
    case Content::garbage:
        return folder.write(name, "not json");
    case Content::maximumSize:
        return folder.write(name, std::string(1'048'576, ' '));
    case Content::symlink:
        // Goes through the parent so that the target gets the same bytes and mode as a good slot,
        // leaving the link as the only flaw.
        folder.write("../" + outside.filename().string(), bytesOf(recordAt(9)));
        std::filesystem::create_symlink(outside, path);
        return;
    case Content::mode0644:
        return folder.write(name, bytesOf(recordAt(9)), 0644);
    case Content::twoLinks:
        folder.write(name, bytesOf(recordAt(9)));
        std::filesystem::create_hard_link(path, outside);
        return;
    case Content::empty:
        return folder.write(name, "");
    case Content::wrongOwner:
        folder.write(name, bytesOf(recordAt(9)));
        // Works only as root; SetUp skips such rows for other users before getting here.
        ASSERT_EQ(::chown(path.c_str(), 65534, 65534), 0);
        return;
    case Content::tooLarge:
        return folder.write(name, std::string(1'048'577, ' '));
    case Content::directory:
        std::filesystem::create_directory(path);
        // Sets mode 0700 whatever the umask, so the entry is refused for being a directory, not
        // for its mode.
        std::filesystem::permissions(path, std::filesystem::perms::owner_all);
        return;
    }
}

// The generation a slot can offer to the selection. Absent, invalid and unsafe slots all give
// nothing, even when their bytes hold a record: mode0644 carries generation 9 but yields nullopt.
std::optional<std::int64_t> validGeneration(Content content) {
    switch (content) {
    case Content::gen3:
        return 3;
    case Content::gen4:
    case Content::gen4Other:
        return 4;
    default:
        return std::nullopt;
    }
}

// Everything about the folder that an operation could change.
std::map<std::string, std::string> snapshot(const StoreFolder& folder) {
    // The keys reveal added or removed names, and the inode reveals a file replaced by an
    // identical copy. lstat describes a link rather than its target. Access time is left out,
    // since merely reading a file may change it.
    std::map<std::string, std::string> out;
    for (const auto& name : folder.names()) {
        struct stat st {};
        ::lstat((folder.path() / name).c_str(), &st);
        out[name] = std::to_string(st.st_ino) + "/" + std::to_string(st.st_mode) + "/" + std::to_string(st.st_size) +
                    "/" + std::to_string(st.st_mtim.tv_nsec);
    }
    return out;
}

// These two must stay above kCases, which copies them: objects in one file are initialized in
// order of definition.
const PolicyStoreError unsafePrimary = PolicyStoreError::unsafeFile("Policy.json");
const PolicyStoreError unsafeMirror = PolicyStoreError::unsafeFile("Policy.mirror.json");

// Columns are name, primary, mirror, selected generation, error. Unsafe slots are paired with a
// valid generation 3 to show that the good slot does not rescue the operation, whereas an invalid
// slot beside a valid one is simply passed over.
const Case kCases[] = {
    {"BothAbsent", Content::absent, Content::absent, std::nullopt, std::nullopt},
    {"OnlyPrimary", Content::gen3, Content::absent, 3, std::nullopt},
    {"OnlyMirror", Content::absent, Content::gen3, 3, std::nullopt},
    {"BothEqual", Content::gen3, Content::gen3, 3, std::nullopt},
    {"PrimaryAhead", Content::gen4, Content::gen3, 4, std::nullopt},
    {"MirrorAhead", Content::gen3, Content::gen4, 4, std::nullopt},
    {"EqualGenerationsDiverge", Content::gen4, Content::gen4Other, std::nullopt, PolicyStoreError::divergentGeneration()},
    {"PrimaryNonCanonical", Content::nonCanonical, Content::gen3, 3, std::nullopt},
    {"MirrorNonCanonical", Content::gen3, Content::nonCanonical, 3, std::nullopt},
    {"PrimaryGarbageMirrorValid", Content::garbage, Content::gen4, 4, std::nullopt},
    {"MaximumSizeIsReadButInvalid", Content::maximumSize, Content::gen3, 3, std::nullopt},
    {"GarbageAndAbsent", Content::garbage, Content::absent, std::nullopt, PolicyStoreError::noValidMirror()},
    {"AbsentAndNonCanonical", Content::absent, Content::nonCanonical, std::nullopt, PolicyStoreError::noValidMirror()},
    {"BothInvalid", Content::garbage, Content::nonCanonical, std::nullopt, PolicyStoreError::noValidMirror()},
    {"PrimarySymlink", Content::symlink, Content::gen3, std::nullopt, unsafePrimary},
    {"PrimaryMode0644", Content::mode0644, Content::gen3, std::nullopt, unsafePrimary},
    {"PrimaryTwoLinks", Content::twoLinks, Content::gen3, std::nullopt, unsafePrimary},
    {"PrimaryEmpty", Content::empty, Content::gen3, std::nullopt, unsafePrimary},
    {"PrimaryWrongOwner", Content::wrongOwner, Content::gen3, std::nullopt, unsafePrimary},
    {"PrimaryTooLarge", Content::tooLarge, Content::gen3, std::nullopt, unsafePrimary},
    {"PrimaryDirectory", Content::directory, Content::gen3, std::nullopt, unsafePrimary},
    {"MirrorSymlink", Content::gen3, Content::symlink, std::nullopt, unsafeMirror},
    {"MirrorMode0644", Content::gen3, Content::mode0644, std::nullopt, unsafeMirror},
    {"MirrorTwoLinks", Content::gen3, Content::twoLinks, std::nullopt, unsafeMirror},
    {"MirrorEmpty", Content::gen3, Content::empty, std::nullopt, unsafeMirror},
    {"MirrorWrongOwner", Content::gen3, Content::wrongOwner, std::nullopt, unsafeMirror},
    {"MirrorTooLarge", Content::gen3, Content::tooLarge, std::nullopt, unsafeMirror},
    {"MirrorDirectory", Content::gen3, Content::directory, std::nullopt, unsafeMirror},
};

class SlotSelection : public ::testing::TestWithParam<Case> {
protected:
    void SetUp() override {
        const Case& c = GetParam();
        // Skipping in SetUp also keeps the test body from running, so it never sees folders left
        // unfilled.
        if ((c.primary == Content::wrongOwner || c.mirror == Content::wrongOwner) && ::geteuid() != 0) {
            GTEST_SKIP() << "needs root to give a slot another owner";
        }
        for (StoreFolder* folder : {&readOnly_, &loading_, &committing_}) {
            place(*folder, "Policy.json", c.primary);
            place(*folder, "Policy.mirror.json", c.mirror);
        }
    }
    // One folder per operation, because load and commit rewrite the slots and would change what
    // the next operation finds.
    StoreFolder readOnly_, loading_, committing_;
};

TEST_P(SlotSelection, LoadReadOnlyLoadAndCommitAgree) {
    const Case& c = GetParam();
    // The selected slot: the primary when it holds the selected generation, else the mirror.
    const char* selectedName = validGeneration(c.primary) == c.selected ? "Policy.json" : "Policy.mirror.json";
    // Must be read before load runs, since load rewrites the slots. For MirrorAhead the primary
    // offers 3 while 4 is selected, so the mirror's bytes are kept.
    const auto selectedBytes = c.selected ? loading_.read(selectedName) : std::nullopt;

    // Read-only: the same selection, nothing written or removed.
    const auto before = snapshot(readOnly_);
    const auto ro = readOnly_.store()->loadReadOnly();
    // Compared before the result is looked at, so it holds for success and failure alike.
    EXPECT_EQ(snapshot(readOnly_), before);
    if (c.error) {
        ASSERT_FALSE(ro.has_value());
        // The error is a variant; std::get throws, and so fails the test, if it holds another kind
        // of error.
        EXPECT_EQ(std::get<PolicyStoreError>(ro.error()), *c.error);
    } else {
        ASSERT_TRUE(ro.has_value()) << describe(ro.error());
        // With both slots absent the call succeeds but carries no record, so success and presence
        // are checked separately.
        EXPECT_EQ(ro->has_value(), c.selected.has_value());
        if (c.selected) {
            EXPECT_EQ((*ro)->storeGeneration, *c.selected);
        }
    }

    // Load: the same selection; both slots then hold the selected bytes. An error changes nothing.
    const auto loadBefore = snapshot(loading_);
    const auto loaded = loading_.store()->load();
    if (c.error) {
        ASSERT_FALSE(loaded.has_value());
        EXPECT_EQ(std::get<PolicyStoreError>(loaded.error()), *c.error);
        EXPECT_EQ(snapshot(loading_), loadBefore);
    } else {
        ASSERT_TRUE(loaded.has_value()) << describe(loaded.error());
        // Fatal on purpose, because the record is dereferenced just below.
        ASSERT_EQ(loaded->has_value(), c.selected.has_value());
        if (c.selected) {
            EXPECT_EQ((*loaded)->storeGeneration, *c.selected);
            // This is the repair: in OnlyPrimary the mirror did not exist before, and in
            // PrimaryNonCanonical the primary's generation 5 text is replaced by the mirror's
            // generation 3 bytes.
            EXPECT_EQ(loading_.read("Policy.json"), selectedBytes);
            EXPECT_EQ(loading_.read("Policy.mirror.json"), selectedBytes);
        } else {
            // Loading an empty store must not create slots.
            EXPECT_FALSE(loading_.exists("Policy.json"));
            EXPECT_FALSE(loading_.exists("Policy.mirror.json"));
        }
        EXPECT_TRUE(loading_.temporaries().empty());
    }

    // Commit of the next generation: accepted on the selection, refused with the selection's error.
    const auto next = recordAt(c.selected.value_or(0) + 1);
    const auto commitBefore = snapshot(committing_);
    const auto committed = committing_.store()->commit(next);
    if (c.error) {
        ASSERT_FALSE(committed.has_value());
        EXPECT_EQ(std::get<PolicyStoreError>(committed.error()), *c.error);
        // A refused commit may not repair or replace either slot.
        EXPECT_EQ(snapshot(committing_), commitBefore);
    } else {
        ASSERT_TRUE(committed.has_value()) << describe(committed.error());
        // Both slots end up with the new bytes, including one that was absent or invalid before.
        EXPECT_EQ(committing_.read("Policy.json"), bytesOf(next));
        EXPECT_EQ(committing_.read("Policy.mirror.json"), bytesOf(next));
    }
}

// The row names become part of the test names, so they must be unique and made of letters, digits
// and underscores only.
INSTANTIATE_TEST_SUITE_P(Table, SlotSelection, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

} // namespace

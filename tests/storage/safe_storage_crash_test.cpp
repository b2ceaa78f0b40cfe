/*
 * Interrupts record writers at chosen points and checks what is left on disk. The write hook is
 * called at four points of a replace, in the order temporaryCreated, bytesWritten,
 * temporaryFlushed, published; a test kills the process there, parks it, or returns an error
 * number. Where a process must die or run alongside, the writer is a forked child and the parent
 * inspects the shared folder. The outcome turns on publication: before it the old record stands,
 * after it the new one.
 */
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "safe_storage_fixtures.hpp"
#include "storage/quenlith_safe_storage.hpp"
#include "support/temp_root.hpp"

using quenlith::storage::QuenlithSafeStorage;
using quenlith::testing::TempRoot;
using namespace quenlith::storage::testing;
using WritePoint = QuenlithSafeStorage::WritePoint;

namespace {

// Finds leftovers by their name prefix. The folder must exist, since directory_iterator throws
// otherwise, and the names come in no fixed order.
std::vector<std::string> temporaries(const std::filesystem::path& folder) {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(folder)) {
        const auto n = e.path().filename().string();
        if (n.starts_with(".quenlith-safe-")) {
            names.push_back(n);
        }
    }
    return names;
}

} // namespace

// A writer killed at any point leaves the old or the new record under the name, never neither and
// never a mix; what it leaves behind is a temporary that the sweep removes once it is old.
TEST(SafeStorageCrash, KilledWriterLeavesOldOrNewBytes) {
    // What the parent must find after a kill at `point`: which record is readable, and whether a
    // temporary remains.
    struct Case {
        WritePoint point;
        bool newBytes;
        bool temporaryLeft;
    };
    // Even at temporaryFlushed, with the new bytes complete on disk, the record's name still
    // refers to the old ones. Once published, no temporary name is left to clean up.
    const std::vector<Case> cases = {
        {WritePoint::temporaryCreated, false, true},
        {WritePoint::bytesWritten, false, true},
        {WritePoint::temporaryFlushed, false, true},
        {WritePoint::published, true, false},
    };
    for (const auto& c : cases) {
        TempRoot root;
        QuenlithSafeStorage storage(root.layout());
        const auto dir = storage.dataDirectory();
        const std::filesystem::path folder(dir.path);
        // The two records differ in both letter and length, so neither a mix nor a truncated copy
        // could equal one of them. Both fit the limit of 1 << 20 (1048576) bytes.
        const std::string oldBytes(50000, 'o');
        const std::string newBytes(70000, 'n');
        ASSERT_EQ(storage.replace(oldBytes, "record", dir, 1 << 20), true);

        const pid_t writer = ::fork();
        if (writer == 0) {
            // Set after the fork, so the hook exists only in the child's copy of the storage and
            // the parent's later calls run without it.
            storage.setWriteHook([&](WritePoint p) {
                // SIGKILL cannot be caught, so no destructor or cleanup code runs in the writer,
                // just as in a real crash.
                if (p == c.point) {
                    ::raise(SIGKILL);
                }
                return 0;
            });
            (void)storage.replace(newBytes, "record", dir, 1 << 20);
            ::_exit(0);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(writer, &status, 0), writer);
        // If the hook point were never reached, the child would exit normally with 0. Insisting on
        // death by SIGKILL keeps such a case from passing without a crash.
        ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << static_cast<int>(c.point);

        const auto read = storage.readDurableExisting("record", dir, 1 << 20);
        ASSERT_TRUE(read.data().has_value()) << static_cast<int>(c.point);
        EXPECT_EQ(*read.data(), c.newBytes ? newBytes : oldBytes) << static_cast<int>(c.point);

        const auto left = temporaries(folder);
        EXPECT_EQ(left.size(), c.temporaryLeft ? 1u : 0u) << static_cast<int>(c.point);
        storage.removeStaleTemporaryFiles(dir); // young: survives
        EXPECT_EQ(temporaries(folder).size(), left.size());
        for (const auto& n : left) {
            // One second more than an hour. The sweep that kept this file a moment ago must now
            // remove it.
            ageBy(folder / n, 3601);
        }
        storage.removeStaleTemporaryFiles(dir);
        EXPECT_TRUE(temporaries(folder).empty());
        // Read once more after the sweeps, to show that they removed the temporary and left the
        // record alone.
        EXPECT_EQ(storage.read("record", dir, false, 1 << 20).data(), c.newBytes ? newBytes : oldBytes);
    }
}

// A temporary whose writer is still alive (and holds its lock) is never swept, however old.
TEST(SafeStorageCrash, LiveWritersTemporarySurvivesTheSweep) {
    TempRoot root;
    QuenlithSafeStorage storage(root.layout());
    const auto dir = storage.dataDirectory();
    const std::filesystem::path folder(dir.path);
    ASSERT_TRUE(storage.prepare(dir).has_value());
    // Lets the child tell the parent when its temporary is in place.
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t writer = ::fork();
    if (writer == 0) {
        storage.setWriteHook([&](WritePoint p) {
            // At this point the temporary holds its bytes but is not yet published. The child then
            // sleeps in pause, alive and still holding its locks, until the parent kills it.
            if (p == WritePoint::bytesWritten) {
                char c = 'r';
                (void)!::write(ready[1], &c, 1);
                ::pause();
            }
            return 0;
        });
        (void)storage.replace("bytes", "record", dir, 100);
        ::_exit(0);
    }
    char c;
    // Blocks until the child has reached the hook, so the listing below cannot run too early.
    ASSERT_EQ(::read(ready[0], &c, 1), 1);
    auto left = temporaries(folder);
    ASSERT_EQ(left.size(), 1u);
    // Two hours old, well past the age at which the crash test's leftovers are swept, so age
    // cannot be what protects it.
    ageBy(folder / left[0], 7200);
    // The live writer holds the folder's lock and its temporary's: nothing is swept.
    storage.removeStaleTemporaryFiles(dir, 0);
    EXPECT_EQ(temporaries(folder).size(), 1u);
    ::kill(writer, SIGKILL);
    ::waitpid(writer, nullptr, 0);
    // Once the writer is gone both locks are released and the old temporary goes.
    storage.removeStaleTemporaryFiles(dir, 0);
    // waitpid has returned by now, so the process has ended and the kernel has dropped its locks.
    EXPECT_TRUE(temporaries(folder).empty());
}

// Readers in another process only ever see one complete record or the other.
TEST(SafeStorageCrash, ConcurrentReaderNeverSeesAHalfWrittenRecord) {
    TempRoot root;
    QuenlithSafeStorage storage(root.layout());
    const auto dir = storage.dataDirectory();
    const std::string a(200000, 'a');
    const std::string b(300000, 'b');
    // Written before the fork, so a reader has a record to find from the first pass; a missing one
    // therefore counts as bad.
    ASSERT_EQ(storage.replace(a, "record", dir, 1 << 20), true);
    int done[2];
    ASSERT_EQ(::pipe(done), 0);
    const pid_t writer = ::fork();
    if (writer == 0) {
        ::close(done[0]);
        bool ok = true;
        for (int i = 0; i < 60 && ok; ++i) {
            // Even rounds write b and odd rounds write a, so the record changes each time. The
            // first failure ends the loop and reaches the parent as exit status 1.
            ok = storage.replace(i % 2 == 0 ? b : a, "record", dir, 1 << 20).has_value();
        }
        ::_exit(ok ? 0 : 1);
    }
    ::close(done[1]);
    int reads = 0;
    int bad = 0;
    int status = 0;
    for (;;) {
        // Both ways of reading are tried on each pass, as each has to cope with a replacement
        // happening in the middle.
        for (const bool durable : {false, true}) {
            const auto r = durable ? storage.readDurableExisting("record", dir, 1 << 20)
                                   : storage.read("record", dir, false, 1 << 20);
            ++reads;
            // A missing or invalid result counts as bad, just like bytes that match neither
            // record.
            if (!r.data() || (*r.data() != a && *r.data() != b)) {
                ++bad;
            }
        }
        // WNOHANG returns 0 while the writer still runs. Polling after the reads means at least
        // one pass is made even if the writer finishes at once.
        if (::waitpid(writer, &status, WNOHANG) == writer) {
            break;
        }
    }
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_EQ(bad, 0) << "of " << reads << " reads";
}

// A step that fails before publication leaves the old record and no temporary; a folder flush that
// fails after publication reports an error that says the new record is in place.
TEST(SafeStorageCrash, FailedStepsKeepTheOldRecordOrReportThePublishedOne) {
    // The error expected when the hook fails at `point`, and whether the new record is already
    // visible by then.
    struct Case {
        WritePoint point;
        std::string description;
        bool published;
    };
    // A hook error is reported as the failure of the step that follows the point: after
    // temporaryCreated comes the write, after bytesWritten the flush, after temporaryFlushed the
    // publication, after published the directory flush. On Linux errno 28 is ENOSPC, no space
    // left.
    const std::vector<Case> cases = {
        {WritePoint::temporaryCreated, "write persistent-record temporary file failed (errno 28)", false},
        {WritePoint::bytesWritten, "flush persistent-record temporary file failed (errno 28)", false},
        {WritePoint::temporaryFlushed, "publish persistent record failed (errno 28)", false},
        {WritePoint::published, "flush persistent-record directory failed (errno 28)", true},
    };
    for (const auto& c : cases) {
        TempRoot root;
        QuenlithSafeStorage storage(root.layout());
        const auto dir = storage.dataDirectory();
        ASSERT_EQ(storage.replace("old", "record", dir, 100), true);
        storage.setWriteHook([&](WritePoint p) { return p == c.point ? 28 : 0; });
        const auto written = storage.replace("new", "record", dir, 100);
        ASSERT_FALSE(written.has_value());
        EXPECT_EQ(written.error().description(), c.description);
        // A caller cannot take an error to mean that the old record still stands; this flag tells
        // the two situations apart.
        EXPECT_EQ(written.error().recordPublished, c.published);
        storage.setWriteHook({});
        EXPECT_EQ(storage.read("record", dir, false, 100).data(), c.published ? "new" : "old");
        EXPECT_TRUE(temporaries(std::filesystem::path(dir.path)).empty());
        // createIfAbsent cleans up the same way.
        storage.setWriteHook([&](WritePoint p) { return p == c.point ? 28 : 0; });
        EXPECT_FALSE(storage.createIfAbsent("x", "other", dir, 100).has_value());
        EXPECT_TRUE(temporaries(std::filesystem::path(dir.path)).empty());
        // No record had this name before, so a failure ahead of publication must leave nothing,
        // while a failed directory flush leaves the new file in place.
        EXPECT_EQ(std::filesystem::exists(std::filesystem::path(dir.path) / "other"), c.published);
    }
}

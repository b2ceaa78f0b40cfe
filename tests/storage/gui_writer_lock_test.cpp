/*
 * Checks the lock that lets one process at a time be the GUI writer, and the work that may run
 * only while no such writer exists. Processes are forked to play the application and its rivals,
 * and they report back through a pipe, an exit status or the string that inChild returns. The
 * parent does not acquire the lock itself, since children forked later would inherit its writer
 * state. The last test plants lock files with one wrong property each and expects both entry
 * points to refuse them.
 */
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "child_process.hpp"
#include "safe_storage_fixtures.hpp"
#include "storage/quenlith_safe_storage.hpp"
#include "support/temp_root.hpp"

using quenlith::storage::QuenlithSafeStorage;
using quenlith::testing::TempRoot;
using namespace quenlith::storage::testing;

// The writer state is process-wide, so every case runs in its own child process.

namespace {

// Counts how many descriptors of this process refer to file, by resolving the links in
// /proc/self/fd. The path must be spelled the way the kernel reports it, or nothing matches. A
// link that cannot be read yields an empty path and is not counted.
int openDescriptorsTo(const std::filesystem::path& file) {
    int count = 0;
    for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
        std::error_code ec;
        if (std::filesystem::read_symlink(e.path(), ec) == file) {
            ++count;
        }
    }
    return count;
}

} // namespace

TEST(GUIWriterLock, OneWriterPerUser) {
    TempRoot root;
    QuenlithSafeStorage storage(root.layout());
    const std::filesystem::path lockFile = std::filesystem::path(storage.coordinationDirectory().path) / "gui-writer.lock";

    // Two pipes order the processes without sleeping: held tells the parent that the lock is
    // taken, and release tells the child that it may finish.
    int held[2];
    int release[2];
    ASSERT_EQ(::pipe(held), 0);
    ASSERT_EQ(::pipe(release), 0);
    const pid_t first = ::fork();
    // The child leaves through _exit, so the destructors and exit handlers it inherited from the
    // test process do not run a second time.
    if (first == 0) {
        // Acquiring twice must succeed and still leave a single descriptor on the lock file, so a
        // repeated call may not open it again.
        char c = storage.acquireGUIWriter() && storage.acquireGUIWriter() && openDescriptorsTo(lockFile) == 1 ? 'y'
                                                                                                              : 'n';
        (void)!::write(held[1], &c, 1);
        (void)!::read(release[0], &c, 1);
        // Still the writer after the other process gave up.
        ::_exit(storage.acquireGUIWriter() ? 0 : 1);
    }
    char c = 0;
    // Blocks until the child has tried to acquire, so the checks below meet a lock that is already
    // held.
    ASSERT_EQ(::read(held[0], &c, 1), 1);
    EXPECT_EQ(c, 'y');
    EXPECT_EQ(inChild([&] { return storage.acquireGUIWriter() ? "acquired" : "refused"; }), "refused");
    // The agent's work does not run while the application lives.
    EXPECT_EQ(inChild([&] { return storage.withAbsentGUIWriter([] { return true; }) ? "ran" : "not run"; }),
              "not run");
    (void)!::write(release[1], &c, 1);
    int status = 0;
    // The holder must be gone before the lock is tried again below. Its exit status 0 also reports
    // that its third acquire succeeded.
    ASSERT_EQ(::waitpid(first, &status, 0), first);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    // The file outlives its holder, still empty and with mode 0600, which the next writer depends
    // on.
    EXPECT_EQ(modeOf(lockFile), 0600u);
    EXPECT_EQ(std::filesystem::file_size(lockFile), 0u);

    // With the application gone the lock is free again.
    EXPECT_EQ(inChild([&] { return storage.acquireGUIWriter() ? "acquired" : "refused"; }), "acquired");
}

TEST(GUIWriterLock, AbsentWriterWork) {
    TempRoot root;
    QuenlithSafeStorage storage(root.layout());
    // Reports two facts in one string, whether the callback ran and what the call returned, so
    // "ran:false" (the callback said no) differs from "skipped:false" (it was not called). The
    // child changes its own copy of ran, which is why the answer travels as text.
    auto runWork = [&](bool answer) {
        return inChild([&] {
            bool ran = false;
            const bool result = storage.withAbsentGUIWriter([&] {
                ran = true;
                return answer;
            });
            return std::string(ran ? "ran:" : "skipped:") + (result ? "true" : "false");
        });
    };
    // Before any application created the lock file, the work never runs (and nothing is created).
    EXPECT_EQ(runWork(true), "skipped:false");
    EXPECT_FALSE(std::filesystem::exists(storage.coordinationDirectory().path));
    // This child becomes the writer and ends, leaving the lock file behind unheld. That is the
    // state in which the work may run.
    ASSERT_EQ(inChild([&] { return storage.acquireGUIWriter() ? "acquired" : "refused"; }), "acquired");
    EXPECT_EQ(runWork(true), "ran:true");
    EXPECT_EQ(runWork(false), "ran:false");
    // Inside the application itself it never runs.
    EXPECT_EQ(inChild([&] {
                  bool ran = false;
                  const bool acquired = storage.acquireGUIWriter().has_value();
                  // The lambda assigns and returns true in one expression, so a call that ran
                  // would show in ran, in result or in both.
                  const bool result = storage.withAbsentGUIWriter([&] { return ran = true; });
                  return std::string(acquired ? "writer " : "no writer ") + (ran || result ? "ran" : "skipped");
              }),
              "writer skipped");
}

TEST(GUIWriterLock, UnsafeLockFilesAreRefusedNotRepaired) {
    struct Case {
        std::string name;
        std::function<void(const std::filesystem::path&)> spoil;
    };
    // An acceptable lock file is an empty regular file of mode 0600 with one link, owned by the
    // user. Each case breaks one of these; the symbolic link, for example, leads to a target that
    // would pass by itself.
    const std::vector<Case> cases = {
        {"not empty", [](const auto& f) { makeFile(f, "x", 0600); }},
        {"mode 0644", [](const auto& f) { makeFile(f, "", 0644); }},
        {"two links",
         [](const auto& f) {
             makeFile(f, "", 0600);
             std::filesystem::create_hard_link(f, f.parent_path() / "second");
         }},
        {"symbolic link",
         [](const auto& f) {
             makeFile(f.parent_path() / "target", "", 0600);
             std::filesystem::create_symlink(f.parent_path() / "target", f);
         }},
        {"another user's",
         [](const auto& f) { makeFile(f, "", 0600, unprivilegedUser(), unprivilegedGroup()); }},
    };
    for (const auto& c : cases) {
        TempRoot root;
        QuenlithSafeStorage storage(root.layout());
        // The folder has to exist first, because the cases place their file directly in it.
        ASSERT_TRUE(storage.prepare(storage.coordinationDirectory()).has_value());
        const std::filesystem::path lockFile =
            std::filesystem::path(storage.coordinationDirectory().path) / "gui-writer.lock";
        c.spoil(lockFile);
        // Read after the spoiling: a file planted with 0644 must still have 0644 after both
        // refusals.
        const auto modeBefore = modeOf(lockFile);
        EXPECT_EQ(inChild([&] { return storage.acquireGUIWriter() ? "acquired" : "refused"; }), "refused") << c.name;
        EXPECT_EQ(inChild([&] { return storage.withAbsentGUIWriter([] { return true; }) ? "ran" : "not run"; }),
                  "not run")
            << c.name;
        EXPECT_EQ(modeOf(lockFile), modeBefore) << c.name;
    }
}

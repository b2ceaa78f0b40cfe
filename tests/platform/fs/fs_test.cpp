/*
 * Exercises the descriptor-based file system helpers on real files, mostly in a temporary folder
 * made for the test. Typically a test opens that folder once and passes its descriptor with a name
 * to the helpers, while plain system calls or std::filesystem set up or confirm the state.
 * Failures are compared as the errno values the results carry. Within a test the steps build on
 * each other: names, file offsets, locks and access lists left by one step are what the next one
 * expects.
 */
#include <gtest/gtest.h>

#include <acl/libacl.h>
#include <dirent.h>
#include <fcntl.h>
#include <sys/acl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <string_view>

#include "platform/fs/acl.hpp"
#include "platform/fs/at.hpp"
#include "platform/fs/directory_listing.hpp"
#include "platform/fs/io.hpp"
#include "platform/fs/lock.hpp"
#include "platform/fs/path_component.hpp"
#include "support/temp_root.hpp"

namespace fs = quenlith::platform::fs;
using quenlith::testing::TempRoot;

namespace {

// The stream is a temporary, destroyed at the end of the statement, which flushes and closes it;
// the next step sees the written bytes.
void writeFile(const std::filesystem::path& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary) << bytes;
}

// gtest's ASSERT macros need a function returning void, so a failed open is recorded with EXPECT
// and an empty UniqueFd is returned to the caller.
fs::UniqueFd openDir(const std::filesystem::path& path) {
    auto fd = fs::openDirectory(path.string());
    EXPECT_TRUE(fd.has_value()) << path;
    return fd ? std::move(*fd) : fs::UniqueFd();
}

} // namespace

TEST(UniqueFd, ClosesOnceAndMoves) {
    int raw = ::open("/", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(raw, 0);
    {
        // Both wrappers are destroyed at the end of this scope. Nothing opens a file between that
        // and the fcntl below, so the number cannot have been reused and EBADF means it was
        // closed.
        fs::UniqueFd a(raw);
        fs::UniqueFd b(std::move(a));
        EXPECT_FALSE(a.valid());
        EXPECT_EQ(b.get(), raw);
    }
    EXPECT_EQ(::fcntl(raw, F_GETFD), -1);
    EXPECT_EQ(errno, EBADF);
}

TEST(At, NeverFollowsALinkAndOpensCloseOnExec) {
    TempRoot root;
    std::filesystem::create_directory(root.path() / "real");
    writeFile(root.path() / "real/file", "abc");
    std::filesystem::create_directory_symlink(root.path() / "real", root.path() / "dirlink");
    std::filesystem::create_symlink(root.path() / "real/file", root.path() / "filelink");
    auto top = openDir(root.path());

    auto dir = fs::openDirectoryAt(top.get(), "real");
    ASSERT_TRUE(dir.has_value());
    EXPECT_TRUE(::fcntl(dir->get(), F_GETFD) & FD_CLOEXEC);
    // Linux answers ENOTDIR when O_DIRECTORY meets the link itself.
    EXPECT_EQ(fs::openDirectoryAt(top.get(), "dirlink").error(), ENOTDIR);
    // Only O_RDONLY is passed, so the ELOOP shows that openAt refuses a link in the last position
    // without the caller asking for it.
    EXPECT_EQ(fs::openAt(top.get(), "filelink", O_RDONLY).error(), ELOOP);
    EXPECT_EQ(fs::openAt(top.get(), "missing", O_RDONLY).error(), ENOENT);

    auto link = fs::statAt(top.get(), "filelink");
    ASSERT_TRUE(link.has_value());
    EXPECT_TRUE(S_ISLNK(link->st_mode));
    // One status is taken by name and the other through the descriptor; with no change in between,
    // both comparisons must hold.
    auto file = fs::statAt(dir->get(), "file");
    ASSERT_TRUE(file.has_value());
    auto opened = fs::openAt(dir->get(), "file", O_RDONLY);
    ASSERT_TRUE(opened.has_value());
    auto openedStat = fs::statFd(opened->get());
    ASSERT_TRUE(openedStat.has_value());
    EXPECT_TRUE(fs::sameFile(*file, *openedStat));
    EXPECT_TRUE(fs::stableIdentity(*file, *openedStat));
    // A mode change keeps the device and inode but updates the change time, so the status taken
    // earlier no longer counts as stable.
    ASSERT_TRUE(fs::changeMode(opened->get(), 0640).has_value());
    EXPECT_FALSE(fs::stableIdentity(*file, *fs::statFd(opened->get())));
}

TEST(At, CreatesLinksRenamesAndRemoves) {
    TempRoot root;
    auto top = openDir(root.path());
    ASSERT_TRUE(fs::mkdirAt(top.get(), "d", 0700).has_value());
    EXPECT_EQ(fs::mkdirAt(top.get(), "d", 0700).error(), EEXIST);
    writeFile(root.path() / "a", "A");
    writeFile(root.path() / "b", "B");

    // From here "a" and "a2" are two names of one file, hence the link count of 2.
    ASSERT_TRUE(fs::linkAt(top.get(), "a", top.get(), "a2").has_value());
    EXPECT_EQ(fs::statAt(top.get(), "a")->st_nlink, 2u);
    EXPECT_EQ(fs::linkAt(top.get(), "a", top.get(), "b").error(), EEXIST);

    EXPECT_EQ(fs::renameAt(top.get(), "a2", top.get(), "b", fs::RenameMode::noReplace).error(), EEXIST);
    // The exchange swaps the names: "a" now holds "B" and "b" holds "A", while "a2" still names
    // the file with "A".
    ASSERT_TRUE(fs::renameAt(top.get(), "a", top.get(), "b", fs::RenameMode::exchange).has_value());
    EXPECT_EQ(*fs::readFileAt(top.get(), "a", 10), "B");
    EXPECT_EQ(*fs::readFileAt(top.get(), "b", 10), "A");
    // Without a mode the rename replaces its target. It depends on the exchange above: if "a" and
    // "a2" were still links to one file, rename would succeed and do nothing.
    ASSERT_TRUE(fs::renameAt(top.get(), "a2", top.get(), "a").has_value());
    EXPECT_EQ(*fs::readFileAt(top.get(), "a", 10), "A");

    // Linux answers EISDIR when unlink meets a directory, where POSIX names EPERM.
    EXPECT_EQ(fs::unlinkAt(top.get(), "d").error(), EISDIR);
    ASSERT_TRUE(fs::removeDirectoryAt(top.get(), "d").has_value());
    ASSERT_TRUE(fs::unlinkAt(top.get(), "b").has_value());
    EXPECT_EQ(fs::unlinkAt(top.get(), "b").error(), ENOENT);
    EXPECT_TRUE(fs::sync(top.get()).has_value());
}

TEST(At, ChangesOwnerAndResolvesRealPaths) {
    TempRoot root;
    writeFile(root.path() / "f", "");
    auto top = openDir(root.path());
    auto fd = fs::openAt(top.get(), "f", O_RDONLY);
    ASSERT_TRUE(fd.has_value());
    // Giving a file to another user needs privilege, so this part runs as root only; the path
    // checks below run for everyone.
    if (::geteuid() == 0) {
        ASSERT_TRUE(fs::changeOwner(fd->get(), 65534, 65534).has_value());
        EXPECT_EQ(fs::statFd(fd->get())->st_uid, 65534u);
    }
    // The link points back at its own folder, so "loop/f" and "f" are the same file. The expected
    // path goes through canonical() because the temporary folder may itself lie behind a link.
    std::filesystem::create_directory_symlink(root.path(), root.path() / "loop");
    auto resolved = fs::realPath((root.path() / "loop" / "f").string());
    ASSERT_TRUE(resolved.has_value());
    EXPECT_EQ(*resolved, std::filesystem::canonical(root.path() / "f").string());
    EXPECT_EQ(fs::realPath((root.path() / "nothing").string()).error(), ENOENT);
    // The explicit length 6 keeps the NUL and the "x" after it. Read as a C string this would be
    // cut to "/tmp" and could resolve, so the whole string has to be checked.
    EXPECT_EQ(fs::realPath(std::string("/tmp\0x", 6)).error(), EINVAL);
}

TEST(Io, ReadsWithALimitAndWritesWhole) {
    TempRoot root;
    auto top = openDir(root.path());
    const std::string big(40000, 'x');
    {
        auto out = fs::openAt(top.get(), "big", O_WRONLY | O_CREAT | O_EXCL, 0600);
        ASSERT_TRUE(out.has_value());
        ASSERT_TRUE(fs::writeAll(out->get(), big).has_value());
    }
    EXPECT_EQ(*fs::readFileAt(top.get(), "big", 40000), big);
    // The limit is inclusive: 40000 bytes fit a limit of 40000, while 39999 gives EFBIG and not a
    // shortened text.
    EXPECT_EQ(fs::readFileAt(top.get(), "big", 39999).error(), EFBIG);
    EXPECT_EQ(fs::readFileAt(top.get(), ".", 10).error(), EINVAL);

    auto in = fs::openAt(top.get(), "big", O_RDONLY);
    ASSERT_TRUE(in.has_value());
    EXPECT_EQ(fs::readAll(in->get(), 100).error(), EFBIG);
    // The sequential readers start at the current file offset, so it is set before each of them.
    ASSERT_EQ(::lseek(in->get(), 0, SEEK_SET), 0);
    EXPECT_EQ(fs::readExactly(in->get(), 10)->size(), 10u);
    // Only 5 bytes remain from 39995 to the end at 40000, so asking for exactly 10 is an error and
    // not a short result.
    ASSERT_EQ(::lseek(in->get(), 39995, SEEK_SET), 39995);
    EXPECT_EQ(fs::readExactly(in->get(), 10).error(), EIO);
    ASSERT_EQ(::lseek(in->get(), 0, SEEK_SET), 0);
    EXPECT_EQ(fs::readAll(in->get(), 40000)->size(), 40000u);
    // At an offset, leaving the file offset where it was.
    EXPECT_EQ(fs::readExactlyAt(in->get(), 39990, 10), std::string(10, 'x'));
    EXPECT_EQ(fs::readExactlyAt(in->get(), 39995, 10).error(), EIO);
    char byte = 0;
    // Offset 40000 is the end of the file: reading there gives 0 bytes and no error.
    EXPECT_EQ(fs::readSomeAt(in->get(), &byte, 1, 40000), 0u);
    // Still where the last readAll left it, so none of the reads at an offset moved it.
    EXPECT_EQ(::lseek(in->get(), 0, SEEK_CUR), 40000);

    // A FIFO does not stall the non-blocking reader: it is refused as not regular.
    ASSERT_EQ(::mkfifoat(top.get(), "fifo", 0600), 0);
    EXPECT_EQ(fs::readFileAt(top.get(), "fifo", 10).error(), EINVAL);
}

TEST(DirectoryListing, ListsFromTheStartAndTruncates) {
    TempRoot root;
    for (int i = 0; i < 5; ++i) {
        writeFile(root.path() / ("f" + std::to_string(i)), "");
    }
    std::filesystem::create_directory(root.path() / "sub");
    auto top = openDir(root.path());
    auto all = fs::listDirectory(top.get(), 100);
    ASSERT_TRUE(all.has_value());
    EXPECT_FALSE(all->truncated);
    // The kernel gives entries in no promised order, so the names are sorted before they are
    // compared.
    std::vector<std::string> names;
    for (const auto& e : all->entries) {
        names.push_back(e.name);
    }
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"f0", "f1", "f2", "f3", "f4", "sub"}));
    // A second listing through the same descriptor starts over.
    EXPECT_EQ(fs::listDirectory(top.get(), 100)->entries.size(), 6u);
    // Six entries exist and three are allowed: the listing succeeds with the first three and sets
    // the flag.
    auto some = fs::listDirectory(top.get(), 3);
    ASSERT_TRUE(some.has_value());
    EXPECT_TRUE(some->truncated);
    EXPECT_EQ(some->entries.size(), 3u);
    EXPECT_EQ(fs::listDirectory(-1, 3).error(), EBADF);

    // A folder whose entries take several reads of the kernel's listing is listed whole.
    const auto many = root.path() / "sub";
    for (int i = 0; i < 400; ++i) {
        writeFile(many / ("a-rather-long-file-name-to-fill-the-listing-" + std::to_string(i)), "");
    }
    auto manyFd = openDir(many);
    const auto whole = fs::listDirectory(manyFd.get(), 1000);
    ASSERT_TRUE(whole.has_value());
    EXPECT_FALSE(whole->truncated);
    std::set<std::string> distinct;
    for (const auto& e : whole->entries) {
        distinct.insert(e.name);
        EXPECT_EQ(e.type, DT_REG) << e.name;
    }
    // Together the two counts show that no entry was lost and none was returned twice where one
    // read ended and the next began.
    EXPECT_EQ(distinct.size(), 400u);
    EXPECT_EQ(whole->entries.size(), 400u);
}

TEST(Lock, ExcludesOtherOpenFilesAndProcesses) {
    TempRoot root;
    // Two separate opens of one folder, so their locks conflict even inside a single process.
    auto a = openDir(root.path());
    auto b = openDir(root.path());
    ASSERT_TRUE(fs::lock(a.get(), fs::LockKind::shared).has_value());
    EXPECT_TRUE(fs::lock(b.get(), fs::LockKind::shared, fs::LockWait::nonBlocking).has_value());
    // b gives up its shared lock first, so the refusal below is due to a's lock alone.
    ASSERT_TRUE(fs::unlock(b.get()).has_value());
    EXPECT_EQ(fs::lock(b.get(), fs::LockKind::exclusive, fs::LockWait::nonBlocking).error(), EWOULDBLOCK);

    const pid_t child = ::fork();
    if (child == 0) {
        // The child opens the folder itself, because a descriptor inherited through fork shares
        // the parent's open file. It reports through its exit status, and _exit runs none of the
        // destructors copied from the parent.
        auto c = fs::openDirectory(root.path().string());
        const bool refused = c && fs::lock(c->get(), fs::LockKind::exclusive, fs::LockWait::nonBlocking).error() ==
                                      EWOULDBLOCK;
        ::_exit(refused ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    // Once a's shared lock is gone nothing else holds the folder, and the exclusive request
    // refused before now succeeds.
    ASSERT_TRUE(fs::unlock(a.get()).has_value());
    EXPECT_TRUE(fs::lock(b.get(), fs::LockKind::exclusive, fs::LockWait::nonBlocking).has_value());
}

TEST(Acl, ReportsAndStripsExtendedEntries) {
    TempRoot root;
    std::filesystem::create_directory(root.path() / "d");
    writeFile(root.path() / "f", "x");
    auto top = openDir(root.path());
    auto file = fs::openAt(top.get(), "f", O_RDONLY);
    auto dir = fs::openDirectoryAt(top.get(), "d");
    ASSERT_TRUE(file && dir);
    // Set explicitly so that the umask has no part in the 0640 expected after stripping.
    ASSERT_TRUE(fs::changeMode(file->get(), 0640).has_value());

    EXPECT_EQ(fs::extendedACLState(file->get()), (fs::ExtendedACLState{.valid = true}));

    // A named entry granting nothing narrows access only; one granting read is an allow entry.
    ASSERT_TRUE(fs::grantUserAccess(file->get(), 65534, 0).has_value());
    EXPECT_EQ(fs::extendedACLState(file->get()), (fs::ExtendedACLState{.valid = true, .hasEntries = true}));
    // Granting again to the same user changes that user's access from 0 to 4 (read), which is what
    // turns hasAllow on.
    ASSERT_TRUE(fs::grantUserAccess(file->get(), 65534, 4).has_value());
    EXPECT_EQ(fs::extendedACLState(file->get()),
              (fs::ExtendedACLState{.valid = true, .hasEntries = true, .hasAllow = true}));

    ASSERT_TRUE(fs::stripExtendedACL(file->get()));
    EXPECT_EQ(fs::extendedACLState(file->get()), (fs::ExtendedACLState{.valid = true}));
    // Stripping keeps what the permission bits granted and never widens them.
    EXPECT_EQ(fs::statFd(file->get())->st_mode & 07777, 0640u);

    // A default list on a directory is extended too, and is removed by stripping.
    acl_t defaults = acl_from_text("u::rwx,g::---,o::---,u:65534:r-x,m::r-x");
    ASSERT_NE(defaults, nullptr);
    const std::string path = (root.path() / "d").string();
    // Set by path because acl_set_fd handles the access list only, not a directory's default list.
    ASSERT_EQ(acl_set_file(path.c_str(), ACL_TYPE_DEFAULT, defaults), 0);
    acl_free(defaults);
    EXPECT_EQ(fs::extendedACLState(dir->get()),
              (fs::ExtendedACLState{.valid = true, .hasEntries = true, .hasAllow = true}));
    ASSERT_TRUE(fs::stripExtendedACL(dir->get()));
    EXPECT_EQ(fs::extendedACLState(dir->get()), (fs::ExtendedACLState{.valid = true}));
    // Stripping when no extended entry is left also succeeds, so it can be repeated.
    EXPECT_TRUE(fs::stripExtendedACL(dir->get()));
}

// One name beneath a folder, never a way out of it or into a subfolder.
TEST(PathComponent, TakesOneNameOnly) {
    // Only a name that is exactly "." or ".." is refused for its dots; "..." and "a..b" are
    // ordinary names, so searching for ".." inside the name would be wrong. A slash is refused
    // wherever it stands, even at the end.
    const struct {
        std::string_view name;
        bool single;
    } cases[] = {
        {"model.gguf", true}, {".hidden", true}, {"...", true}, {"a..b", true},
        {"", false},          {".", false},      {"..", false}, {"a/b", false},
        {"/", false},         {"name/", false},  {"/name", false},
    };
    for (const auto& c : cases) {
        // The quotes make the empty name visible in a failure message.
        EXPECT_EQ(fs::isSinglePathComponent(c.name), c.single) << "'" << c.name << "'";
    }
}

/*
 * Tests the per-user session projection: its canonical JSON bytes, and the files that carry it.
 * The fixture publishes a tree under a temporary root, with a base directory, one directory per
 * user id and a session.json inside, and PolicySessionProjectionFiles then reads or removes it.
 * Most tests follow one pattern: build a good tree, spoil a single thing, and check the answer and
 * what is left on disk. Ownership and access lists matter to the result, so some tests need root
 * and others choose the user id by who runs them.
 */
#include <gtest/gtest.h>

#include <acl/libacl.h>
#include <fcntl.h>
#include <grp.h>
#include <sys/acl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "fixtures.hpp"
#include "platform/fs/acl.hpp"
#include "platform/json/canonical_writer.hpp"
#include "policy_shared/domain/policy_session_projection_files.hpp"
#include "support/temp_root.hpp"
#include "support/test_user.hpp"

using namespace quenlith::policy;
using namespace quenlith::policy::testing;
namespace stdfs = std::filesystem;

namespace {

// The effective ids are the ones that files created by this process normally get, so trees built
// here have the expected owner with or without root.
PolicyProjectionTreeOwner currentOwner() {
    return PolicyProjectionTreeOwner{::geteuid(), ::getegid()};
}

// Moves the full record to another user by changing all three places that hold the user id. The
// default remaining time equals the one in the active session.
PolicySessionProjection projectionFor(std::uint32_t uid, std::uint64_t remainingMS = 3'480'000,
                                      std::string bootSessionID = kBootSessionID) {
    PolicyRecord record = fullRecord();
    record.controllerUID = uid;
    record.active->ownerUID = uid;
    record.completionReceipt->ownerUID = uid;
    return PolicySessionProjection(std::move(record), remainingMS, 123'456'789, std::move(bootSessionID),
                                   PolicyServiceHealth::ready);
}

// Writes the canonical form, the only form that decodeCanonical accepts, so the result can serve
// as a valid file or as the base for a spoiled one.
std::string bytesOf(const PolicySessionProjection& projection) {
    return quenlith::platform::json::writeCanonical(toJSON(projection)).value();
}

// The stream is a temporary that closes at the end of its statement, so the bytes are written
// before the mode is set. The explicit chmod is needed because the mode at creation depends on the
// umask.
void writeFile(const stdfs::path& path, std::string_view bytes, mode_t mode = 0600) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
    ASSERT_EQ(::chmod(path.c_str(), mode), 0);
}

// Parents are created as needed, but only the last directory gets the mode. An existing directory
// keeps its contents and has its mode reset.
void makeDirectory(const stdfs::path& path, mode_t mode) {
    stdfs::create_directories(path);
    ASSERT_EQ(::chmod(path.c_str(), mode), 0);
}

// Applies an access list given in its text form ("u::rw-,u:501:r--,g::---,m::r--,o::---").
bool setACL(const stdfs::path& path, const char* text) {
    // Malformed text gives a null list, which has nothing to free. Once parsed, the list is freed
    // whether or not the file system accepts it.
    acl_t acl = acl_from_text(text);
    if (acl == nullptr) {
        return false;
    }
    const bool ok = acl_set_file(path.c_str(), ACL_TYPE_ACCESS, acl) == 0;
    acl_free(acl);
    return ok;
}

// Runs `body` in a child that has dropped to `uid`; answers the child's exit status.
int runAs(uid_t uid, const std::function<int()>& body) {
    // The child is a copy of the test process, and a failed expectation inside it would not reach
    // the parent. The body must therefore report through its exit status.
    const pid_t pid = ::fork();
    if (pid == 0) {
        // The order matters: groups and group ids go first, because after giving up the root user
        // id the process may no longer change them. Status 100 marks a failed drop, so it can't be
        // mistaken for a body that answered 0 or 1.
        if (::setgroups(0, nullptr) != 0 || ::setresgid(uid, uid, uid) != 0 || ::setresuid(uid, uid, uid) != 0) {
            ::_exit(100);
        }
        ::_exit(body());
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    // A child that ended by a signal has no exit status and is reported as 101, which also fails a
    // comparison with 0.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 101;
}

// Members are public because the case tables hold lambdas that reach them through a
// ProjectionFilesTest reference. Their order matters too: files is built from root, and base from
// files.
class ProjectionFilesTest : public ::testing::Test {
public:
    quenlith::testing::TempRoot root;
    PolicySessionProjectionFiles files{root.layout(), currentOwner()};
    stdfs::path base = files.baseDirectory();

    stdfs::path userDirectory(std::uint32_t uid) const { return base / std::to_string(uid); }
    stdfs::path fileOf(std::uint32_t uid) const { return userDirectory(uid) / "session.json"; }

    // The tree as the daemon's writer leaves it, without access-list grants.
    void publish(std::uint32_t uid, std::string_view bytes) {
        // Only the entries of this user are written, so publishing a second user leaves the first
        // one's tree in place.
        makeDirectory(base, 0755);
        makeDirectory(userDirectory(uid), 0700);
        writeFile(fileOf(uid), bytes);
    }
    void publish(std::uint32_t uid) { publish(uid, bytesOf(projectionFor(uid))); }
};

bool isRoot() {
    return ::geteuid() == 0;
}

} // namespace

// The directory name contains a space, and the path must lie below the temporary root rather than
// the real /var.
TEST_F(ProjectionFilesTest, BaseDirectoryFollowsTheLayout) {
    EXPECT_EQ(base, root.path() / "var/lib/Quenlith Status");
}

TEST_F(ProjectionFilesTest, ReadsAValidProjection) {
    // Unprivileged, the tree belongs to the caller and holds the caller's own projection.
    const std::uint32_t uid = isRoot() ? 501 : ::getuid();
    // Applies to unprivileged runs under a low user id, as root uses 501.
    if (uid < 501) {
        GTEST_SKIP() << "needs a user id the record rules admit";
    }
    const PolicySessionProjection written = projectionFor(uid);
    publish(uid, bytesOf(written));
    const auto read = files.read(uid);
    // An assertion and not an expectation, since the lines below dereference the result.
    ASSERT_TRUE(read.has_value());
    EXPECT_EQ(read->schema(), 1);
    EXPECT_EQ(read->record(), written.record());
    EXPECT_EQ(read->remainingMS(), written.remainingMS());
    EXPECT_EQ(read->observedContinuousNS(), written.observedContinuousNS());
    EXPECT_EQ(read->bootSessionID(), written.bootSessionID());
    EXPECT_EQ(read->health(), written.health());
}

// Each case starts from a tree that reads, applies one change, and expects an empty answer. The
// changes cover modes, owners, link counts, sizes, file types and access lists at the three levels
// of base, user directory and file.
TEST_F(ProjectionFilesTest, UnsafeTreesReadAsNothing) {
    if (!isRoot()) {
        GTEST_SKIP() << "needs root to build trees owned by others";
    }
    struct Case {
        const char* name;
        std::function<void(ProjectionFilesTest&)> damage;
    };
    // In the first access-list case the mask shows as the group bits, so the mode is 0640, just as
    // with the writer's accepted grant. Only the owning group's own entry, g::r-- in place of
    // g::---, tells them apart, so the mode alone can't decide this case.
    const Case cases[] = {
        {"user directory 0750", [](auto& t) { ::chmod(t.userDirectory(501).c_str(), 0750); }},
        {"user directory in group 20", [](auto& t) { ASSERT_EQ(::chown(t.userDirectory(501).c_str(), 0, 20), 0); }},
        {"base directory 0775", [](auto& t) { ::chmod(t.base.c_str(), 0775); }},
        {"file 0644", [](auto& t) { ::chmod(t.fileOf(501).c_str(), 0644); }},
        {"file owned by the user", [](auto& t) { ASSERT_EQ(::chown(t.fileOf(501).c_str(), 501, 0), 0); }},
        {"file with two links",
         [](auto& t) { stdfs::create_hard_link(t.fileOf(501), t.userDirectory(501) / "other"); }},
        {"file empty", [](auto& t) { writeFile(t.fileOf(501), ""); }},
        {"file one byte over the limit",
         [](auto& t) { writeFile(t.fileOf(501), std::string(PolicySessionProjection::maximumFileBytes + 1, ' ')); }},
        {"file a symbolic link",
         [](auto& t) {
             // The real file keeps its contents, owner and mode under the new name, so the link
             // itself is the only thing wrong.
             stdfs::rename(t.fileOf(501), t.userDirectory(501) / "real.json");
             stdfs::create_symlink("real.json", t.fileOf(501));
         }},
        {"file a fifo",
         [](auto& t) {
             stdfs::remove(t.fileOf(501));
             ASSERT_EQ(::mkfifo(t.fileOf(501).c_str(), 0600), 0);
         }},
        {"user directory a symbolic link",
         [](auto& t) {
             // The same idea one level up: the link's relative target is the intact directory
             // beside it.
             stdfs::rename(t.userDirectory(501), t.base / "elsewhere");
             stdfs::create_directory_symlink("elsewhere", t.userDirectory(501));
         }},
        {"base a symbolic link",
         [](auto& t) {
             // Puts the real tree next to the base, outside the path that the loop clears first.
             stdfs::rename(t.base, t.base.parent_path() / "real-status");
             stdfs::create_directory_symlink("real-status", t.base);
         }},
        {"group may read through the owning group's entry",
         [](auto& t) { ASSERT_TRUE(setACL(t.fileOf(501), "u::rw-,u:501:r--,g::r--,m::r--,o::---")); }},
        {"named grant, other may read",
         [](auto& t) { ASSERT_TRUE(setACL(t.fileOf(501), "u::rw-,u:501:r--,g::---,m::r--,o::r--")); }},
    };
    for (const Case& c : cases) {
        std::error_code ignored;
        stdfs::remove_all(base, ignored);
        // Removing a symbolic link does not remove its target, so the tree moved aside by the
        // base-link case needs its own removal.
        stdfs::remove_all(base.parent_path() / "real-status", ignored);
        publish(501);
        // Without this check a case could pass merely because the tree was unreadable from the
        // start.
        ASSERT_TRUE(files.read(501).has_value()) << c.name << ": the undamaged tree must read";
        c.damage(*this);
        EXPECT_FALSE(files.read(501).has_value()) << c.name;
    }
}

// Complements the previous test: a grant to the one user concerned must not make the tree
// unreadable, although it changes the visible mode bits.
TEST_F(ProjectionFilesTest, AcceptsTheWritersUserGrants) {
    if (!isRoot()) {
        GTEST_SKIP() << "needs root to read as another user";
    }
    // Accounts of this test process's own: the user who reads, and another.
    const std::uint32_t user = quenlith::testing::processTestUser(0).uid();
    const std::uint32_t other = quenlith::testing::processTestUser(1).uid();
    publish(user);
    // The writer lets the user read their directory and file; the masks show in the group bits.
    for (const auto& [path, permissions] : {std::pair{userDirectory(user), 5U}, std::pair{fileOf(user), 4U}}) {
        const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        const auto granted = quenlith::platform::fs::grantUserAccess(fd, user, permissions);
        ::close(fd);
        // Missing support for access lists depends on the temporary file system, so it skips the
        // test. Any other error fails below.
        if (!granted && (granted.error() == ENOTSUP || granted.error() == EOPNOTSUPP)) {
            GTEST_SKIP() << "the temporary file system has no access lists";
        }
        ASSERT_TRUE(granted.has_value());
    }
    // The directory was 0700 and the file 0600. With a named user entry the group bits show the
    // mask, r-x and r--, which gives 0750 and 0640.
    ASSERT_EQ(stdfs::status(userDirectory(user)).permissions() & stdfs::perms::all, stdfs::perms(0750));
    ASSERT_EQ(stdfs::status(fileOf(user)).permissions() & stdfs::perms::all, stdfs::perms(0640));
    EXPECT_TRUE(files.read(user).has_value());

    // The user themself reads it, unprivileged; they cannot read another user's projection.
    publish(other);
    // The user needs search permission on every directory above the base. Otherwise the read would
    // fail for a reason unrelated to the projection.
    for (const stdfs::path& p : {root.path(), root.path() / "var", root.path() / "var/lib"}) {
        ASSERT_EQ(::chmod(p.c_str(), 0755), 0);
    }
    // The files object was built before the fork, so it still expects the original owner of the
    // tree while the child runs as the plain user.
    EXPECT_EQ(runAs(user, [&] { return files.read(user).has_value() ? 0 : 1; }), 0);
    // The statuses are swapped here: 0 means the read was refused. The other user's tree has no
    // grant, so its 0700 directory keeps the child out.
    EXPECT_EQ(runAs(user, [&] { return files.read(other).has_value() ? 1 : 0; }), 0);
    // The default owner is the caller's real user.
    EXPECT_EQ(runAs(user, [&] { return files.read().has_value() ? 0 : 1; }), 0);
    // Root reads any user's projection.
    EXPECT_TRUE(files.read(other).has_value());
}

// Works mostly on bytes in memory. Decoding must accept the one canonical spelling of a valid
// projection and reject both other spellings of the same content and canonical bytes with wrong
// content.
TEST_F(ProjectionFilesTest, ContentChecks) {
    const std::uint32_t uid = isRoot() ? 501 : ::getuid();
    if (uid < 501 && !isRoot()) {
        GTEST_SKIP() << "needs a user id the record rules admit";
    }
    const std::string good = bytesOf(projectionFor(uid));
    // The text to replace must occur in the good bytes: a failed find gives npos, and replace then
    // throws.
    const auto replaceFirst = [&](const std::string& from, const std::string& to) {
        std::string out = good;
        out.replace(out.find(from), from.size(), to);
        return out;
    };
    const auto moveHealthFirst = [&] {
        // Cuts the health member out and puts it back at position 1, right after the opening
        // brace. The content is unchanged, but health now precedes bootSessionID.
        std::string out = replaceFirst("\"health\":\"ready\",", "");
        return out.insert(1, "\"health\":\"ready\",");
    };
    PolicyRecord invalidRecord = projectionFor(uid).record();
    // Building and encoding a projection with this record still works. The rejection is expected
    // from decoding.
    invalidRecord.storeGeneration = -1;
    PolicySessionProjection withInvalidRecord(invalidRecord, 1, 2, kBootSessionID, PolicyServiceHealth::ready);
    JSONValue schema2 = toJSON(projectionFor(uid));
    // This change and those below are made on the JSON value and then written canonically, so the
    // content is the only reason for rejecting them.
    schema2["schema"] = 2;
    JSONValue extraKey = toJSON(projectionFor(uid));
    extraKey["extra"] = true;
    JSONValue extraRecordKey = toJSON(projectionFor(uid));
    // Unknown keys must be refused at depth too, not only at the top level.
    extraRecordKey["record"]["active"]["site_policy"]["extra"] = true;
    JSONValue unknownHealth = toJSON(projectionFor(uid));
    unknownHealth["health"] = "fine";

    // The first entry is used again at the end of the test as the contents of a file, so keep a
    // spoiled text in that place.
    const std::pair<const char*, std::string> rejected[] = {
        {"space after a colon", replaceFirst("\"schema\":", "\"schema\": ")},
        {"escaped solidus", replaceFirst("Q3/Q4", "Q3\\/Q4")},
        {"keys out of order", moveHealthFirst()},
        {"trailing newline", good + "\n"},
        {"remaining one above the longest session", bytesOf(projectionFor(uid, 28'800'001))},
        {"boot session in uppercase", bytesOf(projectionFor(uid, 1, "0A0B0C0D-0E0F-4A1B-8C2D-3E4F5A6B7C8D"))},
        {"schema 2", quenlith::platform::json::writeCanonical(schema2).value()},
        {"extra key", quenlith::platform::json::writeCanonical(extraKey).value()},
        {"extra key inside the record", quenlith::platform::json::writeCanonical(extraRecordKey).value()},
        {"unknown health", quenlith::platform::json::writeCanonical(unknownHealth).value()},
        {"invalid record", bytesOf(withInvalidRecord)},
        {"not JSON", "{"},
    };
    EXPECT_TRUE(PolicySessionProjection::decodeCanonical(good, uid).has_value());
    // The limit is inclusive: 28'800'000 ms, the longest duration, decodes, while 28'800'001 is in
    // the rejected list.
    EXPECT_TRUE(PolicySessionProjection::decodeCanonical(bytesOf(projectionFor(uid, 28'800'000)), uid).has_value());
    // Another owner's record.
    EXPECT_FALSE(PolicySessionProjection::decodeCanonical(good, uid + 1).has_value());
    for (const auto& [name, bytes] : rejected) {
        // Guards against an edit that changed nothing, which would otherwise test the good bytes.
        ASSERT_NE(bytes, good) << name;
        EXPECT_FALSE(PolicySessionProjection::decodeCanonical(bytes, uid).has_value()) << name;
    }

    if (isRoot()) {
        // Through the file: a projection of 501 in 502's directory, read by root for 502.
        publish(502, good);
        EXPECT_FALSE(files.read(502).has_value());
        // Correct owner, mode and place but a non-canonical text, which shows that read applies
        // the same strict decoding as the checks above.
        publish(501, rejected[0].second);
        EXPECT_FALSE(files.read(501).has_value());
    }
}

// Pins the exact layout: keys in alphabetical order, no spaces, and numbers unquoted. The
// beginning, a middle stretch and the end are compared, so the record's own contents may change
// freely.
TEST_F(ProjectionFilesTest, JSONForm) {
    const PolicySessionProjection projection = projectionFor(501);
    const std::string bytes = bytesOf(projection);
    // Searching backwards from position 0 can match only at the start, so this is a test for a
    // prefix.
    EXPECT_EQ(bytes.rfind(R"({"bootSessionID":")", 0), 0u);
    EXPECT_NE(bytes.find(R"(,"health":"ready","observedContinuousNS":123456789,"record":{"active":{)"),
              std::string::npos);
    EXPECT_TRUE(bytes.ends_with(R"(},"remainingMS":3480000,"schema":1})"));
    JSONValue withoutHealth = toJSON(projection);
    withoutHealth.erase("health");
    // decodeProjection takes a parsed value and not bytes. Health is a required member and gets no
    // default.
    EXPECT_FALSE(decodeProjection(withoutHealth).has_value());
}

// Two refusals that must leave the tree untouched: a user id below the admitted range, and a
// caller without root privileges.
TEST_F(ProjectionFilesTest, RemoveRefusals) {
    publish(501);
    EXPECT_EQ(files.remove(499).error(), PolicyProjectionFileError::fileWriteNoPermission);
    if (isRoot()) {
        EXPECT_EQ(runAs(quenlith::testing::processTestUser().uid(),
                        [&] {
                            // Answers 0 only for the expected error, so a removal that succeeds or
                            // fails in another way gives 1.
                            const auto result = files.remove(501);
                            return !result && result.error() == PolicyProjectionFileError::fileWriteNoPermission ? 0 : 1;
                        }),
                  0);
    }
    EXPECT_TRUE(stdfs::exists(fileOf(501)));
}

// Removing what is already gone counts as success, and the base goes once it is empty. The steps
// build on each other, as each one starts from the state that the last one left.
TEST_F(ProjectionFilesTest, RemoveCleansUp) {
    // Nothing there at all.
    EXPECT_TRUE(files.remove(501).has_value());

    // The user's directory is missing and the base is empty: the base goes.
    makeDirectory(base, 0755);
    // The user's directory doesn't exist, yet the empty base is still tidied away.
    EXPECT_TRUE(files.remove(501).has_value());
    EXPECT_FALSE(stdfs::exists(base));

    // The whole tree of the last user goes.
    publish(501);
    EXPECT_TRUE(files.remove(501).has_value());
    EXPECT_FALSE(stdfs::exists(base));

    // The publisher's temporary of a daemon stopped in the middle of a write goes with the tree.
    publish(501);
    // The name, .session- followed by a UUID and .tmp, is what marks the file as the publisher's.
    // The half-written contents don't matter.
    writeFile(userDirectory(501) / ".session-0b7c8f9e-3d1a-4c2b-9e8f-1a2b3c4d5e6f.tmp", "{\"half");
    EXPECT_TRUE(files.remove(501).has_value());
    EXPECT_FALSE(stdfs::exists(base));

    // Any other left-over file: the projection is removed, the directory stays.
    publish(501);
    // Close to the temporary's name but without the UUID, so it counts as foreign and keeps the
    // directory from being removed.
    writeFile(userDirectory(501) / ".session.json.tmp", "x");
    EXPECT_EQ(files.remove(501).error(), PolicyProjectionFileError::fileWriteUnknown);
    EXPECT_FALSE(stdfs::exists(fileOf(501)));
    EXPECT_TRUE(stdfs::exists(userDirectory(501)));
}

// Removal is as strict as reading: one wrong mode, link or link count on the user's file or
// directory refuses the call and leaves the directory standing.
TEST_F(ProjectionFilesTest, RemoveRefusesAnUnsafeFile) {
    const std::pair<const char*, std::function<void()>> cases[] = {
        {"mode 0644", [&] { ::chmod(fileOf(501).c_str(), 0644); }},
        {"symbolic link",
         [&] {
             stdfs::remove(fileOf(501));
             // The target is an existing file outside the tree, so the link does not dangle and is
             // refused for being a link.
             stdfs::create_symlink("/etc/passwd", fileOf(501));
         }},
        {"two links", [&] { stdfs::create_hard_link(fileOf(501), userDirectory(501) / "copy"); }},
        {"user directory 0755", [&] { ::chmod(userDirectory(501).c_str(), 0755); }},
    };
    for (const auto& [name, damage] : cases) {
        std::error_code ignored;
        stdfs::remove_all(base, ignored);
        publish(501);
        damage();
        const auto result = files.remove(501);
        ASSERT_FALSE(result.has_value()) << name;
        EXPECT_EQ(result.error(), PolicyProjectionFileError::fileWriteNoPermission) << name;
        EXPECT_TRUE(stdfs::exists(userDirectory(501))) << name;
    }
}

// Separates two results. The user's own directory goes in every case, while the answer depends on
// whether what remains in the base looks like another user's directory.
TEST_F(ProjectionFilesTest, RemoveKeepsABaseThatHoldsOtherUsers) {
    struct Case {
        const char* name;
        std::function<void(ProjectionFilesTest&)> leaveBehind;
        bool succeeds;
    };
    // An acceptable neighbour is a real directory, named by a plain decimal user id in range, with
    // a private mode or the writer's grant. The names 0502, 499 and 4294967296 each break one part
    // of this. The last is 2 to the power of 32, one more than 32 bits can hold.
    const Case cases[] = {
        {"another user's directory", [](auto& t) { t.publish(502); }, true},
        {"another user's directory with the writer's grant",
         [](auto& t) {
             t.publish(502);
             // The mask r-x shows in the group bits, so this directory appears as 0750. It must
             // still be accepted, unlike the one with 0755 below.
             if (!setACL(t.userDirectory(502), "u::rwx,u:502:r-x,g::---,m::r-x,o::---")) {
                 GTEST_SKIP() << "no access lists here";
             }
         },
         true},
        {"a stray regular file", [](auto& t) { writeFile(t.base / "notes.txt", "x"); }, false},
        {"a directory named with a leading zero", [](auto& t) { makeDirectory(t.base / "0502", 0700); }, false},
        {"another user's directory 0755", [](auto& t) { makeDirectory(t.userDirectory(502), 0755); }, false},
        {"a directory for uid 499", [](auto& t) { makeDirectory(t.userDirectory(499), 0700); }, false},
        {"a directory for a uid beyond 32 bits", [](auto& t) { makeDirectory(t.base / "4294967296", 0700); }, false},
        {"a symbolic link named like a user",
         [](auto& t) { stdfs::create_directory_symlink(t.userDirectory(501), t.base / "503"); }, false},
    };
    for (const Case& c : cases) {
        std::error_code ignored;
        stdfs::remove_all(base, ignored);
        publish(501);
        c.leaveBehind(*this);
        // A skip inside the lambda returns only from the lambda, so the test itself has to stop
        // here.
        if (IsSkipped()) {
            return;
        }
        const auto result = files.remove(501);
        EXPECT_EQ(result.has_value(), c.succeeds) << c.name;
        if (!c.succeeds && !result) {
            EXPECT_EQ(result.error(), PolicyProjectionFileError::fileWriteNoPermission) << c.name;
        }
        // Checked for failing cases as well: an error about the base comes after the user's own
        // data has been removed.
        EXPECT_FALSE(stdfs::exists(userDirectory(501))) << c.name;
        EXPECT_TRUE(stdfs::exists(base)) << c.name;
    }
}

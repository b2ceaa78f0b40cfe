/*
 * Checks the publisher that writes a user's session projection to session.json under a scratch
 * root, by looking at owner, mode, access list and bytes on disk. PublishRoot gives a test its own
 * folder tree with a publisher bound to it, while projectionFor and bytesOf supply the input and
 * the expected file content. Work that changes the process itself, such as dropping to another uid
 * or lowering a resource limit, runs in a forked child through inChild, whose exit status carries
 * the verdict back, 0 for success. The tests count on running as root, because they chown folders
 * and switch uids.
 */
#include <gtest/gtest.h>

#include <acl/libacl.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/acl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>

#include "identity_fixture.hpp"
#include "platform/json/canonical_writer.hpp"
#include "policy_shared/domain/policy_session_projection_files.hpp"
#include "policyd/service/system_policy_projection_publisher.hpp"

using namespace quenlith::policyd;
using namespace quenlith::testing::identity;
using quenlith::policy::PolicyRecord;
using quenlith::policy::PolicySessionProjection;
using Failure = PolicyProjectionPublisherFailure;

namespace {

constexpr gid_t kOtherGroup = 1234;

// For one uid, observedNS is the part a caller can vary, so two projections with different values
// tell an old file from its replacement.
PolicySessionProjection projectionFor(std::uint32_t uid, std::uint64_t observedNS = 123'456'789) {
    PolicyRecord record = PolicyRecord::initial(uid);
    record.storeGeneration = 7;
    return PolicySessionProjection(std::move(record), 0, observedNS, "0f2d8c4e-6a1b-4c3d-9e8f-7a6b5c4d3e2f",
                                   quenlith::policy::PolicyServiceHealth::ready);
}

// Goes through the canonical writer, so the files can be compared byte for byte; value() throws if
// there is no text to return.
std::string bytesOf(const PolicySessionProjection& projection) {
    return quenlith::platform::json::writeCanonical(toJSON(projection)).value();
}

// The named-user entries of an object's access list: (uid, permission bits).
std::vector<std::pair<uid_t, unsigned>> namedUsers(const stdfs::path& path) {
    std::vector<std::pair<uid_t, unsigned>> out;
    acl_t acl = acl_get_file(path.c_str(), ACL_TYPE_ACCESS);
    acl_entry_t entry = nullptr;
    // acl_get_entry answers 1 while it yields an entry and 0 at the end of the list, so the loop
    // also ends on an error's -1.
    for (int rc = acl_get_entry(acl, ACL_FIRST_ENTRY, &entry); rc == 1; rc = acl_get_entry(acl, ACL_NEXT_ENTRY, &entry)) {
        acl_tag_t tag = ACL_UNDEFINED_TAG;
        acl_get_tag_type(entry, &tag);
        if (tag == ACL_GROUP) {
            // A named group must not pass unseen: it adds a pair with uid -1, which makes the
            // callers' comparisons with an exact or empty list fail.
            out.emplace_back(static_cast<uid_t>(-1), 0);
        }
        if (tag != ACL_USER) {
            continue;
        }
        const auto* qualifier = static_cast<uid_t*>(acl_get_qualifier(entry));
        acl_permset_t set = nullptr;
        acl_get_permset(entry, &set);
        // Same weights as one octal mode digit: read and execute without write give 4 | 0 | 1 = 5.
        const unsigned bits = (acl_get_perm(set, ACL_READ) == 1 ? 4 : 0) | (acl_get_perm(set, ACL_WRITE) == 1 ? 2 : 0) |
                              (acl_get_perm(set, ACL_EXECUTE) == 1 ? 1 : 0);
        out.emplace_back(*qualifier, bits);
        // The qualifier is a copy allocated by libacl, so it is released here, after its value has
        // gone into the list.
        acl_free(const_cast<uid_t*>(qualifier));
    }
    acl_free(acl);
    return out;
}

struct Owned {
    uid_t uid;
    gid_t gid;
    mode_t mode;
    bool operator==(const Owned&) const = default;
};
Owned ownedOf(const stdfs::path& path) {
    // lstat describes a symbolic link itself, so a link standing in for a folder would not show
    // its target's owner and mode.
    struct stat st {};
    ::lstat(path.c_str(), &st);
    // The mask drops the file type but keeps setuid, setgid and sticky, so a stray special bit
    // also breaks a comparison with 0755.
    return Owned{st.st_uid, st.st_gid, st.st_mode & 07777};
}

// Runs `body` in a child process as `uid` (or as root with `prepare` applied) and answers its exit status.
// The test users are made here first: never in the child.
int inChild(const std::function<int()>& body) {
    (void)ownUser();
    (void)otherUser();
    const pid_t child = ::fork();
    if (child == 0) {
        ::_exit(body());
    }
    // A child killed by a signal gives 128 plus the signal number, for instance 137 for signal 9,
    // so it cannot be mistaken for the success value 0.
    int status = 0;
    ::waitpid(child, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// The group goes first, because a process that has given up uid 0 may no longer change its gid.
// Setting real, effective and saved ids together leaves no root id to return to.
bool dropTo(uid_t uid) { return ::setresgid(uid, uid, uid) == 0 && ::setresuid(uid, uid, uid) == 0; }

// The members after root are initialised from it, so it has to stay declared first. The
// constructor makes the support folder but not base, which leaves each test free to prepare base
// itself or let the publisher create it.
struct PublishRoot {
    SigningRoot root;
    stdfs::path support = root.path("var/lib");
    stdfs::path base = support / "Quenlith Status";
    SystemPolicyProjectionPublisher publisher{root.layout()};
    PublishRoot() { root.makeFolders(support); }
    stdfs::path fileOf(std::uint32_t uid) const { return base / std::to_string(uid) / "session.json"; }
};

} // namespace

// Looks at the published file from three sides: metadata as root, the reader and plain opens under
// two uids, and then repeated publishing.
TEST(ProjectionPublisher, WritesWhatTheReaderReadsAndOnlyTheUserCanRead) {
    PublishRoot p;
    const auto projection = projectionFor(ownUser());
    ASSERT_TRUE(p.publisher.publish(projection).has_value());

    EXPECT_EQ(ownedOf(p.base), (Owned{0, 0, 0755}));
    // On an object with an extended access list the group digit of the mode shows the list's mask.
    // The 5 here and the 4 of the file below therefore match the named user's bits, although the
    // owning group is root's.
    EXPECT_EQ(ownedOf(p.base / std::to_string(ownUser())), (Owned{0, 0, 0750}));
    EXPECT_EQ(ownedOf(p.fileOf(ownUser())), (Owned{0, 0, 0640}));
    EXPECT_TRUE(namedUsers(p.base).empty());
    EXPECT_EQ(namedUsers(p.base / std::to_string(ownUser())), (std::vector<std::pair<uid_t, unsigned>>{{ownUser(), 5}}));
    EXPECT_EQ(namedUsers(p.fileOf(ownUser())), (std::vector<std::pair<uid_t, unsigned>>{{ownUser(), 4}}));
    EXPECT_EQ(readText(p.fileOf(ownUser())), bytesOf(projection));

    // The domain's reader, as root and as the user.
    const quenlith::policy::PolicySessionProjectionFiles files(p.root.layout());
    EXPECT_EQ(files.read(ownUser()).has_value(), true);
    EXPECT_EQ(inChild([&] { return dropTo(ownUser()) && files.read(ownUser()).has_value() ? 0 : 1; }), 0);
    // Another user can neither read it through the reader nor open the file.
    EXPECT_EQ(inChild([&] { return dropTo(otherUser()) && !files.read(ownUser()).has_value() ? 0 : 1; }), 0);
    EXPECT_EQ(inChild([&] {
                  // Status 2 keeps a failed switch of uid apart from a wrong answer, which gives
                  // 1.
                  if (!dropTo(otherUser())) {
                      return 2;
                  }
                  const int fd = ::open(p.fileOf(ownUser()).c_str(), O_RDONLY);
                  // EACCES is required by name, since a missing file would also fail to open, but
                  // with ENOENT.
                  return fd < 0 && errno == EACCES ? 0 : 1;
              }),
              0);
    EXPECT_EQ(inChild([&] {
                  if (!dropTo(ownUser())) {
                      return 2;
                  }
                  return readText(p.fileOf(ownUser())) == bytesOf(projection) ? 0 : 1;
              }),
              0);

    // Publishing again gives the same bytes; a changed projection replaces them.
    ASSERT_TRUE(p.publisher.publish(projection).has_value());
    EXPECT_EQ(readText(p.fileOf(ownUser())), bytesOf(projection));
    const auto later = projectionFor(ownUser(), 999'000'000);
    ASSERT_TRUE(p.publisher.publish(later).has_value());
    EXPECT_EQ(files.read(ownUser())->observedContinuousNS(), 999'000'000u);
    // One folder per controller user.
    ASSERT_TRUE(p.publisher.publish(projectionFor(501)).has_value());
    EXPECT_TRUE(stdfs::exists(p.fileOf(501)));
    EXPECT_EQ(stdfs::directory_iterator(p.base / std::to_string(ownUser()))->path().filename(), "session.json");
}

// The child shares the file system with the parent, so whatever its failed publish leaves behind
// is visible to the checks after it.
TEST(ProjectionPublisher, AFailedWriteLeavesThePreviousFile) {
    PublishRoot p;
    const auto first = projectionFor(ownUser());
    ASSERT_TRUE(p.publisher.publish(first).has_value());
    // The second write runs out of room: a file size limit far below the projection's size.
    const int status = inChild([&] {
        ::signal(SIGXFSZ, SIG_IGN);
        // Soft and hard limit are both 64 bytes. With SIGXFSZ ignored, a write past the limit
        // fails with EFBIG instead of killing the child, and the parent's own limit stays as it
        // was.
        const rlimit limit{64, 64};
        if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) {
            return 2;
        }
        // The different observedNS matters: had this projection reached the file, the comparison
        // with the first one's bytes would fail.
        const auto result = p.publisher.publish(projectionFor(ownUser(), 999'000'000));
        return !result && result.error() == Failure::write ? 0 : 1;
    });
    EXPECT_EQ(status, 0);
    EXPECT_EQ(readText(p.fileOf(ownUser())), bytesOf(first));
    // The whole folder is listed so that a leftover partial or temporary file would show up as an
    // extra name.
    std::vector<std::string> names;
    for (const auto& entry : stdfs::directory_iterator(p.base / std::to_string(ownUser()))) {
        names.push_back(entry.path().filename());
    }
    EXPECT_EQ(names, std::vector<std::string>{"session.json"});
}

// Each case spoils one thing in a fresh tree, then expects the publish to fail and no session file
// to be reachable.
TEST(ProjectionPublisher, RefusesUnsafeFolders) {
    struct Case {
        const char* name;
        std::function<void(PublishRoot&)> prepare;
        Failure failure;
    };
    const auto user = std::to_string(ownUser());
    const std::vector<Case> cases = {
        {"a link in place of the status folder",
         [](PublishRoot& p) {
             p.root.makeFolders(p.root.path("elsewhere"));
             stdfs::create_directory_symlink(p.root.path("elsewhere"), p.base);
         },
         Failure::unsafePath},
        {"a link in place of the user's folder",
         [&](PublishRoot& p) {
             p.root.makeFolders(p.base);
             p.root.makeFolders(p.root.path("elsewhere"));
             stdfs::create_directory_symlink(p.root.path("elsewhere"), p.base / user);
         },
         Failure::unsafePath},
        {"a user's folder owned by the user",
         [&](PublishRoot& p) {
             p.root.makeFolders(p.base / user);
             // Mode 0700 shuts out group and others, so it is the owner that sets this case apart.
             stdfs::permissions(p.base / user, stdfs::perms(0700));
             (void)!::chown((p.base / user).c_str(), ownUser(), 0);
         },
         Failure::unsafePath},
        {"a user's folder of another group",
         [&](PublishRoot& p) {
             p.root.makeFolders(p.base / user);
             stdfs::permissions(p.base / user, stdfs::perms(0700));
             (void)!::chown((p.base / user).c_str(), 0, kOtherGroup);
         },
         Failure::unsafePath},
        {"a status folder of mode 0775",
         [](PublishRoot& p) {
             p.root.makeFolders(p.base);
             stdfs::permissions(p.base, stdfs::perms(0775));
         },
         Failure::unsafePath},
        {"a status folder of another group, not inherited",
         [](PublishRoot& p) {
             // The parent keeps its own group here, so group 1234 on the status folder cannot have
             // come from it.
             p.root.makeFolders(p.base);
             (void)!::chown(p.base.c_str(), 0, kOtherGroup);
         },
         Failure::unsafePath},
        {"an inherited group over a folder that holds a file",
         [](PublishRoot& p) {
             (void)!::chown(p.support.c_str(), 0, kOtherGroup);
             p.root.makeFolders(p.base);
             (void)!::chown(p.base.c_str(), 0, kOtherGroup);
             // The group matches the parent's, as in the takeover test below; the stray file is
             // what turns acceptance into refusal.
             p.root.writeFile("var/lib/Quenlith Status/stray", "x");
         },
         Failure::unsafePath},
        {"a group-writable parent",
         [](PublishRoot& p) { stdfs::permissions(p.support, stdfs::perms(0775)); }, Failure::unsafePath},
        {"no parent", [](PublishRoot& p) { stdfs::remove(p.support); }, Failure::unsafePath},
    };
    for (const auto& c : cases) {
        PublishRoot p;
        c.prepare(p);
        EXPECT_EQ(p.publisher.publish(projectionFor(ownUser())), std::unexpected(c.failure)) << c.name;
        // exists follows links, so in the two link cases this also shows that nothing was written
        // through the link into the other folder.
        EXPECT_FALSE(stdfs::exists(p.fileOf(ownUser()))) << c.name;
    }
    // Nothing but root publishes.
    PublishRoot p;
    EXPECT_EQ(inChild([&] {
                  return dropTo(ownUser()) && p.publisher.publish(projectionFor(ownUser())) == std::unexpected(Failure::unsafePath)
                             ? 0
                             : 1;
              }),
              0);
}

// The accepted counterpart of the inherited group case above: parent and status folder share group
// 1234, but the folder is empty, so publishing succeeds and resets it to root's group and mode
// 0755.
TEST(ProjectionPublisher, TakesOverAStatusFolderThatInheritedItsParentsGroup) {
    PublishRoot p;
    (void)!::chown(p.support.c_str(), 0, kOtherGroup);
    p.root.makeFolders(p.base);
    (void)!::chown(p.base.c_str(), 0, kOtherGroup);
    ASSERT_TRUE(p.publisher.publish(projectionFor(ownUser())).has_value());
    EXPECT_EQ(ownedOf(p.base), (Owned{0, 0, 0755}));
    EXPECT_TRUE(stdfs::exists(p.fileOf(ownUser())));
}

// A process in a mount namespace of its own prints paths of that namespace: the file is found here
// through the two mount tables, or not at all.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "platform/fs/unique_fd.hpp"
#include "platform/proc/mount_paths.hpp"

namespace p = quenlith::platform::proc;

namespace {

// Packs major and minor into the single number that a MountEntry is compared by.
std::uint64_t device(unsigned major, unsigned minor) { return makedev(major, minor); }

TEST(MountPaths, ReadsTheMountsOfAMountTable) {
    // Fields three to five carry what is kept: device, root within the device, mount point. The
    // octal escape \040 becomes a space. Each of the last four lines breaks one rule (no fields, a
    // device that is no number, a root that is not absolute, an escape that is not octal) and is
    // dropped without losing the entries before it.
    const std::string table =
        "22 1 8:1 / / rw,relatime shared:1 - ext4 /dev/sda1 rw\n"
        "40 22 8:1 /opt/demo /home/u/my\\040mnt rw,relatime - ext4 /dev/sda1 rw\n"
        "41 22 0:52 / /tmp/t rw - tmpfs tmpfs rw\n"
        "not a mount line\n"
        "42 22 x:1 / /bad rw - ext4 /dev/sda1 rw\n"
        "43 22 8:1 relative /bad rw - ext4 /dev/sda1 rw\n"
        "44 22 8:1 / /bad\\09 rw - ext4 /dev/sda1 rw";
    const std::vector<p::MountEntry> expected = {
        {device(8, 1), "/", "/"},
        {device(8, 1), "/opt/demo", "/home/u/my mnt"},
        {device(0, 52), "/", "/tmp/t"},
    };
    EXPECT_EQ(p::mountEntries(table), expected);
}

TEST(MountPaths, FindsTheFileOfAnotherNamespaceHere) {
    // Order matters here: of the two entries at /stacked the later one counts, so swapping them
    // would change the result to /srv/b/app.
    const std::vector<p::MountEntry> theirs = {
        {device(8, 1), "/", "/"},
        {device(8, 1), "/opt/demo", "/home/u/mnt"},  // mount --bind /opt/demo ~/mnt
        {device(0, 52), "/", "/tmp/t"},              // a tmpfs of their own
        {device(8, 3), "/", "/x"},
        {device(8, 1), "/srv/a", "/home/u/mnt/deeper"}, // the deeper mount shows what lies there
        {device(8, 1), "/srv/b", "/stacked"},
        {device(8, 1), "/srv/c", "/stacked"},           // the later of two at one place covers the other
    };
    const std::vector<p::MountEntry> ours = {
        {device(8, 1), "/", "/"},
        {device(8, 3), "/srv", "/s"},
        {device(8, 1), "/opt", "/elsewhere/opt"},
    };
    struct Case {
        const char* theirs;
        std::vector<std::string> here;
    };
    // Take the first row: /home/u/mnt is their mount of /opt/demo on 8:1, so the file is
    // /opt/demo/quenlith-demo-app on that device. Our table shows 8:1 at / and its /opt at
    // /elsewhere/opt, which gives two paths in the order of our entries. A prefix matches whole
    // path components only, hence mntx stays under /. The result is empty when we do not mount the
    // device (0:52) or mount only another part of it (/other, while we show /srv of 8:3).
    const std::vector<Case> cases = {
        {"/home/u/mnt/quenlith-demo-app", {"/opt/demo/quenlith-demo-app", "/elsewhere/opt/demo/quenlith-demo-app"}},
        {"/home/u/mnt", {"/opt/demo", "/elsewhere/opt/demo"}},
        {"/home/u/mntx/app", {"/home/u/mntx/app"}},
        {"/home/u/mnt/deeper/app", {"/srv/a/app"}},
        {"/stacked/app", {"/srv/c/app"}},
        {"/usr/bin/sleep", {"/usr/bin/sleep"}},
        {"/tmp/t/copy", {}},
        {"/x/srv/file", {"/s/file"}},
        {"/x/other/file", {}},
        {"relative/path", {}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(p::pathsInOtherNamespace(c.theirs, theirs, ours), c.here) << c.theirs;
    }
}

TEST(MountPaths, ThisProcessSharesItsOwnMountNamespace) {
    const quenlith::platform::fs::UniqueFd self(::open("/proc/self", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(self);
    const auto shared = p::sharesMountNamespace(self.get());
    ASSERT_TRUE(shared.has_value());
    EXPECT_TRUE(*shared);
    // Both reads describe one namespace, so they must agree entry for entry; the check for a
    // non-empty table keeps two empty results from passing as equal.
    const auto mine = p::readMountEntries(self.get());
    const auto own = p::readOwnMountEntries();
    ASSERT_TRUE(mine.has_value());
    ASSERT_TRUE(own.has_value());
    EXPECT_EQ(*mine, *own);
    EXPECT_FALSE(mine->empty());
}

} // namespace

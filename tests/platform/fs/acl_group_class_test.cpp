/*
 * Checks what is reported about the group side of a file's access list through one open
 * descriptor, first with plain mode bits and then after a list with a named user and a mask has
 * been set on that same descriptor.
 */
#include <gtest/gtest.h>

#include <acl/libacl.h>
#include <fcntl.h>
#include <sys/acl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "platform/fs/acl_group_class.hpp"
#include "support/temp_root.hpp"

namespace fs = quenlith::platform::fs;

TEST(AccessACLGroupClass, MaskAndOwningGroupEntry) {
    quenlith::testing::TempRoot root;
    const auto path = root.path() / "file";
    std::ofstream(path) << "x";
    ASSERT_EQ(::chmod(path.c_str(), 0640), 0);
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);

    // Without named entries the group class is the mode's group bits.
    auto plain = fs::accessACLGroupClass(fd);
    ASSERT_TRUE(plain.has_value());
    EXPECT_FALSE(plain->hasMask);
    EXPECT_EQ(plain->owningGroupPermissions, 4U);

    // The owning group gets nothing while the mask allows read, so the two values expected below
    // differ (0 and 4) and one cannot pass for the other.
    acl_t acl = acl_from_text("u::rw-,u:501:r--,g::---,m::r--,o::---");
    ASSERT_NE(acl, nullptr);
    const int rc = acl_set_fd(fd, acl);
    acl_free(acl);
    if (rc != 0 && (errno == ENOTSUP || errno == EOPNOTSUPP)) {
        ::close(fd);
        GTEST_SKIP() << "the temporary file system has no access lists";
    }
    ASSERT_EQ(rc, 0);
    auto extended = fs::accessACLGroupClass(fd);
    ::close(fd);
    ASSERT_TRUE(extended.has_value());
    EXPECT_EQ(*extended, (fs::AccessACLGroupClass{.hasMask = true, .maskPermissions = 4, .owningGroupPermissions = 0}));
    // The mode's group bits show the mask.
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640U);
}

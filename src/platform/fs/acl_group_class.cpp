/*
 * Walks a descriptor's access list through libacl and keeps the two entries that bound group
 * access, the mask and the owning group's own entry, falling back to the file mode where lists are
 * unsupported.
 */
#include "platform/fs/acl_group_class.hpp"

#include <acl/libacl.h>
#include <sys/acl.h>
#include <sys/stat.h>

#include <cerrno>

namespace quenlith::platform::fs {
namespace {

unsigned entryPermissions(acl_entry_t entry) {
    acl_permset_t set = nullptr;
    if (acl_get_permset(entry, &set) != 0) {
        return 0;
    }
    return (acl_get_perm(set, ACL_READ) == 1 ? 4U : 0U) | (acl_get_perm(set, ACL_WRITE) == 1 ? 2U : 0U) |
           (acl_get_perm(set, ACL_EXECUTE) == 1 ? 1U : 0U);
}

} // namespace

std::optional<AccessACLGroupClass> accessACLGroupClass(int fd) {
    acl_t acl = acl_get_fd(fd);
    if (acl == nullptr) {
        if (errno == ENOTSUP || errno == EOPNOTSUPP || errno == ENOSYS) {
            struct stat st {};
            if (fstat(fd, &st) != 0) {
                return std::nullopt;
            }
            // Mode 0750 gives (0750 >> 3) & 7 = 5; hasMask stays false, since here the group bits
            // are not a mask.
            return AccessACLGroupClass{.owningGroupPermissions = static_cast<unsigned>((st.st_mode >> 3) & 7)};
        }
        return std::nullopt;
    }
    AccessACLGroupClass result;
    bool valid = true;
    acl_entry_t entry = nullptr;
    for (int rc = acl_get_entry(acl, ACL_FIRST_ENTRY, &entry); rc == 1;
         rc = acl_get_entry(acl, ACL_NEXT_ENTRY, &entry)) {
        acl_tag_t tag = ACL_UNDEFINED_TAG;
        if (acl_get_tag_type(entry, &tag) != 0) {
            valid = false;
            break;
        }
        if (tag == ACL_MASK) {
            // With group::r-- and mask::rw- the result is mask 6 and owning group 4, while the
            // mode's group bits show 6.
            result.hasMask = true;
            result.maskPermissions = entryPermissions(entry);
        } else if (tag == ACL_GROUP_OBJ) {
            result.owningGroupPermissions = entryPermissions(entry);
        }
    }
    // Freed before valid is checked, so the failing path releases the list too.
    acl_free(acl);
    if (!valid) {
        return std::nullopt;
    }
    return result;
}

} // namespace quenlith::platform::fs

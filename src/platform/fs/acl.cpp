/*
 * Reads, strips and extends the POSIX access-control lists of an open file or folder through
 * libacl. Reading copies a list into memory, where summarize folds its entries into owner, group,
 * mask and other bits plus flags for extended entries; the state and group-class queries answer
 * from that summary. Stripping first asks for the state, rewrites the access list from a summary,
 * removes the default list and then reads the state again. Granting edits the copy in memory, and
 * the object changes only with the final acl_set_fd.
 */
#include "platform/fs/acl.hpp"
#include "platform/fs/acl_group_class.hpp"

#include <acl/libacl.h>
#include <cerrno>
#include <fcntl.h>
#include <string>
#include <sys/acl.h>
#include <sys/stat.h>
#include <sys/xattr.h>

namespace quenlith::platform::fs {
namespace {

// Owns a list from libacl and frees it on every return path. Copying is deleted because two
// holders would free the same list twice.
struct AclHolder {
    acl_t acl = nullptr;
    explicit AclHolder(acl_t a) : acl(a) {}
    ~AclHolder() {
        if (acl != nullptr) {
            acl_free(acl);
        }
    }
    AclHolder(const AclHolder&) = delete;
    AclHolder& operator=(const AclHolder&) = delete;
};

// Errors that mean the file system or kernel has no such lists, as opposed to a list that could
// not be read; callers answer the first without failing.
bool unsupported(int error) { return error == ENOTSUP || error == EOPNOTSUPP || error == ENOSYS; }

// A descriptor opened only to pass through (O_PATH) reads no attribute itself; its /proc link does.
bool pathOnly(int fd) {
    const int flags = ::fcntl(fd, F_GETFL);
    return flags >= 0 && (flags & O_PATH) != 0;
}

std::string procLink(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

acl_t accessList(int fd) { return pathOnly(fd) ? acl_get_file(procLink(fd).c_str(), ACL_TYPE_ACCESS) : acl_get_fd(fd); }

unsigned permissionBits(acl_entry_t entry) {
    acl_permset_t set = nullptr;
    if (acl_get_permset(entry, &set) != 0) {
        return 0;
    }
    unsigned bits = 0;
    if (acl_get_perm(set, ACL_READ) == 1) {
        bits |= 4;
    }
    if (acl_get_perm(set, ACL_WRITE) == 1) {
        bits |= 2;
    }
    if (acl_get_perm(set, ACL_EXECUTE) == 1) {
        bits |= 1;
    }
    return bits;
}

struct ListSummary {
    bool valid = true;
    bool hasEntries = false;
    bool hasAllow = false;
    unsigned owner = 0, group = 0, mask = 7, other = 0;
    bool hasMask = false;
};

// A list of user::rw-, user:1000:r--, group::r--, mask::r-- and other::--- gives owner 6, group 4,
// mask 4, other 0 and sets hasEntries, hasAllow and hasMask. The three base entries alone set none
// of these flags, so a plain file counts as having nothing extended.
ListSummary summarize(acl_t acl) {
    ListSummary s;
    acl_entry_t entry = nullptr;
    int rc = acl_get_entry(acl, ACL_FIRST_ENTRY, &entry);
    while (rc == 1) {
        acl_tag_t tag = ACL_UNDEFINED_TAG;
        if (acl_get_tag_type(entry, &tag) != 0) {
            s.valid = false;
            s.hasEntries = true;
            return s;
        }
        const unsigned bits = permissionBits(entry);
        switch (tag) {
        case ACL_USER_OBJ:
            s.owner = bits;
            break;
        case ACL_GROUP_OBJ:
            s.group = bits;
            break;
        case ACL_OTHER:
            s.other = bits;
            break;
        case ACL_MASK:
            s.hasEntries = true;
            s.hasMask = true;
            s.mask = bits;
            break;
        case ACL_USER:
        case ACL_GROUP:
            s.hasEntries = true;
            // The entry's own bits count here, before the mask: a named user with rw- under an
            // empty mask still sets hasAllow.
            if (bits != 0) {
                s.hasAllow = true;
            }
            break;
        default:
            // What an unknown tag grants cannot be told, so the whole list is invalid; callers
            // must look at valid before using the rest.
            s.valid = false;
            s.hasEntries = true;
            return s;
        }
        rc = acl_get_entry(acl, ACL_NEXT_ENTRY, &entry);
    }
    if (rc < 0) {
        s.valid = false;
        s.hasEntries = true;
    }
    return s;
}

// The default list of a directory, read through the descriptor's /proc link (libacl has no
// descriptor form for it). Non-directories have none.
ExtendedACLState defaultListState(int fd) {
    char probe[1];
    // A size of 0 asks only for the attribute's length, so probe is not written. Asking first
    // matters because acl_get_file fails for the default list of anything but a directory, and
    // that must not look like an unreadable list.
    const ssize_t size = pathOnly(fd) ? ::getxattr(procLink(fd).c_str(), "system.posix_acl_default", probe, 0)
                                      : ::fgetxattr(fd, "system.posix_acl_default", probe, 0);
    if (size < 0) {
        if (errno == ENODATA || unsupported(errno)) {
            return {.valid = true};
        }
        return {.valid = false};
    }
    AclHolder list(acl_get_file(procLink(fd).c_str(), ACL_TYPE_DEFAULT));
    if (list.acl == nullptr) {
        // The list exists but cannot be read: treat it as an unknown grant.
        return {.valid = false, .hasEntries = true, .hasAllow = true};
    }
    if (acl_entries(list.acl) <= 0) {
        return {.valid = true};
    }
    const ListSummary s = summarize(list.acl);
    // A default list always shapes what is created below, so it is an extended entry in itself.
    return {.valid = s.valid, .hasEntries = true, .hasAllow = s.hasAllow};
}

} // namespace

ExtendedACLState extendedACLState(int fd) {
    // Cleared so that an older errno cannot pass a failed read off as a missing feature.
    errno = 0;
    AclHolder access(accessList(fd));
    if (access.acl == nullptr) {
        if (unsupported(errno) || errno == ENOENT) {
            return {.valid = true};
        }
        return {.valid = false};
    }
    const ListSummary s = summarize(access.acl);
    if (!s.valid) {
        return {.valid = false, .hasEntries = true};
    }
    const ExtendedACLState defaults = defaultListState(fd);
    if (!defaults.valid) {
        return {.valid = false, .hasEntries = true, .hasAllow = defaults.hasAllow};
    }
    return {.valid = true,
            .hasEntries = s.hasEntries || defaults.hasEntries,
            .hasAllow = s.hasAllow || defaults.hasAllow};
}

std::optional<AccessACLGroupClass> accessACLGroupClass(int fd) {
    AclHolder access(acl_get_fd(fd));
    if (access.acl == nullptr) {
        if (!unsupported(errno)) {
            return std::nullopt;
        }
        struct stat st {};
        if (::fstat(fd, &st) != 0) {
            return std::nullopt;
        }
        // Without lists the group bits of the mode are the owning group's own: mode 0640 gives
        // (0640 >> 3) & 7 = 4.
        return AccessACLGroupClass{.owningGroupPermissions = static_cast<unsigned>((st.st_mode >> 3) & 7)};
    }
    const ListSummary s = summarize(access.acl);
    if (!s.valid) {
        return std::nullopt;
    }
    return AccessACLGroupClass{
        .hasMask = s.hasMask, .maskPermissions = s.hasMask ? s.mask : 0, .owningGroupPermissions = s.group};
}

bool stripExtendedACL(int fd) {
    const ExtendedACLState state = extendedACLState(fd);
    if (!state.valid) {
        return false;
    }
    if (!state.hasEntries) {
        return true;
    }
    // acl_get_fd does not work on an O_PATH descriptor, so stripping one fails here unless there
    // was nothing to strip.
    AclHolder access(acl_get_fd(fd));
    if (access.acl == nullptr) {
        return false;
    }
    const ListSummary s = summarize(access.acl);
    if (!s.valid) {
        return false;
    }
    if (s.hasEntries) {
        // Keep exactly what the owner, the owning group (as limited by the mask) and others could do.
        const unsigned group = s.hasMask ? (s.group & s.mask) : s.group;
        // With owner 6, group 6, mask 4 and other 0 the group keeps 6 & 4 = 4 and the mode is
        // 0640. Dropping the mask without applying it would give the group a write permission it
        // did not have.
        const mode_t mode = static_cast<mode_t>((s.owner << 6) | (group << 3) | s.other);
        AclHolder minimal(acl_from_mode(mode));
        if (minimal.acl == nullptr || acl_set_fd(fd, minimal.acl) != 0) {
            return false;
        }
    }
    // ENODATA is no failure: the access list may have been the only extended one.
    if (::fremovexattr(fd, "system.posix_acl_default") != 0 && errno != ENODATA && !unsupported(errno)) {
        return false;
    }
    const ExtendedACLState after = extendedACLState(fd);
    return after.valid && !after.hasEntries;
}

Result<void> grantUserAccess(int fd, uid_t uid, unsigned permissions) {
    AclHolder access(acl_get_fd(fd));
    if (access.acl == nullptr) {
        return std::unexpected(errno);
    }
    acl_entry_t entry = nullptr;
    // Reuse the entry of that user when there is one, so the list never names a user twice.
    acl_entry_t existing = nullptr;
    for (int rc = acl_get_entry(access.acl, ACL_FIRST_ENTRY, &existing); rc == 1;
         rc = acl_get_entry(access.acl, ACL_NEXT_ENTRY, &existing)) {
        acl_tag_t tag = ACL_UNDEFINED_TAG;
        if (acl_get_tag_type(existing, &tag) == 0 && tag == ACL_USER) {
            auto* qualifier = static_cast<uid_t*>(acl_get_qualifier(existing));
            const bool same = qualifier != nullptr && *qualifier == uid;
            if (qualifier != nullptr) {
                acl_free(qualifier);
            }
            if (same) {
                entry = existing;
                break;
            }
        }
    }
    acl_permset_t set = nullptr;
    // Creating an entry may move the list in memory, so acl_create_entry gets the address of the
    // holder's pointer and the destructor frees the list at its new place.
    if (entry == nullptr && (acl_create_entry(&access.acl, &entry) != 0 || acl_set_tag_type(entry, ACL_USER) != 0 ||
                             acl_set_qualifier(entry, &uid) != 0)) {
        return std::unexpected(errno != 0 ? errno : EINVAL);
    }
    if (acl_get_permset(entry, &set) != 0 || acl_clear_perms(set) != 0) {
        return std::unexpected(errno != 0 ? errno : EINVAL);
    }
    if (((permissions & 4) && acl_add_perm(set, ACL_READ) != 0) ||
        ((permissions & 2) && acl_add_perm(set, ACL_WRITE) != 0) ||
        ((permissions & 1) && acl_add_perm(set, ACL_EXECUTE) != 0) || acl_set_permset(entry, set) != 0) {
        return std::unexpected(errno != 0 ? errno : EINVAL);
    }
    // The mask becomes the union of the owning group and the named entries: group 4 with a new
    // user of 6 gives mask 6. acl_valid then rejects a malformed list before it reaches the
    // object.
    if (acl_calc_mask(&access.acl) != 0 || acl_valid(access.acl) != 0) {
        return std::unexpected(errno != 0 ? errno : EINVAL);
    }
    if (acl_set_fd(fd, access.acl) != 0) {
        return std::unexpected(errno);
    }
    return {};
}

} // namespace quenlith::platform::fs

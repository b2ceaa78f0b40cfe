/*
 * Publishes one user's projection as root by walking down from the support folder, checking each
 * folder through an open descriptor and reaching the next one through that descriptor. The user's
 * folder then gets its read grant, and the JSON goes to a temporary file beside the target, which
 * a rename puts in place. Folder checks come before any file work, so a refused path gets no data.
 * The error names the stage: unsafePath for the caller's identity and the folders, acl for the
 * access list, write for encoding and file work.
 */
#include "policyd/service/system_policy_projection_publisher.hpp"

#include <acl/libacl.h>
#include <fcntl.h>
#include <sys/acl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/crypto/random.hpp"
#include "platform/fs/acl.hpp"
#include "platform/fs/acl_group_class.hpp"
#include "platform/fs/at.hpp"
#include "platform/fs/directory_listing.hpp"
#include "platform/fs/io.hpp"
#include "platform/json/canonical_writer.hpp"
#include "policy_shared/domain/policy_contract.hpp"
#include "policy_shared/domain/policy_session_projection.hpp"

namespace quenlith::policyd {
namespace fs = platform::fs;
namespace {

using Failure = PolicyProjectionPublisherFailure;

std::unexpected<Failure> fail(Failure failure) { return std::unexpected(failure); }

// The permission bits are `mode`, or differ only in group bits that show the mask of a named-user
// grant while the owning group itself has exactly the group bits of `mode`.
bool hasMode(int fd, const struct stat& st, mode_t mode) {
    const mode_t bits = st.st_mode & 07777;
    if (bits == mode) {
        return true;
    }
    // Outside the group bits nothing may differ, the set-id and sticky bits included: 01700 does
    // not pass for 0700.
    if ((bits & ~mode_t{070}) != (mode & ~mode_t{070})) {
        return false;
    }
    // With a named-user entry present, the group bits of the mode show the mask, not the owning
    // group. A 0700 folder after grantRead reads as 0750: the mask 5 equals the shown bits 5 and
    // the owning group's 0 equals the wanted 0, so it passes. A plain 0750 folder has no mask and
    // fails.
    const auto group = fs::accessACLGroupClass(fd);
    return group && group->hasMask && group->maskPermissions == ((bits >> 3) & 7U) &&
           group->owningGroupPermissions == ((mode >> 3) & 7U);
}

// True when the folder has no extended access-list entries and nothing in it but "." and "..".
std::expected<bool, Failure> emptyWithoutACL(int fd) {
    const auto acl = fs::extendedACLState(fd);
    if (!acl.valid) {
        return fail(Failure::unsafePath);
    }
    if (acl.hasEntries) {
        return false;
    }
    // One entry is enough to know the answer, so the listing is limited to one; a cut-off listing
    // also counts as not empty.
    const auto listing = fs::listDirectory(fd, 1);
    if (!listing) {
        return fail(Failure::unsafePath);
    }
    return listing->entries.empty() && !listing->truncated;
}

// Frees the list on every return path of grantRead. addEntry works on the address of this pointer
// because acl_create_entry may move the list, and the destructor must free the current one.
struct AclHolder {
    acl_t acl = nullptr;
    ~AclHolder() {
        if (acl != nullptr) {
            acl_free(acl);
        }
    }
};

// Adds one entry with `permissions` as an rwx digit, so 5 sets read and execute. `qualifier` is
// the user id and is needed only for ACL_USER. A failure can leave a half-filled entry behind, so
// the caller must drop the whole list.
bool addEntry(acl_t* acl, acl_tag_t tag, unsigned permissions, const uid_t* qualifier = nullptr) {
    acl_entry_t entry = nullptr;
    acl_permset_t set = nullptr;
    if (acl_create_entry(acl, &entry) != 0 || acl_set_tag_type(entry, tag) != 0 ||
        (qualifier != nullptr && acl_set_qualifier(entry, qualifier) != 0) || acl_get_permset(entry, &set) != 0 ||
        acl_clear_perms(set) != 0) {
        return false;
    }
    return !((permissions & 4) && acl_add_perm(set, ACL_READ) != 0) &&
           !((permissions & 2) && acl_add_perm(set, ACL_WRITE) != 0) &&
           !((permissions & 1) && acl_add_perm(set, ACL_EXECUTE) != 0) && acl_set_permset(entry, set) == 0;
}

// Replaces the object's access list with one that lets `uid` read it (and search it, for a folder):
// owner as the mode says, no access for the owning group and others, the user's entry and its mask.
std::expected<void, Failure> grantRead(int fd, uid_t uid, bool directory) {
    // Room for the four entries added below and the mask that acl_calc_mask creates. That mask is
    // the union of the owning group and the named user, so a folder gets 0 | 5 = 5 and a file 0 |
    // 4 = 4.
    AclHolder holder{acl_init(5)};
    if (holder.acl == nullptr) {
        return fail(Failure::acl);
    }
    const unsigned owner = directory ? 7 : 6;
    const unsigned user = directory ? 5 : 4;
    if (!addEntry(&holder.acl, ACL_USER_OBJ, owner) || !addEntry(&holder.acl, ACL_GROUP_OBJ, 0) ||
        !addEntry(&holder.acl, ACL_OTHER, 0) || !addEntry(&holder.acl, ACL_USER, user, &uid) ||
        acl_calc_mask(&holder.acl) != 0 || acl_valid(holder.acl) != 0 || acl_set_fd(fd, holder.acl) != 0) {
        return fail(Failure::acl);
    }
    return {};
}

// "/a/b" gives "/a"; "/a" and a path without any slash both give "/".
std::string parentOf(std::string_view path) {
    const auto slash = path.rfind('/');
    return slash == std::string_view::npos || slash == 0 ? std::string("/") : std::string(path.substr(0, slash));
}

} // namespace

SystemPolicyProjectionPublisher::SystemPolicyProjectionPublisher(platform::layout::Layout layout)
    : layout_(std::move(layout)) {}

std::expected<fs::UniqueFd, Failure> SystemPolicyProjectionPublisher::directory(const std::string& name, int parentFd,
                                                                                mode_t mode, bool repairInheritedGroup,
                                                                                uid_t expectedOwner,
                                                                                gid_t expectedGroup) const {
    // An existing folder is not an error, since every publish after the first one finds it there;
    // whether it is acceptable is decided on the opened descriptor below.
    const auto made = fs::mkdirAt(parentFd, name, mode);
    if (!made && made.error() != EEXIST) {
        return fail(Failure::unsafePath);
    }
    const bool created = made.has_value();
    auto fd = fs::openDirectoryAt(parentFd, name);
    if (!fd) {
        return fail(Failure::unsafePath);
    }
    const auto st = fs::statFd(fd->get());
    // This also applies to a folder just created, which belongs to the effective user, so creation
    // succeeds only when `expectedOwner` is that user.
    if (!st || !S_ISDIR(st->st_mode) || st->st_uid != expectedOwner) {
        return fail(Failure::unsafePath);
    }
    if (created) {
        // The mode given to mkdir is reduced by the umask, so it is set again explicitly.
        if (!fs::changeOwner(fd->get(), expectedOwner, expectedGroup) || !fs::changeMode(fd->get(), mode)) {
            return fail(Failure::unsafePath);
        }
    } else if (st->st_gid != expectedGroup) {
        // hasMode is not used here: a folder that already carries a grant shows mask bits and must
        // not change group.
        if (!repairInheritedGroup || (st->st_mode & 07777) != mode) {
            return fail(Failure::unsafePath);
        }
        const auto parent = fs::statFd(parentFd);
        if (!parent || parent->st_uid != expectedOwner || (parent->st_mode & 022) != 0 || st->st_gid != parent->st_gid) {
            return fail(Failure::unsafePath);
        }
        const auto empty = emptyWithoutACL(fd->get());
        if (!empty) {
            return std::unexpected(empty.error());
        }
        if (!*empty || !fs::changeOwner(fd->get(), expectedOwner, expectedGroup)) {
            return fail(Failure::unsafePath);
        }
    }
    // Reads the status again after any change, on the same descriptor that is returned, so the
    // caller gets exactly the folder that was checked. An existing folder with a wrong mode is
    // refused here.
    const auto final = fs::statFd(fd->get());
    if (!final || final->st_uid != expectedOwner || final->st_gid != expectedGroup || !hasMode(fd->get(), *final, mode)) {
        return fail(Failure::unsafePath);
    }
    return std::move(*fd);
}

std::expected<void, Failure> SystemPolicyProjectionPublisher::publish(const policy::PolicySessionProjection& projection) {
    // 1. and 2.
    if (::geteuid() != 0) {
        return fail(Failure::unsafePath);
    }
    const std::string base = layout_.resolve(policy::PolicySessionProjection::directory).string();
    auto support = fs::openDirectory(parentOf(base));
    if (!support) {
        return fail(Failure::unsafePath);
    }
    // Whoever can write to the support folder could replace the status folder in it, so group or
    // other write access is refused: 0775 & 022 leaves 020, 0755 & 022 leaves 0.
    const auto supportStatus = fs::statFd(support->get());
    if (!supportStatus || supportStatus->st_uid != 0 || (supportStatus->st_mode & 022) != 0) {
        return fail(Failure::unsafePath);
    }
    // 3. to 5.
    auto status = directory(base.substr(base.rfind('/') + 1), support->get(), 0755, true);
    if (!status) {
        return std::unexpected(status.error());
    }
    const std::uint32_t uid = projection.record().controllerUID;
    auto user = directory(std::to_string(uid), status->get(), 0700);
    if (!user) {
        return std::unexpected(user.error());
    }
    // Runs on each publish and replaces the whole list, so entries added in between do not last.
    if (auto granted = grantRead(user->get(), uid, true); !granted) {
        return granted;
    }
    // 6.
    const auto bytes = platform::json::writeCanonical(policy::toJSON(projection));
    if (!bytes || bytes->size() > static_cast<std::size_t>(policy::PolicyContract::maximumRecordBytes + 4096)) {
        return fail(Failure::write);
    }
    // 7. to 11.
    const std::string temporary = ".session-" + platform::crypto::randomUUID() + ".tmp";
    // O_EXCL makes the open fail rather than reuse an existing name. The file sits in the target's
    // own folder because a rename cannot cross file systems.
    auto file = fs::openAt(user->get(), temporary, O_WRONLY | O_CREAT | O_EXCL, 0600);
    if (!file) {
        return fail(Failure::write);
    }
    // The steps run inside a lambda so that the close and the unlink below follow each outcome.
    const auto outcome = [&]() -> std::expected<void, Failure> {
        // Must come before the grant: on a file with a mask, setting mode 0600 would clear the
        // mask and make the user's entry ineffective.
        if (!fs::changeOwner(file->get(), 0, 0) || !fs::changeMode(file->get(), 0600)) {
            return fail(Failure::write);
        }
        if (auto granted = grantRead(file->get(), uid, false); !granted) {
            return granted;
        }
        // The data is synced before the rename, so the final name does not point at content that
        // could be lost in a crash; the folder is synced afterwards to make the rename itself
        // durable.
        if (!fs::writeAll(file->get(), *bytes) || !fs::sync(file->get()) ||
            !fs::renameAt(user->get(), temporary, user->get(), std::string(fileName)) || !fs::sync(user->get())) {
            return fail(Failure::write);
        }
        return {};
    }();
    file->close();
    // Gone already after a successful rename.
    (void)fs::unlinkAt(user->get(), temporary);
    return outcome;
}

} // namespace quenlith::policyd

/*
 * Judges from a folder's already fetched status who can change what it holds, and words the reason
 * and the remedy when the answer is unacceptable. The explanation tests type, then owner, then the
 * write rule, and returns at the first that fails. It opens no folder itself; beyond the status it
 * consults only the user and group databases.
 */
#include "storage/quenlith_owner_controlled_folder.hpp"

#include <grp.h>
#include <pwd.h>

#include <fmt/format.h>

#include "platform/fs/private_group.hpp"

namespace quenlith::storage {
namespace {

// The entry lives in storage that a later lookup may overwrite, so the name is copied out. An id
// without an entry reads like "uid 501".
std::string userName(uid_t uid) {
    const passwd* entry = ::getpwuid(uid);
    return entry != nullptr && entry->pw_name != nullptr ? std::string(entry->pw_name) : "uid " + std::to_string(uid);
}

std::string groupName(gid_t gid) {
    const group* entry = ::getgrgid(gid);
    return entry != nullptr && entry->gr_name != nullptr ? std::string(entry->gr_name) : "gid " + std::to_string(gid);
}

std::string joined(const std::vector<std::string>& names) {
    std::string text;
    for (const auto& name : names) {
        text += (text.empty() ? "" : ", ") + name;
    }
    return text;
}

} // namespace

// A root folder with mode 1777 passes, while the same mode under another owner does not. Mode 0775
// passes only if the group is the owner's private one; the group is looked up only when group
// write is set and write for others is not.
bool isOwnerControlledFolder(const struct stat& folder) {
    const bool stickyRootFolder = folder.st_uid == 0 && (folder.st_mode & S_ISVTX) != 0;
    const bool groupWrite = (folder.st_mode & S_IWGRP) != 0;
    const bool othersWrite = (folder.st_mode & S_IWOTH) != 0 ||
                             (groupWrite && !platform::fs::isPrivateGroupOf(folder.st_uid, folder.st_gid));
    return !othersWrite || stickyRootFolder;
}

// An empty path becomes '' so that it remains an argument. A single quote closes the quoting, adds
// an escaped quote and reopens it: it's becomes 'it'\''s'.
std::string shellQuoted(const std::string& path) {
    const bool plain = !path.empty() && path.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ"
                                                               "0123456789/._-+,:@%") == std::string::npos;
    if (plain) {
        return path;
    }
    std::string quoted = "'";
    for (const char c : path) {
        quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    }
    return quoted + "'";
}

std::string unsafeFolderExplanation(const std::string& path, const struct stat& folder, uid_t user) {
    const std::string owner = userName(folder.st_uid);
    const std::string group = groupName(folder.st_gid);
    const std::string what = fmt::format("the folder {} (owner {}, group {}, mode {:04o})", path, owner, group,
                                         folder.st_mode & 07777);
    const std::string quoted = shellQuoted(path);
    if (!S_ISDIR(folder.st_mode)) {
        return fmt::format("{} is not a folder ({}). Put a folder of {} there instead.", path,
                           S_ISLNK(folder.st_mode) ? "it is a symbolic link" : "it is a file", userName(user));
    }
    // Comes before the write rule, because a foreign owner can change the folder even at mode
    // 0755.
    if (folder.st_uid != 0 && folder.st_uid != user) {
        return fmt::format("{} belongs to {}, so {} could change what it holds. As root, give it to {}: "
                           "`chown {} {}`.",
                           what, owner, owner, userName(user), userName(user), quoted);
    }
    if (isOwnerControlledFolder(folder)) {
        return {};
    }
    // Clears only the write bits of group and others and keeps the rest: 0775 becomes 0755, and
    // 2777 becomes 2755.
    const mode_t mended = folder.st_mode & 07777 & ~static_cast<mode_t>(S_IWGRP | S_IWOTH);
    const std::string remedy = fmt::format("`chmod {:04o} {}`", mended, quoted);
    if ((folder.st_mode & S_IWOTH) != 0) {
        return fmt::format("{} can be changed by every user of this machine. Let only its owner change it: {}.",
                           what, remedy);
    }
    // At this point group write is set, write for others is not, and the group is not the owner's
    // private one, so only the group remains to be explained.
    const auto others = platform::fs::otherMembersOf(folder.st_uid, folder.st_gid);
    std::string who;
    if (!others) {
        who = fmt::format("by whoever belongs to its group {} (the group's members cannot be read)", group);
    } else if (!others->empty()) {
        // An unreadable member list and an empty one are told apart: the first leaves the members
        // unknown, the second names nobody, so the text points at the group itself.
        who = fmt::format("through its group {} by {}", group, joined(*others));
    } else {
        who = fmt::format("through its group {}, which is not {}'s own group", group, owner);
    }
    return fmt::format("{} can be changed {}. Let only its owner change it: {}.", what, who, remedy);
}

} // namespace quenlith::storage

#include "storage/quenlith_owner_controlled_folder.hpp"

#include "platform/fs/private_group.hpp"

namespace quenlith::storage {

bool isOwnerControlledFolder(const struct stat& folder) {
    const bool stickyRootFolder = folder.st_uid == 0 && (folder.st_mode & S_ISVTX) != 0;
    const bool groupWrite = (folder.st_mode & S_IWGRP) != 0;
    const bool othersWrite = (folder.st_mode & S_IWOTH) != 0 ||
                             (groupWrite && !platform::fs::isPrivateGroupOf(folder.st_uid, folder.st_gid));
    return !othersWrite || stickyRootFolder;
}

} // namespace quenlith::storage

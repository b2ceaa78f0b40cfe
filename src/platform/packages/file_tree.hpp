#pragma once

#include <string>

#include "platform/fs/result.hpp"

namespace quenlith::platform::packages {

// Removes everything inside the folder open at `folderFd`, never following a symbolic link (a link is
// removed as itself). Folders nested deeper than 256 levels fail with ELOOP.
fs::Result<void> removeFolderContents(int folderFd);

// Removes the entry `name` of the folder open at `parentFd`: a file or link, or a folder with
// everything in it. A missing entry is fine.
fs::Result<void> removeTree(int parentFd, const std::string& name);

// Flushes the entry `name` of the folder open at `parentFd` to stable storage: a file, or a folder with
// every file and folder in it (each before the folder holding it), never following a symbolic link
// (a link or special file is only an entry, flushed with its folder). Folders nested deeper than 256 levels fail with ELOOP. The
// entry's own name in `parentFd` is the caller's to flush.
fs::Result<void> syncTree(int parentFd, const std::string& name);

} // namespace quenlith::platform::packages

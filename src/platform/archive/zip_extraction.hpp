#pragma once

#include <expected>
#include <filesystem>
#include <string>

namespace quenlith::platform::archive {

// Extracts the zip archive at `archive` into the folder `destination` (made, with its parents, when
// missing), as the platform's "ditto -x -k" does: regular files with their permission bits (set-user,
// set-group and sticky bits dropped), folders, and symbolic links as links; files belong to the
// caller. Every entry passes EntryRules (symbolic links allowed) in a first reading of the whole
// archive before anything is written, and the writing applies libarchive's own secure-extraction
// checks again, so a refused archive leaves nothing outside the destination (and, when refused in
// the first reading, nothing at all). Existing files of the same names are replaced. (A FIFO entry
// never becomes a FIFO: libarchive's zip reader reads it as a regular file, and so it is written.)
//
// Works in the destination as the process's working directory and restores the previous one before
// it returns: call it from a single-threaded program (the ditto stand-in).
std::expected<void, std::string> extractZipArchive(const std::filesystem::path& archive,
                                                   const std::filesystem::path& destination);

} // namespace quenlith::platform::archive

#pragma once

#include <expected>
#include <filesystem>
#include <string>

namespace quenlith::platform::archive {

// Extracts the tar archive at `archive` (ustar, pax or GNU; uncompressed or zstd-compressed) into
// the folder `destination` (made, with its parents, when missing). Only regular files and folders
// are written: every entry passes EntryRules without symbolic links (so absolute names, "..", links,
// hard links and devices refuse the whole archive) in a first reading before anything is written.
// Everything is written relative to descriptors opened without following links: folders 0700 and
// files 0600 of the caller, a file never replaces an existing one. Safe to call from any thread.
std::expected<void, std::string> extractTarArchive(const std::filesystem::path& archive,
                                                   const std::filesystem::path& destination);

} // namespace quenlith::platform::archive

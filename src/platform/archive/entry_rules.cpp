/*
 * Decides whether an archive entry may be extracted, from its name, its kind and the entries
 * admitted before it. admit first reduces the name to a plain relative path, then refuses unwanted
 * kinds, and last compares the path with those recorded in seen_. Since each admission adds to
 * that record, entries must be offered in archive order, once per pass.
 */
#include "platform/archive/entry_rules.hpp"

#include <archive_entry.h>

#include <vector>

namespace quenlith::platform::archive {

EntryKind kindOf(struct archive_entry* entry) {
    switch (archive_entry_filetype(entry)) {
    case AE_IFREG:
        return EntryKind::file;
    case AE_IFDIR:
        return EntryKind::folder;
    case AE_IFLNK:
        return EntryKind::symbolicLink;
    default:
        return EntryKind::other;
    }
}

// Splits at slashes and drops empty and "." parts, so "./a//b/" becomes "a/b" and "./" becomes
// empty. A ".." part is refused wherever it stands, even in "a/../b", which would stay inside.
std::expected<std::string, std::string> normalisedEntryName(std::string_view name) {
    if (name.empty()) {
        return std::unexpected("an entry has no name");
    }
    if (name.front() == '/') {
        return std::unexpected("an entry has an absolute name: " + std::string(name));
    }
    std::string normalised;
    std::size_t start = 0;
    // The bound includes name.size() so that a trailing slash yields one last empty part; start
    // then becomes size + 1 and the loop ends.
    while (start <= name.size()) {
        const auto end = std::min(name.find('/', start), name.size());
        const auto part = name.substr(start, end - start);
        if (part == "..") {
            return std::unexpected("an entry's name leads out of the destination: " + std::string(name));
        }
        if (!part.empty() && part != ".") {
            if (!normalised.empty()) {
                normalised += '/';
            }
            normalised += part;
        }
        start = end + 1;
    }
    return normalised;
}

std::expected<std::string, std::string> EntryRules::admit(std::string_view name, EntryKind kind, bool hardLink) {
    auto normalised = normalisedEntryName(name);
    if (!normalised) {
        return normalised;
    }
    const std::string& path = *normalised;
    // Tested apart from the kind, because libarchive reports a hard link separately from the file
    // type.
    if (hardLink) {
        return std::unexpected("an entry is a hard link: " + path);
    }
    if (kind == EntryKind::other || (kind == EntryKind::symbolicLink && !symbolicLinks_)) {
        return std::unexpected("an entry is neither a file nor a folder" +
                               std::string(symbolicLinks_ ? " nor a symbolic link" : "") + ": " + path);
    }
    if (path.empty()) {
        if (kind != EntryKind::folder) {
            return std::unexpected("an entry names the destination itself");
        }
        return path;
    }
    // Looks up each proper parent: for "a/b/c" these are "a" and "a/b". Writing below an extracted
    // link would follow it to wherever it points.
    for (auto slash = path.find('/'); slash != std::string::npos; slash = path.find('/', slash + 1)) {
        const auto parent = seen_.find(std::string_view(path).substr(0, slash));
        if (parent != seen_.end() && parent->second != EntryKind::folder) {
            return std::unexpected("an entry lies below an extracted " +
                                   std::string(parent->second == EntryKind::symbolicLink ? "link" : "file") + ": " +
                                   path);
        }
    }
    // Folders made on the way count as extracted folders: no later entry may replace them.
    for (auto slash = path.find('/'); slash != std::string::npos; slash = path.find('/', slash + 1)) {
        // emplace leaves an existing record as it is. After "a/b", the folder "a" is on record, so
        // a later file named "a" is refused.
        seen_.emplace(path.substr(0, slash), EntryKind::folder);
    }
    const auto [it, inserted] = seen_.emplace(path, kind);
    // A repeated path passes only when both are folders, as when "a/b" comes before the entry for
    // "a" itself.
    if (!inserted && !(kind == EntryKind::folder && it->second == EntryKind::folder)) {
        return std::unexpected("an entry names a path extracted before: " + path);
    }
    return path;
}

} // namespace quenlith::platform::archive

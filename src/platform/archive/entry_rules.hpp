#pragma once

#include <expected>
#include <map>
#include <string>
#include <string_view>

struct archive_entry;

namespace quenlith::platform::archive {

// What an archive entry is, as far as extraction cares.
enum class EntryKind { file, folder, symbolicLink, other };

// The kind of an entry as the archive library reports its file type.
EntryKind kindOf(::archive_entry* entry);

// The rules every entry of an extracted archive must pass before anything is written, so a refused
// archive never reaches outside its destination:
// - a relative name: not absolute, no ".." component; "." components, repeated and trailing slashes
//   are dropped ("./a//b/" is "a/b");
// - a regular file, a folder or (when allowed) a symbolic link: devices, FIFOs, sockets and hard
//   links are refused;
// - no path through an entry that is not a folder: nothing is written through an extracted link, and
//   nothing below an extracted file;
// - a name appears once, except a folder named again as a folder.
class EntryRules {
public:
    explicit EntryRules(bool symbolicLinks) : symbolicLinks_(symbolicLinks) {}

    // The entry's normalised name, or why it is refused. An empty answer is the destination itself (a
    // "." folder entry), which the caller skips.
    std::expected<std::string, std::string> admit(std::string_view name, EntryKind kind, bool hardLink);

private:
    bool symbolicLinks_;
    std::map<std::string, EntryKind, std::less<>> seen_;
};

// The normalised relative form of an entry name, or no value for an absolute name or one with "..".
std::expected<std::string, std::string> normalisedEntryName(std::string_view name);

} // namespace quenlith::platform::archive

#pragma once

#include <expected>
#include <memory>
#include <string>

#include "platform/archive/entry_rules.hpp"

struct archive;
struct archive_entry;

namespace quenlith::platform::archive {

// What the tar and the zip extraction both do with a libarchive reader: own it, word its failures, and
// walk its entries through EntryRules.

struct ReadFree {
    void operator()(struct archive* a) const;
};
using Reader = std::unique_ptr<struct archive, ReadFree>;

// `what`, followed by libarchive's own message about `a` when it has one.
std::string problem(struct archive* a, const std::string& what);

// A reader of the archive open at `fd`, from its first byte; each extraction opens its own format.
using OpenReader = std::expected<Reader, std::string> (*)(int fd);

struct Admitted {
    struct archive_entry* entry = nullptr; // none at the end of the archive
    std::string name;                      // normalised; empty for the destination itself
};

// The next entry of `reader`, admitted by `rules`. A symbolic link (where the rules admit links at all)
// must name a target.
std::expected<Admitted, std::string> nextEntry(struct archive* reader, EntryRules& rules);

// The first reading, of a reader `open` makes on `fd`: every entry must pass before anything is written.
std::expected<void, std::string> checkEntries(int fd, OpenReader open, bool symbolicLinks);

} // namespace quenlith::platform::archive

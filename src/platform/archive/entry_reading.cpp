/*
 * Walks a libarchive reader header by header and puts each entry through EntryRules before handing
 * it on. checkEntries makes a whole pass this way without extracting anything and stops at the
 * first refusal. The rules object remembers the names it has admitted, so one object must serve a
 * whole pass and a new pass needs a fresh one.
 */
#include "platform/archive/entry_reading.hpp"

#include <archive.h>
#include <archive_entry.h>

#include <utility>

namespace quenlith::platform::archive {

void ReadFree::operator()(struct archive* a) const { archive_read_free(a); }

std::string problem(struct archive* a, const std::string& what) {
    const char* text = archive_error_string(a);
    return what + (text != nullptr ? std::string(": ") + text : std::string());
}

std::expected<Admitted, std::string> nextEntry(struct archive* reader, EntryRules& rules) {
    struct archive_entry* entry = nullptr;
    const int status = archive_read_next_header(reader, &entry);
    if (status == ARCHIVE_EOF) {
        return Admitted{};
    }
    // A warning still leaves a usable header, so only harsher results end the walk.
    if (status != ARCHIVE_OK && status != ARCHIVE_WARN) {
        return std::unexpected(problem(reader, "the archive is damaged"));
    }
    const char* name = archive_entry_pathname(entry);
    const EntryKind kind = kindOf(entry);
    // A missing name is passed as empty, which admit refuses.
    auto admitted = rules.admit(name != nullptr ? name : "", kind, archive_entry_hardlink(entry) != nullptr);
    if (!admitted) {
        return std::unexpected(admitted.error());
    }
    if (kind == EntryKind::symbolicLink) {
        const char* target = archive_entry_symlink(entry);
        if (target == nullptr || target[0] == '\0') {
            return std::unexpected("a symbolic link has no target: " + *admitted);
        }
    }
    // The entry belongs to the reader, which reuses it for the next header, so it must be used
    // before the next call.
    return Admitted{entry, std::move(*admitted)};
}

std::expected<void, std::string> checkEntries(int fd, OpenReader open, bool symbolicLinks) {
    auto reader = open(fd);
    if (!reader) {
        return std::unexpected(reader.error());
    }
    EntryRules rules(symbolicLinks);
    for (;;) {
        auto next = nextEntry(reader->get(), rules);
        if (!next) {
            return std::unexpected(next.error());
        }
        if (next->entry == nullptr) {
            return {};
        }
        // Unlike for a header, even a warning here fails the check.
        if (archive_read_data_skip(reader->get()) != ARCHIVE_OK) {
            return std::unexpected(problem(reader->get(), "the archive is damaged"));
        }
    }
}

} // namespace quenlith::platform::archive

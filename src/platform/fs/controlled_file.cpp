/*
 * Reads a file only after the owner and mode of every folder on the way to it have been checked.
 * The relative path is split into names first, then a loop holds one open folder at a time, checks
 * it through its descriptor and opens the next name relative to it. The file itself passes the
 * same check before its bytes are read. `walked` follows along only to name the failing place in
 * the error.
 */
#include "platform/fs/controlled_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <vector>

#include "platform/fs/at.hpp"
#include "platform/fs/io.hpp"

namespace quenlith::platform::fs {
namespace {

bool ownerMayBeTrusted(const struct stat& st) { return st.st_uid == 0 || st.st_uid == ::geteuid(); }

// Octal 022 is the write bit of group and others: 0644 gives 0, while 0664 gives 020 and is
// refused.
bool writableByOthers(const struct stat& st) { return (st.st_mode & 022) != 0; }

std::string errnoText(int error) { return std::strerror(error); }

} // namespace

std::expected<std::string, std::string> readControlledFile(const std::filesystem::path& root,
                                                          const std::filesystem::path& relative, std::size_t maxBytes) {
    std::vector<std::string> components;
    for (const auto& part : relative) {
        // Path iteration yields "/" for a leading slash and an empty part for a trailing one, so
        // "/a/./b/" becomes a, b below the root.
        if (part.empty() || part == "." || part == "/") {
            continue;
        }
        components.push_back(part.string());
    }
    if (components.empty()) {
        return std::unexpected("no file named below " + root.string());
    }
    auto current = openDirectory(root.string());
    if (!current) {
        return std::unexpected("the root folder cannot be opened: " + errnoText(current.error()));
    }
    std::string walked = root.string();
    for (std::size_t i = 0;; ++i) {
        auto st = statFd(current->get());
        if (!st) {
            return std::unexpected("cannot inspect " + walked + ": " + errnoText(st.error()));
        }
        if (!ownerMayBeTrusted(*st) || writableByOthers(*st)) {
            return std::unexpected(walked + " could be written by another user");
        }
        // The last name is the file, so the loop ends with its folder checked and open. For a/b/c
        // it checks the root, a and b, and stops at i = 2.
        if (i + 1 == components.size()) {
            break;
        }
        auto next = openDirectoryAt(current->get(), components[i]);
        if (!next) {
            return std::unexpected("cannot open " + walked + "/" + components[i] + ": " + errnoText(next.error()));
        }
        walked += "/" + components[i];
        current = std::move(next);
    }
    walked += "/" + components.back();
    // O_NONBLOCK keeps the open of a FIFO from waiting for a writer; the type check below then
    // refuses it.
    auto file = openAt(current->get(), components.back(), O_RDONLY | O_NONBLOCK);
    if (!file) {
        return std::unexpected("cannot open " + walked + ": " + errnoText(file.error()));
    }
    auto st = statFd(file->get());
    if (!st) {
        return std::unexpected("cannot inspect " + walked + ": " + errnoText(st.error()));
    }
    if (!S_ISREG(st->st_mode) || !ownerMayBeTrusted(*st) || writableByOthers(*st)) {
        return std::unexpected(walked + " is not a regular file that only its owner could write");
    }
    // The reported size is only a buffer hint; readAll enforces `maxBytes` while reading.
    auto bytes = readAll(file->get(), maxBytes, static_cast<std::size_t>(st->st_size));
    if (!bytes) {
        return std::unexpected("cannot read " + walked + ": " + errnoText(bytes.error()));
    }
    return std::move(*bytes);
}

} // namespace quenlith::platform::fs

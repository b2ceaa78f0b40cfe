#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace quenlith::testing {

// One entry of a test tar archive, written exactly as given (names are not normalised, so a test
// can write absolute names, "..", links and devices that no well-behaved packer would).
struct TarEntry {
    enum class Kind { file, folder, symbolicLink, hardLink, fifo, characterDevice };
    std::string name;
    Kind kind = Kind::file;
    std::string content;                            // a file's bytes
    std::optional<std::filesystem::path> contentOf; // or the bytes of this file
    std::string target;                             // a link's target

    static TarEntry file(std::string name, std::string content) {
        return {std::move(name), Kind::file, std::move(content), std::nullopt, {}};
    }
    static TarEntry fileFrom(std::string name, std::filesystem::path source) {
        return {std::move(name), Kind::file, {}, std::move(source), {}};
    }
    static TarEntry folder(std::string name) { return {std::move(name), Kind::folder, {}, std::nullopt, {}}; }
    static TarEntry link(std::string name, Kind kind, std::string target) {
        return {std::move(name), kind, {}, std::nullopt, std::move(target)};
    }
    static TarEntry special(std::string name, Kind kind) { return {std::move(name), kind, {}, std::nullopt, {}}; }
};

// Writes a pax tar archive of `entries` in order, zstd-compressed when asked. Throws on failure.
void writeTar(const std::filesystem::path& path, const std::vector<TarEntry>& entries, bool zstd = false);

} // namespace quenlith::testing

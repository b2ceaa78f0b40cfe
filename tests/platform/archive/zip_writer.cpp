/*
 * Builds a zip archive in memory in one pass over the entries. Each entry adds a local header, its
 * name and its content to the output, and a matching record to a separate central directory, which
 * is appended at the end and followed by the closing record. Names and modes are written as given,
 * with no check.
 */
#include "zip_writer.hpp"

#include <array>
#include <cstdint>

namespace quenlith::testing::archive {
namespace {

// Table-driven CRC-32 with the reflected polynomial; the table is built on the first call. Empty
// content gives 0.
std::uint32_t crc32(const std::string& bytes) {
    static const auto table = [] {
        std::array<std::uint32_t, 256> t{};
        for (std::uint32_t i = 0; i < 256; ++i) {
            std::uint32_t c = i;
            for (int k = 0; k < 8; ++k) {
                c = (c & 1) != 0 ? 0xEDB88320u ^ (c >> 1) : c >> 1;
            }
            t[i] = c;
        }
        return t;
    }();
    std::uint32_t crc = 0xFFFFFFFFu;
    for (unsigned char b : bytes) {
        crc = table[(crc ^ b) & 0xFF] ^ (crc >> 8);
    }
    return crc ^ 0xFFFFFFFFu;
}

// Low byte first, as zip requires: 0x21 becomes 21 00. Bits above the lower 16 are dropped.
void put16(std::string& out, std::uint32_t v) {
    out += static_cast<char>(v & 0xFF);
    out += static_cast<char>((v >> 8) & 0xFF);
}
// Low half first, so 0x04034b50 comes out as 50 4b 03 04, the "PK" signature.
void put32(std::string& out, std::uint32_t v) {
    put16(out, v & 0xFFFF);
    put16(out, v >> 16);
}

// Version 2.0; the same fields open the local and the central header after their own leading ones.
void common(std::string& out, const ZipEntry& entry) {
    put16(out, 20);         // version needed
    put16(out, 0);          // flags
    put16(out, 0);          // stored
    put16(out, 0);          // time
    put16(out, 0x21);       // date: 1980-01-01
    put32(out, crc32(entry.content));
    put32(out, static_cast<std::uint32_t>(entry.content.size()));
    put32(out, static_cast<std::uint32_t>(entry.content.size()));
    put16(out, static_cast<std::uint32_t>(entry.name.size()));
    put16(out, 0);          // extra field length
}

} // namespace

std::string zipArchive(const std::vector<ZipEntry>& entries) {
    std::string out;
    std::string central;
    for (const auto& entry : entries) {
        // Taken before the local header is written, since the central record must point at that
        // header's first byte.
        const auto offset = static_cast<std::uint32_t>(out.size());
        put32(out, 0x04034b50);
        common(out, entry);
        out += entry.name;
        out += entry.content;

        put32(central, 0x02014b50);
        put16(central, (3u << 8) | 20); // made by Unix
        common(central, entry);
        put16(central, 0);             // comment length
        put16(central, 0);             // disk
        put16(central, 0);             // internal attributes
        // Unix hosts keep the mode in the upper half of the external attributes: S_IFREG | 0644 is
        // 0x81A4 and is stored as 0x81A40000.
        put32(central, static_cast<std::uint32_t>(entry.mode) << 16);
        put32(central, offset);
        central += entry.name;
    }
    // Must be read before the directory is appended, or it would point past it.
    const auto centralOffset = static_cast<std::uint32_t>(out.size());
    out += central;
    put32(out, 0x06054b50);
    put16(out, 0);
    put16(out, 0);
    put16(out, static_cast<std::uint32_t>(entries.size()));
    put16(out, static_cast<std::uint32_t>(entries.size()));
    put32(out, static_cast<std::uint32_t>(central.size()));
    put32(out, centralOffset);
    put16(out, 0);
    return out;
}

} // namespace quenlith::testing::archive

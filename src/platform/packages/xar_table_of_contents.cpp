/*
 * Bounds the table of contents of a xar archive before it is parsed, by comparing the sizes its
 * header names with a limit, the file and the real inflated amount. The table is inflated in small
 * pieces that are counted and thrown away, so memory use stays fixed however strongly the data is
 * compressed. Success says nothing about the XML inside, which is not looked at.
 */
#include "platform/packages/xar_table_of_contents.hpp"

#include <zlib.h>

#include <algorithm>
#include <array>
#include <memory>
#include <vector>

namespace quenlith::platform::packages {
namespace {

constexpr std::size_t kHeaderBytes = 28;
constexpr std::uint32_t kMagic = 0x78617221; // "xar!"

// The most significant byte comes first: 00 00 01 2C gives 1 * 256 + 44 = 300. `width` may be at
// most 8, or the upper bytes are shifted out.
std::uint64_t bigEndian(const unsigned char* p, std::size_t width) {
    std::uint64_t value = 0;
    for (std::size_t i = 0; i < width; ++i) {
        value = value << 8 | p[i];
    }
    return value;
}

// `why` continues the sentence, so it has to start with a verb.
PackageError refused(PackageErrorCode code, const std::string& why) {
    return PackageError{code, "the package's table of contents " + why};
}

// Releases zlib's internal buffers but not the z_stream itself, which lives on the stack.
struct InflateEnd {
    void operator()(z_stream* stream) const { inflateEnd(stream); }
};

} // namespace

std::expected<void, PackageError> checkXarTableOfContents(const ByteSource& archive) {
    std::array<unsigned char, kHeaderBytes> header{};
    const auto read = archive.readAt(header.data(), header.size(), 0);
    if (!read) {
        return std::unexpected(systemPackageError("cannot read the package", read.error()));
    }
    // Input too short for a header or without the magic passes, because there is no xar table here
    // to measure; success therefore does not mean the input is a xar archive.
    if (*read < header.size() || bigEndian(header.data(), 4) != kMagic) {
        return {};
    }
    const std::uint64_t compressed = bigEndian(header.data() + 8, 8);
    const std::uint64_t inflated = bigEndian(header.data() + 16, 8);
    if (inflated > kMaximumTableOfContentsBytes) {
        return std::unexpected(refused(PackageErrorCode::tooLarge, "is larger than 4 MiB"));
    }
    // libarchive reads the table right after the header's fixed part, whatever size the header names.
    if (compressed > archive.size() - kHeaderBytes) {
        return std::unexpected(refused(PackageErrorCode::malformedArchive, "runs past the end of the package"));
    }
    z_stream stream{};
    if (inflateInit(&stream) != Z_OK) {
        return std::unexpected(refused(PackageErrorCode::ioError, "cannot be inflated"));
    }
    // Created only after inflateInit has succeeded, and from then on covers every return below.
    const std::unique_ptr<z_stream, InflateEnd> ending(&stream);
    std::vector<unsigned char> in(1 << 16);
    std::vector<unsigned char> out(1 << 16);
    std::uint64_t offset = kHeaderBytes;
    std::uint64_t left = compressed;
    std::uint64_t total = 0;
    int status = Z_OK;
    while (left > 0 && status != Z_STREAM_END) {
        const auto got = archive.readAt(in.data(), static_cast<std::size_t>(std::min<std::uint64_t>(left, in.size())), offset);
        if (!got) {
            return std::unexpected(systemPackageError("cannot read the package", got.error()));
        }
        if (*got == 0) {
            return std::unexpected(refused(PackageErrorCode::malformedArchive, "runs past the end of the package"));
        }
        offset += *got;
        left -= *got;
        stream.next_in = in.data();
        stream.avail_in = static_cast<uInt>(*got);
        // One input chunk can expand to many output buffers, so inflate is called repeatedly until
        // the chunk is used up.
        while (stream.avail_in > 0 && status != Z_STREAM_END) {
            stream.next_out = out.data();
            stream.avail_out = static_cast<uInt>(out.size());
            status = inflate(&stream, Z_NO_FLUSH);
            if (status != Z_OK && status != Z_STREAM_END) {
                return std::unexpected(refused(PackageErrorCode::malformedArchive, "does not inflate"));
            }
            // Adds what this call produced; the next call overwrites the buffer. If the header
            // names 100000 bytes, a first full buffer of 65536 passes and a second one, making
            // 131072, is refused, so the excess is at most one buffer.
            total += out.size() - stream.avail_out;
            if (total > inflated) {
                return std::unexpected(refused(PackageErrorCode::tooLarge, "inflates beyond the size its header names"));
            }
        }
    }
    return {};
}

} // namespace quenlith::platform::packages

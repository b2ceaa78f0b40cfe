/*
 * Finds a signature document appended to an executable by working back from the end of the file:
 * the footer first, then the length it holds, then the document in front of it. trailerFooter lays
 * out the same 16 bytes that readExecutableTrailer takes apart, so the two must change together.
 */
#include "platform/codesign/executable_trailer.hpp"

#include <cstring>

#include "platform/fs/io.hpp"

namespace quenlith::platform::codesign {

namespace fs = platform::fs;

std::expected<std::optional<ExecutableTrailer>, CodeSigningError> readExecutableTrailer(int fd,
                                                                                     std::uint64_t fileSize) {
    // A file too short for a footer has no trailer, which is not an error. The test also keeps the
    // subtraction below from wrapping.
    if (fileSize < kTrailerFooterBytes) {
        return std::optional<ExecutableTrailer>();
    }
    auto footer = fs::readExactlyAt(fd, fileSize - kTrailerFooterBytes, kTrailerFooterBytes);
    if (!footer) {
        return std::unexpected(CodeSigningError{CodeSigningErrorCode::ioError,
                                                std::string("cannot read the executable: ") + std::strerror(footer.error())});
    }
    if (std::string_view(*footer).substr(8) != kTrailerMagic) {
        return std::optional<ExecutableTrailer>();
    }
    std::uint64_t length = 0;
    // Little-endian, so the highest byte is taken first: 2C 01 and six zero bytes give 0x012C, or
    // 300.
    for (int i = 7; i >= 0; --i) {
        length = (length << 8) | static_cast<unsigned char>((*footer)[static_cast<std::size_t>(i)]);
    }
    // The cap is tested before the sum, which therefore cannot overflow. An image of no bytes is
    // refused too: in a file of 1000 bytes, length 200 leaves an image of 784, while length 984
    // fails.
    if (length == 0 || length > kMaximumTrailerDocumentBytes || length + kTrailerFooterBytes >= fileSize) {
        return std::unexpected(CodeSigningError{CodeSigningErrorCode::malformedSignature,
                                                "the signature is malformed: the executable's trailer does not fit"});
    }
    const std::uint64_t imageSize = fileSize - kTrailerFooterBytes - length;
    auto document = fs::readExactlyAt(fd, imageSize, static_cast<std::size_t>(length));
    if (!document) {
        return std::unexpected(CodeSigningError{CodeSigningErrorCode::ioError,
                                                std::string("cannot read the executable: ") + std::strerror(document.error())});
    }
    return std::optional<ExecutableTrailer>(ExecutableTrailer{imageSize, std::move(*document)});
}

std::string trailerFooter(std::size_t documentSize) {
    std::string footer(8, '\0');
    std::uint64_t length = documentSize;
    for (std::size_t i = 0; i < 8; ++i) {
        footer[i] = static_cast<char>(length & 0xff);
        length >>= 8;
    }
    footer.append(kTrailerMagic);
    return footer;
}

bool isELFImage(std::string_view firstBytes) { return firstBytes.starts_with("\x7f" "ELF"); }

} // namespace quenlith::platform::codesign

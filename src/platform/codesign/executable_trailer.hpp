#pragma once

#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "platform/codesign/code_signing_error.hpp"

namespace quenlith::platform::codesign {

// A single executable carries its signature after its ELF image, where the loader never looks:
//   [image bytes][signature document][document length, 8 bytes little-endian]["QNLCSIG1"]
// The executable's digest covers the image bytes only.
inline constexpr std::string_view kTrailerMagic = "QNLCSIG1";
inline constexpr std::size_t kTrailerFooterBytes = 16;
inline constexpr std::size_t kMaximumTrailerDocumentBytes = 1 << 20;

struct ExecutableTrailer {
    std::uint64_t imageSize = 0; // bytes before the signature document
    std::string document;        // the signature document
    friend bool operator==(const ExecutableTrailer&, const ExecutableTrailer&) = default;
};

// Reads the trailer of the file open at `fd` (of `fileSize` bytes) with positioned reads. No value
// when the file ends without the magic; an error when a trailer is announced but does not fit.
std::expected<std::optional<ExecutableTrailer>, CodeSigningError> readExecutableTrailer(int fd, std::uint64_t fileSize);

// The footer that follows `document`.
std::string trailerFooter(std::size_t documentSize);

// The first four bytes of an ELF image.
bool isELFImage(std::string_view firstBytes);

} // namespace quenlith::platform::codesign

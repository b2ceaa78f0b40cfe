/*
 * Turns the information about one piece of signed code into display lines, in a fixed order and
 * without printing them. Only the executable line appears at verbosity 0, and levels above 1 add
 * nothing further.
 */
#include "codesign_display.hpp"

#include <ctime>

namespace quenlith::tools::codesign {
namespace {

// Formats seconds since the epoch in UTC, whatever the local time zone: 0 gives
// 1970-01-01T00:00:00Z. That is 20 characters and a terminator, within the 32-byte buffer.
std::string utcTime(std::int64_t seconds) {
    const std::time_t t = static_cast<std::time_t>(seconds);
    std::tm tm{};
    gmtime_r(&t, &tm);
    char buffer[32];
    std::strftime(buffer, sizeof buffer, "%Y-%m-%dT%H:%M:%SZ", &tm);
    return buffer;
}

} // namespace

std::vector<std::string> displayLines(const platform::codesign::CodeInformation& code, int verbosity) {
    using platform::codesign::CodeFormat;
    std::vector<std::string> lines;
    lines.push_back("Executable=" + code.mainExecutable.string());
    if (verbosity < 1) {
        return lines;
    }
    lines.push_back("Identifier=" + code.identifier.value_or(""));
    lines.push_back(code.format == CodeFormat::bundle ? "Format=bundle with ELF" : "Format=ELF executable");
    lines.push_back("CodeDirectory v=1 hashes=sha256 location=embedded");
    lines.push_back("Hash type=sha256 size=32");
    lines.push_back("CDHash=" + code.cdhashHex());
    lines.push_back("Signature size=64");
    if (code.leafCertificate) {
        lines.push_back("Authority=" + code.leafCertificate->subject);
    }
    if (code.anchor) {
        lines.push_back("Authority=" + code.anchor->subject);
    }
    if (code.signingTime) {
        lines.push_back("Timestamp=" + utcTime(*code.signingTime));
    }
    // Only an object counts as a bound plist: one with three keys prints 3, an empty one prints 0.
    if (code.infoPlist.is_object()) {
        lines.push_back("Info.plist entries=" + std::to_string(code.infoPlist.size()));
    } else {
        lines.push_back("Info.plist=not bound");
    }
    lines.push_back("TeamIdentifier=" + code.teamIdentifier.value_or("not set"));
    return lines;
}

} // namespace quenlith::tools::codesign

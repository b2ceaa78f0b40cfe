// The xcrun stand-in with its one tool, stapler:
//
//   xcrun stapler staple --anchor <anchor key file> <bundle>
//       staples a notarisation ticket for the bundle's current signature, signed with the anchor key
//       (the build and tests hold such keys; the ticket counts only where the anchor is trusted).
//   xcrun stapler validate <bundle>
//       0 only when the bundle is signed, strictly valid, and its stapled ticket names its current
//       cdhash and is signed by an anchor of the trust file (QUENLITH_ROOT's).
//
// Lines go to standard output as the platform tool writes them, problems to standard error. Exit
// status 0 when the action worked, 1 when it did not, 2 for an unusable command line.

#include <fcntl.h>

#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "platform/codesign/code_signing.hpp"
#include "platform/codesign/notarisation_ticket.hpp"
#include "platform/codesign/signing_identity.hpp"
#include "platform/fs/at.hpp"
#include "platform/fs/io.hpp"
#include "platform/layout/layout.hpp"

namespace cs = quenlith::platform::codesign;
namespace fs = quenlith::platform::fs;

namespace {

int usage(const std::string& problem) {
    std::fprintf(stderr,
                 "xcrun: %s\n"
                 "Usage: xcrun stapler staple --anchor <anchor key file> <bundle>\n"
                 "       xcrun stapler validate <bundle>\n",
                 problem.c_str());
    return 2;
}

std::optional<cs::AnchorKey> readAnchor(const std::string& path) {
    auto fd = fs::openAt(AT_FDCWD, path, O_RDONLY);
    auto bytes = fd ? fs::readAll(fd->get(), 1 << 16) : std::unexpected(fd.error());
    if (!bytes) {
        return std::nullopt;
    }
    auto anchor = cs::parseAnchorKey(*bytes);
    return anchor ? std::optional(std::move(*anchor)) : std::nullopt;
}

int staple(const std::string& anchorFile, const std::string& bundle) {
    auto anchor = readAnchor(anchorFile);
    if (!anchor) {
        std::fprintf(stderr, "%s is not a readable anchor key file\n", anchorFile.c_str());
        return 1;
    }
    std::printf("Processing: %s\n", bundle.c_str());
    auto ticket = cs::stapleNotarisationTicket(bundle, *anchor);
    if (!ticket) {
        std::fprintf(stderr, "%s\n", ticket.error().message.c_str());
        std::printf("The staple action failed!\n");
        return 1;
    }
    std::printf("The staple action worked!\n");
    return 0;
}

int validate(const std::string& bundle) {
    const cs::CodeSigning signing(quenlith::platform::layout::Layout::fromEnvironment());
    std::printf("Processing: %s\n", bundle.c_str());
    auto ticket = signing.stapledTicket(bundle, cs::Validation::strictWithNestedCode);
    if (!ticket) {
        if (ticket.error().code == cs::CodeSigningErrorCode::ticketMissing) {
            std::printf("%s does not have a ticket stapled to it.\n", bundle.c_str());
        } else {
            std::fprintf(stderr, "%s\n", ticket.error().message.c_str());
        }
        std::printf("The validate action failed!\n");
        return 1;
    }
    std::printf("The validate action worked!\n");
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    const std::vector<std::string> arguments(argv + 1, argv + argc);
    if (arguments.empty() || arguments[0] != "stapler") {
        return usage(arguments.empty() ? "no tool named" : "unable to find utility \"" + arguments[0] + "\"");
    }
    if (arguments.size() == 3 && arguments[1] == "validate") {
        return validate(arguments[2]);
    }
    if (arguments.size() == 5 && arguments[1] == "staple" && arguments[2] == "--anchor") {
        return staple(arguments[3], arguments[4]);
    }
    return usage("unusable stapler command line");
}

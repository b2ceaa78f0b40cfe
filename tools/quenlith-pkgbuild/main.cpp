// Builds an installer package of this system from a scripts folder and signs it with a Developer ID
// Installer identity file (see quenlith-signing-identity):
//
//   quenlith-pkgbuild --identifier <id> --version <version> --scripts <folder>
//                     [--install-location /] [--sign <identity file>] <output.pkg>
//
// The package holds "PackageInfo" and "Scripts" only (no payload). Exit status 0, 1 when building or
// signing fails, 2 for an unusable command line.
#include <fcntl.h>

#include <cstdio>
#include <map>
#include <optional>
#include <string>

#include "platform/codesign/signing_identity.hpp"
#include "platform/fs/at.hpp"
#include "platform/fs/io.hpp"
#include "platform/packages/package_builder.hpp"

namespace cs = quenlith::platform::codesign;
namespace fs = quenlith::platform::fs;
namespace packages = quenlith::platform::packages;

namespace {

// Returns 2, which keeps command-line mistakes apart from the 1 returned when reading the identity
// or building fails.
int usage(const std::string& problem) {
    std::fprintf(stderr,
                 "quenlith-pkgbuild: %s\n"
                 "Usage: quenlith-pkgbuild --identifier ID --version V --scripts FOLDER [--install-location /]\n"
                 "                         [--sign IDENTITY-FILE] OUTPUT.pkg\n",
                 problem.c_str());
    return 2;
}

} // namespace

int main(int argc, char** argv) {
    std::map<std::string, std::string> options;
    std::optional<std::string> output;
    // Arguments starting with "--" take the following one as their value, and the one left over is
    // the output, which may stand anywhere. In "--version 1.0 out.pkg", 1.0 is consumed with its
    // option and out.pkg becomes the output.
    for (int i = 1; i < argc; ++i) {
        const std::string argument = argv[i];
        if (argument.starts_with("--")) {
            // Tested before the value is stored, because assigning through operator[] would
            // silently replace an earlier value.
            if (i + 1 >= argc || options.contains(argument.substr(2))) {
                return usage(argument + " needs one value, given once");
            }
            options[argument.substr(2)] = argv[++i];
        } else if (!output) {
            output = argument;
        } else {
            return usage("more than one output named");
        }
    }
    // Names are checked once the loop has ended, so a misspelled option is first paired with its
    // value and then reported by name.
    for (const auto& [name, value] : options) {
        if (name != "identifier" && name != "version" && name != "scripts" && name != "install-location" &&
            name != "sign") {
            return usage("unknown option --" + name);
        }
    }
    // Must precede the lookups below: operator[] on a missing key would insert an empty string and
    // pass it on as if it had been given.
    if (!output || !options.contains("identifier") || !options.contains("version") || !options.contains("scripts")) {
        return usage("--identifier, --version, --scripts and an output are required");
    }
    packages::PackageInfo info{options["identifier"], options["version"],
                               options.contains("install-location") ? options["install-location"] : "/"};
    // Declared outside the block because buildPackage receives a pointer into it; it stays empty
    // when --sign is absent.
    std::optional<cs::SigningIdentity> identity;
    if (options.contains("sign")) {
        auto fd = fs::openAt(AT_FDCWD, options["sign"], O_RDONLY);
        // A failed open skips the read and a failed read skips the parse, so the message below
        // carries either "cannot read the file" or the parser's own reason.
        auto bytes = fd ? fs::readAll(fd->get(), 1 << 16) : std::unexpected(fd.error());
        auto parsed = bytes ? cs::parseSigningIdentity(*bytes) : std::unexpected(std::string("cannot read the file"));
        if (!parsed) {
            std::fprintf(stderr, "quenlith-pkgbuild: %s: %s\n", options["sign"].c_str(), parsed.error().c_str());
            return 1;
        }
        identity = std::move(*parsed);
    }
    // A null pointer stands for no signing identity. An identity file that was named but could not
    // be used has already ended the program with 1, so null here means --sign was not given.
    if (auto built = packages::buildPackage(info, options["scripts"], *output, identity ? &*identity : nullptr); !built) {
        std::fprintf(stderr, "quenlith-pkgbuild: %s\n", built.error().message.c_str());
        return 1;
    }
    return 0;
}

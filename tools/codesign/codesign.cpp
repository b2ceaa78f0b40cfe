// The codesign stand-in: signs bundles and executables with a signing identity file, verifies them
// strictly against the trust anchors of the layout (QUENLITH_ROOT), and displays their signing
// information in the platform tool's "Key=value" lines. Messages go to standard error, as the
// platform tool writes them. Exit status 0 on success, 1 when signing or a check fails, 2 for an
// unusable command line.

#include <fcntl.h>
#include <sys/stat.h>

#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "codesign_display.hpp"
#include "codesign_options.hpp"
#include "platform/codesign/code_signing.hpp"
#include "platform/codesign/signer.hpp"
#include "platform/fs/at.hpp"
#include "platform/fs/io.hpp"

namespace cs = quenlith::platform::codesign;
namespace fs = quenlith::platform::fs;
using quenlith::tools::codesign::Operation;
using quenlith::tools::codesign::Options;

namespace {

// Runs one signing, verifying or displaying operation over the given paths. main parses the
// arguments, builds the checker from the environment's layout and hands both to verify or display;
// sign works from the identity file instead. Verify and display share signedCodeAt, which reports
// a bad path itself and returns nothing, and differ in how deeply they ask for validation. Each
// operation goes on to the next path after a failure and remembers it in a status, so the exit
// code is 1 if at least one path failed.
constexpr const char* kUsage =
    "Usage: codesign -s <identity file> [-i identifier] [-f] [--info-plist file] [--timestamp=none] [-v] path ...\n"
    "       codesign --verify [--strict] [-v] path ...\n"
    "       codesign -d [--verbose[=N]] [--extract-certificates[=prefix]] path\n";

// Writes to standard error, so standard output stays empty, even for the lines that display
// produces.
void say(const std::string& line) { std::fprintf(stderr, "%s\n", line.c_str()); }

// Gives the bytes of a file, with limit passed on to readAll as the bound in bytes. A failed open
// and a failed read both come back as nullopt, so the caller can report only that the file cannot
// be read.
std::optional<std::string> readSmallFile(const std::string& path, std::size_t limit) {
    auto fd = fs::openAt(AT_FDCWD, path, O_RDONLY);
    if (!fd) {
        return std::nullopt;
    }
    auto bytes = fs::readAll(fd->get(), limit);
    if (!bytes) {
        return std::nullopt;
    }
    return std::move(*bytes);
}

// Creates the file or truncates an existing one, so an earlier extraction under the same prefix is
// overwritten. The mode 0644 applies only to a newly created file and is reduced by the umask.
bool writeFile(const std::string& path, const std::string& bytes) {
    auto fd = fs::openAt(AT_FDCWD, path, O_WRONLY | O_CREAT | O_TRUNC, 0644);
    return fd && fs::writeAll(fd->get(), bytes).has_value();
}

// The identity and the optional Info.plist are loaded once, before any path is touched, so a bad
// one stops the run with nothing signed. After that a failing path only sets the status: with
// three paths and a failure on the second, the first and third are still attempted and the result
// is 1.
int sign(const Options& options) {
    auto identityBytes = readSmallFile(options.identityFile, 1 << 16);
    if (!identityBytes) {
        say("codesign: " + options.identityFile + ": cannot read the signing identity");
        return 1;
    }
    auto identity = cs::parseSigningIdentity(*identityBytes);
    if (!identity) {
        say("codesign: " + options.identityFile + ": " + identity.error());
        return 1;
    }
    cs::SigningOptions signing;
    signing.identifier = options.identifier;
    signing.force = options.force;
    signing.withSigningTime = options.signingTime;
    if (options.infoPlistFile) {
        // The same plist bytes go into the options for every path of this run. The limit here is 1
        // MiB, against 64 KiB for the identity.
        signing.infoPlist = readSmallFile(*options.infoPlistFile, 1 << 20);
        if (!signing.infoPlist) {
            say("codesign: " + *options.infoPlistFile + ": cannot read the Info.plist");
            return 1;
        }
    }
    int status = 0;
    for (const auto& path : options.paths) {
        auto signedCode = cs::signCode(path, *identity, signing);
        if (!signedCode) {
            say(path + ": " + signedCode.error().message);
            status = 1;
            continue;
        }
        if (options.verbosity > 0) {
            // The stat only picks the wording of the message, after signing has succeeded. A
            // folder is reported as a bundle; a plain file, or a path whose stat fails, is
            // reported as an executable.
            struct stat st {};
            const bool bundle = ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
            say(path + ": signed " + (bundle ? "bundle with ELF" : "ELF executable"));
        }
    }
    return status;
}

// The signed code at `path`, checked with `validation`; otherwise says why and answers nothing.
std::optional<cs::CodeInformation> signedCodeAt(const cs::CodeSigning& signing, const std::string& path,
                                                cs::Validation validation) {
    auto code = signing.staticCode(path, validation);
    if (!code) {
        say(path + ": " + code.error().message);
        return std::nullopt;
    }
    // Unsigned code can come back from staticCode as a success, so it needs its own test. Without
    // it, verify would report such a path as valid.
    if (!code->isSigned()) {
        say(path + ": code object is not signed at all");
        return std::nullopt;
    }
    return std::move(*code);
}

int verify(const cs::CodeSigning& signing, const Options& options) {
    int status = 0;
    for (const auto& path : options.paths) {
        // Asks for nested code to be checked as well, unlike display. The returned information is
        // not needed here, only whether there is one.
        if (!signedCodeAt(signing, path, cs::Validation::strictWithNestedCode)) {
            status = 1;
            continue;
        }
        if (options.verbosity > 0) {
            say(path + ": valid on disk");
            say(path + ": satisfies its Designated Requirement");
        }
    }
    return status;
}

int display(const cs::CodeSigning& signing, const Options& options) {
    int status = 0;
    for (const auto& path : options.paths) {
        // Asks for signatureOnly, a narrower validation than verify uses, so lines printed here do
        // not stand for a full verification.
        const auto code = signedCodeAt(signing, path, cs::Validation::signatureOnly);
        if (!code) {
            status = 1;
            continue;
        }
        for (const auto& line : quenlith::tools::codesign::displayLines(*code, options.verbosity)) {
            say(line);
        }
        // A prefix of "codesign" yields the files codesign0 for the leaf and codesign1 for the
        // anchor. The names do not depend on the path, which is why the option parser refuses
        // extraction for several paths. If the first write fails, the second is not tried.
        if (options.extractPrefix) {
            const bool written =
                writeFile(*options.extractPrefix + "0",
                          cs::leafCertificateDocument(*code->leafCertificate, code->leafCertificateSignature)) &&
                writeFile(*options.extractPrefix + "1", cs::anchorCertificateDocument(*code->anchor));
            if (!written) {
                say(path + ": cannot write the extracted certificates");
                status = 1;
            }
        }
    }
    return status;
}

} // namespace

int main(int argc, char** argv) {
    std::vector<std::string> arguments(argv + 1, argv + argc);
    std::string problem;
    auto options = quenlith::tools::codesign::parseOptions(arguments, problem);
    if (!options) {
        std::fprintf(stderr, "codesign: %s\n%s", problem.c_str(), kUsage);
        return 2;
    }
    const cs::CodeSigning signing(quenlith::platform::layout::Layout::fromEnvironment());
    switch (options->operation) {
    case Operation::sign:
        return sign(*options);
    case Operation::verify:
        return verify(signing, *options);
    case Operation::display:
        return display(signing, *options);
    }
    // Every case above returns, so this is reached only for an operation value outside the three
    // listed.
    return 2;
}

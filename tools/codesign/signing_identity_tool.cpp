// Makes the keys of code signing for development and tests: trust anchors, signing identities
// certified by them, and trust files naming them. Release keys are made and kept outside the build.
//
//   quenlith-signing-identity anchor --subject <text> --out <anchor file>
//   quenlith-signing-identity issue --anchor <anchor file> --subject <text> --team <team>
//                                   [--kind developer_id_application|development|developer_id_installer]
//                                   --out <identity file>
//   quenlith-signing-identity trust --anchor <anchor file> [--anchor <anchor file>...] --out <trust file>
//
// Private keys are written with mode 0600, trust files with 0644. Nothing existing is overwritten.

#include <fcntl.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "platform/codesign/signing_identity.hpp"
#include "platform/codesign/trust_anchors.hpp"
#include "platform/fs/at.hpp"
#include "platform/fs/io.hpp"

namespace cs = quenlith::platform::codesign;
namespace fs = quenlith::platform::fs;

namespace {

// Prints the problem and the three command forms to standard error, then returns 2, so a caller
// can end with "return usage(...)" and an unusable command line stays distinct from the 1 of a
// failed operation.
int usage(const std::string& problem) {
    std::fprintf(stderr,
                 "quenlith-signing-identity: %s\n"
                 "Usage: quenlith-signing-identity anchor --subject S --out FILE\n"
                 "       quenlith-signing-identity issue --anchor FILE --subject S --team T [--kind K] --out FILE\n"
                 "       quenlith-signing-identity trust --anchor FILE [--anchor FILE ...] --out FILE\n",
                 problem.c_str());
    return 2;
}

// Creates the file, sets its mode, writes the bytes and syncs them, in that order; true means
// every step succeeded. A failure is reported here, so callers just turn false into exit status 1.
bool writeNew(const std::string& path, const std::string& bytes, mode_t mode) {
    // O_EXCL makes the open fail when the name already exists, even as a symbolic link, so an
    // existing key file is never truncated or replaced.
    auto fd = fs::openAt(AT_FDCWD, path, O_WRONLY | O_CREAT | O_EXCL, mode);
    if (!fd) {
        std::fprintf(stderr, "quenlith-signing-identity: cannot create %s\n", path.c_str());
        return false;
    }
    // The mode given to open is reduced by the umask: under 077 a trust file asked for as 0644
    // would be created 0600. Setting it again on the descriptor gives exactly the requested bits,
    // before any content is written. The || chain stops at the first step that fails.
    if (!fs::changeMode(fd->get(), mode) || !fs::writeAll(fd->get(), bytes) || !fs::sync(fd->get())) {
        std::fprintf(stderr, "quenlith-signing-identity: cannot write %s\n", path.c_str());
        (void)fs::unlinkAt(AT_FDCWD, path);
        return false;
    }
    return true;
}

// Chains open, read and parse so that a failure in one step skips the later ones and falls through
// to the single message below. The caller gets an empty optional and need not print anything more.
std::optional<cs::AnchorKey> readAnchor(const std::string& path) {
    auto fd = fs::openAt(AT_FDCWD, path, O_RDONLY);
    // The read is given a limit of 65536 bytes. The error value 0 is a mere placeholder, since the
    // next line looks only at whether there are bytes.
    auto bytes = fd ? fs::readAll(fd->get(), 1 << 16) : std::unexpected(0);
    auto anchor = bytes ? cs::parseAnchorKey(*bytes) : std::unexpected(std::string("unreadable"));
    if (!anchor) {
        std::fprintf(stderr, "quenlith-signing-identity: %s is not an anchor key file\n", path.c_str());
        return std::nullopt;
    }
    return std::move(*anchor);
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        return usage("no command given");
    }
    const std::string command = argv[1];
    std::multimap<std::string, std::string> values;
    // Options are taken two arguments at a time. A name without "--" or a last name without a
    // value ends in usage: for "anchor --subject S --out", i reaches 4 with argc 5, and i + 1 is
    // no longer below argc.
    for (int i = 2; i < argc; i += 2) {
        const std::string name = argv[i];
        if (!name.starts_with("--") || i + 1 >= argc) {
            return usage("expected --option value pairs");
        }
        // A multimap keeps repeated options, which "trust" needs for its several --anchor values
        // and which lets the lookup below notice an option given twice.
        values.emplace(name.substr(2), argv[i + 1]);
    }
    // Gives the value of an option that appears exactly once; a missing and a repeated option both
    // come back empty, so callers refuse both with one test.
    auto one = [&](const std::string& name) -> std::optional<std::string> {
        if (values.count(name) != 1) {
            return std::nullopt;
        }
        return values.find(name)->second;
    };
    const auto out = one("out");
    if (!out) {
        return usage("--out is required once");
    }
    if (command == "anchor") {
        const auto subject = one("subject");
        // Subject and out are each known to appear once here, so a size of 2 proves that no other
        // option was given.
        if (!subject || !cs::isCertificateSubject(*subject) || values.size() != 2) {
            return usage("anchor takes --subject and --out");
        }
        return writeNew(*out, cs::anchorKeyDocument(cs::generateAnchorKey(*subject)), 0600) ? 0 : 1;
    }
    if (command == "issue") {
        const auto anchorFile = one("anchor");
        const auto subject = one("subject");
        const auto team = one("team");
        // The default applies when --kind is absent. When it is repeated, one() returns nothing,
        // kind stays empty too, and the command line is refused instead of falling back to the
        // default.
        const auto kindName = values.count("kind") ? one("kind") : std::optional<std::string>("developer_id_application");
        const auto kind = kindName ? cs::certificateKindNamed(*kindName) : std::nullopt;
        if (!anchorFile || !subject || !team || !kind) {
            return usage("issue takes --anchor, --subject, --team, optionally --kind, and --out");
        }
        const auto anchor = readAnchor(*anchorFile);
        if (!anchor) {
            return 1;
        }
        auto identity = cs::issueSigningIdentity(*anchor, *subject, *team, *kind);
        if (!identity) {
            std::fprintf(stderr, "quenlith-signing-identity: %s\n", identity.error().c_str());
            return 1;
        }
        return writeNew(*out, cs::signingIdentityDocument(*identity), 0600) ? 0 : 1;
    }
    if (command == "trust") {
        std::vector<cs::TrustAnchor> anchors;
        // equal_range walks the equal keys in insertion order, so the anchors reach the trust file
        // in command-line order. One unreadable anchor file ends the command before anything is
        // written.
        for (auto [it, end] = values.equal_range("anchor"); it != end; ++it) {
            const auto anchor = readAnchor(it->second);
            if (!anchor) {
                return 1;
            }
            anchors.push_back(anchor->trustAnchor());
        }
        // One entry is --out and the others must all be anchors. Two --anchor and one --out give 3
        // == 2 + 1; an added --team would make it 4 and be refused.
        if (anchors.empty() || values.size() != anchors.size() + 1) {
            return usage("trust takes one or more --anchor and --out");
        }
        // The document is built from the trustAnchor() values, not from the AnchorKey objects read
        // above, and gets mode 0644 where the key files get 0600.
        return writeNew(*out, cs::trustFileDocument(anchors), 0644) ? 0 : 1;
    }
    return usage("unknown command " + command);
}

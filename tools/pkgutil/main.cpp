// The package utility of this system's installer:
//
//   pkgutil --check-signature <pkg>     0 and the signature report; 1 when unsigned, invalid or untrusted
//   pkgutil --expand-full <pkg> <dest>  expands the package into the new folder <dest>; 0 or 1
//   pkgutil --pkg-info <id>             prints the receipt of <id>; 0, 1 when there is none, 2 when unreadable
//   pkgutil --forget <id>               removes the receipt of <id>; 0, 1 when there is none or it stays
//
// Paths of the system (receipts, trust anchors) come from the Layout (QUENLITH_ROOT). An unusable
// command line exits 2.
#include <fcntl.h>
#include <sys/stat.h>

#include <cstdio>
#include <string>
#include <vector>

#include "platform/codesign/certificate.hpp"
#include "platform/codesign/trust_anchors.hpp"
#include "platform/crypto/sha256.hpp"
#include "platform/fs/at.hpp"
#include "platform/layout/layout.hpp"
#include "platform/packages/byte_source.hpp"
#include "platform/packages/package_reader.hpp"
#include "platform/packages/receipts.hpp"
#include "platform/packages/signed_package.hpp"

namespace cs = quenlith::platform::codesign;
namespace fs = quenlith::platform::fs;
namespace packages = quenlith::platform::packages;
using quenlith::platform::layout::Layout;

namespace {

// Returns 2 for main to pass on as the exit status of an unusable command line.
int usage() {
    std::fprintf(stderr, "Usage: pkgutil --check-signature PKG | --expand-full PKG DEST | --pkg-info ID | --forget ID\n");
    return 2;
}

// Reports go to standard output through this function and failures to standard error through the
// next one. checkSignature is the exception: its failures are "Status:" lines of the report
// itself.
void line(const std::string& text) { std::printf("%s\n", text.c_str()); }
void problem(const std::string& text) { std::fprintf(stderr, "%s\n", text.c_str()); }

// Opens the package, loads the trust anchors, and has checkPackageSignature judge the one against
// the other. Each step that fails prints its own status line and returns 1; the certificate chain
// is printed, and 0 returned, after all of them have succeeded.
int checkSignature(const Layout& layout, const std::string& path) {
    line("Package \"" + std::filesystem::path(path).filename().string() + "\":");
    // Without O_NONBLOCK, opening a FIFO for reading would wait until some process opened it for
    // writing. With it the open returns, and the S_ISREG test below turns the FIFO away.
    auto fd = fs::openAt(AT_FDCWD, path, O_RDONLY | O_NONBLOCK);
    // The type and size are taken from the open descriptor rather than the path, so they describe
    // the very file that is read afterwards, even if the name is replaced meanwhile.
    auto st = fd ? fs::statFd(fd->get()) : std::unexpected(fd.error());
    if (!st || !S_ISREG(st->st_mode)) {
        line("   Status: cannot read the package");
        return 1;
    }
    auto anchors = cs::loadTrustAnchors(layout);
    if (!anchors) {
        line("   Status: no trust anchor is available: " + anchors.error());
        return 1;
    }
    // FileBytes is handed the plain descriptor number, so fd has to stay in scope until the check
    // has returned.
    auto checked = packages::checkPackageSignature(packages::FileBytes(fd->get(), static_cast<std::uint64_t>(st->st_size)),
                                                   *anchors);
    // A package without a signature gets a fixed wording; every other error code shows the message
    // that came with it.
    if (!checked) {
        line(checked.error().code == packages::PackageErrorCode::notSigned ? "   Status: no signature"
                                                                           : "   Status: " + checked.error().message);
        return 1;
    }
    const auto& certificate = checked->signature.statement.certificate;
    line("   Status: signed by a certificate trusted by this system");
    line("   Certificate Chain:");
    line("    1. " + packages::installerSignerName(certificate));
    line("       SHA256 Fingerprint:");
    // The fingerprint is the SHA-256 of a document formed from both the certificate and the
    // signature on it, so a change in either one changes the printed value.
    line("           " + quenlith::platform::crypto::sha256Hex(
                             cs::leafCertificateDocument(certificate, checked->signature.certificateSignature)));
    line("       ------------------------------------------------------------------------");
    // This is the anchor handed back by the check, not simply the first one loaded, so the second
    // entry stays right when several anchors are trusted.
    line("    2. " + checked->anchor.subject);
    line("       SHA256 Fingerprint:");
    line("           " + quenlith::platform::crypto::sha256Hex(cs::anchorCertificateDocument(checked->anchor)));
    line("");
    return 0;
}

// Locates the package's parts first, because the archive to expand may be just the beginning of
// the file. It takes no Layout, since neither receipts nor trust anchors are consulted.
int expandFull(const std::string& path, const std::string& destination) {
    auto fd = fs::openAt(AT_FDCWD, path, O_RDONLY | O_NONBLOCK);
    auto st = fd ? fs::statFd(fd->get()) : std::unexpected(fd.error());
    if (!st || !S_ISREG(st->st_mode)) {
        problem("pkgutil: cannot read the package " + path);
        return 1;
    }
    // Kept as a named object because it is read twice: to locate the parts, and then beneath the
    // LeadingBytes view during expansion.
    const packages::FileBytes file(fd->get(), static_cast<std::uint64_t>(st->st_size));
    auto parts = packages::locatePackageParts(file);
    if (!parts) {
        problem("pkgutil: " + parts.error().message);
        return 1;
    }
    // Limits the expander to the first archiveSize bytes. With a 5000-byte file and an archiveSize
    // of 4200, the last 800 bytes are kept out of the archive view.
    if (auto expanded = packages::expandPackage(packages::LeadingBytes(file, parts->archiveSize), destination); !expanded) {
        problem("pkgutil: cannot expand " + path + ": " + expanded.error().message);
        return 1;
    }
    return 0;
}

// find() answers on two levels: a failed result means the lookup itself went wrong and gives 2,
// while a successful but empty one means there is no such receipt and gives 1. Scripts can tell
// the two apart, so the outer test must come first.
int packageInfo(const Layout& layout, const std::string& identifier) {
    auto receipt = packages::ReceiptStore(layout).find(identifier);
    if (!receipt) {
        problem("pkgutil: " + receipt.error().message);
        return 2;
    }
    if (!*receipt) {
        problem("No receipt for '" + identifier + "' found at '/'.");
        return 1;
    }
    line("package-id: " + (*receipt)->identifier);
    line("version: " + (*receipt)->version);
    line("volume: /");
    line("location: " + (*receipt)->installLocation);
    line("install-time: " + std::to_string((*receipt)->installTime));
    return 0;
}

// The outer result tells whether the removal could be carried out, the inner value whether there
// was a receipt to remove. Unlike packageInfo, both failures return 1 and differ just in their
// message.
int forget(const Layout& layout, const std::string& identifier) {
    auto forgotten = packages::ReceiptStore(layout).forget(identifier);
    if (!forgotten) {
        problem("pkgutil: " + forgotten.error().message);
        return 1;
    }
    if (!*forgotten) {
        problem("No receipt for '" + identifier + "' found at '/'.");
        return 1;
    }
    line("Forgot package '" + identifier + "' on '/'.");
    return 0;
}

} // namespace

// A command is chosen by its name together with the exact argument count, so "--pkg-info" without
// an identifier, or with two, matches no branch and ends in usage with status 2.
int main(int argc, char** argv) {
    const std::vector<std::string> arguments(argv + 1, argv + argc);
    const Layout layout = Layout::fromEnvironment();
    if (arguments.size() == 2 && arguments[0] == "--check-signature") {
        return checkSignature(layout, arguments[1]);
    }
    if (arguments.size() == 3 && arguments[0] == "--expand-full") {
        return expandFull(arguments[1], arguments[2]);
    }
    if (arguments.size() == 2 && arguments[0] == "--pkg-info") {
        return packageInfo(layout, arguments[1]);
    }
    if (arguments.size() == 2 && arguments[0] == "--forget") {
        return forget(layout, arguments[1]);
    }
    return usage();
}

/*
 * Judges whether a package may be installed or code may be run. Both functions are chains of
 * checks that stop at the first failure and give its reason as the source text, with an empty
 * origin. Installation checks a package signature through an open descriptor against the layout's
 * trust anchors, while execution asks CodeSigning, first for the signature alone and then for the
 * strict check with the ticket.
 */
#include "platform/packages/assessment.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include "platform/codesign/code_signing.hpp"
#include "platform/codesign/trust_anchors.hpp"
#include "platform/fs/at.hpp"
#include "platform/packages/byte_source.hpp"
#include "platform/packages/signed_package.hpp"

namespace quenlith::platform::packages {

namespace cs = codesign;

Assessment assessInstallation(const layout::Layout& layout, const std::filesystem::path& package) {
    // O_NONBLOCK keeps the open from hanging on a FIFO without a writer, since the file type is
    // known only afterwards.
    auto fd = fs::openAt(AT_FDCWD, package.string(), O_RDONLY | O_NONBLOCK);
    if (!fd) {
        return Assessment{false, systemPackageError("cannot open the package", fd.error()).message, {}};
    }
    // Asking the descriptor and not the path ties the type and size to the very file that is read
    // below, even if the path is replaced meanwhile.
    auto st = fs::statFd(fd->get());
    if (!st || !S_ISREG(st->st_mode)) {
        return Assessment{false, "the package is not a regular file", {}};
    }
    auto anchors = cs::loadTrustAnchors(layout);
    if (!anchors) {
        return Assessment{false, "no trust anchor is available: " + anchors.error(), {}};
    }
    auto checked = checkPackageSignature(FileBytes(fd->get(), static_cast<std::uint64_t>(st->st_size)), *anchors);
    if (!checked) {
        return Assessment{false, checked.error().message, {}};
    }
    return Assessment{true, "Developer ID", installerSignerName(checked->signature.statement.certificate)};
}

Assessment assessExecution(const layout::Layout& layout, const std::filesystem::path& code) {
    const cs::CodeSigning signing(layout);
    auto information = signing.staticCode(code, cs::Validation::signatureOnly);
    if (!information) {
        return Assessment{false, information.error().message, {}};
    }
    // The later steps dereference the certificate, so its presence has to be settled here.
    if (!information->isSigned() || !information->anchor || !information->leafCertificate) {
        return Assessment{false, "no usable signature", {}};
    }
    if (information->leafCertificate->kind != cs::CertificateKind::developerIDApplication) {
        return Assessment{false, "the code is not signed with a Developer ID Application certificate", {}};
    }
    if (!information->signingTime) {
        return Assessment{false, "the signature carries no signing time", {}};
    }
    // Validates the whole bundle strictly, nested code included, before it reads the ticket.
    if (auto ticket = signing.stapledTicket(code, cs::Validation::strictWithNestedCode); !ticket) {
        return Assessment{false, ticket.error().message, {}};
    }
    return Assessment{true, "Developer ID", information->leafCertificate->subject};
}

} // namespace quenlith::platform::packages

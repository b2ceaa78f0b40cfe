/*
 * Issues, stores, decodes and checks signed statements that name a code hash and a team. Stapling
 * reads the bundle's signature envelope, derives the hash from its code directory, has the anchor
 * key sign the ticket and writes it beside the signature. Checking goes the other way: decode the
 * stored bytes, rebuild the signed part, find the anchor whose key verifies it, then compare the
 * names with the code at hand. Both directions build the signed part with ticketJSON, so a change
 * there invalidates tickets already issued.
 */
#include "platform/codesign/notarisation_ticket.hpp"

#include <fcntl.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "platform/codesign/document_fields.hpp"
#include "platform/codesign/signature_envelope.hpp"
#include "platform/crypto/base64.hpp"
#include "platform/crypto/ed25519.hpp"
#include "platform/crypto/hex.hpp"
#include "platform/crypto/sha256.hpp"
#include "platform/fs/at.hpp"
#include "platform/fs/io.hpp"
#include "platform/fs/replace_file.hpp"
#include "platform/json/integers.hpp"
#include "platform/json/object_keys.hpp"

namespace quenlith::platform::codesign {
namespace {

// This is 9007199254740991; every integer from zero up to it is held exactly by a double, so JSON
// readers that use doubles see the same time.
constexpr std::int64_t kMaximumIssued = (std::int64_t{1} << 53) - 1;

CodeSigningError invalid(std::string message) {
    return CodeSigningError{CodeSigningErrorCode::ticketInvalid, "the notarisation ticket is invalid: " + message};
}

// The signature is left out, since it cannot cover itself. The order of the members here does not
// matter, because the canonical writer sorts the keys.
json::Value ticketJSON(const NotarisationTicket& ticket) {
    return json::Value{{"cdhash", crypto::hexLower(ticket.cdhash)},
                       {"issued", ticket.issued},
                       {"team_identifier", ticket.teamIdentifier}};
}

// ENOENT becomes notSigned because a bundle without its signature folder or CodeResources has no
// signature to vouch for. A bundle path that does not exist gets the same code, and only the
// message tells them apart.
CodeSigningError stapleFailure(const std::filesystem::path& bundle, const std::string& what, int error) {
    return CodeSigningError{error == ENOENT                   ? CodeSigningErrorCode::notSigned
                            : error == EACCES || error == EPERM ? CodeSigningErrorCode::accessDenied
                                                                : CodeSigningErrorCode::ioError,
                            bundle.string() + ": " + what + ": " + std::strerror(error)};
}

} // namespace

std::string notarisationTicketSignedBytes(const NotarisationTicket& ticket) {
    return detail::canonicalBytes(ticketJSON(ticket)).value_or(std::string());
}

std::string notarisationTicketDocument(const NotarisationTicket& ticket) {
    const json::Value document{{"signature", crypto::base64Encode(ticket.signature)}, {"ticket", ticketJSON(ticket)}};
    return detail::canonicalBytes(document).value_or(std::string());
}

std::expected<NotarisationTicket, CodeSigningError> parseNotarisationTicket(std::string_view bytes) {
    auto document = detail::parseCanonicalObject(bytes);
    if (!document || !json::hasExactKeys(*document, {"signature", "ticket"})) {
        return std::unexpected(invalid("it is not a canonical ticket document"));
    }
    const auto& body = (*document)["ticket"];
    if (!json::hasExactKeys(body, {"cdhash", "issued", "team_identifier"})) {
        return std::unexpected(invalid("the ticket has other keys than cdhash, issued and team_identifier"));
    }
    NotarisationTicket ticket;
    auto cdhash = detail::stringField(body, "cdhash");
    if (!cdhash || !crypto::isSHA256Hex(*cdhash)) {
        return std::unexpected(invalid("its cdhash is not 64 lowercase hexadecimal digits"));
    }
    // The struct holds 32 raw bytes, not the 64 digits, so that the value compares directly with
    // CodeInformation's cdhash.
    ticket.cdhash = crypto::hexDecode(*cdhash).value_or(std::string());
    const auto& issued = body["issued"];
    // The type is tested before the conversion, so a floating number is refused even when its
    // value is whole. Zero and kMaximumIssued themselves are accepted.
    auto seconds = issued.is_number_integer() ? json::exactInteger<std::int64_t>(issued) : std::nullopt;
    if (!seconds || *seconds < 0 || *seconds > kMaximumIssued) {
        return std::unexpected(invalid("its issue time is invalid"));
    }
    ticket.issued = *seconds;
    auto team = detail::stringField(body, "team_identifier");
    if (!team || !isTeamIdentifier(*team)) {
        return std::unexpected(invalid("its team identifier is invalid"));
    }
    ticket.teamIdentifier = std::move(*team);
    // The signature is a member of the outer document, beside the ticket it signs, and is only
    // decoded here; checkNotarisationTicket verifies it.
    auto signature = detail::base64Field(*document, "signature", 64);
    if (!signature) {
        return std::unexpected(invalid("its signature is not 64 bytes of base64"));
    }
    ticket.signature = std::move(*signature);
    return ticket;
}

// Signs the ticket while its signature is still empty, which is harmless because the signed bytes
// do not include that field. A failed signing is not reported as an error: it leaves the signature
// empty, and the caller has to test for that before using the ticket.
NotarisationTicket issueNotarisationTicket(const AnchorKey& anchor, std::string cdhash, std::string teamIdentifier,
                                           std::int64_t issued) {
    NotarisationTicket ticket{std::move(cdhash), std::move(teamIdentifier), issued, {}};
    ticket.signature = crypto::ed25519Sign(anchor.privateKey, notarisationTicketSignedBytes(ticket)).value_or(std::string());
    return ticket;
}

std::expected<TrustAnchor, CodeSigningError> checkNotarisationTicket(std::string_view bytes, const CodeInformation& code,
                                                                     const std::vector<TrustAnchor>& anchors) {
    auto ticket = parseNotarisationTicket(bytes);
    if (!ticket) {
        return std::unexpected(ticket.error());
    }
    // The parser accepted only the canonical form, so encoding the decoded fields again yields the
    // very bytes of the stored "ticket" member.
    const std::string signedBytes = notarisationTicketSignedBytes(*ticket);
    const TrustAnchor* signer = nullptr;
    // The ticket does not say which anchor signed it, so each key is tried in turn and the first
    // that verifies is the answer.
    for (const auto& anchor : anchors) {
        if (crypto::ed25519Verify(anchor.publicKey, signedBytes, ticket->signature)) {
            signer = &anchor;
            break;
        }
    }
    if (signer == nullptr) {
        return std::unexpected(invalid("no trusted anchor signed it"));
    }
    // Reached only with a verified signature, so this error means a genuine ticket for something
    // else, such as an earlier build of the same bundle whose cdhash differs.
    if (!code.isSigned() || ticket->cdhash != code.cdhash || ticket->teamIdentifier != code.teamIdentifier) {
        return std::unexpected(invalid("it names other code"));
    }
    return *signer;
}

std::expected<NotarisationTicket, CodeSigningError> stapleNotarisationTicket(const std::filesystem::path& bundle,
                                                                             const AnchorKey& anchor,
                                                                             std::optional<std::int64_t> issued) {
    auto bundleFd = fs::openDirectory(bundle.string());
    if (!bundleFd) {
        return std::unexpected(stapleFailure(bundle, "cannot open the bundle", bundleFd.error()));
    }
    // Each step passes on the error of the one before, so the single test below sees the first
    // failure. Opening relative to held descriptors also means that the ticket is written into the
    // same folder the signature was read from, even if the path is renamed meanwhile.
    auto contents = fs::openDirectoryAt(bundleFd->get(), "Contents");
    auto signatureFolder = contents ? fs::openDirectoryAt(contents->get(), "_CodeSignature")
                                    : fs::Result<fs::UniqueFd>(std::unexpected(contents.error()));
    auto document = signatureFolder ? fs::readFileAt(signatureFolder->get(), "CodeResources", kMaximumSignatureBytes)
                                    : fs::Result<std::string>(std::unexpected(signatureFolder.error()));
    if (!document) {
        return std::unexpected(stapleFailure(bundle, "cannot read the bundle's signature", document.error()));
    }
    auto envelope = parseSignatureEnvelope(*document);
    if (!envelope) {
        return std::unexpected(envelope.error());
    }
    if (envelope->codeDirectory.format != SealedFormat::bundle) {
        return std::unexpected(CodeSigningError{CodeSigningErrorCode::malformedSignature,
                                                "the signature is malformed: a bundle carries an executable's signature"});
    }
    const std::int64_t now =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    auto ticket = issueNotarisationTicket(anchor, codeDirectoryHash(envelope->codeDirectory),
                                          envelope->codeDirectory.teamIdentifier, issued.value_or(now));
    // Tested before the write, so a key that cannot sign leaves a ticket already in the bundle
    // untouched.
    if (ticket.signature.empty()) {
        return std::unexpected(CodeSigningError{CodeSigningErrorCode::invalidSignature, "the anchor key is unusable"});
    }
    // signatureFolder is already open on the containing folder, so only the last component of
    // "Contents/_CodeSignature/Ticket" is needed.
    const std::string ticketName(std::filesystem::path(kBundleTicketPath).filename().string());
    if (auto written = fs::replaceFileAt(signatureFolder->get(), ticketName, notarisationTicketDocument(ticket), 0644);
        !written) {
        return std::unexpected(stapleFailure(bundle, "cannot write the ticket", written.error()));
    }
    return ticket;
}

} // namespace quenlith::platform::codesign

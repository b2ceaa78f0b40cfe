#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/codesign/certificate.hpp"
#include "platform/codesign/code_information.hpp"
#include "platform/codesign/code_signing_error.hpp"
#include "platform/codesign/signing_identity.hpp"

namespace quenlith::platform::codesign {

// A notarisation ticket: a trust anchor's word that it has seen the code whose code directory hashes
// to `cdhash`. A bundle carries it stapled as "Contents/_CodeSignature/Ticket" (kBundleTicketPath),
// the one file outside the bundle's seal, so stapling changes neither the cdhash nor the signature's
// validity. Stored as canonical JSON:
//   {"signature": base64 of 64 bytes, "ticket": {"cdhash": 64 hex, "issued": seconds, "team_identifier"}}
// where the signature is the anchor's Ed25519 signature over the canonical JSON of "ticket".
struct NotarisationTicket {
    std::string cdhash;         // 32 raw bytes
    std::string teamIdentifier;
    std::int64_t issued = 0;    // seconds since 1970
    std::string signature;      // 64 bytes
    friend bool operator==(const NotarisationTicket&, const NotarisationTicket&) = default;
};

// The bytes the anchor signs.
std::string notarisationTicketSignedBytes(const NotarisationTicket& ticket);
std::string notarisationTicketDocument(const NotarisationTicket& ticket);
// Decodes a stored ticket (exactly the canonical shape above); checks no signature. ticketInvalid.
std::expected<NotarisationTicket, CodeSigningError> parseNotarisationTicket(std::string_view bytes);

// A ticket for `cdhash` (32 raw bytes) of `teamIdentifier`'s code, signed by `anchor`.
NotarisationTicket issueNotarisationTicket(const AnchorKey& anchor, std::string cdhash, std::string teamIdentifier,
                                           std::int64_t issued);

// The stored ticket `bytes` vouches for `code`: it names the code's cdhash and team and an anchor of
// `anchors` signed it. Answers that anchor; ticketInvalid otherwise.
std::expected<TrustAnchor, CodeSigningError> checkNotarisationTicket(std::string_view bytes, const CodeInformation& code,
                                                                     const std::vector<TrustAnchor>& anchors);

// Staples to the bundle at `bundle` a ticket signed by `anchor` for the signature the bundle carries
// now, replacing any ticket there atomically. The signature is read, not checked: the ticket vouches
// for exactly its cdhash, and whoever relies on the ticket checks the code (CodeSigning::stapledTicket).
// `issued` defaults to the current time. Answers the ticket.
std::expected<NotarisationTicket, CodeSigningError> stapleNotarisationTicket(const std::filesystem::path& bundle,
                                                                             const AnchorKey& anchor,
                                                                             std::optional<std::int64_t> issued = std::nullopt);

} // namespace quenlith::platform::codesign

#pragma once

#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <memory>
#include <string_view>

#include "platform/codesign/code_information.hpp"
#include "platform/codesign/code_signing_error.hpp"
#include "platform/codesign/file_digest_cache.hpp"
#include "platform/codesign/notarisation_ticket.hpp"
#include "platform/codesign/requirement.hpp"
#include "platform/layout/layout.hpp"

namespace quenlith::platform::codesign {

// How much of a signature is checked.
enum class Validation {
    // The certificate chain to a trusted anchor, the signature over the code directory and the bound
    // Info.plist; sealed files are not read (the "executable and resources not re-validated" check).
    signatureOnly,
    // Everything: every sealed file's digest and mode, no missing and no extra file or folder (a
    // stapled notarisation ticket is the one file outside the seal), no symbolic link or other special
    // entry anywhere in a bundle, the executable's image digest.
    strict,
    // Strict, and every signed executable or bundle nested inside a bundle is valid on its own.
    strictWithNestedCode,
};

// The code-signing services: signing information of code on disk and of running processes, checked
// against the trust anchors of the layout's trust file and against code requirements.
class CodeSigning {
public:
    // `cache` (optional, shareable) spares re-reading unchanged files across calls.
    explicit CodeSigning(layout::Layout layout, std::shared_ptr<FileDigestCache> cache = nullptr);

    // Static code at `path`: a bundle folder, a single executable, or a bundle's main executable
    // (which stands for its bundle). Code without a signature of ours answers a CodeInformation of
    // format none (with its platform and vouched flags); signed code that fails `validation` answers
    // the error. A symbolic link at `path` itself is refused.
    std::expected<CodeInformation, CodeSigningError> staticCode(const std::filesystem::path& path,
                                                               Validation validation) const;

    // The code process `pid` runs: its image through /proc/<pid>/exe; a bundle's main executable stands
    // for its bundle, whose sealed executable must be the very file that runs. The start identity is
    // read before and checked again after everything was read.
    std::expected<RunningCode, CodeSigningError> runningCode(pid_t pid, Validation validation) const;

    // The code of a file already open as `fd` whose path no longer names it (a program removed or
    // replaced while a process runs it, reached through the process): only a signature the file
    // carries itself counts, as for a running image whose path was removed. `path` is what the
    // process's map printed, reported as the code's path.
    std::expected<CodeInformation, CodeSigningError> openedCode(int fd, const std::filesystem::path& path,
                                                               Validation validation) const;

    // The same, and the code must satisfy `requirement` (text, parsed here). The requirement is
    // evaluated right after the signature and before any sealed file is read, so code with the wrong
    // identity is refused without touching its resources. Unsigned code that the requirement does not
    // accept fails with notSigned, signed code with requirementNotMet.
    std::expected<CodeInformation, CodeSigningError> checkStaticCode(const std::filesystem::path& path,
                                                                    std::string_view requirement,
                                                                    Validation validation) const;
    std::expected<RunningCode, CodeSigningError> checkRunningCode(pid_t pid, std::string_view requirement,
                                                                  Validation validation) const;
    // With a requirement parsed once by the caller.
    std::expected<CodeInformation, CodeSigningError> checkStaticCode(const std::filesystem::path& path,
                                                                    const Requirement& requirement,
                                                                    Validation validation) const;
    std::expected<RunningCode, CodeSigningError> checkRunningCode(pid_t pid, const Requirement& requirement,
                                                                  Validation validation) const;

    // The notarisation ticket stapled to the signed bundle at `path` (or at the bundle of the main
    // executable `path` names), after the bundle passed `validation`: the ticket must name the cdhash
    // and team of the signature the bundle carries and be signed by an anchor of the trust file.
    // Fails with ticketMissing when none is stapled, ticketInvalid when it does not vouch for this code.
    std::expected<NotarisationTicket, CodeSigningError> stapledTicket(const std::filesystem::path& path,
                                                                      Validation validation) const;

    const layout::Layout& layout() const { return layout_; }

    struct Located;
    struct InfoPlists;

private:
    layout::Layout layout_;
    std::shared_ptr<FileDigestCache> cache_;
    // Bundles' Info.plists as read, by their file identities: a bundle checked again and again (a
    // process scan, a peer on every connection) has its unchanged Info.plist read and parsed once.
    std::shared_ptr<InfoPlists> infoPlists_;

    std::expected<CodeInformation, CodeSigningError> checkStatic(const std::filesystem::path& path,
                                                                 const Requirement* requirement,
                                                                 Validation validation) const;
    std::expected<RunningCode, CodeSigningError> checkRunning(pid_t pid, const Requirement* requirement,
                                                              Validation validation) const;
    std::expected<void, CodeSigningError> validate(Located& located, Validation validation) const;
};

// The normalised form of a code directory hash, as the product records and compares it: a 32-byte
// hash as it is, any other length replaced by its SHA-256; 64 lowercase hexadecimal characters.
std::string normalizedCDHash(std::string_view rawCDHash);

} // namespace quenlith::platform::codesign

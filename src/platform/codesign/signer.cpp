/*
 * Signs a bundle folder or a single ELF file and answers the hash of its code directory. signCode
 * opens the path once and picks the branch by what the open descriptor turns out to be. Each
 * branch fills a CodeDirectory with hashes, hands it to seal for the Ed25519 signature, and passes
 * the resulting document to replaceFile. The checks on the input and the hashing come before the
 * first write, so a refusal there leaves the target as it was.
 */
#include "platform/codesign/signer.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <set>

#include "platform/codesign/bundle_tree.hpp"
#include "platform/codesign/executable_trailer.hpp"
#include "platform/codesign/info_plist.hpp"
#include "platform/codesign/signature_envelope.hpp"
#include "platform/crypto/ed25519.hpp"
#include "platform/crypto/random.hpp"
#include "platform/crypto/sha256.hpp"
#include "platform/fs/at.hpp"
#include "platform/fs/io.hpp"

namespace quenlith::platform::codesign {
namespace {

// Spelled relative to the bundle folder, as the entries of the tree walk are, because signBundle
// compares it with them.
constexpr std::string_view kSignatureFolder = "Contents/_CodeSignature";
// 65536 bytes for each read, so copying a large image needs only this much memory.
constexpr std::size_t kCopyChunk = 1 << 16;

CodeSigningError fail(CodeSigningErrorCode code, std::string message) { return CodeSigningError{code, std::move(message)}; }

// Takes the error number as an argument, so a later call that changes errno cannot alter the
// report. EACCES and EPERM become accessDenied and ENOENT becomes notFound; another number, such
// as ENOSPC, becomes ioError.
CodeSigningError systemFailure(const std::string& what, int error) {
    return fail(error == EACCES || error == EPERM ? CodeSigningErrorCode::accessDenied
                : error == ENOENT                 ? CodeSigningErrorCode::notFound
                                                  : CodeSigningErrorCode::ioError,
                what + ": " + std::strerror(error));
}

std::int64_t now() {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// The signed envelope for `directory`.
std::expected<SignatureEnvelope, CodeSigningError> seal(CodeDirectory directory, const SigningIdentity& identity,
                                                        const SigningOptions& options,
                                                        std::optional<std::string> infoPlist) {
    SignatureEnvelope envelope;
    envelope.certificate = identity.certificate;
    envelope.certificateSignature = identity.certificateSignature;
    // The team comes from the certificate, and must be set before the directory is hashed below so
    // that the signature covers it.
    directory.teamIdentifier = identity.certificate.teamIdentifier;
    envelope.codeDirectory = std::move(directory);
    if (options.withSigningTime) {
        // A signingTime given together with withSigningTime == false is ignored, and the envelope
        // then carries no time.
        envelope.signingTime = options.signingTime.value_or(now());
    }
    // The signed bytes are built from the directory's hash and the time alone, so this text is
    // bound to the signature through infoPlistSHA256, which signExecutable sets beforehand.
    envelope.infoPlist = std::move(infoPlist);
    // Hashes the directory in its final state. Changing the directory or the time after this step
    // would leave a signature that no longer matches them.
    auto signature = crypto::ed25519Sign(identity.privateKey,
                                         signedAttributesBytes(codeDirectoryHash(envelope.codeDirectory), envelope.signingTime));
    if (!signature) {
        return std::unexpected(fail(CodeSigningErrorCode::invalidSignature, "the signing key is unusable"));
    }
    envelope.signature = std::move(*signature);
    return envelope;
}

// Writes `bytes` as `name` in the folder `folderFd` through a temporary file renamed into place.
std::expected<void, CodeSigningError> replaceFile(int folderFd, const std::string& name, std::string_view head,
                                                  int sourceFd, std::uint64_t sourceBytes, std::string_view tail,
                                                  const struct stat* like) {
    // The temporary file lies in the target's own folder, so the rename at the end stays within
    // one file system. The random part keeps two runs on the same target from sharing a name.
    const std::string temporary = "." + name + ".codesign-" + crypto::randomUUID();
    // O_EXCL refuses a name that already exists, and mode 0600 keeps the half-written file private
    // until the final mode is set.
    auto out = fs::openAt(folderFd, temporary, O_WRONLY | O_CREAT | O_EXCL, 0600);
    if (!out) {
        return std::unexpected(systemFailure("cannot create a file beside " + name, out.error()));
    }
    // Every failure from here on goes through this, so no temporary file is left behind. The
    // result of the removal is dropped in favour of the error that caused it.
    auto abandon = [&](CodeSigningError e) -> std::expected<void, CodeSigningError> {
        (void)fs::unlinkAt(folderFd, temporary);
        return std::unexpected(std::move(e));
    };
    if (auto r = fs::writeAll(out->get(), head); !r) {
        return abandon(systemFailure("cannot write " + name, r.error()));
    }
    std::string buffer(kCopyChunk, '\0');
    // Copies exactly sourceBytes from the start of the source. With full reads, 150000 bytes go as
    // 65536, 65536 and 18928. When sourceBytes is 0 the body never runs, which is why signBundle
    // may pass -1 as the descriptor.
    for (std::uint64_t done = 0; done < sourceBytes;) {
        const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(kCopyChunk, sourceBytes - done));
        const auto n = fs::readSomeAt(sourceFd, buffer.data(), want, done);
        // Reading nothing before sourceBytes is reached means the source is shorter than when it
        // was measured. There is no error number for that, so it is reported as EIO.
        if (!n || *n == 0) {
            return abandon(systemFailure("cannot read " + name, n ? EIO : n.error()));
        }
        if (auto r = fs::writeAll(out->get(), std::string_view(buffer.data(), *n)); !r) {
            return abandon(systemFailure("cannot write " + name, r.error()));
        }
        // Advances by what was read, not by what was wanted, so a short read is continued from
        // where it stopped.
        done += *n;
    }
    if (auto r = fs::writeAll(out->get(), tail); !r) {
        return abandon(systemFailure("cannot write " + name, r.error()));
    }
    // The owner first: a change of owner clears a set-group-ID bit, which the mode then sets.
    if (like != nullptr && geteuid() == 0 && (like->st_uid != 0 || like->st_gid != 0)) {
        if (auto r = fs::changeOwner(out->get(), like->st_uid, like->st_gid); !r) {
            return abandon(systemFailure("cannot set the owner of " + name, r.error()));
        }
    }
    // The mask drops the file type and keeps the permission, set-ID and sticky bits: 0100755
    // becomes 0755. Without a file to imitate the mode is 0644.
    const mode_t mode = like != nullptr ? (like->st_mode & 07777) : 0644;
    if (auto r = fs::changeMode(out->get(), mode); !r) {
        return abandon(systemFailure("cannot set the mode of " + name, r.error()));
    }
    // The contents are flushed before the rename, so that a crash does not leave the final name on
    // a file whose data never reached the disk.
    if (auto r = fs::sync(out->get()); !r) {
        return abandon(systemFailure("cannot flush " + name, r.error()));
    }
    out->reset();
    // Until this step the old file is untouched under its name. Descriptors already open on it,
    // such as the source being copied, keep referring to the old contents.
    if (auto r = fs::renameAt(folderFd, temporary, folderFd, name); !r) {
        return abandon(systemFailure("cannot put " + name + " in place", r.error()));
    }
    (void)fs::sync(folderFd);
    // A failed flush of the folder does not change the answer, since the new file already bears
    // its name.
    return {};
}

// The magic, the trailer, the digest and the copied image are all read through `fd`, so they
// concern the one file that was opened. `path` serves for messages, the default identifier and the
// place to write.
std::expected<std::string, CodeSigningError> signExecutable(const std::filesystem::path& path, fs::UniqueFd fd,
                                                            const struct stat& st, const SigningIdentity& identity,
                                                            const SigningOptions& options) {
    char magic[4] = {};
    // A file shorter than four bytes gives a short read and is refused here as well.
    if (::pread(fd.get(), magic, sizeof magic, 0) != static_cast<ssize_t>(sizeof magic) ||
        !isELFImage(std::string_view(magic, sizeof magic))) {
        return std::unexpected(fail(CodeSigningErrorCode::unsupportedCode, path.string() + " is not an ELF executable"));
    }
    // There are three outcomes: an error, no trailer (an unsigned file), or a trailer that
    // describes an existing signature.
    auto trailer = readExecutableTrailer(fd.get(), static_cast<std::uint64_t>(st.st_size));
    if (!trailer) {
        return std::unexpected(trailer.error());
    }
    if (trailer->has_value() && !options.force) {
        return std::unexpected(fail(CodeSigningErrorCode::alreadySigned, path.string() + " is already signed"));
    }
    // The digest and the copy both stop at this size, so signing again replaces the old signature
    // instead of adding a second one. If a 1000-byte image carries 300 bytes of signature, st_size
    // is 1300 but only the first 1000 are hashed and kept.
    const std::uint64_t imageSize = trailer->has_value() ? (*trailer)->imageSize : static_cast<std::uint64_t>(st.st_size);
    CodeDirectory directory;
    directory.format = SealedFormat::executable;
    directory.identifier = options.identifier.empty() ? path.filename().string() : options.identifier;
    if (!isSigningIdentifier(directory.identifier)) {
        return std::unexpected(fail(CodeSigningErrorCode::unsupportedCode, "the signing identifier is invalid"));
    }
    if (options.infoPlist) {
        // Parsed only to reject a malformed list. The hash below and the embedded copy both use
        // the bytes exactly as given.
        if (auto plist = parseInfoPlist(*options.infoPlist); !plist) {
            return std::unexpected(fail(CodeSigningErrorCode::unsupportedCode, plist.error()));
        }
        directory.infoPlistSHA256 = crypto::sha256Hex(*options.infoPlist);
    }
    auto digest = digestOpenFile(fd.get(), st, imageSize, nullptr);
    if (!digest) {
        return std::unexpected(digest.error());
    }
    directory.executableSHA256 = std::move(*digest);
    auto envelope = seal(std::move(directory), identity, options, options.infoPlist);
    if (!envelope) {
        return std::unexpected(envelope.error());
    }
    const std::string document = signatureEnvelopeDocument(*envelope);
    // Tested before anything is written, so a document over the limit leaves the executable
    // unchanged.
    if (document.size() > kMaximumTrailerDocumentBytes) {
        return std::unexpected(fail(CodeSigningErrorCode::unsupportedCode, "the Info.plist is too large to embed"));
    }
    // A bare file name such as "tool" has an empty parent path, which stands for the current
    // folder.
    auto folder = fs::openDirectory(path.parent_path().empty() ? std::string(".") : path.parent_path().string());
    if (!folder) {
        return std::unexpected(systemFailure("cannot open the folder of " + path.string(), folder.error()));
    }
    // The new file is the image, then the document, then a footer made from the document's length.
    // Passing `st` carries the old mode and owner over.
    auto written = replaceFile(folder->get(), path.filename().string(), {}, fd.get(), imageSize,
                               document + trailerFooter(document.size()), &st);
    if (!written) {
        return std::unexpected(written.error());
    }
    return codeDirectoryHash(envelope->codeDirectory);
}

std::expected<std::string, CodeSigningError> signBundle(const std::filesystem::path& path, fs::UniqueFd bundleFd,
                                                        const SigningIdentity& identity, const SigningOptions& options) {
    // Stays open to the end: Info.plist is read through it, and _CodeSignature is later created
    // and opened through it.
    auto plistFile = fs::openDirectoryAt(bundleFd.get(), "Contents");
    if (!plistFile) {
        return std::unexpected(fail(CodeSigningErrorCode::unsupportedCode,
                                    "bundle format unrecognized: " + path.string() + " has no Contents folder"));
    }
    auto plistBytes = fs::readFileAt(plistFile->get(), "Info.plist", 1 << 20);
    if (!plistBytes) {
        return std::unexpected(fail(CodeSigningErrorCode::unsupportedCode,
                                    "bundle format unrecognized: " + path.string() + " has no readable Contents/Info.plist"));
    }
    auto plist = parseInfoPlist(*plistBytes);
    if (!plist) {
        return std::unexpected(fail(CodeSigningErrorCode::unsupportedCode, "bundle format unrecognized: " + plist.error()));
    }
    const auto executable = plist->find("CFBundleExecutable");
    // A slash is refused so that mainExecutable, built below, names a file directly in
    // Contents/MacOS; "helpers/run" would point into a subfolder.
    if (executable == plist->end() || !executable->is_string() || executable->get<std::string>().empty() ||
        executable->get<std::string>().find('/') != std::string::npos) {
        return std::unexpected(fail(CodeSigningErrorCode::unsupportedCode,
                                    "bundle format unrecognized: the Info.plist names no CFBundleExecutable"));
    }
    CodeDirectory directory;
    directory.format = SealedFormat::bundle;
    directory.identifier = options.identifier;
    // Unlike an executable, a bundle does not fall back to its file name. If the property list has
    // no string here the identifier stays empty for the check below to judge.
    if (directory.identifier.empty()) {
        const auto bundleIdentifier = plist->find("CFBundleIdentifier");
        if (bundleIdentifier != plist->end() && bundleIdentifier->is_string()) {
            directory.identifier = bundleIdentifier->get<std::string>();
        }
    }
    if (!isSigningIdentifier(directory.identifier)) {
        return std::unexpected(fail(CodeSigningErrorCode::unsupportedCode, "the signing identifier is missing or invalid"));
    }
    directory.infoPlistSHA256 = crypto::sha256Hex(*plistBytes);
    directory.mainExecutable = "Contents/MacOS/" + executable->get<std::string>();
    auto tree = walkBundleTree(bundleFd.get(), nullptr);
    if (!tree) {
        return std::unexpected(tree.error());
    }
    bool hasSignature = false;
    bool hasMain = false;
    // Collects every folder that holds a file at some depth, for the search for empty folders
    // below.
    std::set<std::string> filled;
    for (const auto& entry : *tree) {
        if (entry.directory) {
            continue;
        }
        std::string_view parent = entry.path;
        // Climbs one folder at a time: "Contents/Resources/en/a.txt" adds "Contents/Resources/en",
        // "Contents/Resources" and "Contents". It runs before the skips below, so files that are
        // not listed still count as filling their folders.
        for (auto slash = parent.rfind('/'); slash != std::string_view::npos; slash = parent.rfind('/')) {
            parent = parent.substr(0, slash);
            filled.emplace(parent);
        }
        // The signature cannot seal itself, so it is only noted here for the `force` check.
        if (entry.path == kBundleSignaturePath) {
            hasSignature = true;
            continue;
        }
        // Info.plist is sealed by its own hash in the directory. The ticket is not listed, so
        // adding or replacing it does not change the directory's hash.
        if (entry.path == kBundleInfoPlistPath || entry.path == kBundleTicketPath) {
            continue;
        }
        hasMain = hasMain || entry.path == directory.mainExecutable;
        directory.files.push_back(SealedFile{entry.path, static_cast<unsigned>(entry.status.st_mode & 07777), entry.sha256});
    }
    // Needs a second pass, because a folder is known to be empty only once all files have been
    // seen. The signature folder is exempt, so a bundle where it was created but never filled can
    // still be signed.
    for (const auto& entry : *tree) {
        if (entry.directory && !filled.contains(entry.path) && entry.path != kSignatureFolder) {
            return std::unexpected(fail(CodeSigningErrorCode::unsupportedCode,
                                        "the bundle holds an empty folder, which cannot be sealed: " + entry.path));
        }
    }
    if (hasSignature && !options.force) {
        return std::unexpected(fail(CodeSigningErrorCode::alreadySigned, path.string() + " is already signed"));
    }
    if (!hasMain) {
        return std::unexpected(fail(CodeSigningErrorCode::unsupportedCode,
                                    "bundle format unrecognized: the main executable " + directory.mainExecutable +
                                        " is missing"));
    }
    auto envelope = seal(std::move(directory), identity, options, std::nullopt);
    if (!envelope) {
        return std::unexpected(envelope.error());
    }
    // EEXIST is expected when signing again. If the name belongs to something other than a folder,
    // opening it next fails.
    if (auto made = fs::mkdirAt(plistFile->get(), "_CodeSignature", 0755); !made && made.error() != EEXIST) {
        return std::unexpected(systemFailure("cannot create Contents/_CodeSignature", made.error()));
    }
    auto signatureFolder = fs::openDirectoryAt(plistFile->get(), "_CodeSignature");
    if (!signatureFolder) {
        return std::unexpected(systemFailure("cannot open Contents/_CodeSignature", signatureFolder.error()));
    }
    // The whole document goes in as the head, with no source to copy and no file to imitate, so
    // CodeResources gets mode 0644.
    auto written = replaceFile(signatureFolder->get(), "CodeResources", signatureEnvelopeDocument(*envelope), -1, 0, {},
                               nullptr);
    if (!written) {
        return std::unexpected(written.error());
    }
    return codeDirectoryHash(envelope->codeDirectory);
}

} // namespace

std::expected<std::string, CodeSigningError> signCode(const std::filesystem::path& path, const SigningIdentity& identity,
                                                      const SigningOptions& options) {
    // Judged before the path is opened, so an unsuitable identity is refused whatever the path
    // holds.
    if (!certificateSignsCode(identity.certificate.kind)) {
        return std::unexpected(fail(CodeSigningErrorCode::untrustedSigner, "an installer identity cannot sign code"));
    }
    // O_NONBLOCK keeps the open from waiting for a writer if the path is a FIFO, which the type
    // check below then refuses.
    auto fd = fs::openAt(AT_FDCWD, path.string(), O_RDONLY | O_NONBLOCK);
    if (!fd) {
        return std::unexpected(systemFailure("cannot open " + path.string(), fd.error()));
    }
    // Asks the open descriptor, not the path, so the type and size belong to the file that is read
    // afterwards.
    auto st = fs::statFd(fd->get());
    if (!st) {
        return std::unexpected(systemFailure("cannot inspect " + path.string(), st.error()));
    }
    if (S_ISDIR(st->st_mode)) {
        // Refused rather than ignored, since signBundle takes the list from the folder and would
        // never use this one.
        if (options.infoPlist) {
            return std::unexpected(fail(CodeSigningErrorCode::unsupportedCode, "a bundle's Info.plist lies in the bundle"));
        }
        return signBundle(path, std::move(*fd), identity, options);
    }
    if (!S_ISREG(st->st_mode)) {
        return std::unexpected(fail(CodeSigningErrorCode::unsupportedCode, path.string() + " is not a file or a folder"));
    }
    return signExecutable(path, std::move(*fd), *st, identity, options);
}

} // namespace quenlith::platform::codesign

/*
 * Finds the signature of a path, an open descriptor or a process, reports who signed the code, and
 * checks it as far as the caller's Validation asks. Entry points first build a Located, through
 * locateStatic, locateBundle or locateFile, with the signature decoded and verified against the
 * trust anchors. Then satisfies tests a requirement, if one was given, and validate compares the
 * sealed files, read through the descriptors Located keeps open. Except in stapledTicket, unsigned
 * code without a requirement is a success, so callers must look at isSigned().
 */
#include "platform/codesign/code_signing.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <optional>
#include <set>
#include <vector>

#include "platform/codesign/bundle_tree.hpp"
#include "platform/codesign/executable_trailer.hpp"
#include "platform/codesign/info_plist.hpp"
#include "platform/codesign/signature_document_cache.hpp"
#include "platform/codesign/signature_envelope.hpp"
#include "platform/codesign/system_code.hpp"
#include "platform/codesign/trust_anchors.hpp"
#include "platform/crypto/hex.hpp"
#include "platform/crypto/sha256.hpp"
#include "platform/fs/at.hpp"
#include "platform/fs/file_memory.hpp"
#include "platform/fs/io.hpp"
#include "platform/proc/removed_image_mark.hpp"
#include "platform/proc/start_identity.hpp"

namespace quenlith::platform::codesign {

namespace {

// A bundle's Info.plist above 1 MiB (1048576 bytes) is refused from its status alone, before its
// contents are read.
constexpr std::size_t kMaximumInfoPlistBytes = 1u << 20;
constexpr std::size_t kMaximumTicketBytes = 1u << 16;

CodeSigningError error(CodeSigningErrorCode code, std::string message) { return CodeSigningError{code, std::move(message)}; }

// ESRCH joins ENOENT because reading the /proc entries of an ended process can fail with either.
// Numbers not named here, such as EFBIG, EINVAL or ENOTDIR, become ioError, so a caller that wants
// another code for them tests the number first, as locateBundle does for the signature.
CodeSigningError systemError(const std::string& what, int errorNumber) {
    CodeSigningErrorCode code = CodeSigningErrorCode::ioError;
    if (errorNumber == ENOENT || errorNumber == ESRCH) {
        code = CodeSigningErrorCode::notFound;
    } else if (errorNumber == EACCES || errorNumber == EPERM) {
        code = CodeSigningErrorCode::accessDenied;
    } else if (errorNumber == ELOOP) {
        code = CodeSigningErrorCode::unsafeEntry;
    }
    return error(code, what + ": " + std::strerror(errorNumber));
}

// Runs `open(folder, name)` on the last component of `relative` below the folder `fd`, every folder
// on the way opened without following a link.
template <class Open>
auto atBelow(int fd, std::string_view relative, Open open) -> decltype(open(fd, std::string())) {
    // Holds the folder that `current` refers to until `open` has run. On the first round `current`
    // is the caller's `fd`, which is only borrowed.
    fs::UniqueFd folder;
    int current = fd;
    // For "Contents/_CodeSignature/CodeResources" the loop opens Contents, then _CodeSignature
    // inside it, and leaves "CodeResources" to `open`. A failure on the way comes back unchanged,
    // so a missing folder gives ENOENT just like a missing file.
    for (auto slash = relative.find('/'); slash != std::string_view::npos; slash = relative.find('/')) {
        auto next = fs::openDirectoryAt(current, std::string(relative.substr(0, slash)));
        if (!next) {
            return std::unexpected(next.error());
        }
        folder = std::move(*next);
        current = folder.get();
        relative.remove_prefix(slash + 1);
    }
    return open(current, std::string(relative));
}

// Opens a file below the bundle for reading.
fs::Result<fs::UniqueFd> openBelow(int bundleFd, std::string_view relative) {
    // O_NONBLOCK keeps the open from waiting for a writer if the name is a FIFO. What comes back
    // need not be a regular file; readInfoPlistBelow tests that on the descriptor.
    return atBelow(bundleFd, relative,
                   [](int folder, const std::string& name) { return fs::openAt(folder, name, O_RDONLY | O_NONBLOCK); });
}

// Reads a regular file below the bundle whole (at most `limit` bytes); ENOENT when absent.
fs::Result<std::string> readBelow(int bundleFd, std::string_view relative, std::size_t limit) {
    return atBelow(bundleFd, relative,
                   [limit](int folder, const std::string& name) { return fs::readFileAt(folder, name, limit); });
}

// What a bundle's Info.plist held when it was read: the digest of its bytes and what they say.
struct ReadInfoPlist {
    std::string sha256;
    // A parse failure is kept like a result, so a malformed file known by its identity is not
    // parsed again and its digest can still be compared.
    std::expected<json::Value, std::string> plist;
    std::size_t bytes = 0;
};

} // namespace

// Both memories only save reading, hashing and parsing. The digest they return is compared with
// the code directory at each use, so a remembered Info.plist is never accepted on its identity
// alone.
struct CodeSigning::InfoPlists {
    static constexpr std::size_t capacity = 1024;
    static constexpr std::size_t maximumBytes = std::size_t{32} << 20;
    // Allows for the parsed values by counting four times the file's size plus the struct: an
    // Info.plist of 1 MiB weighs a little over 4 MiB against the limit of 32 MiB.
    static std::size_t weigh(const ReadInfoPlist& plist) { return sizeof plist + 4 * plist.bytes; }
    // Bundles' Info.plists, by their own file identities.
    fs::FileMemory<ReadInfoPlist> read{capacity, maximumBytes, weigh};
    // The Info.plists executables signed on their own carry in their signatures, by the executables'
    // file identities.
    fs::FileMemory<ReadInfoPlist> embedded{capacity, maximumBytes, weigh};
};

namespace {

// The Info.plist below the bundle, as kept for its file identity or read now (at most `limit` bytes;
// a file changed while it was read is not kept); ENOENT when absent, as readBelow.
fs::Result<ReadInfoPlist> readInfoPlistBelow(int bundleFd, std::size_t limit, CodeSigning::InfoPlists& plists) {
    auto fd = openBelow(bundleFd, kBundleInfoPlistPath);
    auto st = fd ? fs::statFd(fd->get()) : std::unexpected(fd.error());
    if (!st) {
        return std::unexpected(st.error());
    }
    if (!S_ISREG(st->st_mode)) {
        return std::unexpected(EINVAL);
    }
    // The sign is tested first because the cast would turn a negative size into a huge one. The
    // casts to size_t further down rely on this range check.
    if (st->st_size < 0 || static_cast<std::uint64_t>(st->st_size) > limit) {
        return std::unexpected(EFBIG);
    }
    // Carries the error number out of the callback, which can itself only answer with nullopt.
    int failure = 0;
    auto read = plists.read.recall(fd->get(), *st, [&]() -> std::optional<ReadInfoPlist> {
        auto bytes = fs::readAll(fd->get(), limit, static_cast<std::size_t>(st->st_size));
        // A length other than the status gave means the file changed in between. Giving up with
        // EIO keeps those bytes from being remembered under an identity they do not belong to.
        if (!bytes || bytes->size() != static_cast<std::size_t>(st->st_size)) {
            failure = bytes ? EIO : bytes.error();
            return std::nullopt;
        }
        return ReadInfoPlist{crypto::sha256Hex(*bytes), parseInfoPlist(*bytes), bytes->size()};
    });
    if (!read) {
        return std::unexpected(failure);
    }
    return std::move(*read);
}

// The folder of the first path component that ends with ".app", if any.
std::optional<std::filesystem::path> containingBundle(const std::filesystem::path& path) {
    // Goes from the root downwards, so the outermost bundle wins:
    // "/opt/A.app/Contents/Helpers/B.app/Contents/MacOS/b" gives "/opt/A.app". A component that is
    // just ".app" does not count.
    std::filesystem::path prefix;
    for (const auto& part : path) {
        prefix /= part;
        const std::string name = part.string();
        if (name.size() > 4 && name.ends_with(".app")) {
            return prefix;
        }
    }
    return std::nullopt;
}

} // namespace

// The length alone decides: 32 raw bytes become their 64 hexadecimal characters, while a value of
// any other length, say 20 bytes, is hashed to give the same form. Text that is already
// hexadecimal would be hashed too, so pass raw bytes only.
std::string normalizedCDHash(std::string_view rawCDHash) {
    if (rawCDHash.size() == 32) {
        return crypto::hexLower(rawCDHash);
    }
    return crypto::sha256Hex(rawCDHash);
}

// A code object found and its signature read, before any sealed file is read.
struct CodeSigning::Located {
    CodeInformation info;
    std::optional<SignatureEnvelope> envelope;
    // Of the document `envelope` was decoded from: the key of its bytes and its code directory's hash.
    SignatureDocumentCache::Key documentKey{};
    std::string cdhash;
    // A Located holds one of the two descriptors: bundleFd for a bundle, even an unsigned one, and
    // fileFd for a file that answers for itself. The checks that follow read through it.
    fs::UniqueFd bundleFd;              // bundles
    fs::UniqueFd fileFd;                // single executables (and unsigned files)
    struct stat fileStatus {};
    // How many bytes from the start of the file the executable's seal covers; validateExecutable
    // hashes exactly these.
    std::uint64_t imageSize = 0;
    std::optional<struct stat> runningImage; // a running bundle: the main executable must be this file
};

namespace {

using Located = CodeSigning::Located;

// Decodes a signature document into `located`; the same bytes decoded before are not decoded again.
std::expected<void, CodeSigningError> decodeSignature(std::string_view document, Located& located) {
    // The key is derived from the document's bytes, so a changed signature is looked up under
    // another key and decoded afresh. Decoding says nothing about the signer; that is left to
    // acceptSignature.
    auto& cache = SignatureDocumentCache::processWide();
    const auto key = SignatureDocumentCache::keyOf(document);
    auto decoded = cache.decoded(key);
    if (!decoded) {
        auto envelope = parseSignatureEnvelope(document);
        if (!envelope) {
            return std::unexpected(envelope.error());
        }
        decoded = SignatureDocumentCache::Decoded{std::move(*envelope), {}};
        decoded->cdhash = codeDirectoryHash(decoded->envelope.codeDirectory);
        // Has to come before the moves below, which empty `decoded`.
        cache.storeDecoded(key, *decoded);
    }
    located.envelope = std::move(decoded->envelope);
    located.documentKey = key;
    located.cdhash = std::move(decoded->cdhash);
    return {};
}

// Fills in what the verified signature says. A document verified before against the very same
// anchors is not verified again.
std::expected<void, CodeSigningError> acceptSignature(const layout::Layout& layout, Located& located) {
    // The anchors are asked for on each call and handed to the cache lookup, so a verification
    // remembered under one set of anchors does not answer for another.
    auto anchors = loadTrustAnchors(layout);
    if (!anchors) {
        return std::unexpected(error(CodeSigningErrorCode::untrustedSigner,
                                     "no trust anchor is available: " + anchors.error()));
    }
    auto& cache = SignatureDocumentCache::processWide();
    auto anchor = cache.verifiedAnchor(located.documentKey, *anchors);
    if (!anchor) {
        auto verified = verifySignatureEnvelope(*located.envelope, *anchors);
        if (!verified) {
            return std::unexpected(verified.error());
        }
        // Stored before `*verified` is moved from on the next line.
        cache.storeVerified(located.documentKey, *anchors, *verified);
        anchor = std::move(*verified);
    }
    // Identifier, team and certificates are filled in only from here on, so a signature that
    // failed verification leaves none of them in `located`.
    const auto& envelope = *located.envelope;
    located.info.identifier = envelope.codeDirectory.identifier;
    located.info.teamIdentifier = envelope.codeDirectory.teamIdentifier;
    located.info.cdhash = located.cdhash;
    located.info.leafCertificate = envelope.certificate;
    located.info.leafCertificateSignature = envelope.certificateSignature;
    located.info.anchor = std::move(*anchor);
    located.info.signingTime = envelope.signingTime;
    return {};
}

// A bundle folder open at `bundleFd`. No signature: an unsigned bundle.
std::expected<Located, CodeSigningError> locateBundle(const layout::Layout& layout, CodeSigning::InfoPlists& plists,
                                                      fs::UniqueFd bundleFd, const std::filesystem::path& path,
                                                      const std::optional<std::filesystem::path>& onlyIfMain) {
    Located located;
    located.info.path = path;
    auto signature = readBelow(bundleFd.get(), kBundleSignaturePath, kMaximumSignatureBytes);
    if (!signature) {
        // ENOENT covers a missing _CodeSignature folder as well as a missing file. The result is a
        // success with format none and an empty mainExecutable.
        if (signature.error() == ENOENT) {
            located.bundleFd = std::move(bundleFd);
            return located;
        }
        if (signature.error() == ELOOP || signature.error() == ENOTDIR || signature.error() == EINVAL) {
            return std::unexpected(error(CodeSigningErrorCode::unsafeEntry,
                                         "the bundle's signature is not a regular file reached without links"));
        }
        return std::unexpected(systemError("cannot read the bundle's signature", signature.error()));
    }
    if (auto decoded = decodeSignature(*signature, located); !decoded) {
        return std::unexpected(decoded.error());
    }
    const auto& envelope = located.envelope;
    // The format is part of the code directory, so a signature made for a single executable cannot
    // be put into a bundle, nor the other way round in locateFile.
    if (envelope->codeDirectory.format != SealedFormat::bundle) {
        return std::unexpected(error(CodeSigningErrorCode::malformedSignature,
                                     "the signature is malformed: a bundle carries an executable's signature"));
    }
    // The code directory names the program relative to the bundle: "/opt/Q.app" and
    // "Contents/MacOS/Q" give "/opt/Q.app/Contents/MacOS/Q". `onlyIfMain` is compared with that as
    // written, without resolving either path.
    const auto mainExecutable = path / envelope->codeDirectory.mainExecutable;
    // Tested before the Info.plist is read, so that a damaged Info.plist is not held against
    // another file that merely lies in the bundle.
    if (onlyIfMain && *onlyIfMain != mainExecutable) {
        // The file asked about is not this bundle's main executable: the caller treats it on its own.
        return std::unexpected(error(CodeSigningErrorCode::notSigned, "not the bundle's main executable"));
    }
    auto read = readInfoPlistBelow(bundleFd.get(), kMaximumInfoPlistBytes, plists);
    if (!read) {
        if (read.error() == ENOENT) {
            return std::unexpected(error(CodeSigningErrorCode::resourceMissing, "the bundle's Info.plist is missing"));
        }
        return std::unexpected(systemError("cannot read the bundle's Info.plist", read.error()));
    }
    // Checked whatever the Validation, signatureOnly included, because the Info.plist's contents
    // go into the result and requirements can test them.
    if (read->sha256 != envelope->codeDirectory.infoPlistSHA256) {
        return std::unexpected(error(CodeSigningErrorCode::resourceModified,
                                     "the Info.plist differs from the one the signature seals"));
    }
    auto& plist = read->plist;
    // Points into `plist`, so it must not be used once the plist has been moved into
    // `located.info` below.
    const json::Value* executableName =
        plist && plist->contains("CFBundleExecutable") ? &(*plist)["CFBundleExecutable"] : nullptr;
    // With a CFBundleExecutable of "Quenlith" the code directory must name
    // "Contents/MacOS/Quenlith". Otherwise the Info.plist and the seal would speak of different
    // programs.
    if (!plist || executableName == nullptr || !executableName->is_string() ||
        "Contents/MacOS/" + executableName->get<std::string>() != envelope->codeDirectory.mainExecutable) {
        return std::unexpected(error(CodeSigningErrorCode::malformedSignature,
                                     "the signature is malformed: its main executable is not the Info.plist's"));
    }
    located.info.format = CodeFormat::bundle;
    located.info.mainExecutable = mainExecutable;
    located.info.infoPlist = std::move(*plist);
    located.bundleFd = std::move(bundleFd);
    if (auto accepted = acceptSignature(layout, located); !accepted) {
        return std::unexpected(accepted.error());
    }
    return located;
}

// A regular file open at `fd`: its own trailer, or the main executable of the bundle it lies in, or
// unsigned (and possibly platform code or a vouched browser).
std::expected<Located, CodeSigningError> locateFile(const layout::Layout& layout, CodeSigning::InfoPlists& plists, fs::UniqueFd fd,
                                                    const struct stat& st, const std::filesystem::path& path,
                                                    bool pathNamesFile) {
    // Read even when the bundle will answer for the file: a trailer that cannot be read fails the
    // file at once, and having one of its own decides below whether a broken bundle fails it too.
    auto trailer = readExecutableTrailer(fd.get(), static_cast<std::uint64_t>(st.st_size));
    if (!trailer) {
        return std::unexpected(trailer.error());
    }
    // A bundle's main executable stands for its bundle, even when it also carries a signature of its
    // own: the bundle's seal is what binds it to its Info.plist and resources.
    const bool ownSignature = trailer->has_value();
    if (pathNamesFile) {
        // A file itself named like "Tool.app" is not taken for a bundle around itself.
        if (auto bundlePath = containingBundle(path); bundlePath && *bundlePath != path) {
            // True only for direct children of Contents/MacOS, not for files in folders below it.
            const bool inMacOS = path.parent_path() == *bundlePath / "Contents/MacOS";
            auto bundleFd = fs::openDirectory(bundlePath->string());
            if (bundleFd) {
                // Three ways on from here. A signed bundle answers for its main executable. An
                // unsigned bundle, or notSigned because the file is not the main executable, leads
                // on to the file's own trailer. Any other error is final, unless the file has its
                // own signature and lies outside Contents/MacOS.
                auto bundle = locateBundle(layout, plists, std::move(*bundleFd), *bundlePath, path);
                if (bundle) {
                    if (bundle->info.isSigned()) {
                        // The sealed main executable must be the file that was opened.
                        struct stat onDisk {};
                        // With lstat a link put in the executable's place shows its own inode and
                        // fails the comparison, even if it leads to the opened file.
                        if (::lstat(path.c_str(), &onDisk) != 0 || onDisk.st_dev != st.st_dev ||
                            onDisk.st_ino != st.st_ino) {
                            return std::unexpected(error(CodeSigningErrorCode::resourceModified,
                                                         "the bundle's main executable was replaced"));
                        }
                        // Kept so that validateBundleFiles can compare device and inode again with
                        // the main executable its walk finds.
                        bundle->runningImage = st;
                        return bundle;
                    }
                } else if (bundle.error().code != CodeSigningErrorCode::notSigned && (inMacOS || !ownSignature)) {
                    // A bundle whose signature is broken: its programs get no identity of their own.
                    return std::unexpected(bundle.error());
                }
            }
        }
    }
    if (trailer->has_value()) {
        Located located;
        if (auto decoded = decodeSignature((*trailer)->document, located); !decoded) {
            return std::unexpected(decoded.error());
        }
        const auto& envelope = located.envelope;
        if (envelope->codeDirectory.format != SealedFormat::executable) {
            return std::unexpected(error(CodeSigningErrorCode::malformedSignature,
                                         "the signature is malformed: an executable carries a bundle's signature"));
        }
        located.info.format = CodeFormat::executable;
        located.info.path = path;
        located.info.mainExecutable = path;
        if (envelope->infoPlist) {
            const auto& bytes = *envelope->infoPlist;
            // This Info.plist arrived inside the signature, so the memory saves only hashing and
            // parsing it. Its digest is compared below whether it was remembered or not.
            auto read = plists.embedded.recall(fd.get(), st, [&] {
                return std::optional(ReadInfoPlist{crypto::sha256Hex(bytes), parseInfoPlist(bytes), bytes.size()});
            });
            if (read->sha256 != envelope->codeDirectory.infoPlistSHA256) {
                return std::unexpected(error(CodeSigningErrorCode::resourceModified,
                                             "the embedded Info.plist differs from the one the signature seals"));
            }
            auto& plist = read->plist;
            if (!plist) {
                return std::unexpected(error(CodeSigningErrorCode::malformedSignature,
                                             "the signature is malformed: " + plist.error()));
            }
            located.info.infoPlist = std::move(*plist);
        }
        located.imageSize = (*trailer)->imageSize;
        located.fileFd = std::move(fd);
        located.fileStatus = st;
        if (auto accepted = acceptSignature(layout, located); !accepted) {
            return std::unexpected(accepted.error());
        }
        return located;
    }
    // Neither a trailer nor a signed bundle: the format stays none, so isSigned() is false even
    // for a vouched browser, and validate has no seal to compare with.
    Located located;
    located.info.path = path;
    located.info.mainExecutable = path;
    // Platform code and browsers are recognised by their path. Where the path may not name the
    // opened file, as for a removed image or in openedCode, neither mark is given.
    if (pathNamesFile) {
        located.info.platform = isPlatformCode(layout, path, st);
        if (const auto* browser = vouchedBrowserAt(layout, path, st)) {
            located.info.vouched = true;
            located.info.identifier = std::string(browser->identifier);
            if (!browser->teamIdentifier.empty()) {
                located.info.teamIdentifier = std::string(browser->teamIdentifier);
                // Put together from what vouchedBrowserAt returned, not read from a signature: the
                // public key is empty and no anchor is set. Vendor "Example" with team
                // "ABCDE12345" gives the subject "Developer ID Application: Example (ABCDE12345)".
                located.info.leafCertificate =
                    Certificate{"Developer ID Application: " + std::string(browser->vendor) + " (" +
                                    std::string(browser->teamIdentifier) + ")",
                                std::string(browser->teamIdentifier), CertificateKind::developerIDApplication, {}};
            }
        }
    }
    located.fileFd = std::move(fd);
    located.fileStatus = st;
    return located;
}

// Opens first and then decides by the descriptor's status, so the type that was tested belongs to
// the very object used afterwards. A folder is treated as a bundle whatever its name.
std::expected<Located, CodeSigningError> locateStatic(const layout::Layout& layout, CodeSigning::InfoPlists& plists,
                                                      const std::filesystem::path& path) {
    auto fd = fs::openAt(AT_FDCWD, path.string(), O_RDONLY | O_NONBLOCK);
    if (!fd) {
        if (fd.error() == ELOOP) {
            return std::unexpected(error(CodeSigningErrorCode::unsafeEntry, path.string() + " is a symbolic link"));
        }
        return std::unexpected(systemError("cannot open " + path.string(), fd.error()));
    }
    auto st = fs::statFd(fd->get());
    if (!st) {
        return std::unexpected(systemError("cannot inspect " + path.string(), st.error()));
    }
    if (S_ISDIR(st->st_mode)) {
        return locateBundle(layout, plists, std::move(*fd), path, std::nullopt);
    }
    if (!S_ISREG(st->st_mode)) {
        return std::unexpected(error(CodeSigningErrorCode::unsafeEntry, path.string() + " is not a file or a folder"));
    }
    return locateFile(layout, plists, std::move(*fd), *st, path, true);
}

// The signature lies in the trailer, outside the hashed bytes, since it could not contain a digest
// that covers itself.
std::expected<void, CodeSigningError> validateExecutable(Located& located, FileDigestCache* cache) {
    auto digest = digestOpenFile(located.fileFd.get(), located.fileStatus, located.imageSize, cache);
    if (!digest) {
        return std::unexpected(digest.error());
    }
    if (*digest != located.envelope->codeDirectory.executableSHA256) {
        return std::unexpected(error(CodeSigningErrorCode::resourceModified,
                                     "the executable differs from the one the signature seals"));
    }
    return {};
}

// The seal lists files only, so the permitted folders are derived from their paths:
// "Contents/Resources/en.lproj/A.strings" permits "Contents/Resources/en.lproj",
// "Contents/Resources" and "Contents". An added folder is thereby noticed even when it is empty.
std::set<std::string> allowedFolders(const CodeDirectory& directory) {
    std::set<std::string> folders{"Contents", "Contents/_CodeSignature"};
    for (const auto& file : directory.files) {
        std::string_view path = file.path;
        for (auto slash = path.rfind('/'); slash != std::string_view::npos; slash = path.rfind('/')) {
            path = path.substr(0, slash);
            folders.emplace(path);
        }
    }
    return folders;
}

// Compares in both directions: each entry found must be permitted by the seal, and each sealed
// file must be found. Hands the tree back so that validate can look for nested code without a
// second walk.
std::expected<std::vector<TreeEntry>, CodeSigningError> validateBundleFiles(Located& located, FileDigestCache* cache) {
    const auto& directory = located.envelope->codeDirectory;
    auto tree = walkBundleTree(located.bundleFd.get(), cache);
    if (!tree) {
        return std::unexpected(tree.error());
    }
    // The keys are views into directory.files, and `seen` below holds views into the tree, so
    // neither list may change until the checks are done.
    std::map<std::string_view, const SealedFile*> sealed;
    for (const auto& file : directory.files) {
        sealed.emplace(file.path, &file);
    }
    const auto folders = allowedFolders(directory);
    std::set<std::string_view> seen;
    for (const auto& entry : *tree) {
        if (entry.directory) {
            if (!folders.contains(entry.path)) {
                return std::unexpected(error(CodeSigningErrorCode::resourceAdded,
                                             "a folder was added to the bundle: " + entry.path));
            }
            continue;
        }
        // The signature cannot contain its own digest, and the ticket is checked separately by
        // stapledTicket. Both are passed over before `seen` is filled, so a code directory that
        // listed one of them among its files would fail as missing it.
        if (entry.path == kBundleSignaturePath || entry.path == kBundleTicketPath) {
            continue;
        }
        if (entry.path == kBundleInfoPlistPath) {
            if (entry.sha256 != directory.infoPlistSHA256) {
                return std::unexpected(error(CodeSigningErrorCode::resourceModified, "the Info.plist was modified"));
            }
            continue;
        }
        const auto it = sealed.find(entry.path);
        if (it == sealed.end()) {
            return std::unexpected(error(CodeSigningErrorCode::resourceAdded,
                                         "a file was added to the bundle: " + entry.path));
        }
        // The mode counts along with the contents, including the set-user-ID, set-group-ID and
        // sticky bits: a file sealed as 0755 and found as 4755 is modified even if its bytes are
        // the same.
        if (it->second->sha256 != entry.sha256 || it->second->mode != (entry.status.st_mode & 07777)) {
            return std::unexpected(error(CodeSigningErrorCode::resourceModified,
                                         "a sealed resource was modified: " + entry.path));
        }
        if (located.runningImage && entry.path == directory.mainExecutable &&
            (entry.status.st_dev != located.runningImage->st_dev || entry.status.st_ino != located.runningImage->st_ino)) {
            return std::unexpected(error(CodeSigningErrorCode::resourceModified,
                                         "the running program is not the bundle's sealed executable"));
        }
        seen.insert(entry.path);
    }
    for (const auto& file : directory.files) {
        if (!seen.contains(file.path)) {
            return std::unexpected(error(CodeSigningErrorCode::resourceMissing,
                                         "a sealed resource is missing: " + file.path));
        }
    }
    // The loop above compares an Info.plist only if it meets one, and the Info.plist is never
    // added to `seen`, so its absence has to be noticed here.
    if (!std::any_of(tree->begin(), tree->end(),
                     [](const TreeEntry& e) { return !e.directory && e.path == kBundleInfoPlistPath; })) {
        return std::unexpected(error(CodeSigningErrorCode::resourceMissing, "the bundle's Info.plist is missing"));
    }
    return std::move(*tree);
}

// The code meets `requirement` when one is given; an unsigned code fails as unsigned.
std::expected<void, CodeSigningError> satisfies(const Located& located, const Requirement* requirement) {
    // The requirement is tried on unsigned code too, because such code can still carry the
    // platform or vouched mark. Only when it is not met does the missing signature choose the
    // error.
    if (requirement == nullptr || requirement->isSatisfiedBy(located.info)) {
        return {};
    }
    if (!located.info.isSigned()) {
        return std::unexpected(error(CodeSigningErrorCode::notSigned, "code object is not signed at all"));
    }
    return std::unexpected(
        error(CodeSigningErrorCode::requirementNotMet, "code failed to satisfy specified code requirement(s)"));
}

} // namespace

// `cache` may be null: the tree walk and digestOpenFile then hash files on each check.
CodeSigning::CodeSigning(layout::Layout layout, std::shared_ptr<FileDigestCache> cache)
    : layout_(std::move(layout)), cache_(std::move(cache)), infoPlists_(std::make_shared<InfoPlists>()) {}

// Compares nothing under signatureOnly, the sealed files otherwise, and nested code as well under
// strictWithNestedCode. Unsigned code passes, so refusing it is up to satisfies or the caller.
std::expected<void, CodeSigningError> CodeSigning::validate(Located& located, Validation validation) const {
    if (!located.info.isSigned() || validation == Validation::signatureOnly) {
        return {};
    }
    if (located.info.format == CodeFormat::executable) {
        return validateExecutable(located, cache_.get());
    }
    auto tree = validateBundleFiles(located, cache_.get());
    if (!tree) {
        return std::unexpected(tree.error());
    }
    if (validation != Validation::strictWithNestedCode) {
        return {};
    }
    const auto& directory = located.envelope->codeDirectory;
    std::set<std::string_view> sealedPaths;
    for (const auto& file : directory.files) {
        sealedPaths.insert(file.path);
    }
    for (const auto& entry : *tree) {
        const auto nestedPath = located.info.path / entry.path;
        // The main executable is left out below: in an ".app" folder locateFile answers for it
        // with the bundle around it, so checking it as nested code would lead back to this same
        // bundle without end.
        bool nested = false;
        if (entry.directory) {
            // The outer seal lists an inner bundle's signature file as an ordinary resource: the
            // folder "Contents/Helpers/B.app" is nested code when its own signature file is among
            // the sealed paths.
            nested = sealedPaths.contains(entry.path + "/" + std::string(kBundleSignaturePath));
        } else if (entry.path != directory.mainExecutable && sealedPaths.contains(entry.path)) {
            auto file = openBelow(located.bundleFd.get(), entry.path);
            if (!file) {
                return std::unexpected(systemError("cannot open " + entry.path, file.error()));
            }
            // Only an ELF image is code; a signed installer package sealed as a resource carries a
            // trailer of the same format, for its package statement.
            char magic[4] = {};
            // A file shorter than four bytes gives a short read and so is no image.
            const bool image = ::pread(file->get(), magic, sizeof magic, 0) == static_cast<ssize_t>(sizeof magic) &&
                               isELFImage(std::string_view(magic, sizeof magic));
            auto trailer = readExecutableTrailer(file->get(), static_cast<std::uint64_t>(entry.status.st_size));
            // A trailer that cannot be read counts as nested code, so that staticCode runs into
            // the same trouble and reports it. An image with no trailer is covered by the outer
            // seal alone.
            nested = image && (!trailer || trailer->has_value());
        }
        if (!nested) {
            continue;
        }
        // Asks for nested code again, so signed code is followed down through all levels. An inner
        // bundle is walked a second time here, against its own seal.
        auto inner = staticCode(nestedPath, Validation::strictWithNestedCode);
        // staticCode succeeds for unsigned code, hence the separate test of isSigned().
        if (!inner || !inner->isSigned()) {
            return std::unexpected(error(CodeSigningErrorCode::nestedCodeInvalid,
                                         "nested code " + entry.path + " is not valid: " +
                                             (inner ? std::string("it is not signed") : inner.error().message)));
        }
    }
    return {};
}

// The common path of the static checks. The requirement is tested before any sealed file is
// hashed, so code from the wrong signer is refused without reading a large bundle. `requirement`
// is borrowed and may be null.
std::expected<CodeInformation, CodeSigningError> CodeSigning::checkStatic(const std::filesystem::path& path,
                                                                          const Requirement* requirement,
                                                                          Validation validation) const {
    auto located = locateStatic(layout_, *infoPlists_, path);
    if (!located) {
        return std::unexpected(located.error());
    }
    if (auto met = satisfies(*located, requirement); !met) {
        return std::unexpected(met.error());
    }
    if (auto valid = validate(*located, validation); !valid) {
        return std::unexpected(valid.error());
    }
    return std::move(located->info);
}

std::expected<CodeInformation, CodeSigningError> CodeSigning::staticCode(const std::filesystem::path& path,
                                                                         Validation validation) const {
    return checkStatic(path, nullptr, validation);
}

std::expected<CodeInformation, CodeSigningError> CodeSigning::checkStaticCode(const std::filesystem::path& path,
                                                                              std::string_view requirement,
                                                                              Validation validation) const {
    auto parsed = Requirement::parse(requirement);
    if (!parsed) {
        return std::unexpected(parsed.error());
    }
    // `parsed` has to outlive the call, as checkStatic is given only a pointer to it.
    return checkStatic(path, &*parsed, validation);
}

std::expected<CodeInformation, CodeSigningError> CodeSigning::checkStaticCode(const std::filesystem::path& path,
                                                                              const Requirement& requirement,
                                                                              Validation validation) const {
    return checkStatic(path, &requirement, validation);
}

// Ties the result to one process and one image: the start identity is taken before and after all
// checks, and the image link is read before and after the open. Either one changing gives
// processChanged instead of an answer about mixed states.
std::expected<RunningCode, CodeSigningError> CodeSigning::checkRunning(pid_t pid, const Requirement* requirement,
                                                                       Validation validation) const {
    if (pid <= 0) {
        return std::unexpected(error(CodeSigningErrorCode::notFound, "no such process"));
    }
    const auto before = proc::startIdentity(pid);
    if (!before) {
        return std::unexpected(error(CodeSigningErrorCode::notFound, "no such process"));
    }
    const std::string exe = "/proc/" + std::to_string(pid) + "/exe";
    auto readLink = [&]() -> fs::Result<std::string> {
        std::string buffer(4096, '\0');
        const ssize_t n = ::readlink(exe.c_str(), buffer.data(), buffer.size());
        if (n < 0) {
            return std::unexpected(errno);
        }
        // readlink cuts a long target short without an error, so a full buffer may be a truncated
        // path and is refused: 4095 bytes pass, 4096 do not.
        if (static_cast<std::size_t>(n) >= buffer.size()) {
            return std::unexpected(ENAMETOOLONG);
        }
        buffer.resize(static_cast<std::size_t>(n));
        return buffer;
    };
    auto link = readLink();
    if (!link) {
        return std::unexpected(systemError("cannot read the image of process " + std::to_string(pid), link.error()));
    }
    // A plain open, because the link has to be followed here: it leads to the running image even
    // when the image's path is gone.
    const int raw = ::open(exe.c_str(), O_RDONLY | O_CLOEXEC);
    if (raw < 0) {
        return std::unexpected(systemError("cannot open the image of process " + std::to_string(pid), errno));
    }
    fs::UniqueFd image(raw);
    // Had the process started another program between the first reading and the open, the
    // descriptor could belong to an image other than the one `link` names.
    auto linkAgain = readLink();
    if (!linkAgain || *linkAgain != *link) {
        return std::unexpected(error(CodeSigningErrorCode::processChanged, "the process changed its image while checked"));
    }
    auto st = fs::statFd(image.get());
    if (!st || !S_ISREG(st->st_mode)) {
        return std::unexpected(error(CodeSigningErrorCode::ioError, "the process image is not a regular file"));
    }
    RunningCode running;
    running.pid = pid;
    running.startIdentity = *before;
    std::string imagePath = *link;
    if (imagePath.ends_with(proc::kRemovedImageMark)) {
        // The kernel marks an image whose path was removed or replaced; a file really named so is the
        // same file as the image.
        struct stat onDisk {};
        if (::lstat(imagePath.c_str(), &onDisk) != 0 || onDisk.st_dev != st->st_dev || onDisk.st_ino != st->st_ino) {
            running.imageDeleted = true;
            imagePath = std::string(proc::withoutRemovedImageMark(imagePath));
        }
    }
    running.imagePath = imagePath;
    // A removed image is located without its path. It can still show the signature in its own
    // trailer, but it no longer stands for a bundle and gets neither the platform nor the vouched
    // mark.
    auto located = locateFile(layout_, *infoPlists_, std::move(image), *st, running.imagePath, !running.imageDeleted);
    if (!located) {
        return std::unexpected(located.error());
    }
    if (auto met = satisfies(*located, requirement); !met) {
        return std::unexpected(met.error());
    }
    if (auto valid = validate(*located, validation); !valid) {
        return std::unexpected(valid.error());
    }
    // A process ID can be reused once its process ends, and the new holder would have another
    // start identity. An identity that can no longer be read differs from `before` as well.
    const auto after = proc::startIdentity(pid);
    if (after != before) {
        return std::unexpected(error(CodeSigningErrorCode::processChanged, "the process ended while it was checked"));
    }
    running.code = std::move(located->info);
    return running;
}

// Judges the open file by its own trailer only. `path` is a label that goes into the result and
// the messages; it is not used to find a bundle, platform code or a browser.
std::expected<CodeInformation, CodeSigningError> CodeSigning::openedCode(int fd, const std::filesystem::path& path,
                                                                         Validation validation) const {
    // Works on a duplicate, so the caller keeps its own descriptor. The two share one file
    // position, which does not matter to digestOpenFile because it reads at explicit offsets.
    fs::UniqueFd own(::fcntl(fd, F_DUPFD_CLOEXEC, 0));
    if (!own) {
        return std::unexpected(systemError("cannot hold " + path.string(), errno));
    }
    auto st = fs::statFd(own.get());
    if (!st || !S_ISREG(st->st_mode)) {
        return std::unexpected(error(CodeSigningErrorCode::ioError, path.string() + " is not a regular file"));
    }
    auto located = locateFile(layout_, *infoPlists_, std::move(own), *st, path, false);
    if (!located) {
        return std::unexpected(located.error());
    }
    if (auto valid = validate(*located, validation); !valid) {
        return std::unexpected(valid.error());
    }
    return std::move(located->info);
}

// Returns the ticket only after the bundle has passed `validation` and the ticket itself has been
// checked against this signature and the trust anchors. Unlike the other static checks, it treats
// unsigned code as an error.
std::expected<NotarisationTicket, CodeSigningError> CodeSigning::stapledTicket(const std::filesystem::path& path,
                                                                              Validation validation) const {
    auto located = locateStatic(layout_, *infoPlists_, path);
    if (!located) {
        return std::unexpected(located.error());
    }
    if (!located->info.isSigned()) {
        return std::unexpected(error(CodeSigningErrorCode::notSigned, "code object is not signed at all"));
    }
    if (located->info.format != CodeFormat::bundle) {
        return std::unexpected(error(CodeSigningErrorCode::ticketMissing, "only a bundle carries a stapled ticket"));
    }
    if (auto valid = validate(*located, validation); !valid) {
        return std::unexpected(valid.error());
    }
    // Read through the bundle descriptor that was validated, so replacing the folder at `path`
    // meanwhile does not mix one bundle's signature with another's ticket.
    auto bytes = readBelow(located->bundleFd.get(), kBundleTicketPath, kMaximumTicketBytes);
    if (!bytes) {
        if (bytes.error() == ENOENT) {
            return std::unexpected(error(CodeSigningErrorCode::ticketMissing, "no notarisation ticket is stapled"));
        }
        if (bytes.error() == ELOOP || bytes.error() == EINVAL || bytes.error() == EFBIG) {
            return std::unexpected(error(CodeSigningErrorCode::ticketInvalid,
                                         "the stapled ticket is not a small regular file"));
        }
        return std::unexpected(systemError("cannot read the stapled ticket", bytes.error()));
    }
    auto anchors = loadTrustAnchors(layout_);
    if (!anchors) {
        return std::unexpected(error(CodeSigningErrorCode::ticketInvalid, "no trust anchor is available: " + anchors.error()));
    }
    // The ticket lies outside the bundle's seal, so passing validate says nothing about it. It is
    // checked before its parsed contents are handed out.
    if (auto checked = checkNotarisationTicket(*bytes, located->info, *anchors); !checked) {
        return std::unexpected(checked.error());
    }
    return parseNotarisationTicket(*bytes);
}

// An unsigned image is a success here, with isSigned() false in `code`.
std::expected<RunningCode, CodeSigningError> CodeSigning::runningCode(pid_t pid, Validation validation) const {
    return checkRunning(pid, nullptr, validation);
}

std::expected<RunningCode, CodeSigningError> CodeSigning::checkRunningCode(pid_t pid, std::string_view requirement,
                                                                           Validation validation) const {
    auto parsed = Requirement::parse(requirement);
    if (!parsed) {
        return std::unexpected(parsed.error());
    }
    return checkRunning(pid, &*parsed, validation);
}

std::expected<RunningCode, CodeSigningError> CodeSigning::checkRunningCode(pid_t pid, const Requirement& requirement,
                                                                           Validation validation) const {
    return checkRunning(pid, &requirement, validation);
}

} // namespace quenlith::platform::codesign

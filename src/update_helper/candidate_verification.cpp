// The candidate application's checks, in the order the apply mode runs them.

#include "update_helper/candidate_verification.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <system_error>
#include <vector>

#include "platform/bundle/running_bundle.hpp"
#include "platform/codesign/info_plist.hpp"
#include "platform/crypto/hex.hpp"
#include "platform/crypto/random.hpp"
#include "platform/crypto/sha256.hpp"
#include "platform/fs/at.hpp"
#include "platform/fs/directory_listing.hpp"
#include "platform/fs/io.hpp"
#include "policy_shared/domain/policy_contract.hpp"
#include "storage/quenlith_update_policies.hpp"
#include "update_helper/layout_tool_runner.hpp"
#include "update_helper/directory_names.hpp"
#include "update_helper_certificate_pin.hpp"


namespace quenlith::update_helper {

namespace fs = platform::fs;
using Value = platform::json::Value;

namespace {

// 1 MiB. A plist of exactly 1048576 bytes is still parsed; one byte more is refused by infoPlist.
constexpr std::int64_t maximumInfoPlistBytes = 1048576;

std::string upper(std::string text) {
    // The unsigned char parameter matters: toupper is undefined for negative values other than
    // EOF, which a plain char above 0x7f could become.
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    return text;
}

// The bundle's Info.plist bytes (one more than the limit at most, so an oversized one shows).
HelperResult<std::string> infoPlistBytes(const std::filesystem::path& bundle) {
    // O_NONBLOCK keeps the open from waiting for a writer if the entry turns out to be a named
    // pipe.
    auto fd = fs::openAt(AT_FDCWD, (bundle / "Contents/Info.plist").string(), O_RDONLY | O_NONBLOCK);
    if (!fd) {
        return failWithErrno(fd.error());
    }
    auto bytes = fs::readAll(fd->get(), maximumInfoPlistBytes + 1);
    if (!bytes) {
        return failWithErrno(bytes.error());
    }
    return std::move(*bytes);
}

// `invalid` is the caller's message for a plist that is oversized or whose top level is not a
// dictionary. Failures to read or parse keep their own descriptions.
HelperResult<Value> infoPlist(const std::filesystem::path& bundle, const char* invalid) {
    auto bytes = infoPlistBytes(bundle);
    if (!bytes) {
        return std::unexpected(bytes.error());
    }
    if (static_cast<std::int64_t>(bytes->size()) > maximumInfoPlistBytes) {
        return fail(invalid);
    }
    auto plist = platform::codesign::parseInfoPlist(*bytes);
    if (!plist) {
        return fail(plist.error());
    }
    if (!plist->is_object()) {
        return fail(invalid);
    }
    return std::move(*plist);
}

// The pointer leads into `object`, so it is good only while that value lives unchanged. A missing
// key and a value of another type both give null.
const std::string* textValue(const Value& object, const char* key) {
    const auto it = object.find(key);
    return it != object.end() && it->is_string() ? &it->get_ref<const std::string&>() : nullptr;
}

// A number's integer value (a fraction is cut off); none for anything else.
std::optional<std::int64_t> numberValue(const Value& object, const char* key) {
    const auto it = object.find(key);
    if (it == object.end() || !it->is_number()) {
        return std::nullopt;
    }
    if (it->is_number_float()) {
        const double d = it->get<double>();
        // Converting a double outside the integer's range is undefined, so the bound sits just
        // under 2^63 (about 9.22e18). Written as a negated test, it also turns away NaN, for which
        // both comparisons are false.
        if (!(d > -9.2e18 && d < 9.2e18)) {
            return std::nullopt;
        }
        return static_cast<std::int64_t>(d);
    }
    if (it->is_number_unsigned()) {
        const auto u = it->get<std::uint64_t>();
        // A value above INT64_MAX would come out negative after the cast and could slip past a
        // caller's upper bound, so it counts as no number.
        return u > static_cast<std::uint64_t>(INT64_MAX) ? std::nullopt : std::optional<std::int64_t>(static_cast<std::int64_t>(u));
    }
    return it->get<std::int64_t>();
}

// Totals for the whole tree: one object is passed by reference through the recursion, so the
// limits hold for all folders together and not for each one.
struct TreeCount {
    std::int64_t entries = 0;
    std::int64_t bytes = 0;
};

// Goes depth first and stops at the first refusal. An entry whose status cannot be read is refused
// like one of a wrong type, owner or mode.
HelperResult<void> walk(int folder, const HelperContext& context, TreeCount& count) {
    // Asks for one name more than the allowance left, so that an overfull folder trips the count
    // below. With a maximum of 100 and 40 already counted, up to 61 names are asked for, and the
    // 61st makes the count 101. The count never exceeds the maximum here, so the limit is at least
    // 1.
    auto listing = fs::listDirectory(folder, static_cast<std::size_t>(context.maximumTreeEntries - count.entries + 1));
    if (!listing) {
        return failWithErrno(listing.error());
    }
    auto entries = std::move(listing->entries);
    // Sorting makes the first refusal depend on the names and not on the order in which the file
    // system lists them.
    std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
    for (const auto& entry : entries) {
        if (++count.entries > context.maximumTreeEntries) {
            return fail("candidate contains too many entries");
        }
        auto status = fs::statAt(folder, entry.name);
        // The mask 022 is write permission for group and others: mode 0755 passes, 0775 and 0757
        // do not. With the owner check, this leaves no other ordinary account the mode bits to
        // change the candidate between these checks and the swap.
        if (!status || !(S_ISREG(status->st_mode) || S_ISDIR(status->st_mode)) || status->st_uid != context.user ||
            (status->st_mode & 022) != 0) {
            return fail("candidate contains an unsafe entry");
        }
        if (S_ISREG(status->st_mode)) {
            // Counts the file's logical size, so a sparse file weighs its full length. Folders add
            // to the entries only.
            count.bytes += status->st_size;
            if (count.bytes > context.maximumTreeBytes) {
                return fail("candidate expands beyond its bound");
            }
            continue;
        }
        // Opened relative to the folder already held, not by a path from the root, so renaming a
        // parent meanwhile cannot lead the walk elsewhere.
        auto child = fs::openDirectoryAt(folder, entry.name);
        if (!child) {
            return fail("candidate contains an unsafe entry");
        }
        if (auto inner = walk(child->get(), context, count); !inner) {
            return inner;
        }
    }
    return {};
}

// The signer's name in the code tool's display: its first "Authority=" line (the leaf's subject),
// bounded and without control characters, since it is repeated in a message.
std::string signerName(const std::string& display) {
    constexpr std::string_view key = "Authority=";
    // The key counts only at the start of a line. Found at the very beginning, `at` is 0 and 10
    // characters are skipped; found after a newline, `at` is that newline and 11 are skipped.
    std::size_t at = display.starts_with(key) ? 0 : display.find("\n" + std::string(key));
    if (at == std::string::npos) {
        return "an unnamed signer";
    }
    at += display[at] == '\n' ? 1 + key.size() : key.size();
    std::string name;
    for (std::size_t i = at; i < display.size() && display[i] != '\n' && name.size() < 256; ++i) {
        const auto c = static_cast<unsigned char>(display[i]);
        // Bytes from 0x80 up are kept, so names in UTF-8 stay readable.
        name += (c < 0x20 || c == 0x7f) ? '?' : display[i];
    }
    return name.empty() ? "an unnamed signer" : name;
}

} // namespace

// The policy's certificate hash wins; the development pin is used only when the policy names none.
// The string is allocated once and never freed, so the reference stays good even while static
// objects are destroyed at exit.
const std::string& builtInCertificatePin() {
    static const std::string& pin = *new std::string(storage::QuenlithUpdatePolicy::certificateSHA256().empty()
                                                         ? std::string(QUENLITH_UPDATE_HELPER_DEVELOPMENT_PIN)
                                                         : storage::QuenlithUpdatePolicy::certificateSHA256());
    return pin;
}

// Copies from the open descriptor, not from a path, and hashes the very bytes it writes. The
// caller compares the returned lowercase hex with the manifest, which ties the file that gets
// extracted to the signed hash. A failure leaves whatever was written at `destination`.
HelperResult<std::string> duplicateArchiveForExtraction(const StableFile& archive, const std::filesystem::path& destination) {
    // The descriptor keeps its offset between uses: without the rewind, one already read to its
    // end would yield an empty copy.
    if (::lseek(archive.descriptor(), 0, SEEK_SET) != 0) {
        return fail("staged archive could not rewind for extraction");
    }
    // O_EXCL makes the open fail when the name exists, even as a link, so nothing already there is
    // written into.
    auto out = fs::openAt(AT_FDCWD, destination.string(), O_WRONLY | O_CREAT | O_EXCL, 0600);
    if (!out) {
        return fail("private extraction archive could not be created");
    }
    platform::crypto::Sha256 digest;
    std::vector<char> buffer(1048576);
    std::int64_t total = 0;
    while (true) {
        const ssize_t count = ::read(archive.descriptor(), buffer.data(), buffer.size());
        if (count < 0) {
            if (errno == EINTR) {
                continue;
            }
            return fail("staged archive changed while copied");
        }
        if (count == 0) {
            break;
        }
        if (!fs::writeAll(out->get(), std::string_view(buffer.data(), static_cast<std::size_t>(count)))) {
            return fail("private extraction archive could not be written");
        }
        digest.update(buffer.data(), static_cast<std::size_t>(count));
        total += count;
        // Checked after each read so that an archive that keeps growing cannot fill the disk: the
        // copy passes the recorded size by one buffer at most.
        if (total > archive.metadata().st_size) {
            return fail("staged archive grew while copied");
        }
    }
    // Catches an archive that shrank since its size was recorded. The flush brings out write
    // errors that the system had put off.
    if (total != archive.metadata().st_size || !fs::sync(out->get())) {
        return fail("private extraction archive did not match the verified descriptor");
    }
    const auto value = digest.finish();
    return platform::crypto::hexLower(std::string_view(reinterpret_cast<const char*>(value.data()), value.size()));
}

// The root needs its own check because the walk looks only at what lies inside a folder. It is not
// counted among the entries.
HelperResult<void> verifyTree(const std::filesystem::path& root, const HelperContext& context) {
    auto status = fs::statAt(AT_FDCWD, root.string());
    if (!status || !S_ISDIR(status->st_mode) || status->st_uid != context.user || (status->st_mode & 022) != 0) {
        return fail("candidate application root is unsafe");
    }
    auto folder = fs::openDirectory(root.string());
    if (!folder) {
        return fail("candidate application could not be enumerated");
    }
    TreeCount count;
    return walk(folder->get(), context, count);
}

// All three values must be strings, and the build must parse as a decimal above zero: a build of
// "0", or one stored as a plist number, is refused.
HelperResult<BundleIdentity> bundleVersion(const std::filesystem::path& bundle) {
    constexpr const char* invalid = "candidate bundle identity is invalid";
    auto plist = infoPlist(bundle, invalid);
    if (!plist) {
        return std::unexpected(plist.error());
    }
    const auto* identifier = textValue(*plist, "CFBundleIdentifier");
    const auto* version = textValue(*plist, "CFBundleShortVersionString");
    const auto* build = textValue(*plist, "CFBundleVersion");
    const auto number = build ? platform::bundle::decimalBuildNumber(*build) : std::nullopt;
    if (!identifier || !version || !number || *number <= 0) {
        return fail(invalid);
    }
    return BundleIdentity{*identifier, *version, *number};
}

// The code tool writes the certificate chain to files named by the prefix and an index, with the
// leaf at 0. The random part of the prefix keeps them apart from anything else in the workspace.
HelperResult<std::string> signingCertificateSHA256(const std::filesystem::path& bundle,
                                                   const std::filesystem::path& workspace, const HelperContext& context) {
    const std::string prefix = (workspace / ("signing-certificate-" + upper(platform::crypto::randomUUID()))).string();
    // Wrapped in a lambda so that every outcome, failures included, passes through the removal of
    // the extracted files below.
    const auto result = [&]() -> HelperResult<std::string> {
        const auto shown = run(context.layout, "/usr/bin/codesign",
                               {"--display", "--extract-certificates=" + prefix, bundle.string()},
                               context.limits.codeTool, context.limits.terminateGrace);
        if (shown.status != 0) {
            return fail("candidate signing certificate could not be inspected");
        }
        auto leaf = StableFile::open(prefix + "0", context.user, 1048576);
        if (!leaf) {
            return std::unexpected(leaf.error());
        }
        return leaf->sha256();
    }();
    // Errors are ignored because a shorter chain leaves some of these names unused. The hash has
    // been computed by now, so the files are no longer needed.
    for (const char* suffix : {"0", "1", "2", "3"}) {
        ::unlink((prefix + suffix).c_str());
    }
    return result;
}

HelperResult<std::string> normalizedCodeDirectoryHash(const std::filesystem::path& path, const HelperContext& context) {
    const platform::codesign::CodeSigning signing(context.layout);
    auto code = signing.staticCode(path, platform::codesign::Validation::signatureOnly);
    if (!code) {
        return fail("candidate CodeDirectory could not be inspected");
    }
    // Refused here so that a caller never gets an empty hash, which would compare equal for two
    // unsigned bundles.
    if (!code->isSigned() || code->cdhash.empty()) {
        return fail("candidate CodeDirectory hash is unavailable");
    }
    return platform::codesign::normalizedCDHash(code->cdhash);
}

HelperResult<CandidatePolicyCompatibility> candidatePolicyCompatibility(const std::filesystem::path& bundle) {
    constexpr const char* invalid = "candidate protection-service compatibility declaration is invalid";
    auto plist = infoPlist(bundle, invalid);
    if (!plist) {
        return std::unexpected(plist.error());
    }
    const auto major = numberValue(*plist, "QuenlithPolicyProtocolMajor");
    const auto minimum = numberValue(*plist, "QuenlithPolicyProtocolMinimumMinor");
    const auto maximum = numberValue(*plist, "QuenlithPolicyProtocolMaximumMinor");
    const auto schema = numberValue(*plist, "QuenlithPolicyCompatibilitySchema");
    // Checks only that the declaration makes sense in itself: minors 2 to 5 pass, 3 to 2 do not.
    // Whether it suits the installed policy is decided in verifyCandidate.
    if (!major || !minimum || !maximum || !schema || *major < 1 || *minimum < 0 || *maximum < *minimum || *schema < 1) {
        return fail(invalid);
    }
    return CandidatePolicyCompatibility{*major, *minimum, *maximum, *schema};
}

// Each step relies on the ones before: nothing is extracted until the copy matches the manifest,
// and the bundle is neither read nor given to the code tools until its tree has passed. The paths
// in the result lie in the folder of `staging` and are usable only while that folder exists.
HelperResult<VerifiedCandidate> verifyCandidate(const StableFile& archive, const storage::QuenlithSignedManifest& manifest,
                                                const std::filesystem::path& installedApplication,
                                                const HelperContext& context, StagingFolder& staging) {
    // Created in the installed application's own parent folder, since a rename, and so the later
    // exchange, cannot cross file systems.
    if (auto created = staging.create(installedApplication.parent_path()); !created) {
        return std::unexpected(created.error());
    }
    const auto folder = &staging.path();

    const auto copy = *folder / "Quenlith.zip";
    auto copied = duplicateArchiveForExtraction(archive, copy);
    if (!copied) {
        return std::unexpected(copied.error());
    }
    // A plain text comparison: the copy's hash is lowercase hex, so the manifest's must be as
    // well.
    if (*copied != manifest.update.sha256) {
        return fail("staged archive changed after verification");
    }
    if (run(context.layout, "/usr/bin/ditto", {"-x", "-k", "--rsrc", copy.string(), folder->string()},
            context.limits.codeTool, context.limits.terminateGrace)
            .status != 0) {
        return fail("candidate archive extraction failed");
    }
    // The copy has to go before the listing below, which would otherwise find the archive beside
    // the application and refuse.
    if (::unlink(copy.c_str()) != 0) {
        return failWithErrno(errno);
    }
    const auto names = sortedNames(*folder);
    if (!names) {
        return std::unexpected(names.error());
    }
    // Exactly one entry is accepted: an archive that also unpacks a "__MACOSX" folder fails here.
    if (*names != std::vector<std::string>{"Quenlith.app"}) {
        return fail("archive must contain one Quenlith.app");
    }
    const auto candidate = *folder / "Quenlith.app";
    if (auto tree = verifyTree(candidate, context); !tree) {
        return std::unexpected(tree.error());
    }
    auto identity = bundleVersion(candidate);
    if (!identity) {
        return std::unexpected(identity.error());
    }
    // The bundle must agree with the manifest on version and build, so a properly signed copy of
    // another release is not taken for this one.
    if (identity->identifier != storage::QuenlithUpdatePolicy::bundleIdentifier || identity->version != manifest.version ||
        identity->build != manifest.build) {
        return fail("candidate version differs from the signed manifest");
    }

    const auto& limits = context.limits;
    const auto shown = run(context.layout, "/usr/bin/codesign", {"-d", "--verbose=4", candidate.string()},
                           limits.codeTool, limits.terminateGrace);
    const std::string team = "TeamIdentifier=" + std::string(storage::QuenlithUpdatePolicy::teamIdentifier);
    if (shown.status != 0) {
        return fail("the candidate's signature could not be read");
    }
    // Displaying a signature does not validate it; that is left to the --verify run below. A
    // signature without a secure timestamp shows "Signed Time=" in place of "Timestamp=" and is
    // refused.
    if (shown.output.find(team) == std::string::npos ||
        shown.output.find("Authority=Developer ID Application:") == std::string::npos ||
        shown.output.find("Timestamp=") == std::string::npos) {
        return fail("the candidate is signed by another identity than this product's (its team, certificate kind "
                    "or timestamp is not this product's)");
    }
    auto certificate = signingCertificateSHA256(candidate, *folder, context);
    if (!certificate) {
        return std::unexpected(certificate.error());
    }
    // An empty pin refuses every candidate instead of switching the check off.
    if (context.certificatePin.empty() || *certificate != context.certificatePin) {
        // The same anchor may certify other identities: only the pinned one signs this product. Both are
        // named, the candidate's by its signer's name as well.
        return fail("the candidate is signed by another identity than the one this build accepts for updates: it is "
                    "signed by \"" + signerName(shown.output) + "\" (certificate SHA-256 " + *certificate +
                    "), and this build accepts only the certificate with SHA-256 " +
                    (context.certificatePin.empty() ? std::string("(none: this build names none)") : context.certificatePin));
    }
    // Run in this order, and the first tool to exit with anything but 0 ends the verification with
    // its own refusal. They cover the signature over the bundle's contents, the system's policy
    // for running it, and the notarization ticket attached to it.
    const struct {
        std::string_view tool;
        std::vector<std::string> arguments;
        const char* refusal;
    } checks[] = {
        {"/usr/bin/codesign", {"--verify", "--strict", "--verbose=2", candidate.string()},
         "the candidate's code signature does not verify"},
        {"/usr/sbin/spctl", {"--assess", "--type", "execute", "--verbose=4", candidate.string()},
         "the candidate is refused by the code assessment"},
        {"/usr/bin/xcrun", {"stapler", "validate", candidate.string()}, "the candidate's stapled ticket does not validate"},
    };
    for (const auto& check : checks) {
        if (run(context.layout, check.tool, check.arguments, limits.codeTool, limits.terminateGrace).status != 0) {
            return fail(check.refusal);
        }
    }
    auto compatibility = candidatePolicyCompatibility(candidate);
    if (!compatibility) {
        return std::unexpected(compatibility.error());
    }
    // The schema must be equal, not merely as new: against an installed schema of 3, both 2 and 4
    // are refused. The protocol's major and minor numbers are not compared here but handed on in
    // the result.
    if (compatibility->schema != policy::PolicyContract::stateSchema) {
        return fail("candidate does not support the installed protection policy schema");
    }
    return VerifiedCandidate{*folder, candidate, *identity, *compatibility};
}

} // namespace quenlith::update_helper

/*
 * Derives process identities from application names, computes file digests and builds browser
 * health entries. A name is first resolved to a bundle or a desktop entry, which leads to
 * bundleIdentity or programIdentity. Both prefer a signed identity when signature and bundle
 * identifier are complete, and otherwise end in the SHA-256 of the executable. The digest of an
 * executable and that of a bounded file are separate paths with different checks and errors.
 */
#include "policy_clients/application_identities.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>

#include "platform/bundle/running_bundle.hpp"
#include "platform/codesign/code_signing.hpp"
#include "platform/codesign/requirement.hpp"
#include "platform/codesign/system_code.hpp"
#include "platform/crypto/hex.hpp"
#include "platform/crypto/sha256.hpp"
#include "platform/fs/at.hpp"
#include "platform/fs/io.hpp"
#include "policy_clients/installed_applications.hpp"
#include "storage/quenlith_protection_components.hpp"

namespace quenlith::clients {
namespace codesign = platform::codesign;
namespace fs = platform::fs;
using policy::PolicyProcessIdentity;

namespace {

// Size of one read, and so of the stack buffer in sha256Executable.
constexpr std::size_t kExecutableChunk = 65536;

// The signed identity when the code's signature (read, not re-validated) names an identifier and a
// team; none otherwise.
std::optional<PolicyProcessIdentity> signedIdentity(const codesign::CodeInformation& code,
                                                    std::string_view bundleIdentifier) {
    if (!code.identifier || !code.teamIdentifier || code.identifier->empty() || code.teamIdentifier->empty() ||
        bundleIdentifier.empty()) {
        return std::nullopt;
    }
    // The requirement is rebuilt from the signing identifier and team, not taken from the code.
    // The bundle identifier comes from the caller and is kept apart from the signing identifier,
    // as the two may differ.
    return PolicyProcessIdentity(policy::PolicySignedIdentity{std::string(bundleIdentifier), *code.teamIdentifier,
                                                              *code.identifier,
                                                              codesign::designatedRequirement(*code.identifier,
                                                                                              *code.teamIdentifier)});
}

// Whether the file starts with "#!"; none when it cannot be read.
std::optional<bool> isScript(const std::filesystem::path& path) {
    // O_NONBLOCK keeps the open from waiting for a writer if the path is a FIFO. The file type is
    // then judged on the open descriptor, so it is that of the file actually read.
    auto fd = fs::openAt(AT_FDCWD, path.string(), O_RDONLY | O_NONBLOCK);
    if (!fd) {
        return std::nullopt;
    }
    auto st = fs::statFd(fd->get());
    if (!st || !S_ISREG(st->st_mode)) {
        return std::nullopt;
    }
    char head[2] = {};
    std::size_t got = 0;
    // A read may return fewer bytes than asked, hence the loop. A file of zero or one byte ends it
    // early and counts as readable but no script.
    while (got < sizeof head) {
        auto n = fs::readSome(fd->get(), head + got, sizeof head - got);
        if (!n) {
            return std::nullopt;
        }
        if (*n == 0) {
            break;
        }
        got += *n;
    }
    return got == 2 && head[0] == '#' && head[1] == '!';
}

} // namespace

PolicyApplicationIdentities::PolicyApplicationIdentities(platform::layout::Layout layout, uid_t uid)
    : layout_(std::move(layout)), uid_(uid) {}

// An empty list gives an empty result. Names are handled in the order given, which decides which
// failure is reported but not the order of the result.
std::expected<std::vector<PolicyProcessIdentity>, PolicyClientError> PolicyApplicationIdentities::identities(
    const std::vector<std::string>& names) const {
    std::vector<PolicyProcessIdentity> result;
    for (const auto& name : names) {
        auto identity = this->identity(name);
        if (!identity) {
            return std::unexpected(identity.error());
        }
        // Compares identities, not names, so two names that lead to the same program yield one
        // entry.
        if (std::find(result.begin(), result.end(), *identity) == result.end()) {
            result.push_back(std::move(*identity));
        }
    }
    std::stable_sort(result.begin(), result.end(), [](const PolicyProcessIdentity& a, const PolicyProcessIdentity& b) {
        return a.canonicalSortKey() < b.canonicalSortKey();
    });
    return result;
}

std::expected<PolicyProcessIdentity, PolicyClientError> PolicyApplicationIdentities::identity(std::string_view name) const {
    const auto invalid = [&] { return std::unexpected(PolicyClientError::invalidIdentity(std::string(name))); };
    const auto application = findAppBundle(layout_, uid_, name);
    if (!application) {
        return invalid();
    }
    const codesign::CodeSigning signing(layout_);
    // Desktop entries are tried in three steps: as a vouched browser, as a program inside a
    // bundle, then as a plain program. Any other kind is taken as a bundle.
    if (application->kind == InstalledApplication::Kind::desktopEntry) {
        // A supported browser's entry stands for the browser program the stand-in vouches for.
        for (const auto& browser : codesign::vouchedBrowsers()) {
            if (browser.desktopID != application->identifier) {
                continue;
            }
            const auto program = layout_.resolve(browser.path);
            const auto code = signing.staticCode(program, codesign::Validation::signatureOnly);
            // A matching entry whose program is not vouched for does not fail here; it falls
            // through to the steps after the loop, which use the entry's own executable.
            if (code && code->vouched) {
                if (auto identity = signedIdentity(*code, browser.identifier)) {
                    return std::move(*identity);
                }
                // The signature was just tried without success, so the empty bundle identifier
                // makes programIdentity go straight to the digest.
                return programIdentity(program, {}, name);
            }
        }
        // A program inside one of our bundles is that bundle.
        if (const auto bundle = platform::bundle::bundleOfExecutable(application->mainExecutable)) {
            // From here the bundle identifier comes from the bundle's Info.plist and not from the
            // desktop entry.
            return bundleIdentity(*bundle, name);
        }
        return programIdentity(application->mainExecutable, application->identifier, name);
    }
    return bundleIdentity(application->path, name);
}

// Needs a readable Info.plist with a usable program name even when the code is signed, because
// these checks come before the signature is looked at.
std::expected<PolicyProcessIdentity, PolicyClientError> PolicyApplicationIdentities::bundleIdentity(
    const std::filesystem::path& bundle, std::string_view name) const {
    // Its Info.plist names the identifier and the program.
    const auto invalid = [&] { return std::unexpected(PolicyClientError::invalidIdentity(std::string(name))); };
    const auto plist = platform::bundle::readInfoPlist(bundle);
    if (!plist || !plist->is_object()) {
        return invalid();
    }
    const auto executable = plist->find("CFBundleExecutable");
    if (executable == plist->end() || !executable->is_string()) {
        return invalid();
    }
    const auto& program = executable->get_ref<const std::string&>();
    // The name is read from the plist and becomes the last part of a path below, so it is checked
    // before use.
    if (!isApplicationName(program)) {
        return invalid();
    }
    const auto identifier = plist->find("CFBundleIdentifier");
    // A missing or non-string identifier is no error. It becomes empty, signedIdentity then gives
    // none, and the bundle is identified by its program's digest.
    const std::string bundleIdentifier =
        identifier != plist->end() && identifier->is_string() ? identifier->get<std::string>() : std::string();
    const codesign::CodeSigning signing(layout_);
    // Failing to read a signature is not an error either; it only leads to the digest.
    if (const auto code = signing.staticCode(bundle, codesign::Validation::signatureOnly)) {
        if (auto identity = signedIdentity(*code, bundleIdentifier)) {
            return std::move(*identity);
        }
    }
    return programIdentity(bundle / "Contents/MacOS" / program, {}, name);
}

std::expected<PolicyProcessIdentity, PolicyClientError> PolicyApplicationIdentities::programIdentity(
    const std::filesystem::path& program, std::string_view bundleIdentifier, std::string_view name) const {
    // Without a bundle identifier signedIdentity could give nothing, so the signature is not read
    // at all.
    if (!bundleIdentifier.empty()) {
        const codesign::CodeSigning signing(layout_);
        if (const auto code = signing.staticCode(program, codesign::Validation::signatureOnly)) {
            if (auto identity = signedIdentity(*code, bundleIdentifier)) {
                return std::move(*identity);
            }
        }
    }
    // Three outcomes: no value means the file could not be examined and the error carries its
    // path; true means a script and the error carries the application name; false goes on to the
    // digest.
    const auto script = isScript(program);
    if (!script) {
        return std::unexpected(PolicyClientError::invalidIdentity(program.string()));
    }
    if (*script) {
        return std::unexpected(PolicyClientError::invalidIdentity(std::string(name)));
    }
    auto digest = sha256Executable(program);
    if (!digest) {
        return std::unexpected(digest.error());
    }
    return PolicyProcessIdentity(policy::PolicyUnsignedIdentity{std::move(*digest)});
}

// Unlike sha256File it sets no limit on size or owner, and accepts an empty file.
std::expected<std::string, PolicyClientError> sha256Executable(const std::filesystem::path& path) {
    const auto invalid = [&] { return std::unexpected(PolicyClientError::invalidIdentity(path.string())); };
    auto fd = fs::openAt(AT_FDCWD, path.string(), O_RDONLY | O_NONBLOCK);
    if (!fd) {
        return invalid();
    }
    auto st = fs::statFd(fd->get());
    if (!st || !S_ISREG(st->st_mode)) {
        return invalid();
    }
    platform::crypto::Sha256 digest;
    std::array<char, kExecutableChunk> buffer{};
    // Reads until the end of the file without holding it in memory. With full reads, 150,000 bytes
    // arrive as 65,536, 65,536 and 18,928.
    for (;;) {
        auto n = fs::readSome(fd->get(), buffer.data(), buffer.size());
        if (!n) {
            return invalid();
        }
        if (*n == 0) {
            break;
        }
        // Passes only the bytes just read; the rest of the buffer may hold data from an earlier
        // chunk.
        digest.update(buffer.data(), *n);
    }
    const auto sum = digest.finish();
    // The 32 digest bytes become 64 hexadecimal characters.
    return platform::crypto::hexLower(std::string_view(reinterpret_cast<const char*>(sum.data()), sum.size()));
}

// Leaves the checks to StableRegularFile and folds failures of both opening and reading into one
// error, so callers cannot tell which step failed.
std::expected<FileDigest, PolicyClientError> sha256File(const std::filesystem::path& path, std::int64_t maximumBytes,
                                                        uid_t owner) {
    using Verifier = storage::QuenlithProtectionComponentsVerifier;
    auto file = Verifier::StableRegularFile::open(path, owner, maximumBytes);
    if (!file) {
        return std::unexpected(PolicyClientError::unavailable());
    }
    auto descriptor = file->byteDescriptor();
    if (!descriptor) {
        return std::unexpected(PolicyClientError::unavailable());
    }
    // Count and digest come from the same descriptor, so they belong to the same reading of the
    // file.
    return FileDigest{descriptor->bytes, std::move(descriptor->sha256)};
}

// A browser that is not ready still gets an entry, so the list shows what runs and the flag shows
// what is usable.
std::vector<policy::PolicyBrowserHealthEntryV1> runningBrowserEntries(const std::shared_ptr<neighbours::BrowserCoordinatorInterface>& browsers,
                                                                      const std::shared_ptr<neighbours::LlamaEngineInterface>& engine) {
    std::vector<policy::PolicyBrowserHealthEntryV1> entries;
    if (!browsers) {
        return entries;
    }
    for (const auto& evidence : browsers->browserHealthSnapshot()) {
        // The null test has to precede the call into the engine. The engine is asked anew for each
        // ready browser, so its state may change between entries.
        const bool ready = evidence.ready && engine && engine->runtimeHealthSnapshot().ready;
        entries.emplace_back(evidence.browserIdentifier, static_cast<std::int32_t>(evidence.pid), evidence.startIdentity,
                             evidence.profileIdentifier, ready);
    }
    return entries;
}

} // namespace quenlith::clients

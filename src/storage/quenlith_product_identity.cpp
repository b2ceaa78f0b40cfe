/*
 * Loads an application bundle's identity document and checks that the removal package beside it is
 * the one the document names. Loading goes from signature to folders, identity file, parsed values
 * and finally the package, and stops at the first failure. Both ways of loading share that path
 * and differ only in who checks the signature. Parsing touches no files, so it also works on
 * identity bytes from elsewhere.
 */
#include "storage/quenlith_product_identity.hpp"

#include "platform/json/object_keys.hpp"
#include "policy_shared/domain/policy_process_eligibility.hpp"

namespace quenlith::storage {
namespace {

using platform::json::hasExactKeys;
using Verifier = QuenlithProtectionComponentsVerifier;

constexpr const char* kUnverified = "the app's sealed maintenance resources could not be verified";
// Shared by the key, value and canonical form checks, so the message does not tell which member
// failed.
constexpr const char* kInvalid = "product identity is invalid";

// The removal package object: exactly "bytes", "sha256" and "resource"; the resource first, then the
// package rule for the size and the digest.
std::optional<QuenlithProtectionPackageDescriptor> removalPackageObject(const JSONValue& value) {
    // The exact key check must come first, since the lookups below rely on the members being
    // present.
    if (!hasExactKeys(value, {"bytes", "sha256", "resource"})) {
        return std::nullopt;
    }
    const auto& resource = value.at("resource");
    if (!resource.is_string() || resource.get_ref<const std::string&>() != QuenlithProductIdentity::removalPackageFilename) {
        return std::nullopt;
    }
    // Passes on a new object without "resource", leaving the shared package rule just the size and
    // the digest.
    return Verifier::package(JSONValue{{"bytes", value.at("bytes")}, {"sha256", value.at("sha256")}});
}

} // namespace

// Taken from the policy code, so both places use one requirement text.
std::string QuenlithProductIdentity::applicationRequirement() {
    return std::string(policy::PolicyProcessEligibility::controllerRequirement);
}

// Checks every value before filling the identity, so a caller gets either a complete one or an
// error. Input of 1 to 65536 bytes is considered.
QuenlithProductIdentity::Result<QuenlithProductIdentity> QuenlithProductIdentity::parse(std::string_view bytes) {
    if (bytes.empty() || bytes.size() > static_cast<std::size_t>(maximumIdentityBytes)) {
        return std::unexpected(Error::invalid("product identity size is invalid"));
    }
    auto document = QuenlithStrictJSON::parse(bytes);
    if (!document) {
        return std::unexpected(document.error());
    }
    const JSONValue& d = *document;
    if (!hasExactKeys(d, {"schema", "service_build", "daemon_sha256", "launchd_plist_sha256", "removal_package",
                          "removal_lifecycle_sha256", "removal_client_cdhash", "protocol", "accepted_policy_schemas"})) {
        return std::unexpected(Error::invalid(kInvalid));
    }
    QuenlithProductIdentity identity;
    const auto invalid = [] { return std::unexpected(Error::invalid(kInvalid)); };
    // The same constant serves as minimum and maximum, so only schema 2 passes.
    if (!Verifier::integer(d.at("schema"), schema, schema)) {
        return invalid();
    }
    const auto serviceBuild = Verifier::integer(d.at("service_build"), 1, Verifier::maximumBuild);
    if (!serviceBuild || !Verifier::isDigest(d.at("daemon_sha256")) || !Verifier::isDigest(d.at("launchd_plist_sha256"))) {
        return invalid();
    }
    const auto removal = removalPackageObject(d.at("removal_package"));
    // The code directory hash goes through the same digest rule as the SHA-256 values.
    if (!removal || !Verifier::isDigest(d.at("removal_lifecycle_sha256")) ||
        !Verifier::isDigest(d.at("removal_client_cdhash"))) {
        return invalid();
    }
    const auto policyProtocol = Verifier::protocolDescriptor(d.at("protocol"));
    if (!policyProtocol) {
        return invalid();
    }
    const auto schemas = Verifier::acceptedSchemas(d.at("accepted_policy_schemas"));
    if (!schemas) {
        return invalid();
    }
    auto canonical = QuenlithStrictJSON::canonicalData(d);
    if (!canonical) {
        return std::unexpected(canonical.error());
    }
    // Encoding the parsed document again must give back the input byte for byte. Valid values with
    // extra spaces between them are therefore refused, and an accepted document has just one
    // spelling.
    if (*canonical != bytes) {
        return invalid();
    }
    // The string conversions rely on the digest checks above having accepted these members.
    identity.serviceBuild = *serviceBuild;
    identity.daemonSHA256 = d.at("daemon_sha256").get<std::string>();
    identity.launchdPlistSHA256 = d.at("launchd_plist_sha256").get<std::string>();
    identity.removalPackage = *removal;
    identity.removalLifecycleSHA256 = d.at("removal_lifecycle_sha256").get<std::string>();
    identity.removalClientCDHash = d.at("removal_client_cdhash").get<std::string>();
    identity.policyProtocol = *policyProtocol;
    identity.acceptedPolicySchemas = *schemas;
    return identity;
}

// Reduces the signature check to yes or no, so its detailed error is dropped and the caller sees
// the general message about unverified resources.
QuenlithProductIdentity::Result<QuenlithProductIdentity> QuenlithProductIdentity::load(
    const std::filesystem::path& bundle, const platform::codesign::CodeSigning& signing) {
    return load(bundle, [&](const std::filesystem::path& code) {
        return signing.checkStaticCode(code, applicationRequirement(), platform::codesign::Validation::strict).has_value();
    });
}

QuenlithProductIdentity::Result<QuenlithProductIdentity> QuenlithProductIdentity::load(
    const std::filesystem::path& bundle, const std::function<bool(const std::filesystem::path&)>& signatureHolds) {
    // The signature comes first: until it holds, nothing of the bundle is read as a resource.
    if (!signatureHolds(bundle)) {
        return std::unexpected(Error::invalid(kUnverified));
    }
    // No owner is demanded of the bundle itself; whoever owns it becomes the owner required of
    // each folder and file below.
    auto top = Verifier::directoryMetadata(bundle, std::nullopt);
    if (!top) {
        return std::unexpected(top.error());
    }
    const uid_t owner = top->st_uid;
    std::filesystem::path folder = bundle;
    // Descends one component at a time so that each level is checked, not just the last. The parts
    // must stay in step with `resourceSubdirectory`.
    for (const char* part : {"Contents", "Resources", "ProductMaintenance"}) {
        folder /= part;
        if (auto checked = Verifier::directoryMetadata(folder, owner); !checked) {
            return std::unexpected(checked.error());
        }
    }
    // Uses the same size limit as parsing, so an oversized file is not read in full first.
    auto identityFile =
        Verifier::StableRegularFile::open(folder / identityFilename, owner, maximumIdentityBytes);
    if (!identityFile) {
        return std::unexpected(identityFile.error());
    }
    auto bytes = identityFile->read();
    if (!bytes) {
        return std::unexpected(bytes.error());
    }
    auto identity = parse(*bytes);
    if (!identity) {
        return std::unexpected(identity.error());
    }
    // Opened only after the identity has parsed, since the package has nothing to be compared with
    // before that.
    auto package = Verifier::StableRegularFile::open(folder / removalPackageFilename, owner, Verifier::maximumPackageBytes);
    if (!package) {
        return std::unexpected(package.error());
    }
    auto sealed = package->byteDescriptor();
    if (!sealed) {
        return std::unexpected(sealed.error());
    }
    // Compares both size and SHA-256, so a package of the right length with other contents is
    // still refused.
    if (*sealed != identity->removalPackage) {
        return std::unexpected(Error::invalid("the offline remover differs from its sealed identity"));
    }
    return identity;
}

} // namespace quenlith::storage

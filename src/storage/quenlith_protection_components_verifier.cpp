/*
 * Checks the protection component folder inside a candidate application and turns its JSON
 * descriptor into typed values. The load method works from the outside in: it checks the two
 * directories, then the folder's exact inventory, then the descriptor through verify, then the
 * size and digest of both packages, and last the caller's payload check. The owner of the
 * application directory is read first and becomes the required owner of what lies below it. The
 * small parsers return an empty optional for a bad value, and verify turns that into one general
 * error. The first failure ends the work, so a candidate is returned only after the whole sequence
 * has passed.
 */
#include <cerrno>
#include <cstring>

#include <algorithm>

#include "platform/fs/at.hpp"
#include "platform/fs/directory_listing.hpp"
#include "platform/json/object_keys.hpp"
#include "policy_shared/domain/policy_validation.hpp"
#include "storage/quenlith_protection_components.hpp"

namespace quenlith::storage {
namespace fs = platform::fs;
using platform::json::hasExactKeys;
using Verifier = QuenlithProtectionComponentsVerifier;

namespace {

const char* const kDescriptorInvalid = "protection component descriptor is invalid";

} // namespace

// Both bounds are inclusive, so equal bounds demand one exact value. A value that strictInteger
// does not accept gives the same empty result as one out of range.
std::optional<std::int64_t> Verifier::integer(const JSONValue& value, std::int64_t minimum, std::int64_t maximum) {
    const auto i = strictInteger(value);
    if (!i || *i < minimum || *i > maximum) {
        return std::nullopt;
    }
    return i;
}

bool Verifier::isDigest(const JSONValue& value) {
    // The type test must come first, because get_ref throws when the value is not a string.
    return value.is_string() && policy::PolicyValidation::isSHA256(value.get_ref<const std::string&>());
}

std::optional<QuenlithProtectionPackageDescriptor> Verifier::package(const JSONValue& value) {
    // The key check precedes each at() call, since at() throws on an absent key; an additional key
    // is refused as well.
    if (!hasExactKeys(value, {"bytes", "sha256"})) {
        return std::nullopt;
    }
    // The lower bound of 1 refuses an empty package.
    const auto bytes = integer(value.at("bytes"), 1, maximumPackageBytes);
    if (!bytes || !isDigest(value.at("sha256"))) {
        return std::nullopt;
    }
    return QuenlithProtectionPackageDescriptor{*bytes, value.at("sha256").get<std::string>()};
}

std::optional<QuenlithProtectionProtocolDescriptor> Verifier::protocolDescriptor(const JSONValue& value) {
    if (!hasExactKeys(value, {"major", "minimum_minor", "maximum_minor"})) {
        return std::nullopt;
    }
    const auto major = integer(value.at("major"), 1, maximumProtocolValue);
    // This has to be known before the maximum is parsed, because it serves as that field's lower
    // bound.
    const auto minimumMinor = integer(value.at("minimum_minor"), 0, maximumProtocolValue);
    if (!major || !minimumMinor) {
        return std::nullopt;
    }
    // The range cannot be reversed: minimum 3 with maximum 2 is refused, while 3 with 3 allows a
    // single minor version.
    const auto maximumMinor = integer(value.at("maximum_minor"), *minimumMinor, maximumProtocolValue);
    if (!maximumMinor) {
        return std::nullopt;
    }
    return QuenlithProtectionProtocolDescriptor{*major, *minimumMinor, *maximumMinor};
}

std::optional<std::vector<std::int64_t>> Verifier::acceptedSchemas(const JSONValue& value) {
    // An empty list is refused, so a descriptor must accept at least one policy schema.
    if (!value.is_array() || value.empty() || value.size() > maximumAcceptedPolicySchemas) {
        return std::nullopt;
    }
    std::vector<std::int64_t> schemas;
    for (const auto& element : value) {
        const auto schema = integer(element, 1, maximumBuild);
        // The list must rise strictly, which rules out duplicates and gives each set one order: 1,
        // 2, 5 passes, while 1, 1 and 2, 1 fail. The empty test protects back() on the first
        // element.
        if (!schema || (!schemas.empty() && *schema <= schemas.back())) {
            return std::nullopt;
        }
        schemas.push_back(*schema);
    }
    return schemas;
}

// Without an expected owner, any owner passes; load uses that for the outermost directory and then
// insists on the owner it found there. Write permission for group or others is refused, so 0755
// passes and 0775 does not.
Verifier::Result<struct stat> Verifier::directoryMetadata(const std::filesystem::path& path,
                                                          std::optional<uid_t> expectedOwner) {
    auto st = fs::statAt(AT_FDCWD, path.string());
    if (!st || !S_ISDIR(st->st_mode) || (expectedOwner && st->st_uid != *expectedOwner) ||
        (st->st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        return std::unexpected(Error::invalid("candidate protection component directory is unsafe"));
    }
    return *st;
}

Verifier::Result<QuenlithProtectionComponentsDescriptor> Verifier::verify(std::string_view bytes) {
    // The size is bounded before parsing, so an oversized input never reaches the parser.
    if (bytes.empty() || bytes.size() > static_cast<std::size_t>(maximumDescriptorBytes)) {
        return std::unexpected(Error::invalid("protection component descriptor size is invalid"));
    }
    auto document = QuenlithStrictJSON::parse(bytes);
    if (!document) {
        return std::unexpected(document.error());
    }
    const JSONValue& d = *document;
    if (!hasExactKeys(d, {"schema", "component_set", "service_build", "daemon_sha256", "launchd_plist_sha256",
                          "install_package", "removal_package", "protocol", "accepted_policy_schemas"})) {
        return std::unexpected(Error::invalid(kDescriptorInvalid));
    }
    QuenlithProtectionComponentsDescriptor out;
    // Equal bounds make 1 the sole descriptor schema accepted. The following lines form a chain in
    // which a failed field leaves the later ones empty, so testing serviceBuild alone also covers
    // schema and componentSet.
    const auto schema = integer(d.at("schema"), 1, 1);
    const auto componentSet = schema ? integer(d.at("component_set"), 1, maximumBuild) : std::nullopt;
    const auto serviceBuild = componentSet ? integer(d.at("service_build"), 1, maximumBuild) : std::nullopt;
    // Only the form of these two digests is tested here. The load method compares file contents
    // with the package entries and hands these digests on inside the descriptor.
    if (!serviceBuild || !isDigest(d.at("daemon_sha256")) || !isDigest(d.at("launchd_plist_sha256"))) {
        return std::unexpected(Error::invalid(kDescriptorInvalid));
    }
    // The same chaining applies here: schemas has a value only if both packages and the protocol
    // parsed, which is what permits the unchecked dereferences at the end.
    const auto install = package(d.at("install_package"));
    const auto removal = install ? package(d.at("removal_package")) : std::nullopt;
    const auto protocol = removal ? protocolDescriptor(d.at("protocol")) : std::nullopt;
    const auto schemas = protocol ? acceptedSchemas(d.at("accepted_policy_schemas")) : std::nullopt;
    if (!schemas) {
        return std::unexpected(Error::invalid(kDescriptorInvalid));
    }
    auto canonical = QuenlithStrictJSON::canonicalData(d);
    if (!canonical) {
        return std::unexpected(canonical.error());
    }
    // Input with the right values but a different spelling is refused. A given set of values
    // therefore has a single accepted byte form, and a digest of the descriptor cannot vary with
    // its layout.
    if (*canonical != bytes) {
        return std::unexpected(Error::invalid(kDescriptorInvalid));
    }
    out.schema = *schema;
    out.componentSet = *componentSet;
    out.serviceBuild = *serviceBuild;
    out.daemonSHA256 = d.at("daemon_sha256").get<std::string>();
    out.launchdPlistSHA256 = d.at("launchd_plist_sha256").get<std::string>();
    out.installPackage = *install;
    out.removalPackage = *removal;
    out.policyProtocol = *protocol;
    out.acceptedPolicySchemas = *schemas;
    return out;
}

Verifier::Result<QuenlithProtectionComponentsCandidate> Verifier::load(const std::filesystem::path& candidateApplication,
                                                                       const PayloadCheck& verifyPayloads) {
    std::filesystem::path candidate = candidateApplication.lexically_normal();
    // A path such as "/a/b/" keeps its final slash after normalisation and has an empty filename,
    // so the parent path "/a/b" is taken. The root directory has no relative part and is left
    // alone.
    if (candidate.has_relative_path() && candidate.filename().empty()) {
        candidate = candidate.parent_path(); // no trailing separator
    }
    auto top = directoryMetadata(candidate, std::nullopt);
    if (!top) {
        return std::unexpected(top.error());
    }
    // From here on, the folder, the descriptor and both packages must belong to this owner.
    const uid_t owner = top->st_uid;
    const std::filesystem::path folder = candidate / resourceSubdirectory;
    if (auto checked = directoryMetadata(folder, owner); !checked) {
        return std::unexpected(checked.error());
    }

    auto opened = fs::openDirectory(folder.string());
    // A failed open passes its error number into listing, so one check below reports both kinds of
    // failure. The limit of 4 is one more than the three expected names, enough to reveal an extra
    // entry.
    auto listing = opened ? fs::listDirectory(opened->get(), 4) : std::unexpected(opened.error());
    if (!listing) {
        return std::unexpected(Error::invalid("candidate protection component folder could not be listed: " +
                                              std::string(std::strerror(listing.error()))));
    }
    std::vector<std::string> names;
    for (const auto& entry : listing->entries) {
        names.push_back(entry.name);
    }
    // Directory order is arbitrary, so both lists are sorted before they are compared as a whole.
    std::sort(names.begin(), names.end());
    std::vector<std::string> expected = {std::string(installPackageFilename), std::string(descriptorFilename),
                                         std::string(removalPackageFilename)};
    std::sort(expected.begin(), expected.end());
    if (listing->truncated || names != expected) {
        return std::unexpected(Error::invalid("candidate protection component inventory is invalid"));
    }

    const auto descriptorURL = folder / descriptorFilename;
    const auto installURL = folder / installPackageFilename;
    const auto removalURL = folder / removalPackageFilename;
    auto descriptorFile = StableRegularFile::open(descriptorURL, owner, maximumDescriptorBytes);
    if (!descriptorFile) {
        return std::unexpected(descriptorFile.error());
    }
    auto descriptorBytes = descriptorFile->read();
    if (!descriptorBytes) {
        return std::unexpected(descriptorBytes.error());
    }
    // The descriptor is verified before either package is opened, because the comparisons below
    // rely on its values.
    auto descriptor = verify(*descriptorBytes);
    if (!descriptor) {
        return std::unexpected(descriptor.error());
    }
    // Both packages are held open from before the first is hashed until after the payload check.
    auto install = StableRegularFile::open(installURL, owner, maximumPackageBytes);
    if (!install) {
        return std::unexpected(install.error());
    }
    auto removal = StableRegularFile::open(removalURL, owner, maximumPackageBytes);
    if (!removal) {
        return std::unexpected(removal.error());
    }
    const char* const mismatch = "candidate protection packages differ from their descriptor";
    auto installBytes = install->byteDescriptor();
    if (!installBytes) {
        return std::unexpected(installBytes.error());
    }
    // The measured descriptor must equal the declared one, which holds the byte count and the
    // digest.
    if (*installBytes != descriptor->installPackage) {
        return std::unexpected(Error::invalid(mismatch));
    }
    auto removalBytes = removal->byteDescriptor();
    if (!removalBytes) {
        return std::unexpected(removalBytes.error());
    }
    if (*removalBytes != descriptor->removalPackage) {
        return std::unexpected(Error::invalid(mismatch));
    }
    // An empty callback skips this step. Otherwise it runs last, on packages that already match,
    // and its error becomes the result of load.
    if (verifyPayloads) {
        if (auto checked = verifyPayloads(*descriptor, installURL, removalURL); !checked) {
            return std::unexpected(checked.error());
        }
    }
    return QuenlithProtectionComponentsCandidate{*descriptor, descriptorURL, installURL, removalURL};
}

} // namespace quenlith::storage

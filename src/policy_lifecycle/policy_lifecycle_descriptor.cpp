/*
 * Turns the resource folder of a package into a descriptor of the run, and that descriptor into
 * the claim for a maintenance lease. loadDescriptor picks the kind of package by which file is
 * present, in a fixed order: product manifest, product removal declaration, then a service or a
 * removal declaration. Declarations are read with bounds on owner, mode and size and checked for
 * content before their values are used. The code hash of the running executable is added in each
 * case, after its signing identity has been checked. maintenanceClaim then works from the stored
 * fields and reads no files.
 */
#include "policy_lifecycle/policy_lifecycle_descriptor.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>

#include "platform/bundle/running_bundle.hpp"
#include "platform/fs/at.hpp"
#include "platform/json/parse.hpp"
#include "policy_identity/policy_product_locations.hpp"
#include "policy_lifecycle/policy_product_tree.hpp"
#include "policy_lifecycle/policy_transaction_files.hpp"
#include "policy_lifecycle/policy_file_checks.hpp"
#include "policy_shared/protocol/policy_xpc_service.hpp"

namespace quenlith::lifecycle {

namespace fs = platform::fs;
using platform::json::Value;
using Operation = PolicyLifecycleOperation;

namespace {

// Whether a resource is there at all (a link counts; reading it refuses it later).
bool resourceExists(const std::filesystem::path& path) {
    const auto st = fs::statAt(AT_FDCWD, path.string());
    if (st) {
        return true;
    }
    // Only "no such file" counts as absent. Any other error stops the run, because loadDescriptor
    // would otherwise take an unreadable file for a missing one and go on to a different kind of
    // package.
    if (st.error() != ENOENT) {
        raiseUnsafe(path.filename().string() + " cannot be examined");
    }
    return false;
}

} // namespace

PolicyLifecycleResult<std::string> PolicyLifecycleClient::readBoundedRootResource(const std::filesystem::path& path,
                                                                                  std::size_t maximumBytes, mode_t mode) {
    // O_NONBLOCK keeps the open from hanging on a FIFO that has no writer; the regular-file test
    // below then refuses it.
    auto fd = fs::openAt(AT_FDCWD, path.string(), O_RDONLY | O_NONBLOCK);
    if (!fd) {
        return std::unexpected(PolicyLifecycleError::unsafeState(path.filename().string() + " cannot be opened"));
    }
    // The checks are made on the open descriptor and not on the path, so the file examined is the
    // file read even if the name is pointed elsewhere in between.
    const auto st = fs::statFd(fd->get());
    // The permission bits must equal `mode` exactly: with 0644 asked for, both 0664 and 0600 are
    // refused. A link count of 1 rules out a second name for the same file. Sizes below 1 are
    // refused before the cast to unsigned, so an empty file is an error and the cast never sees a
    // negative number.
    if (!st || !S_ISREG(st->st_mode) || st->st_uid != 0 || st->st_gid != 0 || (st->st_mode & 0777) != mode ||
        st->st_nlink != 1 || st->st_size < 1 || static_cast<std::uint64_t>(st->st_size) > maximumBytes) {
        return std::unexpected(
            PolicyLifecycleError::unsafeState(path.filename().string() +
                                              " is not a root-owned resource of its mode and size"));
    }
    auto bytes = PolicyProductTree::read(fd->get(), static_cast<std::size_t>(st->st_size));
    if (!bytes) {
        return bytes;
    }
    // A second look after the read catches a file written to meanwhile, whose bytes could be a mix
    // of old and new content.
    const auto after = fs::statFd(fd->get());
    if (!after || !detail::unchangedWhileRead(*st, *after)) {
        return std::unexpected(PolicyLifecycleError::unsafeState(path.filename().string() + " changed while it was read"));
    }
    return bytes;
}

PolicyLifecycleResult<std::string> PolicyLifecycleClient::codeCDHash(const platform::codesign::CodeInformation& code,
                                                                     std::initializer_list<std::string_view> identifiers) {
    if (!code.isSigned()) {
        return std::unexpected(PolicyLifecycleError::unsafeState("the code is not signed"));
    }
    const std::string identifier = code.identifier.value_or("");
    // One of the identifiers is enough, but the team must match as well. Code without a team has
    // an empty optional, which never equals the expected one.
    if (std::none_of(identifiers.begin(), identifiers.end(), [&](std::string_view id) { return id == identifier; }) ||
        code.teamIdentifier != std::optional<std::string>(policyd::PolicyProductLocations::teamIdentifier)) {
        // Builds the list of accepted names for the message: the first gets an opening quote and
        // each later one is joined with "or", so names a and b read as "a" or "b".
        std::string expected;
        for (const auto id : identifiers) {
            expected += (expected.empty() ? "\"" : " or \"") + std::string(id) + "\"";
        }
        const std::string where = code.path.empty() ? "the code" : code.path.string();
        return std::unexpected(PolicyLifecycleError::unsafeState(
            where + " is signed with another identity: it carries \"" + identifier + "\" of team " +
            code.teamIdentifier.value_or("(none)") + ", where this package's own code carries " + expected +
            " of team " + std::string(policyd::PolicyProductLocations::teamIdentifier) +
            ". It is not this package's code: get the package again and run it again."));
    }
    return platform::codesign::normalizedCDHash(code.cdhash);
}

PolicyLifecycleResult<std::string> PolicyLifecycleClient::codeCDHash(const platform::codesign::CodeSigning& signing,
                                                                     const std::filesystem::path& path,
                                                                     std::initializer_list<std::string_view> identifiers) {
    // This step asks whether the signature itself is valid. Valid code signed under another
    // identity gets past it and is refused by the overload called below.
    auto code = signing.staticCode(path, platform::codesign::Validation::strict);
    if (!code) {
        return std::unexpected(
            PolicyLifecycleError::unsafeState("the code's signature is not valid: " + code.error().message));
    }
    return codeCDHash(*code, identifiers);
}

PolicyLifecycleResult<std::string> PolicyLifecycleClient::selfCDHash(const platform::codesign::CodeSigning& signing) {
    const auto executable = platform::bundle::ownExecutable();
    if (!executable) {
        return std::unexpected(PolicyLifecycleError::unsafeState("the running executable cannot be found"));
    }
    // Both identifiers are accepted, so the function works in a process signed as the daemon as
    // well as in one signed as the lifecycle tool.
    return codeCDHash(signing, *executable, {daemonIdentifier, lifecycleIdentifier});
}

PolicyLifecycleResult<PolicyLifecycleDescriptor> PolicyLifecycleClient::loadDescriptor(
    const std::filesystem::path& resources, bool legacy, const platform::codesign::CodeSigning& signing) {
    // Inside the lambda, failures leave through require, raise and raiseUnsafe, and
    // lifecycleCatching hands them back as the function's result. A half-filled descriptor is
    // therefore not returned.
    return lifecycleCatching([&] {
        PolicyLifecycleDescriptor descriptor;
        // The manifest wins: when it is present, the other declarations are not looked for, even
        // if they lie in the same folder.
        if (resourceExists(resources / productManifestFile)) {
            auto manifest = require(PolicyProductManifest::load(resources, signing));
            // This function sets no operation but `update` or `remove`. It looks only at the
            // package and not at what is installed, so `install` and the two repairs do not come
            // from here.
            descriptor.operation = Operation::update;
            descriptor.build = manifest.serviceBuild;
            descriptor.daemonSHA256 = manifest.daemonSHA256;
            descriptor.plistSHA256 = manifest.plistSHA256;
            // A legacy build presents itself as the service package, with the digest of the legacy
            // declaration, while the daemon and plist hashes still come from the manifest. The
            // identifier and the digest belong together and must be switched together.
            if (legacy) {
                descriptor.packageIdentifier = policy::PolicyMaintenancePackage::service;
                descriptor.declarationSHA256 =
                    require(PolicyTransactionFiles::sha256(resources / legacyServiceDeclarationFile));
            } else {
                descriptor.packageIdentifier = policy::PolicyMaintenancePackage::product;
                descriptor.declarationSHA256 = manifest.digest;
            }
            // The move comes after the last use of `manifest`; done earlier, the fields copied
            // above could be read after their content had gone.
            descriptor.productManifest = std::move(manifest);
            descriptor.clientCDHash = require(selfCDHash(signing));
            return descriptor;
        }
        if (resourceExists(resources / productRemovalFile)) {
            const std::string bytes = require(readBoundedRootResource(resources / productRemovalFile, maximumResourceBytes, resourceMode));
            // The digest is taken from the bytes already in memory, the same ones parsed below, so
            // what is compared with the sealed value is what gets used.
            const std::string digest = PolicyProductTree::digest(bytes);
            const auto sealed = PolicyProductManifest::sealedDigest();
            // A build with no sealed digest refuses the declaration just as a differing one does.
            if (!sealed || *sealed != digest) {
                raiseUnsafe("the product removal declaration's digest is not the one sealed into this build");
            }
            auto object = platform::json::parse(bytes);
            if (!object) {
                raise(PolicyLifecycleError::other(object.error().message));
            }
            // The canonical check is made here because validateDeclarationData chooses only
            // between the service and the removal declaration, which have other keys.
            if (!object->is_object() || require(PolicyProductTree::canonical(*object, true)) != bytes) {
                raiseUnsafe("the product removal declaration is not a canonical object");
            }
            require(validateProductRemovalDeclaration(*object));
            descriptor.operation = Operation::remove;
            // These constants equal the declaration's own values, which the validator has just
            // matched. The daemon and plist hashes stay at their defaults, as a removal installs
            // neither.
            descriptor.packageIdentifier = policy::PolicyMaintenancePackage::serviceRemoval;
            descriptor.build = policy::PolicyXPCService::serviceBuild;
            descriptor.declarationSHA256 = digest;
            descriptor.clientCDHash = require(selfCDHash(signing));
            descriptor.productRemoval = true;
            return descriptor;
        }
        const bool service = resourceExists(resources / serviceDeclarationFile);
        const bool removal = resourceExists(resources / removalDeclarationFile);
        // Exactly one of the two must be present. Equal flags mean both or neither, and the value
        // of `service` then tells which message fits.
        if (service == removal) {
            raiseUnsafe(service ? "both a service and a removal declaration are present"
                                : "the package's scripts carry no lifecycle declaration (not a Quenlith package)");
        }
        const auto declaration = resources / (service ? serviceDeclarationFile : removalDeclarationFile);
        const std::string bytes = require(readBoundedRootResource(declaration, maximumResourceBytes, resourceMode));
        // The operation is set before the validation because validateDeclarationData uses it to
        // choose the set of keys it expects.
        descriptor.operation = service ? Operation::update : Operation::remove;
        const auto identity = require(validateDeclarationData(bytes, descriptor.operation));
        descriptor.clientCDHash = require(selfCDHash(signing));
        if (service) {
            descriptor.daemonSHA256 = require(PolicyTransactionFiles::sha256(resources / daemonResource));
            descriptor.plistSHA256 = require(PolicyTransactionFiles::sha256(resources / plistResource));
        }
        descriptor.declarationSHA256 = require(PolicyTransactionFiles::sha256(declaration));
        descriptor.packageIdentifier = identity.packageIdentifier;
        descriptor.build = identity.serviceBuild;
        return descriptor;
    });
}

policy::PolicySettingsMaintenanceClaimV1 PolicyLifecycleDescriptor::maintenanceClaim(
    std::optional<policy::PolicyMaintenanceKind> kind, std::uint32_t controllerUID) const {
    using Kind = policy::PolicyMaintenanceKind;
    // A kind passed in wins. Otherwise a removal claims serviceRemove, even when productRemoval is
    // set, so a caller that wants a wider removal has to name the kind. An update claims
    // productUpdate if a manifest was loaded, also in a legacy build, and serviceUpdate if not.
    const Kind claimed = kind ? *kind
                              : operation == Operation::remove ? Kind::serviceRemove
                              : productManifest               ? Kind::productUpdate
                                                              : Kind::serviceUpdate;
    // A removal claims build 0 although the descriptor itself holds the service build. This
    // follows the operation and not the claimed kind, so passing another kind does not change it.
    return policy::PolicySettingsMaintenanceClaimV1(std::string(policy::toString(claimed)), packageIdentifier,
                                                    declarationSHA256, clientCDHash, daemonSHA256, plistSHA256,
                                                    controllerUID, operation == Operation::remove ? 0 : build);
}

} // namespace quenlith::lifecycle

// The protection-component packages a candidate application carries.

#include "update_helper/component_verification.hpp"

#include <algorithm>
#include <array>
#include <span>
#include <string_view>
#include <vector>

#include "platform/codesign/code_signing.hpp"
#include "platform/crypto/sha256.hpp"
#include "platform/json/object_keys.hpp"
#include "platform/packages/package_info.hpp"
#include "policy_lifecycle/policy_lifecycle_inventories.hpp"
#include "policy_shared/protocol/policy_xpc_service.hpp"
#include "storage/quenlith_strict_json.hpp"
#include "storage/quenlith_update_policies.hpp"
#include "update_helper/layout_tool_runner.hpp"
#include "update_helper/directory_names.hpp"

namespace quenlith::update_helper {

using Value = platform::json::Value;

namespace {

// This name serves twice: both declarations must state it as the daemon's signing identifier, and
// the code requirement built in verifiedPackageDaemon demands it of the executable itself.
constexpr std::string_view daemonIdentifier = "com.quenlith.policyd";
// 64 KiB, applied both when the declaration file is opened and when it is read.
constexpr std::int64_t maximumDeclarationBytes = 65536;
// 64 MiB (64 * 1024 * 1024).
constexpr std::int64_t maximumDaemonBytes = 67108864;

// What one package must look like once expanded. The views point at string literals in
// verifyComponentPackagePayloads; an instance filled from temporary strings would dangle.
struct PackageExpectation {
    // Folder name under the workspace; it differs per package, so the two expansions never share a
    // folder.
    std::string_view expansion;
    std::string_view identifier;
    std::string_view declaration;
    // Compared as a whole with the output of sortedNames, so the list has to be written in byte
    // order, where capitals come before small letters: "PolicyServiceLifecycle.json" stands before
    // "com.quenlith.policyd".
    std::vector<std::string> scripts;
    // Selects the service declaration rules and the launchd definition check when true, the
    // removal declaration rules when false.
    bool install = false;
};

// The pointer refers into `object` and is good only while that object lives unchanged. Null means
// the key is absent, which the integer readers and `text` turn into a mismatch, so callers can
// chain them without a test of their own.
const Value* member(const Value& object, std::string_view key) {
    const auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
}

// An absent key, a value of another type and a different string all give false; the type is tested
// before get_ref, which may only be used on a matching type.
bool text(const Value& object, std::string_view key, std::string_view expected) {
    const Value* v = member(object, key);
    return v != nullptr && v->is_string() && v->get_ref<const std::string&>() == expected;
}

// The range check behind both strict readers. With minimum 1, the values 1 and 2147483647 pass,
// while 0, 2147483648, true and 1.0 give nullopt.
std::optional<std::int64_t> inRange(const Value* value, std::int64_t minimum) {
    if (value == nullptr || value->is_boolean() || !value->is_number_integer()) {
        return std::nullopt;
    }
    const auto integer = storage::strictInteger(*value);
    if (!integer || *integer < minimum || *integer > 2147483647) {
        return std::nullopt;
    }
    return integer;
}

// The keys and values both declarations share.
bool commonValues(const Value& object, std::int64_t serviceBuild) {
    // An empty optional never equals a plain number, so a missing or out-of-range value fails the
    // comparison by itself, even against a descriptor build of 0.
    return strictInteger(member(object, "lifecycle_schema")) == 1 &&
           strictInteger(member(object, "service_build")) == serviceBuild &&
           text(object, "daemon_signing_identifier", daemonIdentifier) &&
           text(object, "daemon_team_identifier", storage::QuenlithUpdatePolicy::teamIdentifier) &&
           text(object, "launchd_label", policy::PolicyXPCService::machServiceName) &&
           member(object, "service_version") != nullptr;
}

bool removalDeclarationMatches(const Value& object) {
    if (!platform::json::hasExactKeys(object, {"daemon_signing_identifier", "daemon_team_identifier", "launchd_label",
                                               "lifecycle_schema", "package_identifier", "removal_inventory",
                                               "service_build", "service_version"}) ||
        !text(object, "package_identifier", "com.quenlith.pkg.policy-removal")) {
        return false;
    }
    const Value* inventory = member(object, "removal_inventory");
    const auto& expected = lifecycle::PolicyLifecycleInventories::guardian;
    // Equal sizes are established here so that the loop below can index both lists with one
    // counter.
    if (inventory == nullptr || !inventory->is_array() || inventory->size() != expected.size()) {
        return false;
    }
    // Compared position by position: the same entries in another order are refused.
    for (std::size_t i = 0; i < expected.size(); ++i) {
        const Value& element = (*inventory)[i];
        if (!element.is_string() || element.get_ref<const std::string&>() != expected[i]) {
            return false;
        }
    }
    return true;
}

// Holds when the install package's declaration repeats what the descriptor says about schemas and
// protocol, and names the fixed resources, modes and paths of the daemon and its launchd
// definition. Build, team and label are left to commonValues, which the caller runs first.
bool serviceDeclarationMatches(const Value& object, const storage::QuenlithProtectionComponentsDescriptor& descriptor) {
    if (!platform::json::hasExactKeys(object, {"accepted_policy_schemas", "candidate", "daemon_signing_identifier",
                                               "daemon_team_identifier", "launchd_label", "lifecycle_schema",
                                               "package_identifier", "protocol", "service_build", "service_version"}) ||
        !text(object, "package_identifier", "com.quenlith.pkg.policy-service")) {
        return false;
    }
    // The elements that are integers, in order; anything else in the list is left out.
    const Value* schemas = member(object, "accepted_policy_schemas");
    if (schemas == nullptr || !schemas->is_array()) {
        return false;
    }
    std::vector<std::int64_t> integers;
    for (const auto& element : *schemas) {
        if (const auto value = strictInteger(&element)) {
            integers.push_back(*value);
        }
    }
    // Vector equality counts order and repeats: with {1, 2} in the descriptor, [1, 2] agrees, but
    // [2, 1] and [1, 2, 2] do not.
    if (integers != descriptor.acceptedPolicySchemas) {
        return false;
    }
    const Value* protocol = member(object, "protocol");
    // The minor bounds use the nonnegative reader because 0 is a valid minor, whereas a major has
    // to be at least 1. An unreadable number yields an empty optional, which differs from every
    // descriptor value and so refuses the declaration.
    if (protocol == nullptr || !platform::json::hasExactKeys(*protocol, {"major", "minimum_minor", "maximum_minor"}) ||
        strictInteger(member(*protocol, "major")) != descriptor.policyProtocol.major ||
        strictNonnegativeInteger(member(*protocol, "minimum_minor")) != descriptor.policyProtocol.minimumMinor ||
        strictNonnegativeInteger(member(*protocol, "maximum_minor")) != descriptor.policyProtocol.maximumMinor) {
        return false;
    }
    // The modes are compared as text, so "0755" agrees while "755" or a number does not.
    const Value* candidate = member(object, "candidate");
    return candidate != nullptr &&
           platform::json::hasExactKeys(*candidate, {"daemon_resource", "installed_mode", "installed_path",
                                                     "launchd_plist_resource", "plist_installed_mode",
                                                     "plist_installed_path"}) &&
           text(*candidate, "daemon_resource", "com.quenlith.policyd") && text(*candidate, "installed_mode", "0755") &&
           text(*candidate, "installed_path", "/Library/PrivilegedHelperTools/com.quenlith.policyd") &&
           text(*candidate, "launchd_plist_resource", "com.quenlith.policyd.plist") &&
           text(*candidate, "plist_installed_mode", "0644") &&
           text(*candidate, "plist_installed_path", "/Library/LaunchDaemons/com.quenlith.policyd.plist");
}

// The package expanded into `expansion`, a tree that holds exactly its PackageInfo and the scripts
// `expected` names, with the identifier it names.
HelperResult<void> expandClosedPackage(const std::filesystem::path& package, const std::filesystem::path& expansion,
                                       const PackageExpectation& expected, const HelperContext& context) {
    // pkgutil creates the expansion folder itself, so the caller passes a path that it has not
    // made beforehand.
    if (run(context.layout, "/usr/sbin/pkgutil", {"--expand-full", package.string(), expansion.string()},
            context.limits.expandTool, context.limits.terminateGrace)
            .status != 0) {
        return fail("candidate protection package could not be inspected");
    }
    // The ownership, mode, file type and size rules are applied before any name or content of the
    // expansion is relied on.
    if (auto tree = verifyTree(expansion, context); !tree) {
        return std::unexpected(tree.error());
    }
    auto top = sortedNames(expansion);
    if (!top) {
        return std::unexpected(top.error());
    }
    // A package with a payload would expand to further top-level entries such as "Payload" and
    // "Bom" and is refused here, which leaves the scripts as all it can bring.
    if (*top != std::vector<std::string>{"PackageInfo", "Scripts"}) {
        return fail("candidate protection package inventory is not closed");
    }
    auto scripts = sortedNames(expansion / "Scripts");
    if (!scripts) {
        return std::unexpected(scripts.error());
    }
    // A missing script, an additional one and a renamed one all make the sorted lists differ.
    if (*scripts != expected.scripts) {
        return fail("candidate protection package inventory is not closed");
    }
    auto infoFile = StableFile::open((expansion / "PackageInfo").string(), context.user, 65536);
    if (!infoFile) {
        return std::unexpected(infoFile.error());
    }
    auto infoBytes = infoFile->read(65536);
    if (!infoBytes) {
        return std::unexpected(infoBytes.error());
    }
    // The signature alone does not tell the two packages apart; the identifier does, so an install
    // package handed over in place of the removal package stops here.
    auto info = platform::packages::parsePackageInfo(*infoBytes);
    if (!info || info->identifier != expected.identifier) {
        return fail("candidate protection package identifier is invalid");
    }
    return {};
}

// The package's lifecycle declaration, canonical and agreeing with the descriptor: its bytes.
HelperResult<std::string> verifiedLifecycleDeclaration(const std::filesystem::path& scriptsFolder,
                                                       const PackageExpectation& expected,
                                                       const storage::QuenlithProtectionComponentsDescriptor& descriptor,
                                                       const HelperContext& context) {
    auto declarationFile =
        StableFile::open((scriptsFolder / expected.declaration).string(), context.user, maximumDeclarationBytes);
    if (!declarationFile) {
        return std::unexpected(declarationFile.error());
    }
    auto declarationBytes = declarationFile->read(maximumDeclarationBytes);
    if (!declarationBytes) {
        return std::unexpected(declarationBytes.error());
    }
    auto declaration = storage::QuenlithStrictJSON::parse(*declarationBytes);
    if (!declaration) {
        return fail(declaration.error().message);
    }
    // The lifecycle tool reads the same file and wants its canonical form with one final line
    // feed, so that is the exact form both accept.
    if (!declaration->is_object()) {
        return fail("candidate protection lifecycle declaration is invalid");
    }
    // For one parsed value exactly one byte sequence passes: the canonical text plus a line feed.
    // Different spacing or a second final line feed is refused although the JSON means the same,
    // which keeps the digest of the declaration unique to its content.
    const auto canonical = storage::QuenlithStrictJSON::canonicalData(*declaration);
    if (!canonical || *canonical + "\n" != *declarationBytes || !commonValues(*declaration, descriptor.serviceBuild)) {
        return fail("candidate protection lifecycle declaration is invalid");
    }
    if (expected.install) {
        if (!serviceDeclarationMatches(*declaration, descriptor)) {
            return fail("candidate service lifecycle declaration disagrees with its descriptor");
        }
    } else if (!removalDeclarationMatches(*declaration)) {
        return fail("candidate removal lifecycle declaration is invalid");
    }
    // The caller hashes these checked bytes instead of reading the file again. The move is spelled
    // out because returning a dereferenced HelperResult would otherwise copy the string.
    return std::move(*declarationBytes);
}

// The package's daemon is the descriptor's, signed by the maker as the daemon: its code directory hash.
HelperResult<std::string> verifiedPackageDaemon(const std::filesystem::path& scriptsFolder,
                                                const storage::QuenlithProtectionComponentsDescriptor& descriptor,
                                                const platform::codesign::CodeSigning& signing,
                                                const HelperContext& context) {
    const auto daemonPath = scriptsFolder / "com.quenlith.policyd";
    auto daemon = StableFile::open(daemonPath.string(), context.user, maximumDaemonBytes);
    if (!daemon) {
        return std::unexpected(daemon.error());
    }
    auto daemonDigest = daemon->sha256();
    if (!daemonDigest) {
        return std::unexpected(daemonDigest.error());
    }
    // Apple's anchor, the team in the leaf's organisational unit and the identifier must all hold
    // together, so other code signed by the same team does not pass as the daemon.
    const std::string requirement = "anchor apple generic and certificate leaf[subject.OU] = \"" +
                                    std::string(storage::QuenlithUpdatePolicy::teamIdentifier) +
                                    "\" and identifier \"" + std::string(daemonIdentifier) + "\"";
    // The digest is compared first; on a mismatch the signature check is not run.
    if (*daemonDigest != descriptor.daemonSHA256 ||
        !signing.checkStaticCode(daemonPath, requirement, platform::codesign::Validation::strict)) {
        return fail("candidate protection daemon disagrees with its descriptor");
    }
    // The descriptor pins the file's bytes; this hash is the signed identity that the caller
    // compares between the two packages.
    return normalizedCodeDirectoryHash(daemonPath, context);
}

} // namespace

// Both wrappers differ only in the lower bound: 0 is refused by the first and accepted by the
// second.
std::optional<std::int64_t> strictInteger(const Value* value) { return inRange(value, 1); }
std::optional<std::int64_t> strictNonnegativeInteger(const Value* value) { return inRange(value, 0); }

// Reads the pkgutil report line by line and counts leaves that fit, then asks spctl for its
// installation assessment. The report is parsed even when pkgutil fails, since the exit status is
// judged together with the count at the end.
HelperResult<void> verifyPackageSignature(const std::filesystem::path& package, const HelperContext& context) {
    const auto checked = run(context.layout, "/usr/sbin/pkgutil", {"--check-signature", package.string()},
                             context.limits.packageTool, context.limits.terminateGrace);
    // Exactly one line of the report names a Developer ID Installer leaf of the maker's team; the
    // texts anywhere in the report would also admit another team's leaf.
    const std::string prefix = "    1. Developer ID Installer: ";
    const std::string suffix = " (" + std::string(storage::QuenlithUpdatePolicy::teamIdentifier) + ")";
    int leaves = 0;
    std::size_t start = 0;
    while (start < checked.output.size()) {
        auto end = checked.output.find('\n', start);
        if (end == std::string::npos) {
            // The last line may lack a line feed; it then runs to the end of the output, and the
            // following start lies past the end and stops the loop.
            end = checked.output.size();
        }
        const std::string_view line(checked.output.data() + start, end - start);
        // The length test keeps prefix and suffix from overlapping. The prefix ends in a space and
        // the suffix begins with one, so a line ending "Installer: (TEAM)" with no name would
        // otherwise satisfy both through that single space.
        if (line.size() >= prefix.size() + suffix.size() && line.starts_with(prefix) && line.ends_with(suffix)) {
            ++leaves;
        }
        start = end + 1;
    }
    // The conditions short-circuit: spctl is started only after pkgutil succeeded and exactly one
    // leaf was counted. Zero or two matching leaves are refused alike.
    if (checked.status != 0 || leaves != 1 ||
        run(context.layout, "/usr/sbin/spctl", {"--assess", "--type", "install", "--verbose=4", package.string()},
            context.limits.packageTool, context.limits.terminateGrace)
                .status != 0) {
        return fail("candidate protection package Installer identity is invalid");
    }
    return {};
}

// Runs the helpers above over both packages and carries one piece of state between the rounds, the
// binding: the install round fills it, the removal round is compared with it. The first failure
// ends the sequence, and what was already expanded stays in the workspace for its owner to clear.
HelperResult<CandidateLifecycleBinding> verifyComponentPackagePayloads(
    const storage::QuenlithProtectionComponentsDescriptor& descriptor, const std::filesystem::path& install,
    const std::filesystem::path& removal, const std::filesystem::path& workspace, const HelperContext& context) {
    // Both signatures are settled before either package is expanded, so no content of one is
    // unpacked while the other is still unchecked.
    for (const auto* package : {&install, &removal}) {
        if (auto signature = verifyPackageSignature(*package, context); !signature) {
            return std::unexpected(signature.error());
        }
    }
    // The install package has to come first, because the removal round needs the binding it leaves
    // behind; swapped entries would make every candidate fail.
    const std::array<std::pair<const std::filesystem::path*, PackageExpectation>, 2> packages{{
        {&install,
         {"expanded-install", "com.quenlith.pkg.policy-service", "PolicyServiceLifecycle.json",
          {"PolicyServiceLifecycle.json", "com.quenlith.policyd", "com.quenlith.policyd.plist", "postinstall", "preinstall"},
          true}},
        {&removal,
         {"expanded-removal", "com.quenlith.pkg.policy-removal", "PolicyRemovalLifecycle.json",
          {"PolicyRemovalLifecycle.json", "com.quenlith.policyd", "postinstall", "preinstall"},
          false}},
    }};
    std::optional<CandidateLifecycleBinding> binding;
    const platform::codesign::CodeSigning signing(context.layout);
    for (const auto& [package, expected] : packages) {
        const auto expansion = workspace / expected.expansion;
        if (auto expanded = expandClosedPackage(*package, expansion, expected, context); !expanded) {
            return std::unexpected(expanded.error());
        }
        const auto scriptsFolder = expansion / "Scripts";
        auto declarationBytes = verifiedLifecycleDeclaration(scriptsFolder, expected, descriptor, context);
        if (!declarationBytes) {
            return std::unexpected(declarationBytes.error());
        }
        auto daemonHash = verifiedPackageDaemon(scriptsFolder, descriptor, signing, context);
        if (!daemonHash) {
            return std::unexpected(daemonHash.error());
        }
        // The removal package's expected scripts include no launchd definition, so only this round
        // has one to compare with the descriptor.
        if (expected.install) {
            auto plist = StableFile::open((scriptsFolder / "com.quenlith.policyd.plist").string(), context.user, 65536);
            if (!plist) {
                return std::unexpected(plist.error());
            }
            auto plistDigest = plist->sha256();
            if (!plistDigest) {
                return std::unexpected(plistDigest.error());
            }
            if (*plistDigest != descriptor.launchdPlistSHA256) {
                return fail("candidate launchd definition disagrees with its descriptor");
            }
            // The declaration digest comes from the install package alone; the removal declaration
            // is checked but not recorded.
            binding = CandidateLifecycleBinding{platform::crypto::sha256Hex(*declarationBytes), *daemonHash};
        } else if (!binding || binding->clientCDHash != *daemonHash) {
            return fail("candidate lifecycle clients do not share one signed identity");
        }
    }
    if (!binding) {
        return fail("candidate lifecycle binding is unavailable");
    }
    return *binding;
}

// Joins the results of two separate checks: the binding from the packages and the compatibility
// numbers from the application. An absent binding gets the same refusal as a mismatch.
HelperResult<void> requireComponentsFitCandidate(const storage::QuenlithProtectionComponentsDescriptor& descriptor,
                                                 const std::optional<CandidateLifecycleBinding>& binding,
                                                 const CandidatePolicyCompatibility& compatibility) {
    const auto& protocol = descriptor.policyProtocol;
    const auto& schemas = descriptor.acceptedPolicySchemas;
    // The minor range has to be identical, not merely overlapping: components for minors 0 to 3 do
    // not fit an application stating 0 to 4. The schema needs only membership: with {1, 2}
    // accepted, 2 fits and 3 does not.
    if (!binding || protocol.major != compatibility.protocolMajor || protocol.minimumMinor != compatibility.minimumMinor ||
        protocol.maximumMinor != compatibility.maximumMinor ||
        std::find(schemas.begin(), schemas.end(), compatibility.schema) == schemas.end()) {
        return fail("candidate protection components are incompatible with the application");
    }
    return {};
}

} // namespace quenlith::update_helper

// Describes a product package's resources folder: writes "LegacyBridge/PolicyServiceLifecycle.json"
// (the service declaration the legacy builds send in place of the manifest) and then
// "ProductManifest.json", from the candidate application at "Candidate/Quenlith.app" (the runtime
// agent inside it at "Contents/Helpers/QuenlithRuntime.app"), the daemon "com.quenlith.policyd" and its
// launchd definition "com.quenlith.policyd.plist" beside them. With --removal it writes the product
// removal package's "PolicyProductRemoval.json" instead. Everything is written in the canonical form
// the lifecycle tool demands; the trees are the inventories the tool compares them with.
// With --product-identity it writes the application's "ProductIdentity.json" for the built removal
// package PACKAGE, whose resources folder (its sealed lifecycle tool and declaration) is RESOURCES,
// and the daemon and launchd definition the application is built with; the lifecycle tool's code is
// read against the trust file TRUST.
//
//   quenlith-product-manifest --service-version V RESOURCES
//   quenlith-product-manifest --removal RESOURCES
//   quenlith-product-manifest --product-identity OUT --removal-package PACKAGE --daemon DAEMON
//                             --daemon-plist PLIST --trust TRUST RESOURCES
//
// Prints the SHA-256 of the manifest (or of the removal declaration, or of the identity), the digest
// its lifecycle builds are sealed with. Exit status 0, 1 when a file cannot be described or written,
// 2 for an unusable command line.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <string>

#include "platform/codesign/code_signing.hpp"
#include "platform/codesign/info_plist.hpp"
#include "platform/fs/at.hpp"
#include "platform/fs/io.hpp"
#include "platform/json/value.hpp"
#include "platform/layout/layout.hpp"
#include "policy_identity/policy_product_locations.hpp"
#include "policy_lifecycle/policy_lifecycle_descriptor.hpp"
#include "policy_lifecycle/policy_lifecycle_inventories.hpp"
#include "policy_lifecycle/policy_product_manifest.hpp"
#include "policy_lifecycle/policy_product_tree.hpp"
#include "policy_lifecycle/policy_service_paths.hpp"
#include "policy_shared/domain/policy_contract.hpp"
#include "policy_shared/protocol/policy_xpc_service.hpp"
#include "storage/quenlith_product_identity.hpp"
#include "storage/quenlith_strict_json.hpp"

namespace {

namespace stdfs = std::filesystem;
namespace fs = quenlith::platform::fs;
namespace tree = quenlith::lifecycle::PolicyProductTree;
namespace locations = quenlith::policyd::PolicyProductLocations;
using quenlith::lifecycle::PolicyServicePaths;
using quenlith::platform::json::Value;

// Carries the text printed after the program name when the run ends with status 1. It doesn't
// derive from std::exception, so main needs a handler of its own for it beside the one for library
// errors.
struct Failure {
    std::string message;
};

// Returns the exit status rather than exiting, so that main can write "return usage(...)" at each
// refusal.
int usage(const std::string& problem) {
    std::fprintf(stderr,
                 "quenlith-product-manifest: %s\n"
                 "Usage: quenlith-product-manifest --service-version V RESOURCES\n"
                 "       quenlith-product-manifest --removal RESOURCES\n",
                 problem.c_str());
    return 2;
}

// Turns a lifecycle result into either its value or a thrown Failure, so the describing functions
// read as straight sequences without a check after each step. The result is taken by value because
// its content is moved out to the caller. "what" leads the message and the result's own error text
// follows it.
template <class T>
T need(quenlith::lifecycle::PolicyLifecycleResult<T> result, const std::string& what) {
    if (!result) {
        throw Failure{what + ": " + result.error().message};
    }
    return std::move(*result);
}

// Reads a whole file or throws. O_NOFOLLOW makes the open fail when the last component of the path
// is a symbolic link, so a digest is never taken through a link standing at that name.
std::string readFile(const stdfs::path& path) {
    auto fd = fs::openAt(AT_FDCWD, path.string(), O_RDONLY | O_NOFOLLOW);
    // A failed open is passed on as the error of "bytes", so the single test below covers both
    // opening and reading. The bound handed to readAll is 1 << 30, that is 1,073,741,824 bytes.
    auto bytes = fd ? fs::readAll(fd->get(), std::size_t{1} << 30) : std::unexpected(fd.error());
    if (!bytes) {
        throw Failure{"cannot read " + path.string()};
    }
    return std::move(*bytes);
}

// Written beside its final name and renamed over it, mode 0644.
void writeFile(const stdfs::path& path, const std::string& bytes) {
    // The temporary name lies in the same folder as the target, which keeps the rename within one
    // file system, where it replaces the old file in a single step.
    const auto temporary = path.string() + ".partial";
    auto fd = fs::openAt(AT_FDCWD, temporary, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW, 0644);
    // The order matters: content, mode and fsync all come before the rename, so the final name
    // never refers to a half-written file. The fchmod is needed although the open names 0644,
    // because the umask narrows that mode (with umask 077 the file would get 0600) and a leftover
    // ".partial" file keeps the mode it had. The first step that fails skips the rest, and the
    // temporary file is then removed.
    if (!fd || !fs::writeAll(fd->get(), bytes) || ::fchmod(fd->get(), 0644) != 0 || ::fsync(fd->get()) != 0 ||
        ::rename(temporary.c_str(), path.c_str()) != 0) {
        ::unlink(temporary.c_str());
        throw Failure{"cannot write " + path.string()};
    }
}

// Callers keep the returned string and use it both for writing and for hashing, so the digest
// printed is that of the exact bytes on disk.
std::string canonicalLine(const Value& value) { return need(tree::canonical(value, true), "cannot write JSON"); }

// Shared by the service declaration, the manifest and the identity, so the three can't disagree on
// the protocol. Minimum and maximum are the same constant, which makes the range a single minor
// version.
Value protocolDescriptor() {
    return Value{{"major", quenlith::policy::PolicyContract::protocolMajor},
                 {"minimum_minor", quenlith::policy::PolicyContract::protocolMinor},
                 {"maximum_minor", quenlith::policy::PolicyContract::protocolMinor}};
}

// The service declaration of this build's daemon: fixed values but for the version.
Value serviceDeclaration(const std::string& serviceVersion) {
    return Value{{"accepted_policy_schemas", Value::array({1})},
                 {"candidate",
                  {{"daemon_resource", "com.quenlith.policyd"},
                   {"installed_mode", "0755"},
                   {"installed_path", PolicyServicePaths::productionInstalledDaemon},
                   {"launchd_plist_resource", "com.quenlith.policyd.plist"},
                   {"plist_installed_mode", "0644"},
                   {"plist_installed_path", PolicyServicePaths::productionInstalledPlist}}},
                 {"daemon_signing_identifier", "com.quenlith.policyd"},
                 {"daemon_team_identifier", locations::teamIdentifier},
                 {"launchd_label", "com.quenlith.policyd"},
                 {"lifecycle_schema", 1},
                 {"package_identifier", "com.quenlith.pkg.policy-service"},
                 {"protocol", protocolDescriptor()},
                 {"service_build", quenlith::policy::PolicyXPCService::serviceBuild},
                 {"service_version", serviceVersion}};
}

// Gathers and checks what it needs from the application before writing anything, then writes the
// legacy declaration, and last the manifest that holds the declaration's digest. It returns the
// manifest's digest.
std::string describe(const stdfs::path& resources, const std::string& serviceVersion) {
    const auto application = resources / "Candidate/Quenlith.app";
    // The runtime agent lies inside the application but gets an inventory of its own, since the
    // manifest gives it a separate destination.
    const auto runtime = application / "Contents/Helpers/QuenlithRuntime.app";
    const auto applicationTree = need(tree::inventory(application), "cannot describe " + application.string());
    const auto runtimeTree = need(tree::inventory(runtime), "cannot describe " + runtime.string());
    const auto applicationBuild = need(tree::applicationBuild(application), "the application's build");
    auto info = quenlith::platform::codesign::parseInfoPlist(readFile(application / "Contents/Info.plist"));
    if (!info) {
        throw Failure{"the application's Info.plist: " + info.error()};
    }
    const auto version = info->find("CFBundleShortVersionString");
    // The comparison with end() must come first, as the iterator can't be dereferenced when the
    // key is absent. A value that isn't a string is refused like a missing one.
    if (version == info->end() || !version->is_string()) {
        throw Failure{"the application's Info.plist has no CFBundleShortVersionString"};
    }

    // writeFile doesn't create parent folders, so this one has to exist first. A folder that is
    // already there is no error.
    stdfs::create_directories(resources / "LegacyBridge");
    const auto legacy = resources / quenlith::lifecycle::PolicyLifecycleClient::legacyServiceDeclarationFile;
    const auto declaration = canonicalLine(serviceDeclaration(serviceVersion));
    writeFile(legacy, declaration);

    // The modes here are octal integer literals, so they reach the JSON as numbers: 0755 as 493
    // and 0644 as 420. The service declaration gives its modes as the strings "0755" and "0644"
    // instead; the two forms aren't interchangeable. The daemon and its launchd definition are
    // read while this value is built, so if either can't be read, an earlier manifest stays
    // untouched although the declaration has already been replaced.
    const Value manifest{
        {"schema", 3},
        {"package_identifier", "com.quenlith.pkg.product"},
        {"application_identifier", locations::applicationIdentifier},
        {"team_identifier", locations::teamIdentifier},
        {"application_destination", PolicyServicePaths::productionInstalledApplication},
        {"application_build", applicationBuild},
        {"application_version", *version},
        {"application_tree", tree::inventoryJSON(applicationTree)},
        {"service_build", quenlith::policy::PolicyXPCService::serviceBuild},
        {"protocol", protocolDescriptor()},
        {"accepted_policy_schemas", Value::array({1})},
        {"daemon",
         {{"sha256", tree::digest(readFile(resources / "com.quenlith.policyd"))},
          {"destination", PolicyServicePaths::productionInstalledDaemon},
          {"mode", 0755}}},
        {"launchd_plist",
         {{"sha256", tree::digest(readFile(resources / "com.quenlith.policyd.plist"))},
          {"destination", PolicyServicePaths::productionInstalledPlist},
          {"mode", 0644}}},
        {"legacy_service_declaration_sha256", tree::digest(declaration)},
        {"runtime",
         {{"destination", PolicyServicePaths::productionInstalledRuntime}, {"tree", tree::inventoryJSON(runtimeTree)}}},
    };
    const auto bytes = canonicalLine(manifest);
    writeFile(resources / quenlith::lifecycle::PolicyProductManifest::fileName, bytes);
    return tree::digest(bytes);
}

// The product removal declaration: every value fixed by this build.
std::string describeRemoval(const stdfs::path& resources) {
    namespace inventories = quenlith::lifecycle::PolicyLifecycleInventories;
    // Nothing is read from the resources folder for this declaration; the folder only receives the
    // result and must already exist. The inventories are copied into vectors of strings to become
    // JSON arrays, in their own order.
    const Value declaration{
        {"schema", 2},
        {"package_identifier", "com.quenlith.pkg.policy-removal"},
        {"service_build", quenlith::policy::PolicyXPCService::serviceBuild},
        {"allowed_scopes", Value::array({"guardian_remove", "product_remove", "product_erase"})},
        {"guardian_inventory", Value(std::vector<std::string>(inventories::guardian.begin(), inventories::guardian.end()))},
        {"product_inventory", Value(std::vector<std::string>(inventories::product.begin(), inventories::product.end()))},
    };
    const auto bytes = canonicalLine(declaration);
    writeFile(resources / quenlith::lifecycle::PolicyLifecycleClient::productRemovalFile, bytes);
    return tree::digest(bytes);
}

// The application's sealed product identity for the removal package built in `resources`.
std::string describeIdentity(const stdfs::path& resources, const stdfs::path& out, const stdfs::path& package,
                             const stdfs::path& daemon, const stdfs::path& plist, const stdfs::path& trust) {
    // The lifecycle tool's code directory, read against the build's trust anchors in a root of its own.
    std::string pattern = (stdfs::temp_directory_path() / "quenlith-identity-XXXXXX").string();
    // mkdtemp replaces the six X characters in place, which is why the pattern is a mutable
    // string; afterwards it holds the name of the new folder, open to its owner alone.
    if (::mkdtemp(pattern.data()) == nullptr) {
        throw Failure{"cannot make a temporary folder"};
    }
    const stdfs::path root(pattern);
    // Deletes the temporary root however the function is left, including by a Failure from a later
    // step. It is declared before the layout and the signing object, so it is destroyed after them
    // and the folder outlasts both. The error_code form of remove_all reports trouble without
    // throwing a filesystem error from the destructor.
    struct Remove {
        stdfs::path root;
        ~Remove() {
            std::error_code ignored;
            stdfs::remove_all(root, ignored);
        }
    } remove{root};
    const quenlith::platform::layout::Layout layout(root);
    // The trust file has to be in place under the temporary root before the lifecycle tool's code
    // is read through a layout on that root. Errors from these file system calls are
    // std::exceptions and reach main's second handler.
    stdfs::create_directories(layout.trustAnchors().parent_path());
    stdfs::copy_file(trust, layout.trustAnchors());
    // copy_file carries over the source's permissions, so a trust file kept at 0600 would arrive
    // as 0600; this sets 0644 whatever the source had.
    stdfs::permissions(layout.trustAnchors(), stdfs::perms(0644));
    const quenlith::platform::codesign::CodeSigning signing(layout);
    const auto cdhash = need(quenlith::lifecycle::PolicyLifecycleClient::codeCDHash(
                                 signing, resources / "QuenlithProductLifecycle", {"com.quenlith.product-lifecycle"}),
                             "the removal package's lifecycle tool");
    // Read once and kept, so that the recorded size and digest describe the same bytes.
    const auto packageBytes = readFile(package);
    const Value identity{
        {"schema", quenlith::storage::QuenlithProductIdentity::schema},
        {"service_build", quenlith::policy::PolicyXPCService::serviceBuild},
        {"daemon_sha256", tree::digest(readFile(daemon))},
        {"launchd_plist_sha256", tree::digest(readFile(plist))},
        {"removal_package",
         {{"bytes", static_cast<std::int64_t>(packageBytes.size())},
          {"sha256", tree::digest(packageBytes)},
          {"resource", quenlith::storage::QuenlithProductIdentity::removalPackageFilename}}},
        {"removal_lifecycle_sha256",
         tree::digest(readFile(resources / quenlith::lifecycle::PolicyLifecycleClient::productRemovalFile))},
        {"removal_client_cdhash", cdhash},
        {"protocol", protocolDescriptor()},
        {"accepted_policy_schemas", Value::array({1})},
    };
    const auto bytes = quenlith::storage::QuenlithStrictJSON::canonicalData(identity);
    // The finished text is read back with the identity's own parser before it is written, so an
    // identity the parser refuses never reaches the output path.
    if (!bytes || !quenlith::storage::QuenlithProductIdentity::parse(*bytes)) {
        throw Failure{"the product identity cannot be written"};
    }
    writeFile(out, *bytes);
    return tree::digest(*bytes);
}

} // namespace

int main(int argc, char** argv) {
    std::optional<std::string> serviceVersion;
    std::optional<std::string> resources;
    bool removal = false;
    std::map<std::string, std::string> identity; // --product-identity and its companions
    const std::set<std::string> identityOptions = {"--product-identity", "--removal-package", "--daemon",
                                                   "--daemon-plist", "--trust"};
    // Options may come in any order, but each only once: a repeated one fails its test and ends at
    // the last branch, as does a value option standing last without its value. A value is taken as
    // it stands, so "--service-version --removal" makes "--removal" the version, which the pattern
    // further down refuses.
    for (int i = 1; i < argc; ++i) {
        const std::string argument = argv[i];
        if (argument == "--service-version" && i + 1 < argc && !serviceVersion) {
            serviceVersion = argv[++i];
        } else if (argument == "--removal" && !removal) {
            removal = true;
        } else if (identityOptions.contains(argument) && i + 1 < argc && !identity.contains(argument)) {
            identity[argument] = argv[++i];
        } else if (!argument.starts_with("--") && !resources) {
            resources = argument;
        } else {
            return usage("unexpected argument " + argument);
        }
    }
    if (!identity.empty()) {
        // Keys enter the map only from identityOptions, so equal sizes mean that all five were
        // given.
        if (!resources || removal || serviceVersion || identity.size() != identityOptions.size()) {
            return usage("--product-identity needs --removal-package, --daemon, --daemon-plist, --trust and RESOURCES");
        }
        try {
            const auto digest = describeIdentity(*resources, identity["--product-identity"], identity["--removal-package"],
                                                 identity["--daemon"], identity["--daemon-plist"], identity["--trust"]);
            std::printf("%s\n", digest.c_str());
            return 0;
        } catch (const Failure& failure) {
            std::fprintf(stderr, "quenlith-product-manifest: %s\n", failure.message.c_str());
            return 1;
        } catch (const std::exception& error) {
            std::fprintf(stderr, "quenlith-product-manifest: %s\n", error.what());
            return 1;
        }
    }
    // Equality refuses both wrong cases at once: neither option (false == false) and both together
    // (true == true). Past this point, no --removal means that a version is present.
    if (!resources || removal == serviceVersion.has_value()) {
        return usage("a resources folder and either --service-version or --removal are required");
    }
    if (serviceVersion && !std::regex_match(*serviceVersion, std::regex("^[0-9]+(\\.[0-9]+){1,3}$"))) {
        return usage("the service version must be two to four dotted numbers");
    }
    try {
        // The version is dereferenced only when removal is false, which the check above ties to
        // its presence. Standard output gets the digest alone and only on success, so a caller can
        // capture it directly.
        const auto digest = removal ? describeRemoval(*resources) : describe(*resources, *serviceVersion);
        std::printf("%s\n", digest.c_str());
    } catch (const Failure& failure) {
        std::fprintf(stderr, "quenlith-product-manifest: %s\n", failure.message.c_str());
        return 1;
    } catch (const std::exception& error) {
        std::fprintf(stderr, "quenlith-product-manifest: %s\n", error.what());
        return 1;
    }
    return 0;
}

/*
 * Builds what the policy lifecycle tests run against: signed bundles, a product package with its
 * manifest, declarations as JSON values, and copies of the test lifecycle build. The constructor
 * comes first, since it creates the signing identity and installs the trust anchor under a
 * temporary root, and the signing methods draw on both. Files are written, then signed, then
 * inventoried or digested, because signing changes bytes that the manifest records. Setup steps
 * that report an error are turned into exceptions, so a test stops there and not at a later, less
 * clear expectation.
 */
#include "lifecycle_fixture.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <stdexcept>

#include "platform/codesign/signer.hpp"
#include "platform/codesign/trust_anchors.hpp"
#include "platform/proc/child_process.hpp"
#include "policy_lifecycle/policy_lifecycle_inventories.hpp"
#include "policy_lifecycle/policy_product_tree.hpp"

namespace quenlith::testing::lifecycle {

namespace cs = platform::codesign;
using quenlith::lifecycle::PolicyProductTree::canonical;
using quenlith::lifecycle::PolicyProductTree::digest;
using quenlith::lifecycle::PolicyProductTree::inventory;
using quenlith::lifecycle::PolicyProductTree::inventoryJSON;

namespace {

// The signing identity, both declarations that name a team and the product manifest share this
// constant, so the team in a signature and the team in the documents stay equal.
constexpr const char* kTeam = "7QK2M5ZR9W";
// A small ELF program for bundles and the daemon resource.
constexpr const char* kSmallProgram = "/bin/true";

// The three values go into the XML unescaped, so callers must pass text without markup characters
// such as an ampersand or an angle bracket.
std::string infoPlist(const std::string& executable, const std::string& identifier, const std::string& version) {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
           "<plist version=\"1.0\">\n<dict>\n"
           "\t<key>CFBundleExecutable</key>\n\t<string>" + executable + "</string>\n"
           "\t<key>CFBundleIdentifier</key>\n\t<string>" + identifier + "</string>\n"
           "\t<key>CFBundleVersion</key>\n\t<string>" + version + "</string>\n"
           "</dict>\n</plist>\n";
}

} // namespace

// The chmod applies to the last directory alone and also when it already existed; missing parents
// get the default mode under the umask that the fixture's constructor sets.
void makeDirectory(const fs::path& path, mode_t mode) {
    fs::create_directories(path);
    ::chmod(path.c_str(), mode);
}

void writeFile(const fs::path& path, const std::string& bytes, mode_t mode) {
    // A bare file name has an empty parent path, and then there is no directory to create.
    if (!path.parent_path().empty() && !fs::exists(path.parent_path())) {
        fs::create_directories(path.parent_path());
    }
    {
        // The inner block ends the stream's life, so the bytes are flushed and the file is closed
        // before its mode changes. That order also lets a caller ask for a mode without write
        // permission.
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out << bytes;
    }
    ::chmod(path.c_str(), mode);
}

// Leaves the mode of an existing file alone; a missing file is created, but not its parent
// directory.
void appendTo(const fs::path& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::app);
    out << bytes;
}

// Dereferences the result without a check, so the value must be one that canonical() can encode.
std::string canonicalLine(const Value& value) { return *canonical(value, true); }

// Modes are octal strings here, while the product manifest gives the same modes as decimal
// numbers. Build 47, the label and the installed paths must stay in step with that manifest.
Value serviceDeclaration() {
    return Value{{"accepted_policy_schemas", {1}},
                 {"candidate",
                  {{"daemon_resource", "com.quenlith.policyd"},
                   {"installed_mode", "0755"},
                   {"installed_path", "/Library/PrivilegedHelperTools/com.quenlith.policyd"},
                   {"launchd_plist_resource", "com.quenlith.policyd.plist"},
                   {"plist_installed_mode", "0644"},
                   {"plist_installed_path", "/Library/LaunchDaemons/com.quenlith.policyd.plist"}}},
                 {"daemon_signing_identifier", "com.quenlith.policyd"},
                 {"daemon_team_identifier", kTeam},
                 {"launchd_label", "com.quenlith.policyd"},
                 {"lifecycle_schema", 1},
                 {"package_identifier", "com.quenlith.pkg.policy-service"},
                 {"protocol", {{"major", 1}, {"minimum_minor", 0}, {"maximum_minor", 0}}},
                 {"service_build", 47},
                 {"service_version", "1.1"}};
}

// Takes the inventory from the product's own guardian list, in its order, so a path added there
// reaches this declaration without an edit here.
Value removalDeclaration() {
    Value inventory = Value::array();
    for (auto path : quenlith::lifecycle::PolicyLifecycleInventories::guardian) {
        inventory.push_back(std::string(path));
    }
    return Value{{"daemon_signing_identifier", "com.quenlith.policyd"},
                 {"daemon_team_identifier", kTeam},
                 {"launchd_label", "com.quenlith.policyd"},
                 {"lifecycle_schema", 1},
                 {"package_identifier", "com.quenlith.pkg.policy-removal"},
                 {"removal_inventory", inventory},
                 {"service_build", 47},
                 {"service_version", "1.1"}};
}

// Unlike removalDeclaration(), this one carries both inventories and the permitted scopes, and
// names neither a team nor a signing identifier.
Value productRemovalDeclaration() {
    Value guardian = Value::array();
    for (auto path : quenlith::lifecycle::PolicyLifecycleInventories::guardian) {
        guardian.push_back(std::string(path));
    }
    Value product = Value::array();
    for (auto path : quenlith::lifecycle::PolicyLifecycleInventories::product) {
        product.push_back(std::string(path));
    }
    return Value{{"schema", 2},
                 {"package_identifier", "com.quenlith.pkg.policy-removal"},
                 {"service_build", 47},
                 {"allowed_scopes", {"guardian_remove", "product_remove", "product_erase"}},
                 {"guardian_inventory", guardian},
                 {"product_inventory", product}};
}

// The umask is process-wide: with 022, directories that create_directories makes come out as 0755
// (0777 without the 022 bits), whatever umask the test runner had.
LifecycleFixture::LifecycleFixture() : anchor_(cs::generateAnchorKey("Lifecycle Test Anchor")) {
    ::umask(022);
    auto identity = cs::issueSigningIdentity(anchor_, std::string("Developer ID Application: Test (") + kTeam + ")", kTeam);
    if (!identity) {
        throw std::runtime_error(identity.error());
    }
    identity_ = *identity;
    // Installed under the temporary root's layout, so code signed by this anchor is accepted there
    // without touching the machine's own trust settings.
    if (auto installed = cs::installTrustAnchors(root_.layout(), {anchor_.trustAnchor()}); !installed) {
        throw std::runtime_error(installed.error());
    }
}

void LifecycleFixture::sign(const fs::path& path, const std::string& identifier) const { sign(path, identifier, identity_); }

void LifecycleFixture::sign(const fs::path& path, const std::string& identifier, const cs::SigningIdentity& identity) const {
    cs::SigningOptions options;
    options.identifier = identifier;
    options.force = true;
    if (auto signedCode = cs::signCode(path, identity, options); !signedCode) {
        throw std::runtime_error("signing " + path.string() + ": " + signedCode.error().message);
    }
}

// Both identities come from the same anchor, so a test that signs with this one varies the team
// and leaves the issuer as it was.
cs::SigningIdentity LifecycleFixture::otherTeam() const {
    auto identity = cs::issueSigningIdentity(anchor_, "Developer ID Application: Other (A1B2C3D4E5)", "A1B2C3D4E5");
    if (!identity) {
        throw std::runtime_error(identity.error());
    }
    return *identity;
}

void LifecycleFixture::makeBundle(const fs::path& bundle, const std::string& identifier, const std::string& version) const {
    // The stem drops the extension: "Quenlith.app" gives "Quenlith", which has to be both the
    // CFBundleExecutable value and the file name under Contents/MacOS.
    const std::string executable = bundle.stem().string();
    writeFile(bundle / "Contents/Info.plist", infoPlist(executable, identifier, version));
    // The programs a user runs are set-group-ID and execute-only, as the product ships them.
    writeFile(bundle / "Contents/MacOS" / executable, readText(kSmallProgram), 0711);
    quenlith::testing::shipAsProductProgram(bundle / "Contents/MacOS" / executable);
    writeFile(bundle / "Contents/Resources/greeting.txt", "hello\n");
}

// The runtime is complete and signed before the application around it is signed, because a later
// change inside would alter content the outer bundle encloses. The inventories and digests follow
// the last signature, and the manifest that records them is written at the end.
Value LifecycleFixture::makeProductResources(const fs::path& resources) const {
    const auto candidate = resources / "Candidate/Quenlith.app";
    const auto runtime = candidate / "Contents/Helpers/QuenlithRuntime.app";
    makeBundle(runtime, "com.quenlith.runtime");
    sign(runtime, "com.quenlith.runtime");
    makeBundle(candidate, "com.quenlith.app");
    sign(candidate, "com.quenlith.app");
    writeFile(resources / "com.quenlith.policyd", readText(kSmallProgram), 0755);
    sign(resources / "com.quenlith.policyd", "com.quenlith.policyd");
    writeFile(resources / "com.quenlith.policyd.plist", infoPlist("com.quenlith.policyd", "com.quenlith.policyd", "47"));
    // Kept in a variable so the manifest's digest is taken over exactly the bytes written to the
    // file.
    const std::string legacy = canonicalLine(serviceDeclaration());
    writeFile(resources / "LegacyBridge/PolicyServiceLifecycle.json", legacy);

    const auto application = inventory(candidate);
    // The runtime lies inside the candidate but gets an inventory of its own, since the manifest
    // gives it a separate destination.
    const auto runtimeTree = inventory(runtime);
    if (!application || !runtimeTree) {
        throw std::runtime_error("the candidate cannot be inventoried");
    }
    // JSON has no octal numbers, so the modes are decimal: 493 is 0755 (7*64 + 5*8 + 5) and 420 is
    // 0644 (6*64 + 4*8 + 4). The application build 12 matches the default version of makeBundle().
    Value manifest{
        {"schema", 3},
        {"package_identifier", "com.quenlith.pkg.product"},
        {"application_identifier", "com.quenlith.app"},
        {"team_identifier", kTeam},
        {"application_destination", "/Applications/Quenlith.app"},
        {"application_build", 12},
        {"application_version", "1.4.2"},
        {"application_tree", inventoryJSON(*application)},
        {"service_build", 47},
        {"protocol", {{"major", 1}, {"minimum_minor", 0}, {"maximum_minor", 0}}},
        {"accepted_policy_schemas", {1}},
        {"daemon",
         {{"sha256", digest(readText(resources / "com.quenlith.policyd"))},
          {"destination", "/Library/PrivilegedHelperTools/com.quenlith.policyd"},
          {"mode", 493}}},
        {"launchd_plist",
         {{"sha256", digest(readText(resources / "com.quenlith.policyd.plist"))},
          {"destination", "/Library/LaunchDaemons/com.quenlith.policyd.plist"},
          {"mode", 420}}},
        {"legacy_service_declaration_sha256", digest(legacy)},
        {"runtime",
         {{"destination", "/Library/Application Support/Quenlith Runtime/QuenlithRuntime.app"},
          {"tree", inventoryJSON(*runtimeTree)}}},
    };
    writeManifest(resources, manifest);
    return manifest;
}

// Returns the exact bytes so that a caller can digest them; a test may also edit the value from
// makeProductResources() and write it again through here.
std::string LifecycleFixture::writeManifest(const fs::path& resources, const Value& manifest) const {
    const std::string bytes = canonicalLine(manifest);
    writeFile(resources / "ProductManifest.json", bytes);
    return bytes;
}

// objcopy writes the changed copy straight to `path`, leaving the build it reads from untouched.
// Signing has to come last, since stripping and replacing a section change the file.
void LifecycleFixture::installTestBuild(const fs::path& path, const std::optional<std::string>& seal,
                                        const std::string& identifier) const {
    // Without its debug information the copy is quicker to sign and to check.
    std::vector<std::string> arguments = {"--strip-debug"};
    const fs::path sealFile = path.string() + ".seal";
    if (seal) {
        writeFile(sealFile, *seal);
        arguments.push_back("--update-section");
        arguments.push_back("quenlith_seal=" + sealFile.string());
    }
    arguments.push_back(QUENLITH_LIFECYCLE_TEST_BUILD);
    arguments.push_back(path.string());
    fs::create_directories(path.parent_path());
    platform::proc::ChildOptions options;
    options.output = platform::proc::ChildOutput::capture;
    const auto run = platform::proc::runChild(QUENLITH_OBJCOPY, arguments, options);
    // Removed before the status is checked, so a failed run leaves no seal file beside the target.
    // Without a seal there is no such file, and remove() then just returns false.
    fs::remove(sealFile);
    if (run.terminationStatus() != 0) {
        throw std::runtime_error("objcopy failed: " + run.output);
    }
    ::chmod(path.c_str(), 0755);
    sign(path, identifier);
}

// The child gets this short environment in place of the caller's, and QUENLITH_ROOT points it at
// the temporary root.
Value LifecycleFixture::runTestBuild(const fs::path& build, const std::vector<std::string>& arguments) const {
    platform::proc::ChildOptions options;
    options.environment = std::vector<std::string>{"PATH=/usr/bin:/bin", "QUENLITH_ROOT=" + root().string()};
    options.output = platform::proc::ChildOutput::capture;
    options.outputLimit = 1 << 20;
    options.timeLimit = std::chrono::seconds(60);
    const auto run = platform::proc::runChild(build, arguments, options);
    if (run.terminationStatus() != 0) {
        throw std::runtime_error("the test build failed: " + run.output);
    }
    // Parses up to the first line feed; if there is none, find() gives npos and substr() takes the
    // whole output.
    return Value::parse(run.output.substr(0, run.output.find('\n')));
}

} // namespace quenlith::testing::lifecycle

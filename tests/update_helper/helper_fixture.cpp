/*
 * Makes the material the update helper is tested with: signed application bundles, archive
 * entries, protection packages with their descriptor, and signed manifests, together with an
 * installed service in a temporary root. The constructor reads the development identity and anchor
 * and installs that anchor in the test layout; the signing below draws on these two, except for
 * the manifest, which has a key of its own. Component files come out as paths relative to a
 * bundle, so they can be passed on to makeBundle and are then covered by its signature.
 * componentFiles also remembers the daemon's bytes, which installService writes, so it has to run
 * first. A failed signing or package build throws.
 */
#include "helper_fixture.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <ctime>
#include <stdexcept>

#include "platform/codesign/certificate.hpp"
#include "platform/codesign/notarisation_ticket.hpp"
#include "platform/codesign/signer.hpp"
#include "platform/codesign/trust_anchors.hpp"
#include "platform/crypto/sha256.hpp"
#include "platform/crypto/base64.hpp"
#include "platform/crypto/ed25519.hpp"
#include "platform/packages/support/package_fixture.hpp"
#include "platform/proc/child_process.hpp"
#include "storage/quenlith_strict_json.hpp"

namespace quenlith::testing::update_helper {

namespace {

// Unwraps a result or throws with the name of the thing that was wanted in front of the error, for
// example "identity: " and the reason. As a plain expression it also works in the constructor's
// initialiser list, where no if statement could stand.
template <class T>
T required(const std::expected<T, std::string>& value, const char* what) {
    if (!value) {
        throw std::runtime_error(std::string(what) + ": " + value.error());
    }
    return *value;
}

} // namespace

// Replaces the whole file and sets mode 0644 whatever the umask, also on a file that was
// executable before. Programs therefore need their chmod after this call, not ahead of it.
void HelperFixture::write(const std::filesystem::path& path, const std::string& bytes) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
    ::chmod(path.c_str(), 0644);
}

// A file that cannot be opened reads as an empty string, so the failure shows up only where the
// bytes are parsed or compared.
std::string HelperFixture::read(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
}

// The identity and the anchor are parsed before the body runs, so an unusable one throws before
// the mode mask or the root is touched. The mask set in the body applies to the whole process and
// is not put back.
HelperFixture::HelperFixture()
    : developer_(required(cs::parseSigningIdentity(read(SIGNING_IDENTITY_FILE)), "development identity")),
      anchor_(required(cs::parseAnchorKey(read(SIGNING_ANCHOR_FILE)), "development anchor")) {
    // Bundles are signed as they are: their folders must not take a group-writable mode.
    ::umask(022);
    std::filesystem::permissions(root(), std::filesystem::perms(0755));
    // Certificates and tickets made by this fixture come from this anchor, so a verification
    // through layout() can trace them to a trusted key.
    if (auto installed = cs::installTrustAnchors(layout(), {anchor_.trustAnchor()}); !installed) {
        throw std::runtime_error("trust file: " + installed.error());
    }
    std::filesystem::create_directories(root() / "opt");
}

platform::layout::Layout HelperFixture::layout() const { return platform::layout::Layout(root(), packages::buildToolFolder()); }

helper::HelperContext HelperFixture::context() const {
    helper::HelperContext context{layout(), ::getuid(), {}, helper::builtInCertificatePin()};
    // Each tool may run for sixty seconds, which leaves room for a slow machine, while the grace
    // on termination is one second, so a tool that ignores the request does not hold up a test
    // much longer.
    context.limits.codeTool = std::chrono::seconds(60);
    context.limits.packageTool = std::chrono::seconds(60);
    context.limits.expandTool = std::chrono::seconds(60);
    context.limits.terminateGrace = std::chrono::seconds(1);
    return context;
}

// Issues under the fixture's own anchor and with one fixed team, the same that both declarations
// below name for the daemon. Identities made here differ in subject and kind, not in team or
// anchor.
cs::SigningIdentity HelperFixture::issue(const std::string& subject, cs::CertificateKind kind) const {
    return required(cs::issueSigningIdentity(anchor_, subject, "7QK2M5ZR9W", kind), "identity");
}

// The digest is taken over the certificate together with its signature, so two identities for the
// same subject still have different pins when their certificates differ.
std::string HelperFixture::pinOf(const cs::SigningIdentity& identity) {
    return platform::crypto::sha256Hex(cs::leafCertificateDocument(identity.certificate, identity.certificateSignature));
}

// Writes the whole bundle first, signs it next and staples last. The signature covers the content,
// so a file added or changed after this call no longer matches it, which is also how a test can
// make a damaged bundle.
void HelperFixture::makeBundle(const std::filesystem::path& bundle, const BundleSpec& spec) const {
    std::string plist = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<dict>\n";
    // Values go into the XML as they are, without escaping, so a spec must not hold characters
    // such as & or <.
    const auto text = [&](const std::string& key, const std::string& value) {
        plist += "  <key>" + key + "</key>\n  <string>" + value + "</string>\n";
    };
    text("CFBundleExecutable", "Quenlith");
    text("CFBundleIdentifier", spec.identifier);
    text("CFBundleShortVersionString", spec.version);
    text("CFBundleVersion", spec.build);
    // These go in as integers though the spec holds them as text: the value 3 becomes
    // <integer>3</integer>.
    for (const auto& [key, value] : spec.compatibility) {
        plist += "  <key>" + key + "</key>\n  <integer>" + value + "</integer>\n";
    }
    plist += "</dict>\n</plist>\n";
    write(bundle / "Contents/Info.plist", plist);
    write(bundle / "Contents/MacOS/Quenlith", read(spec.program));
    ::chmod((bundle / "Contents/MacOS/Quenlith").c_str(), 0755);
    // Comes after the standard files, so an entry may replace Info.plist or the program. A program
    // replaced this way ends up with mode 0644, because write sets it.
    for (const auto& [path, content] : spec.files) {
        write(bundle / path, content);
    }
    cs::SigningOptions options;
    options.identifier = spec.identifier;
    options.withSigningTime = spec.signingTime;
    // The identifier is the one written to Info.plist, so signature and plist agree. Without an
    // identity in the spec the development identity signs.
    auto signedCode = cs::signCode(bundle, spec.identity ? *spec.identity : developer_, options);
    if (!signedCode) {
        throw std::runtime_error("signing " + bundle.string() + ": " + signedCode.error().message);
    }
    // A ticket vouches for code that is already signed, so it can only follow the signing. Without
    // one the bundle stays signed but not stapled.
    if (spec.ticket) {
        auto ticket = cs::stapleNotarisationTicket(bundle, anchor_);
        if (!ticket) {
            throw std::runtime_error("stapling " + bundle.string() + ": " + ticket.error().message);
        }
    }
}

// Lists a bundle as archive entries under "Quenlith.app/", whatever the folder on disk is called:
// /r/b/Contents/Info.plist becomes "Quenlith.app/Contents/Info.plist".
std::vector<testing::archive::ZipEntry> HelperFixture::zipEntries(const std::filesystem::path& bundle) {
    std::vector<testing::archive::ZipEntry> entries{{"Quenlith.app/", S_IFDIR | 0755, ""}};
    std::vector<std::filesystem::path> paths;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(bundle)) {
        paths.push_back(entry.path());
    }
    // Directory iteration has no fixed order. Sorting makes the archive repeatable and puts a
    // folder ahead of what it contains.
    std::sort(paths.begin(), paths.end());
    for (const auto& path : paths) {
        struct stat status {};
        ::lstat(path.c_str(), &status);
        const std::string name = "Quenlith.app/" + path.lexically_relative(bundle).string();
        // The status comes from lstat, so a link is seen as a link and not as its target. In a zip
        // archive a folder is marked by the slash at the end of its name.
        if (S_ISDIR(status.st_mode)) {
            entries.push_back({name + "/", status.st_mode, ""});
        } else if (S_ISLNK(status.st_mode)) {
            // The content of a link entry is the text of its target, and the mode tells an
            // unpacker to make a link of it.
            entries.push_back({name, status.st_mode, std::filesystem::read_symlink(path).string()});
        } else {
            entries.push_back({name, status.st_mode, read(path)});
        }
    }
    return entries;
}

using Json = platform::json::Value;

// Only the build number varies. The installed paths and modes are the ones installService uses,
// 0755 for the daemon and 0644 for the plist, so a change here has to be made there too.
Json serviceDeclaration(std::int64_t serviceBuild) {
    return Json{{"accepted_policy_schemas", Json::array({1})},
                {"candidate",
                 {{"daemon_resource", "com.quenlith.policyd"},
                  {"installed_mode", "0755"},
                  {"installed_path", "/Library/PrivilegedHelperTools/com.quenlith.policyd"},
                  {"launchd_plist_resource", "com.quenlith.policyd.plist"},
                  {"plist_installed_mode", "0644"},
                  {"plist_installed_path", "/Library/LaunchDaemons/com.quenlith.policyd.plist"}}},
                {"daemon_signing_identifier", "com.quenlith.policyd"},
                {"daemon_team_identifier", "7QK2M5ZR9W"},
                {"launchd_label", "com.quenlith.policyd"},
                {"lifecycle_schema", 1},
                {"package_identifier", "com.quenlith.pkg.policy-service"},
                {"protocol", {{"major", 1}, {"maximum_minor", 0}, {"minimum_minor", 0}}},
                {"service_build", serviceBuild},
                {"service_version", "1.2"}};
}

// The identifiers, the team and the service version repeat those of the service declaration and
// have to change together with them. The "{controller_uid}" in the last path stays in the text as
// written; nothing here puts a number in its place.
Json removalDeclaration(std::int64_t serviceBuild) {
    return Json{{"daemon_signing_identifier", "com.quenlith.policyd"},
                {"daemon_team_identifier", "7QK2M5ZR9W"},
                {"launchd_label", "com.quenlith.policyd"},
                {"lifecycle_schema", 1},
                {"package_identifier", "com.quenlith.pkg.policy-removal"},
                {"removal_inventory",
                 Json::array({"/Library/PrivilegedHelperTools/com.quenlith.policyd",
                              "/Library/LaunchDaemons/com.quenlith.policyd.plist",
                              "/Library/Application Support/Quenlith/Policy.json",
                              "/Library/Application Support/Quenlith/Policy.mirror.json",
                              "/Library/Application Support/Quenlith/.maintenance-lease.json",
                              "/Library/Application Support/Quenlith/.service-transaction",
                              "/Library/Application Support/Quenlith Status/{controller_uid}/session.json"})},
                {"service_build", serviceBuild},
                {"service_version", "1.2"}};
}

// The lifecycle files in the packages end in a newline, while the descriptor and the manifest
// below use the canonical text without one. The extra byte counts in a digest, so the two forms
// are not interchangeable.
std::string canonicalLine(const Json& value) { return *storage::QuenlithStrictJSON::canonicalData(value) + "\n"; }

namespace {

// The installer's launchd definition of the daemon.
std::string launchdDefinition() {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<dict>\n"
           "\t<key>Label</key>\n\t<string>com.quenlith.policyd</string>\n"
           "\t<key>ProgramArguments</key>\n\t<array>\n"
           "\t\t<string>/Library/PrivilegedHelperTools/com.quenlith.policyd</string>\n\t</array>\n"
           "\t<key>UserName</key>\n\t<string>root</string>\n"
           "\t<key>GroupName</key>\n\t<string>wheel</string>\n"
           "\t<key>MachServices</key>\n\t<dict>\n\t\t<key>com.quenlith.policyd</key>\n\t\t<true/>\n\t</dict>\n"
           "</dict>\n</plist>\n";
}

} // namespace

// Lays out the service as if its package had been installed, using the daemon bytes of the latest
// componentFiles call. The definition is the standard one even when that call was given its own
// plist, so the installed file and the packaged one then differ.
void HelperFixture::installService() const {
    const auto layout = this->layout();
    const auto program = layout.resolve("/Library/PrivilegedHelperTools/com.quenlith.policyd");
    const auto definition = layout.resolve("/Library/LaunchDaemons/com.quenlith.policyd.plist");
    const auto state = layout.resolve("/Library/Application Support/Quenlith");
    write(program, daemonBytes_);
    ::chmod(program.c_str(), 0755);
    write(definition, launchdDefinition());
    std::filesystem::create_directories(state);
    ::chmod(state.c_str(), 0700);
}

std::filesystem::path HelperFixture::buildPackage(const std::string& identifier,
                                                  const std::vector<std::pair<std::string, std::string>>& files,
                                                  const cs::SigningIdentity& identity) const {
    // The counter is shared with componentFiles and goes up with each use, so no call writes into
    // another's folder. On a new fixture one componentFiles call takes components/1, packages/2
    // and packages/3.
    const auto folder = root() / ("packages/" + std::to_string(++serial_));
    const auto scripts = folder / "scripts";
    for (const auto& [name, content] : files) {
        write(scripts / name, content);
        // The daemon and the two scripts have to be executable; the plist and the JSON files stay
        // at 0644.
        const bool program = name == "com.quenlith.policyd" || name == "preinstall" || name == "postinstall";
        ::chmod((scripts / name).c_str(), program ? 0755 : 0644);
    }
    // The tool takes its signing identity as a file, so the document is written next to the
    // scripts folder and not inside it, where it would be packed as well.
    write(folder / "identity.json", cs::signingIdentityDocument(identity));
    const auto output = folder / (identifier + ".pkg");
    const auto built = platform::proc::runChild(packages::buildToolFolder() / "quenlith-pkgbuild",
                                                {"--identifier", identifier, "--version", "1.2", "--scripts",
                                                 scripts.string(), "--sign", (folder / "identity.json").string(),
                                                 output.string()});
    if (built.terminationStatus() != 0) {
        throw std::runtime_error("quenlith-pkgbuild failed for " + identifier);
    }
    return output;
}

// For tests that care only about the script run after installation; the other fields keep the
// defaults of ComponentSpec.
std::vector<std::pair<std::string, std::string>> HelperFixture::componentFiles(const std::string& postinstall) const {
    return componentFiles(ComponentSpec{.postinstall = postinstall});
}

// Works in order of dependence: the daemon first, then the two packages that contain it, and last
// the descriptor, which states the sizes and digests of them all.
std::vector<std::pair<std::string, std::string>> HelperFixture::componentFiles(const ComponentSpec& spec) const {
    const auto folder = root() / ("components/" + std::to_string(++serial_));
    std::string daemonBytes = spec.daemon;
    // Without bytes in the spec the daemon is a signed copy of /bin/true, a real program that can
    // run. Bytes that a spec does give are packed as they are and are not signed here.
    if (daemonBytes.empty()) {
        const auto daemon = folder / "com.quenlith.policyd";
        write(daemon, read("/bin/true"));
        ::chmod(daemon.c_str(), 0755);
        cs::SigningOptions options;
        options.identifier = "com.quenlith.policyd";
        if (!cs::signCode(daemon, developer_, options)) {
            throw std::runtime_error("signing the component daemon");
        }
        // Read again after the signing, so the packages and the digest are made from the signed
        // file and not from the plain copy.
        daemonBytes = read(daemon);
    }
    // Kept for installService. A later call replaces it, so install the service before making
    // components with another daemon if the old one is wanted.
    daemonBytes_ = daemonBytes;
    const std::string plist = spec.plist.empty() ? launchdDefinition() : spec.plist;
    const std::string& postinstall = spec.postinstall;
    const std::int64_t serviceBuild = spec.serviceBuild;
    const std::string script = "#!/bin/sh\nexit 0\n";
    // Packages are signed with an installer certificate, not with the identity that signs code.
    // One certificate serves both packages.
    const auto installer = issue("Quenlith Development", cs::CertificateKind::developerIDInstaller);
    const auto install = read(buildPackage("com.quenlith.pkg.policy-service",
                                           {{"PolicyServiceLifecycle.json", canonicalLine(serviceDeclaration(serviceBuild))},
                                            {"com.quenlith.policyd", daemonBytes},
                                            {"com.quenlith.policyd.plist", plist},
                                            {"postinstall", postinstall},
                                            {"preinstall", script}},
                                           installer));
    // The removal package carries the same daemon but no launchd plist, and its scripts only exit
    // with 0. A postinstall given by the caller goes into the install package alone.
    const auto removal = read(buildPackage("com.quenlith.pkg.policy-removal",
                                           {{"PolicyRemovalLifecycle.json", canonicalLine(removalDeclaration(serviceBuild))},
                                            {"com.quenlith.policyd", daemonBytes},
                                            {"postinstall", script},
                                            {"preinstall", script}},
                                           installer));
    const auto digest = [](const std::string& bytes) { return platform::crypto::sha256Hex(bytes); };
    // Sizes and digests are taken from the finished packages, so a test that alters a package
    // afterwards gets a descriptor that no longer fits it.
    const Json descriptor{
        {"accepted_policy_schemas", Json::array({1})},
        {"component_set", 1},
        {"daemon_sha256", digest(daemonBytes)},
        {"install_package", {{"bytes", install.size()}, {"sha256", digest(install)}}},
        {"launchd_plist_sha256", digest(plist)},
        {"protocol", {{"major", 1}, {"maximum_minor", 0}, {"minimum_minor", 0}}},
        {"removal_package", {{"bytes", removal.size()}, {"sha256", digest(removal)}}},
        {"schema", 1},
        {"service_build", serviceBuild}};
    const std::string base = "Contents/Resources/PolicyMaintenance/";
    return {{base + "ProtectionComponents.json", *storage::QuenlithStrictJSON::canonicalData(descriptor)},
            {base + "Install Quenlith Protection.pkg", install},
            {base + "Remove Quenlith Protection.pkg", removal}};
}

// Describes the archive as it is on disk at this moment, by size and SHA-256, so the archive has
// to be finished before the call.
std::string HelperFixture::signedManifest(const std::string& version, std::int64_t build,
                                          const std::filesystem::path& archive) {
    const auto bytes = read(archive);
    // The manifest was issued a minute ago and lasts an hour: with a clock at 1000000 the two
    // times are 999940 and 1003600. The minute keeps a small difference between clocks from
    // putting the issue time in the future.
    const auto now = static_cast<std::int64_t>(std::time(nullptr));
    const Json payload{
        {"schema", 2},
        {"channel", "stable"},
        {"version", version},
        {"build", build},
        {"minimum_os", "1.0"},
        {"notes", "Test release."},
        {"update", {{"bytes", static_cast<std::int64_t>(bytes.size())}, {"sha256", platform::crypto::sha256Hex(bytes)}}},
        {"installer", {{"bytes", 1}, {"sha256", std::string(64, 'a')}}},
        {"issued_at", now - 60},
        {"expires_at", now + 3600},
        {"sequence", 1},
    };
    const auto url = [](std::string_view b) {
        return platform::crypto::base64Encode(b, platform::crypto::Base64Alphabet::url, false);
    };
    auto seedText = read(DEVELOPMENT_UPDATE_KEY_FILE);
    // A text file usually ends in a newline, which is not part of the base64 text and is cut off
    // before decoding.
    while (!seedText.empty() && (seedText.back() == '\n' || seedText.back() == ' ')) {
        seedText.pop_back();
    }
    const auto seed = platform::crypto::base64Decode(seedText);
    if (!seed) {
        throw std::runtime_error("the development update key cannot be read");
    }
    // The signature is made over this encoded text and not over the JSON inside it. The same
    // string goes into the manifest, so it can be verified before anything in it is parsed.
    const std::string text = url(*storage::QuenlithStrictJSON::canonicalData(payload));
    return *storage::QuenlithStrictJSON::canonicalData(
        Json{{"payload", text}, {"signature", url(*platform::crypto::ed25519Sign(*seed, text))}});
}

} // namespace quenlith::testing::update_helper

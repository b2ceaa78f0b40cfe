/*
 * Builds the machine an update or removal test needs under one temporary root, then runs programs
 * against it. The constructor issues the developer certificate and copies the tools; applications,
 * packages, manifests and stages are made afterwards, on request. Signatures and hashes are taken
 * from bytes already on disk, so a part must be finished before the one that contains or describes
 * it. Programs run as the unprivileged user and exchange plain files with the test through the
 * helper folder. The test process has to be root, because it hands files over with chown and takes
 * on the user's identity in children.
 */
#include "update/package_update_fixture.hpp"
#include "support/product_group.hpp"

#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <ctime>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "platform/codesign/signer.hpp"
#include "platform/crypto/base64.hpp"
#include "platform/crypto/ed25519.hpp"
#include "platform/crypto/sha256.hpp"
#include "storage/quenlith_strict_json.hpp"
#include "support/runnable_copy.hpp"
#include "support/text_file.hpp"

namespace quenlith::testing::update {
namespace {

namespace crypto = platform::crypto;
namespace proc = platform::proc;

std::string base64url(std::string_view bytes) { return crypto::base64Encode(bytes, crypto::Base64Alphabet::url, false); }

// Turns the error result into an exception, so a value that cannot be written canonically ends the
// test instead of being signed or stored. Signing depends on this form: the same JSON value must
// give the same bytes.
std::string canonical(const json& value) {
    auto bytes = storage::QuenlithStrictJSON::canonicalData(value);
    if (!bytes) {
        throw std::runtime_error(bytes.error().message);
    }
    return *bytes;
}

// Gives one path to the application's user; a folder's contents are not touched, so each file
// written later needs its own call.
void own(const std::filesystem::path& path) {
    if (::chown(path.c_str(), applicationUser().uid(), applicationUser().gid()) != 0) {
        throw std::runtime_error("chown " + path.string());
    }
}

std::string infoPlist(const ApplicationSpec& spec) {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<dict>\n"
           "<key>CFBundleExecutable</key><string>Quenlith</string>\n"
           "<key>CFBundleIdentifier</key><string>com.quenlith.app</string>\n"
           "<key>CFBundlePackageType</key><string>APPL</string>\n"
           "<key>CFBundleShortVersionString</key><string>" +
           spec.version + "</string>\n<key>CFBundleVersion</key><string>" + std::to_string(spec.build) +
           "</string>\n</dict>\n</plist>\n";
}

// A file that does not exist gives an empty list, since the first getline on the unopened stream
// fails. That is how alerts() and helperRuns() report that nothing was shown or run.
std::vector<std::string> lines(const std::filesystem::path& file) {
    std::vector<std::string> out;
    std::ifstream in(file);
    for (std::string line; std::getline(in, line);) {
        out.push_back(line);
    }
    return out;
}

} // namespace

// The string_view makes this a comparison of characters; two literals compared directly would
// compare their addresses.
bool hasDevelopmentUpdateKey() { return std::string_view(DEVELOPMENT_UPDATE_KEY_FILE) != ""; }

// `packages` is declared before `developer_` in the class and so is built first, which this
// initialiser needs in order to issue the certificate.
PackageUpdateFixture::PackageUpdateFixture()
    : developer_(packages.issue("Developer ID Application: Quenlith Test (7QK2M5ZR9W)", packages::kTeam,
                                cs::CertificateKind::developerIDApplication)) {
    for (const char* tool : {"open", "installer", "pkgutil", "xar", "launchctl"}) {
        runnableCopy(packages::buildToolFolder() / tool, tools());
    }
    std::filesystem::create_directories(root() / "tmp");
    // The mode is set after the folder is made because the umask would cut bits from a mode given
    // at creation. 01777 lets any user create entries, while the sticky bit keeps one unprivileged
    // user from renaming or deleting another's.
    std::filesystem::permissions(root() / "tmp", std::filesystem::perms(01777));
    std::filesystem::create_directories(helperFolder());
    // The helper runs as the unprivileged user and leaves its logs here, while the test writes its
    // answers as root, so the folder is open to both.
    std::filesystem::permissions(helperFolder(), std::filesystem::perms(0777));
}

PackageUpdateFixture::~PackageUpdateFixture() {
    // Runs before the members are destroyed, so the supervisor is told to stop while the root's
    // owner, `packages`, still exists. A supervisor that was never started or was already reaped
    // is left alone; otherwise the wait is bounded at ten seconds.
    if (supervisor_ && !supervisor_->reaped()) {
        supervisor_->signal(SIGTERM);
        supervisor_->wait(std::chrono::seconds(10));
    }
}

void PackageUpdateFixture::signedHelper(const std::filesystem::path& path, const cs::SigningIdentity* identity,
                                        const std::string& identifier) const {
    std::filesystem::create_directories(path.parent_path());
    std::filesystem::copy_file(UPDATE_TEST_HELPER, path, std::filesystem::copy_options::overwrite_existing);
    std::filesystem::permissions(path, std::filesystem::perms(0755));
    cs::SigningOptions options;
    options.identifier = identifier;
    options.force = true;
    // A null identity selects the developer's, which lets a test pass another signer to get a
    // helper that is validly formed but signed by someone else.
    if (auto signed_ = cs::signCode(path, identity != nullptr ? *identity : developer_, options); !signed_) {
        throw std::runtime_error("signing " + path.string() + ": " + signed_.error().message);
    }
}

// Works from the inside out: files first, then the nested helper with its own signature, then the
// modes, and the bundle's signature last. The bundle's signature covers its contents, so anything
// changed in the bundle after the last step would no longer match it.
void PackageUpdateFixture::makeApplication(const std::filesystem::path& bundle, const ApplicationSpec& wanted) const {
    // Starting from nothing keeps files of an earlier build out of the new signature. It is also
    // needed by the plain copy_file below, which fails when its target exists.
    std::filesystem::remove_all(bundle);
    packages::writeFile(bundle / "Contents/Info.plist", infoPlist(wanted));
    std::filesystem::create_directories(bundle / "Contents/MacOS");
    std::filesystem::copy_file(UPDATE_TEST_APPLICATION, bundle / "Contents/MacOS/Quenlith");
    std::filesystem::permissions(bundle / "Contents/MacOS/Quenlith", std::filesystem::perms(0755));
    if (wanted.executeOnly) {
        testing::installAsProductProgram(bundle / "Contents/MacOS/Quenlith", layout());
    }
    if (wanted.withHelper) {
        const auto helper = bundle / "Contents/Library/LaunchServices/QuenlithUpdateHelper";
        signedHelper(helper);
        if (wanted.executeOnly) {
            testing::installAsProductProgram(helper, layout());
        }
    }
    if (wanted.removalPackage) {
        const auto folder = bundle / "Contents/Resources/ProductMaintenance";
        // The package is read once, and the copy, its length and its hash all come from this
        // string, so the identity written beside it describes exactly the packaged file.
        const std::string package = packages::readFile(*wanted.removalPackage);
        packages::writeFile(folder / "Quenlith Maintenance.pkg", package);
        packages::writeFile(folder / "ProductIdentity.json",
                            canonical(json{
                                {"schema", 2},
                                {"service_build", 47},
                                {"daemon_sha256", std::string(64, 'd')},
                                {"launchd_plist_sha256", std::string(64, 'e')},
                                {"removal_package",
                                 {{"bytes", static_cast<std::int64_t>(package.size())},
                                  {"sha256", crypto::sha256Hex(package)},
                                  {"resource", "Quenlith Maintenance.pkg"}}},
                                {"removal_lifecycle_sha256", std::string(64, 'f')},
                                {"removal_client_cdhash", std::string(64, 'c')},
                                {"protocol", {{"major", 1}, {"minimum_minor", 0}, {"maximum_minor", 2}}},
                                {"accepted_policy_schemas", {1, 2}},
                            }));
    }
    // Sets folder modes whatever the umask was. Files are skipped on purpose, as the execute-only
    // modes given above must survive. The iterator does not yield the bundle folder itself, hence
    // the separate call after the loop.
    for (const auto& entry : std::filesystem::recursive_directory_iterator(bundle)) {
        if (entry.is_directory()) {
            std::filesystem::permissions(entry.path(), std::filesystem::perms(0755));
        }
    }
    std::filesystem::permissions(bundle, std::filesystem::perms(0755));
    cs::SigningOptions options;
    options.identifier = "com.quenlith.app";
    options.force = true;
    if (auto signed_ = cs::signCode(bundle, developer_, options); !signed_) {
        throw std::runtime_error("signing " + bundle.string() + ": " + signed_.error().message);
    }
}

std::filesystem::path PackageUpdateFixture::buildPackage(const std::string& name, const std::string& identifier,
                                                         const std::string& postinstall,
                                                         const std::optional<std::filesystem::path>& bundle) const {
    // The counter gives each build a fresh scripts folder even when names repeat: a first call for
    // "removal.pkg" uses "removal.pkg-1" and a second "removal.pkg-2". stageUpdate() draws from
    // the same counter, which is mutable because these methods are const.
    const auto scripts = root() / "package-sources" / (name + "-" + std::to_string(++serial_));
    packages::writeScriptsFolder(scripts, {{"postinstall", postinstall, 0755}});
    if (bundle) {
        std::filesystem::copy(*bundle, scripts / bundle->filename(), std::filesystem::copy_options::recursive);
    }
    const auto output = root() / "packages" / name;
    std::filesystem::create_directories(output.parent_path());
    // The output path depends on the name alone, so building twice under one name replaces the
    // earlier package, and paths handed out before then lead to the new one.
    std::filesystem::remove(output);
    packages.build(identifier, scripts, output);
    return output;
}

json PackageUpdateFixture::manifestPayload(const std::string& version, std::int64_t build,
                                           const std::filesystem::path& package) const {
    // Length and hash are those of the package at this moment; rebuilding it under the same name
    // afterwards makes this payload stale. The "update" entry is filler and describes no file.
    const std::string bytes = packages::readFile(package);
    // The manifest is valid from a minute ago until an hour ahead: with now at 1000000, it is
    // issued at 999940 and expires at 1003600. The minute in the past absorbs a small step of the
    // clock.
    const auto now = static_cast<std::int64_t>(std::time(nullptr));
    return json{
        {"schema", 2},
        {"channel", "stable"},
        {"version", version},
        {"build", build},
        {"minimum_os", "1.0"},
        {"notes", "Test release."},
        {"update", {{"bytes", 1}, {"sha256", std::string(64, 'a')}}},
        {"installer", {{"bytes", static_cast<std::int64_t>(bytes.size())}, {"sha256", crypto::sha256Hex(bytes)}}},
        {"issued_at", now - 60},
        {"expires_at", now + 3600},
        {"sequence", 1},
    };
}

std::string PackageUpdateFixture::signedManifest(const json& payload) const { return signManifestPayload(payload); }

// The payload becomes canonical JSON, then base64url text, and the signature is made over that
// text, not over the JSON. A test that alters the payload must therefore sign again, or alter the
// wrapper deliberately to get a mismatch.
std::string signManifestPayload(const json& payload) {
    const auto seed = crypto::base64Decode(readText(DEVELOPMENT_UPDATE_KEY_FILE));
    if (!seed) {
        throw std::runtime_error("the development update key cannot be read");
    }
    const std::string text = base64url(canonical(payload));
    return canonical(json{{"payload", text}, {"signature", base64url(*crypto::ed25519Sign(*seed, text))}});
}

// Each call uses a new numbered folder, so earlier stages stay as they were. Files are written by
// root and then handed to the user one by one. `name` must not be "Quenlith.pkg", since the
// package written next would replace the manifest.
std::filesystem::path PackageUpdateFixture::stageUpdate(const std::string& manifest, const std::filesystem::path& package,
                                                        const std::string& name) const {
    const auto folder = root() / "home/updates" / std::to_string(++serial_);
    std::filesystem::create_directories(folder);
    own(folder);
    packages::writeFile(folder / name, manifest);
    own(folder / name);
    packages::writeFile(folder / "Quenlith.pkg", packages::readFile(package));
    own(folder / "Quenlith.pkg");
    return folder / name;
}

RunResult PackageUpdateFixture::runAsUser(const std::filesystem::path& program,
                                          const std::vector<std::string>& arguments) const {
    proc::ChildOptions options;
    options.environment = std::vector<std::string>{"PATH=/usr/bin:/bin:/usr/sbin:/sbin", "LANG=C", "LC_ALL=C",
                                                   "QUENLITH_ROOT=" + root().string(),
                                                   "QUENLITH_TOOL_DIR=" + tools().string()};
    options.identity = proc::ChildIdentity{applicationUser().uid(), applicationUser().gid(), {}};
    options.output = proc::ChildOutput::capture;
    // 1 << 20 is 1048576 bytes, a limit of 1 MiB on the captured output; the time limit below
    // keeps a hanging program from stalling the whole test run.
    options.outputLimit = 1 << 20;
    options.timeLimit = std::chrono::seconds(120);
    const auto result = proc::runChild(program, arguments, options);
    return RunResult{result.terminationStatus(), result.output};
}

// Forks, so the body sees the test's variables through its references, but whatever it assigns to
// them is lost with the child. Only the returned text comes back, through the pipe; a GoogleTest
// failure recorded inside the body would not reach the parent.
std::string PackageUpdateFixture::inUserProcess(const std::function<std::string()>& body) const {
    int pipe[2];
    if (::pipe2(pipe, O_CLOEXEC) != 0) {
        return "child pipe failed";
    }
    const uid_t uid = applicationUser().uid();
    const gid_t gid = applicationUser().gid();
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(pipe[0]);
        // The order matters: dropping the groups and changing the group need root, which setuid
        // gives up for good, as called by root it replaces the real, effective and saved user IDs.
        if (::setgroups(0, nullptr) != 0 || ::setgid(gid) != 0 || ::setuid(uid) != 0) {
            ::_exit(2);
        }
        std::string answer;
        try {
            answer = body();
        } catch (const std::exception& error) {
            answer = std::string("child threw: ") + error.what();
        }
        std::size_t written = 0;
        // A pipe may take fewer bytes than offered, so the loop goes on from where the last write
        // stopped.
        while (written < answer.size()) {
            const ssize_t n = ::write(pipe[1], answer.data() + written, answer.size() - written);
            if (n <= 0) {
                ::_exit(3);
            }
            written += static_cast<std::size_t>(n);
        }
        ::_exit(0);
    }
    ::close(pipe[1]);
    std::string answer;
    char buffer[4096];
    ssize_t n;
    // Reads to end of file before waiting. The reverse order could hang on a long answer, with the
    // child blocked on a full pipe and the parent waiting for it to exit. The end is seen only
    // because the parent closed its own write end above.
    while ((n = ::read(pipe[0], buffer, sizeof buffer)) > 0) {
        answer.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(pipe[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    // The number shown is the raw wait status, not the exit code: a child that could not change
    // identity exits with 2, which reads as 512 here.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        return "child ended with " + std::to_string(status);
    }
    return answer;
}

// One answer a line, in the order the alerts will take them. Call it after forgetHelperLogs(),
// which deletes this file too.
void PackageUpdateFixture::answerAlerts(const std::vector<std::string>& answers) const {
    std::string text;
    for (const auto& answer : answers) {
        text += answer + "\n";
    }
    packages::writeFile(helperFolder() / "alert-answers", text);
}

std::vector<json> PackageUpdateFixture::alerts() const {
    std::vector<json> out;
    for (const auto& line : lines(helperFolder() / "alerts.log")) {
        out.push_back(json::parse(line));
    }
    return out;
}

std::vector<std::string> PackageUpdateFixture::helperRuns() const { return lines(helperFolder() / "runs.log"); }

void PackageUpdateFixture::forgetHelperLogs() const {
    // Removing a file that does not exist is no error, so this can be called before the helper has
    // run at all.
    for (const char* name : {"alerts.log", "runs.log", "alert-answers", "reopened", "parent-gone", "system-version"}) {
        std::filesystem::remove(helperFolder() / name);
    }
}

// Mode 04750 with the user's group means the program runs as root, and apart from root only that
// group may start it. The owner is changed before the mode is set because chown on an executable
// clears the set-user-ID bit.
void PackageUpdateFixture::installGuardianStandIn() const {
    const auto stager = root() / "guardian/update_test_guardian";
    std::filesystem::create_directories(stager.parent_path());
    std::filesystem::permissions(stager.parent_path(), std::filesystem::perms(0755));
    std::filesystem::copy_file(UPDATE_TEST_GUARDIAN, stager, std::filesystem::copy_options::overwrite_existing);
    // It answers as root from what its environment names: only the test's own user may run it.
    if (::chown(stager.c_str(), 0, applicationUser().gid()) != 0 || ::chmod(stager.c_str(), 04750) != 0) {
        throw std::runtime_error("chmod " + stager.string());
    }
}

void PackageUpdateFixture::startSupervisorWithDaemon() {
    packages::writeFile(root() / "usr/libexec/com.quenlith.policyd", packages::readFile("/bin/true"), 0755);
    const auto plist = root() / "etc/quenlith/LaunchDaemons/com.quenlith.policyd.plist";
    packages::writeFile(plist,
                        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<dict>\n"
                        "<key>Label</key><string>com.quenlith.policyd</string>\n"
                        "<key>ProgramArguments</key><array><string>/Library/PrivilegedHelperTools/com.quenlith.policyd"
                        "</string></array>\n"
                        "<key>MachServices</key><dict><key>com.quenlith.policyd</key><true/></dict>\n"
                        "<key>UserName</key><string>root</string><key>GroupName</key><string>wheel</string>\n"
                        "</dict>\n</plist>\n");
    proc::ChildOptions options;
    options.environment = std::vector<std::string>{"PATH=/usr/bin:/bin:/usr/sbin:/sbin", "QUENLITH_ROOT=" + root().string()};
    auto child = proc::spawnChild(SUPERVISOR, {}, options);
    if (!child) {
        throw std::runtime_error("the supervisor did not start");
    }
    // Stored before the job is checked, so that the destructor also stops the supervisor when the
    // checks below throw.
    supervisor_ = std::move(*child);
    bool listening = false;
    // Polls until the supervisor answers, at most 1000 times with 10 ms between tries, which is
    // about ten seconds plus the time the launchctl runs take.
    for (int i = 0; i < 1000 && !listening; ++i) {
        listening = launchctl({"print", "system"}) == 0;
        if (!listening) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    // The supervisor loads the job definitions it finds when it starts.
    if (!listening || launchctl({"print", "system/com.quenlith.policyd"}) != 0) {
        throw std::runtime_error("the daemon's job could not be loaded");
    }
}

// Returns the tool's exit status, so "print" with a job's name doubles as a test of whether that
// job is loaded: 0 when it is, something else when it is not.
int PackageUpdateFixture::launchctl(const std::vector<std::string>& arguments) const {
    proc::ChildOptions options;
    options.environment = std::vector<std::string>{"PATH=/usr/bin:/bin:/usr/sbin:/sbin", "QUENLITH_ROOT=" + root().string(),
                                                   "QUENLITH_TOOL_DIR=" + tools().string()};
    options.timeLimit = std::chrono::seconds(30);
    return proc::runChild(tools() / "launchctl", arguments, options).terminationStatus();
}

} // namespace quenlith::testing::update

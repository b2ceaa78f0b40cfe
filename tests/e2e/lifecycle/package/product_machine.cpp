/*
 * Builds signed installer packages from this build's programs and gives each test a temporary root
 * that stands in for a whole machine, with its own supervisor, console user and product group.
 * ProductPackages::build fills a shared cache folder under a file lock, and ProductPackagesTest
 * keeps the result, or the error, for the tests of its suite. A ProductMachine lays out its root,
 * starts the supervisor last, and then installs packages, runs tools or starts the installed
 * application as the console user, passing the root along through environment variables. The state
 * functions turn what is on disk into lists, sets or text that a test can compare before and after
 * a run. requestRemoval joins these parts: it expands the removal package, starts the application
 * and asks the daemon through it for a maintenance ticket.
 */
#include "product_machine.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include "platform/bundle/running_bundle.hpp"
#include "platform/codesign/code_signing.hpp"
#include "installed_files.hpp"
#include "policy_lifecycle/policy_lifecycle_descriptor.hpp"
#include "policy_lifecycle/policy_product_group_steps.hpp"
#include "policy_lifecycle/policy_product_tree.hpp"
#include "policy_shared/protocol/policy_product_maintenance_messages.hpp"
#include "policy_shared/protocol/policy_xpc_interfaces.hpp"
#include "../service_declaration.hpp"
#include "support/process_image.hpp"
#include "support/product_group.hpp"

namespace quenlith::testing::product {

namespace stdfs = std::filesystem;
namespace proc = platform::proc;
using guardian::GuardianPrograms;
using guardian::copyProgram;
using guardian::makeFolders;
using guardian::writeFile;

namespace {

// makeApplication fills {version} and {build} in through replaced; the values go in as they are,
// with no XML escaping, so they must be plain text.
constexpr const char* kApplicationInfo =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<dict>\n"
    "<key>CFBundleExecutable</key><string>Quenlith</string>\n"
    "<key>CFBundleIdentifier</key><string>com.quenlith.app</string>\n"
    "<key>CFBundleName</key><string>Quenlith</string>\n"
    "<key>CFBundlePackageType</key><string>APPL</string>\n"
    "<key>CFBundleShortVersionString</key><string>{version}</string>\n"
    "<key>CFBundleVersion</key><string>{build}</string>\n"
    "</dict>\n</plist>\n";
// The service-only package runs the candidate daemon as its own lifecycle client.
constexpr const char* kServiceScript =
    "#!/bin/sh\nexec \"$(dirname \"$0\")/com.quenlith.policyd\" --package-lifecycle-client {action}\n";

// Replaces each occurrence of the key and goes on searching behind the inserted value, so a value
// that contains the key is not expanded again. With key "{x}" and value "1", "a{x}b{x}" becomes
// "a1b{x}", the search resumes at index 2, and the result is "a1b1". The key must not be empty,
// because an empty string is found at any position.
std::string replaced(std::string text, const std::string& key, const std::string& value) {
    for (auto at = text.find(key); at != std::string::npos; at = text.find(key, at + value.size())) {
        text.replace(at, key.size(), value);
    }
    return text;
}


void sign(const stdfs::path& code, const std::string& identifier) { GuardianPrograms::ofThisBuild().sign(code, identifier); }

// The test application: the signed test peer as the program, a resource that tells builds of the
// same number apart, and the runtime agent's bundle inside.
void makeApplication(const stdfs::path& bundle, int build, const std::string& version, const std::string& marker) {
    const auto programs = GuardianPrograms::ofThisBuild();
    const auto runtime = bundle / "Contents/Helpers/QuenlithRuntime.app";
    writeFile(runtime / "Contents/Info.plist", guardian::runtimeAgentInfoPlist);
    writeFile(runtime / "Contents/Library/LaunchAgents/com.quenlith.runtime.plist", guardian::runtimeAgentJobPlist);
    writeFile(runtime / "Contents/Resources/marker.txt", marker + "\n");
    copyProgram(programs.agent, runtime / "Contents/MacOS/QuenlithRuntime", guardian::executeOnly);
    // The order matters: a signature seals the content of its bundle, so the marker, the plists
    // and the program are in place before it is made. The runtime bundle is signed before the
    // application that contains it, since a later change inside would break the outer seal.
    sign(runtime, "com.quenlith.runtime");
    writeFile(bundle / "Contents/Info.plist",
              replaced(replaced(kApplicationInfo, "{version}", version), "{build}", std::to_string(build)));
    writeFile(bundle / "Contents/Resources/marker.txt", marker + "\n");
    copyProgram(programs.applicationPeer, bundle / "Contents/MacOS/Quenlith", guardian::executeOnly);
    sign(bundle, "com.quenlith.app");
}

// Runs a build step to its end, for at most 300 seconds, and keeps its output up to a limit of 1
// << 20 = 1048576, so that check can put it into the error when the step fails.
proc::ChildResult runQuietly(const stdfs::path& program, const std::vector<std::string>& arguments,
                             const std::vector<std::string>& environment) {
    proc::ChildOptions options;
    options.environment = environment;
    options.output = proc::ChildOutput::capture;
    options.outputLimit = 1 << 20;
    options.timeLimit = std::chrono::seconds(300);
    return proc::runChild(program, arguments, options);
}

// Unlike ProductMachine::environment, this names no QUENLITH_ROOT: packages are built for all
// machines and belong to none of them.
std::vector<std::string> buildEnvironment() {
    return {"PATH=/usr/bin:/bin:/usr/sbin:/sbin", "LANG=C"};
}

// Turns a failed step into an exception that carries the step's output. During a package build it
// travels up to SetUpTestSuite, which stores the text for the tests to report.
void check(const proc::ChildResult& result, const std::string& what) {
    if (result.terminationStatus() != 0) {
        throw std::runtime_error(what + " failed (" + std::to_string(result.terminationStatus()) + "):\n" + result.output);
    }
}


} // namespace


namespace {

// What the packages are made of, by size and modification time: a change makes new packages.
std::string stampOf(const GuardianPrograms& programs) {
    std::string stamp;
    const std::vector<stdfs::path> inputs = {
        programs.daemon, programs.daemonPlist, programs.applicationPeer, programs.agent, programs.signingIdentity,
        PRODUCT_PACKAGE_SCRIPT, PRODUCT_INSTALLER_IDENTITY, programs.toolDirectory / "quenlith-product-manifest",
        programs.toolDirectory / "quenlith-pkgbuild", programs.toolDirectory / "codesign",
        stdfs::path(PRODUCT_LIFECYCLE_BUILDS) / "QuenlithProductLifecycle",
        stdfs::path(PRODUCT_LIFECYCLE_BUILDS) / "QuenlithLegacyRoot",
        stdfs::path(PRODUCT_LIFECYCLE_BUILDS) / "QuenlithProductController",
        stdfs::path(PRODUCT_LIFECYCLE_BUILDS) / "QuenlithLegacyController", PRODUCT_APPLICATION_SCRIPT,
        PRODUCT_MAINTENANCE_APPLICATION, PRODUCT_SHIPPED_DAEMON, PRODUCT_UPDATE_HELPER, PRODUCT_NATIVE_HOST,
        stdfs::path(PRODUCT_RUNTIME_BUNDLE) / "Contents/MacOS/QuenlithRuntime"};
    for (const auto& input : inputs) {
        struct stat st {};
        if (::stat(input.c_str(), &st) != 0) {
            throw std::runtime_error("cannot find " + input.string());
        }
        // A file /x/daemon of 2048 bytes modified at second 1700 and nanosecond 5 adds "/x/daemon
        // 2048 1700.5". The separators keep neighbouring values from running together into the
        // same text.
        stamp += input.string() + " " + std::to_string(st.st_size) + " " + std::to_string(st.st_mtim.tv_sec) + "." +
                 std::to_string(st.st_mtim.tv_nsec) + "\n";
    }
    return lifecycle::PolicyProductTree::digest(stamp).substr(0, 16);
}

} // namespace

ProductPackages ProductPackages::build() {
    const auto programs = GuardianPrograms::ofThisBuild();
    // Made once per build of the programs and kept in the build folder: every test process (ctest runs
    // each test in its own) finds them there. One process makes them while the others wait.
    const auto base = stdfs::path(QUENLITH_BINARY_DIR) / "e2e-product-packages";
    stdfs::create_directories(base);
    // An flock belongs to the open file description, which an inherited descriptor shares.
    // O_CLOEXEC keeps the descriptor out of the build scripts, so a process they leave behind
    // cannot hold the lock after this one closes it.
    const int lock = ::open((base / ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (lock < 0 || ::flock(lock, LOCK_EX) != 0) {
        throw std::runtime_error("cannot lock " + base.string());
    }
    // Closing the descriptor releases the lock on each way out: the early return, the normal end
    // and an exception from a failed build step.
    struct Unlock {
        int fd;
        ~Unlock() { ::close(fd); }
    } unlock{lock};

    ProductPackages packages;
    packages.folder = base / stampOf(programs);
    const auto& folder = packages.folder;
    packages.first = folder / "Quenlith-100.pkg";
    packages.updateA = folder / "Quenlith-101a.pkg";
    packages.updateB = folder / "Quenlith-101b.pkg";
    packages.removal = folder / "Quenlith Maintenance.pkg";
    packages.service = folder / "Guardian.pkg";
    packages.whole = folder / "Quenlith.pkg";
    // The "complete" file is the last thing a build writes. A folder without it comes from a build
    // that was cut short, so it is not used but removed below and made again.
    if (stdfs::exists(folder / "complete")) {
        return packages;
    }
    // Clears packages of other stamps and a half-made folder of this one. The lock file has to
    // stay: if it were removed, a waiting process would get its lock on the deleted file while a
    // newcomer locked a new one, and both would build at once.
    for (const auto& entry : stdfs::directory_iterator(base)) {
        if (entry.path().filename() != ".lock") {
            stdfs::remove_all(entry.path());
        }
    }
    stdfs::create_directory(folder);
    // Set explicitly because the mode of a newly created folder depends on the umask of the test
    // process.
    stdfs::permissions(folder, stdfs::perms(0755));

    // The daemon's definition as built, but restarted without the service manager's 10 s pause: an idle
    // daemon ends itself soon after a transaction, and the checks that follow connect again at once.
    const auto daemonPlist = folder / "com.quenlith.policyd.plist";
    const auto built = readText(programs.daemonPlist);
    // The last "</dict>" closes the outermost dictionary, so text put right before it becomes a
    // top-level key. Searching from the front could hit the end of a nested dictionary and put the
    // key in there.
    const auto end = built.rfind("</dict>");
    if (end == std::string::npos) {
        throw std::runtime_error("the daemon's definition has no dictionary");
    }
    writeFile(daemonPlist,
              built.substr(0, end) + "\t<key>ThrottleInterval</key>\n\t<integer>1</integer>\n" + built.substr(end));

    const std::vector<std::string> common = {
        "--lifecycle-builds", PRODUCT_LIFECYCLE_BUILDS, "--tools", programs.toolDirectory.string(), "--identity",
        programs.signingIdentity.string(), "--installer-identity", PRODUCT_INSTALLER_IDENTITY};
    // The two updates share build 101 and version 1.1 and differ in the marker alone. The marker
    // is a sealed resource, so "a" and "b" still give applications with different content, which
    // lets tests tell two builds of the same number apart.
    const struct {
        const stdfs::path& out;
        int build;
        const char* version;
        const char* marker;
    } products[] = {{packages.first, 100, "1.0", "first"}, {packages.updateA, 101, "1.1", "a"},
                    {packages.updateB, 101, "1.1", "b"}};
    for (const auto& product : products) {
        const auto bundle = folder / ("bundle-" + std::string(product.marker)) / "Quenlith.app";
        makeApplication(bundle, product.build, product.version, product.marker);
        std::vector<std::string> arguments = {PRODUCT_PACKAGE_SCRIPT, "--application", bundle.string(), "--daemon",
                                              programs.daemon.string(), "--daemon-plist", daemonPlist.string(),
                                              "--out", product.out.string()};
        arguments.insert(arguments.end(), common.begin(), common.end());
        check(runQuietly("/bin/bash", arguments, buildEnvironment()), "building " + product.out.string());
        stdfs::remove_all(bundle.parent_path());
    }
    std::vector<std::string> removal = {PRODUCT_PACKAGE_SCRIPT, "--removal", "--out", packages.removal.string()};
    removal.insert(removal.end(), common.begin(), common.end());
    check(runQuietly("/bin/bash", removal, buildEnvironment()), "building the removal package");

    // This folder becomes the package's scripts folder. The daemon has to lie beside preinstall
    // and postinstall, since kServiceScript looks for it in the folder of the script being run.
    // The script replaces itself with the daemon through exec, so the daemon's exit status is the
    // script's own.
    const auto service = folder / "service";
    copyProgram(programs.daemon, service / "com.quenlith.policyd");
    writeFile(service / "com.quenlith.policyd.plist", readText(daemonPlist));
    writeFile(service / "PolicyServiceLifecycle.json", serviceDeclaration());
    writeFile(service / "preinstall", replaced(kServiceScript, "{action}", "reconcile-and-prepare"), stdfs::perms(0755));
    writeFile(service / "postinstall", replaced(kServiceScript, "{action}", "apply-and-commit-current"),
              stdfs::perms(0755));
    check(runQuietly(programs.toolDirectory / "quenlith-pkgbuild",
                     {"--identifier", "com.quenlith.pkg.policy-service", "--version", "1.1", "--scripts", service.string(),
                      "--sign", PRODUCT_INSTALLER_IDENTITY, packages.service.string()},
                     buildEnvironment()),
          "building the service package");
    stdfs::remove_all(service);

    // The whole product, assembled as the build assembles its own.
    const auto whole = folder / "whole/Quenlith.app";
    // Uses the shipped daemon and the maintenance application in place of the test programs in the
    // packages above, but the same daemon definition with the shortened restart pause. The daemon
    // and its definition are passed here and again to the package script below, and the two calls
    // must name the same ones.
    std::vector<std::string> assemble = {
        PRODUCT_APPLICATION_SCRIPT, "--program", PRODUCT_MAINTENANCE_APPLICATION, "--info-plist", PRODUCT_INFO_PLIST,
        "--runtime-bundle", PRODUCT_RUNTIME_BUNDLE, "--native-host", PRODUCT_NATIVE_HOST, "--update-helper",
        PRODUCT_UPDATE_HELPER, "--frameworks", PRODUCT_FRAMEWORKS, "--platform-tools", programs.toolDirectory.string(),
        "--trust-anchors", programs.trustFile.string(), "--daemon", PRODUCT_SHIPPED_DAEMON, "--daemon-plist",
        daemonPlist.string(), "--lifecycle-builds", PRODUCT_LIFECYCLE_BUILDS, "--tools", programs.toolDirectory.string(),
        "--identity", programs.signingIdentity.string(), "--installer-identity", PRODUCT_INSTALLER_IDENTITY,
        "--notary-anchor", PRODUCT_NOTARY_ANCHOR, "--application-build", "265", "--out", whole.string()};
    check(runQuietly("/bin/bash", assemble, buildEnvironment()), "assembling the whole product's application");
    std::vector<std::string> product = {PRODUCT_PACKAGE_SCRIPT, "--application", whole.string(), "--daemon",
                                        PRODUCT_SHIPPED_DAEMON, "--daemon-plist", daemonPlist.string(),
                                        "--trust-anchors", programs.trustFile.string(), "--out",
                                        packages.whole.string()};
    product.insert(product.end(), common.begin(), common.end());
    check(runQuietly("/bin/bash", product, buildEnvironment()), "building the whole product's package");
    stdfs::remove_all(whole.parent_path());
    // Must remain the last write: from here on, other processes that get the lock return these
    // packages without building anything.
    writeFile(folder / "complete", "");
    return packages;
}

// The order counts. The layout needs the root's path, the steps after it need the layout, and the
// supervisor starts last, when the folders and the console user's seat are there. With trusted
// false, the machine begins without the trust anchors and has none until trust() copies them.
ProductMachine::ProductMachine(bool trusted) {
    const auto programs = GuardianPrograms::ofThisBuild();
    std::string pattern = (stdfs::temp_directory_path() / "quenlith-machine-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) {
        throw std::runtime_error("cannot create a temporary root");
    }
    root_ = pattern;
    // mkdtemp creates the folder for its owner alone. The console user's processes run under
    // another account and must be able to pass through the root to reach their home, the peers
    // folder and the application.
    stdfs::permissions(root_, stdfs::perms(0755));
    layout_ = platform::layout::Layout(root_, programs.toolDirectory);
    // The product's group the installer makes for this root goes with the machine, also when this
    // test process dies first.
    holdProductGroup(layout_);

    if (trusted) {
        trust();
    }
    // What every machine has: the system's state, applications and programs folders, the console
    // user's seat, login session and home.
    for (const char* folder : {"/Library/Application Support", "/Applications", "/Library/PrivilegedHelperTools"}) {
        makeFolders(layout_.resolve(folder));
    }
    makeFolders(root_ / "etc");
    makeFolders(root_ / "usr/lib");
    // The machine's Guardian judges the programs of its console user only, not those of other tests.
    judgeOnly(layout_, {user()});
    // This is the form in which systemd-logind records the active user of a seat; for a user id of
    // 1000 the file reads "ACTIVE_UID=1000". It makes the test account the one sitting at this
    // machine's console.
    writeFile(root_ / "run/systemd/seats/seat0", "ACTIVE_UID=" + std::to_string(user()) + "\n");
    const auto session = root_ / "run/user" / std::to_string(user());
    makeFolders(session);
    const auto home = this->home();
    makeFolders(home);
    for (const auto& folder : {session, home}) {
        if (::chown(folder.c_str(), user(), group()) != 0) {
            throw std::runtime_error("cannot hand " + folder.string() + " to the console user");
        }
    }
    stdfs::permissions(session, stdfs::perms(0700));
    // The application's socket lies below this folder and the application runs as the console
    // user, so the folder is open to all accounts. The sticky bit keeps them from deleting each
    // other's entries, as in an ordinary tmp folder.
    makeFolders(root_ / "peers");
    stdfs::permissions(root_ / "peers", stdfs::perms(01777));
    makeFolders(root_ / "tmp");
    stdfs::permissions(root_ / "tmp", stdfs::perms(01777));
    startSupervisor();
}

// Takes the machine down from the outside in: started applications, the supervisor, other
// processes of the console user, the mounts, the files, and at the end the group. Removing files
// earlier would race with processes that still write under the root.
ProductMachine::~ProductMachine() {
    for (auto& child : children_) {
        // The process id of a reaped child may already belong to an unrelated process, so only
        // children not yet reaped are signalled.
        if (!child.reaped()) {
            child.signal(SIGKILL);
            child.wait(std::chrono::seconds(5));
        }
    }
    stopSupervisor();
    // What the console user still runs (an application, an agent the daemon started) may still write
    // under the root, and a folder that gains a file while it is removed is left behind: the user's
    // processes go first (the account is this machine's alone).
    testing::killProcessesOf(user());
    // Undone in reverse, so that a file system mounted inside another goes first. This has to come
    // before the removal, because a mount point cannot be deleted while something is mounted on
    // it. MNT_DETACH lets the unmount succeed even if a file there is still open.
    for (auto it = mounted_.rbegin(); it != mounted_.rend(); ++it) {
        ::umount2(it->c_str(), MNT_DETACH);
    }
    std::error_code failed;
    // The first attempt always runs; the second and third run only if the one before left an
    // error. What remains after that is reported on standard error, because a destructor should
    // not throw.
    for (int attempt = 0; attempt < 3 && (attempt == 0 || failed); ++attempt) {
        stdfs::remove_all(root_, failed);
    }
    if (failed) {
        std::fprintf(stderr, "the machine's root %s was left: %s\n", root_.c_str(), failed.message().c_str());
    }
    removeProductGroup(layout_);
}

std::optional<std::string> ProductMachine::productGroup() const {
    return quenlith::lifecycle::PolicyProductGroupSteps::leftover(layout_).value();
}

// Describes the group in one line for comparisons and failure messages. A group g with gid 400
// that lists member a and is the primary group of b gives "g gid 400 member a primary b". No group
// at all gives nullopt, not an empty string.
std::optional<std::string> ProductMachine::groupOfTheProductsName() const {
    const auto found = quenlith::lifecycle::PolicyProductGroupSteps::find(layout_).value();
    if (!found) {
        return std::nullopt;
    }
    std::string described = found->name + " gid " + std::to_string(found->gid);
    for (const auto& member : found->listed) {
        described += " member " + member;
    }
    for (const auto& account : found->primary) {
        described += " primary " + account;
    }
    return described;
}

// May be called again on the same machine, since an existing copy is overwritten. The mode is set
// afterwards so that it does not depend on the mode of the source file.
void ProductMachine::trust() {
    const auto trust = layout_.trustAnchors();
    makeFolders(trust.parent_path());
    stdfs::copy_file(GuardianPrograms::ofThisBuild().trustFile, trust, stdfs::copy_options::overwrite_existing);
    stdfs::permissions(trust, stdfs::perms(0644));
}

// Puts a tmpfs with the given mount flags in place of a folder while the machine keeps its
// content. The supervisor is stopped for the whole exchange, so it neither writes into the folder
// between the two copies nor keeps files of the covered folder open, and it is started again at
// the end.
void ProductMachine::ownFileSystem(PrivateMounts& mounts, const std::string& folder, unsigned long flags) {
    if (mounts.unavailable()) {
        throw std::runtime_error("no mount namespace of the test's own: " + *mounts.unavailable());
    }
    stopSupervisor();
    // Joining an absolute path to root_ would discard root_ and name the real folder of the host.
    // relative_path drops the leading slash, so "/Applications" becomes root_/Applications.
    const auto target = root_ / stdfs::path(folder).relative_path();
    // Numbered by the mounts made so far, so the first call uses aside-0 and the next one aside-1.
    const auto aside = root_ / ("aside-" + std::to_string(mounted_.size()));
    stdfs::create_directories(target);
    stdfs::create_directory(aside);
    // What the folder held goes aside and comes back onto the new file system, owners and modes kept.
    const auto copy = [&](const stdfs::path& from, const stdfs::path& to) {
        // The trailing "/." copies what is inside the folder, hidden files included, into the
        // existing target. Without it, cp would create the folder itself one level deeper.
        const auto copied = run("/bin/cp", {"-a", "--", (from / ".").string(), to.string()});
        if (copied.terminationStatus() != 0) {
            throw std::runtime_error("cannot copy " + from.string() + ": " + copied.output);
        }
    };
    copy(target, aside);
    if (const auto refused = mounts.mountTmpfs(target, flags)) {
        throw std::runtime_error("cannot mount a tmpfs at " + target.string() + ": " + *refused);
    }
    // Recorded before the content is copied back, so that the destructor unmounts the file system
    // even if that copy throws.
    mounted_.push_back(target);
    copy(aside, target);
    stdfs::remove_all(aside);
    startSupervisor();
}

// Asks with SIGTERM and waits up to 15 seconds for an orderly end before it kills. Calling it with
// no supervisor running does nothing, which lets the destructor call it whatever happened before.
void ProductMachine::stopSupervisor() {
    if (supervisor_ && !supervisor_->reaped()) {
        supervisor_->signal(SIGTERM);
        if (!supervisor_->wait(std::chrono::seconds(15))) {
            supervisor_->signal(SIGKILL);
            supervisor_->wait(std::chrono::seconds(5));
        }
    }
    supervisor_.reset();
}

// Passed to each program the machine starts. QUENLITH_ROOT and QUENLITH_TOOL_DIR point it at this
// machine's root and at the build's tools; startApplication can leave out the latter.
std::vector<std::string> ProductMachine::environment() const {
    return {"PATH=/usr/bin:/bin:/usr/sbin:/sbin", "LANG=C", "QUENLITH_ROOT=" + root_.string(),
            "QUENLITH_TOOL_DIR=" + layout_.toolDirectory().string()};
}

void ProductMachine::startSupervisor() {
    proc::ChildOptions options;
    options.environment = environment();
    options.output = proc::ChildOutput::inherit;
    const auto log = root_ / "supervisor.log";
    // The shell only sets up the log and then becomes the supervisor through exec, so the signals
    // in stopSupervisor reach the supervisor itself. Both streams append, so a restart in
    // ownFileSystem keeps what the log already held.
    auto child = proc::spawnChild("/bin/sh", {"-c", "exec \"$0\" 2>>\"$1\" >>\"$1\"",
                                              (layout_.toolDirectory() / "quenlith-supervisor").string(), log.string()},
                                  options);
    if (!child) {
        throw std::runtime_error("cannot start the supervisor");
    }
    supervisor_ = std::move(*child);
    // Ready once launchctl reaches it.
    if (!eventually([&] { return tool("launchctl", {"print", "system"}).terminationStatus() == 0; },
                           std::chrono::seconds(10), std::chrono::milliseconds(20))) {
        throw std::runtime_error("the supervisor does not answer:\n" + supervisorLog());
    }
}

std::string ProductMachine::supervisorLog() const { return readText(root_ / "supervisor.log"); }

namespace {

// Not exec'd: the shell is the installer's caller and ends right after it.
constexpr const char* kInstallerCaller = "\"$0\" -pkg \"$1\" -target /; exit $?";

} // namespace

// Waits for the installation to finish, up to 120 seconds, and returns the installer's own exit
// status, which the calling shell passes on. The target is "/" while the environment names the
// machine's root.
proc::ChildResult ProductMachine::install(const stdfs::path& package) const {
    proc::ChildOptions options;
    options.environment = environment();
    options.output = proc::ChildOutput::capture;
    options.outputLimit = 1 << 20;
    options.timeLimit = std::chrono::seconds(120);
    return proc::runChild("/bin/sh", {"-c", kInstallerCaller, (layout_.toolDirectory() / "installer").string(), package.string()},
                          options);
}

// Runs the same command as install but returns at once, so a test can act while the installation
// is under way. The child belongs to the caller: it is not added to children_, so the destructor's
// loop does not stop it.
proc::Child ProductMachine::startInstall(const stdfs::path& package) const {
    return start("/bin/sh", {"-c", kInstallerCaller, (layout_.toolDirectory() / "installer").string(), package.string()});
}

proc::ChildResult ProductMachine::tool(const std::string& name, const std::vector<std::string>& arguments) const {
    return run(layout_.toolDirectory() / name, arguments);
}

proc::ChildResult ProductMachine::run(const stdfs::path& program, const std::vector<std::string>& arguments) const {
    proc::ChildOptions options;
    options.environment = environment();
    options.output = proc::ChildOutput::capture;
    options.outputLimit = 1 << 20;
    options.timeLimit = std::chrono::seconds(60);
    return proc::runChild(program, arguments, options);
}

proc::Child ProductMachine::start(const stdfs::path& program, const std::vector<std::string>& arguments,
                                  proc::ChildOutput output) const {
    proc::ChildOptions options;
    options.environment = environment();
    options.output = output;
    options.outputLimit = 1 << 20;
    // In a session of its own, the child is outside the test's process group. Signals sent to one
    // group do not reach the other.
    options.newSession = true;
    auto child = proc::spawnChild(program, arguments, options);
    if (!child) {
        throw std::runtime_error("cannot start " + program.string());
    }
    return std::move(*child);
}

// Each call counts peers_ up, so several applications can run side by side: the first uses
// application-1/peer.sock and application-1.log, the second application-2 for both. The child is
// kept in children_ for applicationPid and for the destructor, and the caller gets a peer attached
// to the socket.
std::shared_ptr<guardian::RemotePeer> ProductMachine::startApplication(bool installedTools) {
    const auto socket = root_ / "peers" / ("application-" + std::to_string(++peers_)) / "peer.sock";
    proc::ChildOptions options;
    options.environment = environment();
    // Without this variable, the application is not pointed at the build's tool folder.
    if (installedTools) {
        std::erase_if(*options.environment, [](const std::string& entry) { return entry.starts_with("QUENLITH_TOOL_DIR="); });
    }
    options.output = proc::ChildOutput::inherit;
    options.workingDirectory = "/";
    options.identity = proc::ChildIdentity{user(), group(), {}};
    // Its standard error (where it tells the daemon's maintenance requests) goes to a file of its user's.
    const auto log = root_ / ("application-" + std::to_string(peers_) + ".log");
    // The root folder is writable by its owner only, so the console user could not create this
    // file. It is made here and handed over before the shell, already running as that user, opens
    // it for appending.
    writeFile(log, "");
    if (::chown(log.c_str(), user(), group()) != 0) {
        throw std::runtime_error("cannot hand the application's log to the console user");
    }
    // Holds the latest application's log only; applicationLog reads no earlier ones.
    applicationLog_ = log;
    // exec keeps the process id, so the child in children_ is the application and not a shell
    // around it. applicationPid depends on that.
    auto child = proc::spawnChild("/bin/sh",
                                  {"-c", "exec \"$0\" --socket \"$1\" 2>>\"$2\"",
                                   (application() / "Contents/MacOS/Quenlith").string(), socket.string(), log.string()},
                                  options);
    if (!child) {
        throw std::runtime_error("cannot start the installed application");
    }
    children_.push_back(std::move(*child));
    return guardian::RemotePeer::attach(socket);
}

// Runs once for the suite. A failed build is kept as text instead of being thrown, so that SetUp
// fails each test with the reason. The two conditions match those SetUp skips on, so no packages
// are built for tests that will not run.
void ProductPackagesTest::SetUpTestSuite() {
    if (::geteuid() != 0 || std::string_view(PRODUCT_INSTALLER_IDENTITY).empty()) {
        return;
    }
    try {
        packages_ = ProductPackages::build();
    } catch (const std::exception& error) {
        buildError_ = error.what();
    }
}

void ProductPackagesTest::SetUp() {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "the package installer and the daemon run as root; these tests need root";
    }
    if (std::string_view(PRODUCT_INSTALLER_IDENTITY).empty()) {
        GTEST_SKIP() << "this configuration has no installer signing identity to sign packages with";
    }
    ASSERT_TRUE(packages_) << buildError_;
}

// Lists the application, the runtime agent, the daemon and its definition in the same order as
// ProductMachine::productState, so the two vectors can be compared directly. The runtime agent is
// read inside the candidate application here, but from its own installed place there. A bundle
// that cannot be digested is "unreadable" here and "missing" there, so two failures do not pass as
// equal.
std::vector<std::string> candidateState(const stdfs::path& scripts) {
    namespace tree = lifecycle::PolicyProductTree;
    std::vector<std::string> state;
    for (const auto& bundle : {scripts / "Candidate/Quenlith.app",
                               scripts / "Candidate/Quenlith.app/Contents/Helpers/QuenlithRuntime.app"}) {
        state.push_back(tree::treeDigest(bundle).value_or("unreadable"));
    }
    for (const auto& file : {scripts / "com.quenlith.policyd", scripts / "com.quenlith.policyd.plist"}) {
        state.push_back(tree::digest(readText(file)));
    }
    return state;
}

std::vector<std::string> ProductMachine::productState() const {
    namespace tree = lifecycle::PolicyProductTree;
    std::vector<std::string> state;
    for (const auto& bundle : {application(), runtime()}) {
        state.push_back(tree::treeDigest(bundle).value_or("missing"));
    }
    for (const auto& file : {daemon(), daemonPlist()}) {
        state.push_back(stdfs::exists(file) ? tree::digest(readText(file)) : "missing");
    }
    return state;
}

// Reports anything beside the four installed items in their folders, compared by exact file name,
// and the transaction folder if it exists. With /Applications holding Quenlith.app and
// Quenlith.app.old, the second is listed. An empty result means nothing was left behind.
std::vector<std::string> ProductMachine::transactionLeftovers() const {
    std::vector<std::string> found;
    const std::pair<stdfs::path, const char*> folders[] = {
        {application().parent_path(), "Quenlith.app"},
        {runtime().parent_path(), "QuenlithRuntime.app"},
        {daemon().parent_path(), "com.quenlith.policyd"},
        {daemonPlist().parent_path(), "com.quenlith.policyd.plist"},
    };
    for (const auto& [folder, installed] : folders) {
        // Before an installation some of these folders may not exist, and iterating over a missing
        // one would throw.
        if (!stdfs::exists(folder)) {
            continue;
        }
        for (const auto& entry : stdfs::directory_iterator(folder)) {
            if (entry.path().filename() != installed) {
                found.push_back(entry.path().string());
            }
        }
    }
    if (stdfs::exists(transactionFolder())) {
        found.push_back(transactionFolder().string());
    }
    return found;
}

// Collects paths relative to the root, folders included, but neither content nor modes: a file
// rewritten in place makes no difference here. Symbolic links to folders are listed without being
// followed.
std::set<std::string> machineFiles(const stdfs::path& root) {
    std::set<std::string> files;
    for (auto it = stdfs::recursive_directory_iterator(root); it != stdfs::recursive_directory_iterator(); ++it) {
        const auto relative = stdfs::relative(it->path(), root).string();
        // Guardian's own publication of a user's status, caught in the middle of its write: the running
        // daemon's, whatever a run does. Also where a test has moved the status folder aside (a link to
        // it standing in its place), which the daemon publishes through.
        const auto name = it->path().filename().string();
        // Matches by folder and by both ends of the name: "var/lib/Quenlith
        // Status/.session-1000.tmp" is left out, while the same name elsewhere, or a finished file
        // without ".tmp", is kept.
        const bool publishing = (relative.starts_with("var/lib/Quenlith Status/") ||
                                 relative.starts_with("var/lib/Quenlith Status.aside/")) &&
                                name.starts_with(".session-") && name.ends_with(".tmp");
        if (relative != "supervisor.log" && !publishing) {
            files.insert(relative);
        }
    }
    return files;
}

// Gives one line for each path found in only one of the sets, additions first, and an empty string
// when they agree. From {a, b} to {b, c} it returns "+ c" and then "- a".
std::string changedFiles(const std::set<std::string>& before, const std::set<std::string>& after) {
    std::string changed;
    for (const auto& file : after) {
        if (!before.contains(file)) {
            changed += "+ " + file + "\n";
        }
    }
    for (const auto& file : before) {
        if (!after.contains(file)) {
            changed += "- " + file + "\n";
        }
    }
    return changed;
}

// Each attempt opens a new link, greets and then asks for the status. A runtime_error counts as
// not ready yet, since the daemon may still be starting. The link ends with the attempt, so
// callers open their own afterwards.
bool waitForReady(guardian::RemotePeer& peer) {
    return eventually(
        [&] {
            try {
                auto link = peer.link(std::chrono::seconds(5));
                link.hello(guardian::Messages::hello(100));
                return link.status().health() == "ready";
            } catch (const std::runtime_error&) {
                return false;
            }
        },
        std::chrono::seconds(15), std::chrono::milliseconds(200));
}

// Returns what it has on failure instead of throwing: gtest's ASSERT macros need a void function,
// so failures are recorded with EXPECT and ADD_FAILURE. A caller must therefore expect a result
// whose application or link is not set.
RemovalRequest ProductMachine::requestRemoval(const ProductPackages& packages, const char* scope) {
    namespace tree = lifecycle::PolicyProductTree;
    RemovalRequest removal;
    // The removal package as the application carries it: its declaration and its sealed tool.
    removal.expanded = root_ / "removal";
    const auto& expanded = removal.expanded;
    // A second request on the same machine expands the package afresh, with no files left from the
    // first.
    stdfs::remove_all(expanded);
    EXPECT_EQ(tool("pkgutil", {"--expand-full", packages.removal.string(), expanded.string()}).terminationStatus(), 0);
    const platform::codesign::CodeSigning signing(layout_);
    const auto declaration = tree::digest(readText(expanded / "Scripts/PolicyProductRemoval.json"));
    const auto lifecycleTool = lifecycle::PolicyLifecycleClient::codeCDHash(
        signing, expanded / "Scripts/QuenlithProductLifecycle", {"com.quenlith.product-lifecycle"});
    const auto installed = platform::bundle::codeDirectoryHash(layout_, application());
    // Both hashes are dereferenced in the request below, so it is not built unless both are there.
    if (!lifecycleTool || !installed) {
        ADD_FAILURE() << "the removal tool or the application has no code directory hash";
        return removal;
    }
    const auto package = tree::digest(readText(packages.removal));

    removal.application = startApplication();
    if (!waitForReady(*removal.application)) {
        ADD_FAILURE() << "the daemon is not ready";
        return removal;
    }
    // Kept in the result so that the connection the ticket was requested on stays open after this
    // function returns.
    removal.link = removal.application->link(std::chrono::seconds(5));
    auto& link = *removal.link;
    EXPECT_EQ(link.hello(guardian::Messages::hello(100)).result(), "ok");
    const policy::PolicyProductMaintenanceRequestV2 request(
        policy::PolicySettingsMaintenanceRequestV1(guardian::Messages::newRequestID(), "service_remove",
                                                   "com.quenlith.pkg.policy-removal", 1, declaration, *lifecycleTool, 100,
                                                   *installed, "sealed-app-remover:" + package, package, 0, std::nullopt,
                                                   std::nullopt, 1, 0, 0, {1}),
        declaration, scope);
    // Guardian answers "busy" while it still stops the agent the package's installer booted out, and
    // "rate_limited" once this connection's requests meanwhile have spent its budget; a requester asks
    // again a moment later, spaced as the product's own tools space theirs.
    auto ticket = link.send<policy::PolicyProductMaintenanceResultV2>(
        policy::PolicyXPCSelectors::requestProductMaintenanceTicket, request);
    // Captures ticket by reference, so after each repeat it judges the new answer and not the
    // first one.
    const auto askAgain = [&] {
        const auto& result = ticket.result().result();
        return result == "busy" || result == "rate_limited";
    };
    // Repeats the same request, with the same request ID, every 350 ms for up to 20 seconds, which
    // allows at most 58 repeats. An answer other than the two ends the loop at once; if time runs
    // out, the last answer fails the check below.
    for (const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
         askAgain() && std::chrono::steady_clock::now() < until;) {
        std::this_thread::sleep_for(std::chrono::milliseconds(350));
        ticket = link.send<policy::PolicyProductMaintenanceResultV2>(
            policy::PolicyXPCSelectors::requestProductMaintenanceTicket, request);
    }
    EXPECT_EQ(ticket.result().result(), "ok");
    return removal;
}

std::string ProductMachine::applicationLog() const { return applicationLog_ ? readText(*applicationLog_) : ""; }

std::optional<pid_t> ProductMachine::applicationPid() const {
    const auto executable = application() / "Contents/MacOS/Quenlith";
    for (const auto& child : children_) {
        if (child.reaped()) {
            continue;
        }
        // A child starts out as /bin/sh and becomes the application only at exec, so the running
        // image is compared and not just the fact that it lives. Until then the result is nullopt.
        // If several applications run, the one started first is returned.
        if (imageOf(child.pid()) == executable) {
            return child.pid();
        }
    }
    return std::nullopt;
}

stdfs::path ProductMachine::application() const { return layout_.resolve("/Applications/Quenlith.app"); }
stdfs::path ProductMachine::runtime() const {
    return layout_.resolve("/Library/Application Support/Quenlith Runtime/QuenlithRuntime.app");
}
stdfs::path ProductMachine::daemon() const {
    return layout_.resolve("/Library/PrivilegedHelperTools/com.quenlith.policyd");
}
stdfs::path ProductMachine::daemonPlist() const {
    return layout_.resolve("/Library/LaunchDaemons/com.quenlith.policyd.plist");
}
stdfs::path ProductMachine::stateFolder() const { return layout_.resolve("/Library/Application Support/Quenlith"); }
stdfs::path ProductMachine::home() const {
    // The constructor calls this too, to create the folder, so it gives the path whether or not
    // the folder exists; a failed lookup throws with the layout's own message.
    const auto home = layout_.homeOf(user());
    if (!home) {
        throw std::runtime_error(home.error());
    }
    return *home;
}

} // namespace quenlith::testing::product

#include "guardian_system.hpp"
#include "installed_files.hpp"
#include "support/product_group.hpp"

#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>
#include <utility>
#include <stdexcept>

#include "platform/codesign/signer.hpp"
#include "platform/codesign/signing_identity.hpp"
#include "platform/proc/process_list.hpp"
#include "support/process_image.hpp"
#include "policy_shared/protocol/policy_xpc_interfaces.hpp"

namespace quenlith::testing::guardian {

namespace stdfs = std::filesystem;
namespace proc = platform::proc;
namespace S = policy::PolicyXPCSelectors;

namespace {

constexpr const char* kAgentBundle = "var/lib/Quenlith Runtime/QuenlithRuntime.app";

// `uid` with its primary group and no others.
// As a login makes the user's processes: its own group among its groups, which a program started
// set-group-ID (whose effective group is the product's) still reaches the user's files through.
proc::ChildIdentity identityOf(uid_t uid) {
    if (auto identity = proc::identityOfUser(uid)) {
        return std::move(*identity);
    }
    return proc::ChildIdentity{uid, static_cast<gid_t>(uid), {}};
}

// Every running process with the path of its program image (those whose image cannot be read left out).
std::vector<std::pair<pid_t, stdfs::path>> runningImages() {
    std::vector<std::pair<pid_t, stdfs::path>> images;
    for (const pid_t pid : proc::processIDs()) {
        if (auto image = imageOf(pid); !image.empty()) {
            images.emplace_back(pid, std::move(image));
        }
    }
    return images;
}

// The root a running process was started for (its QUENLITH_ROOT), empty when it cannot be read.
std::string rootOfProcess(pid_t pid) {
    std::ifstream file("/proc/" + std::to_string(pid) + "/environ", std::ios::binary);
    std::string entry;
    while (std::getline(file, entry, '\0')) {
        if (entry.rfind("QUENLITH_ROOT=", 0) == 0) {
            return entry.substr(14);
        }
    }
    return {};
}

} // namespace

void GuardianPrograms::sign(const stdfs::path& code, const std::string& identifier) const {
    const auto identity = platform::codesign::parseSigningIdentity(readText(signingIdentity));
    if (!identity) {
        throw std::runtime_error("cannot read the build's signing identity: " + identity.error());
    }
    platform::codesign::SigningOptions options;
    options.identifier = identifier;
    options.force = true;
    if (auto signedCode = platform::codesign::signCode(code, *identity, options); !signedCode) {
        throw std::runtime_error("cannot sign " + code.string() + ": " + signedCode.error().message);
    }
}

GuardianPrograms GuardianPrograms::ofThisBuild() {
    GuardianPrograms programs;
    programs.daemon = GUARDIAN_DAEMON;
    programs.daemonPlist = GUARDIAN_DAEMON_PLIST;
    programs.toolDirectory = GUARDIAN_TOOL_DIRECTORY;
    programs.signingIdentity = GUARDIAN_SIGNING_IDENTITY;
    programs.trustFile = GUARDIAN_TRUST_FILE;
    programs.applicationPeer = GUARDIAN_APPLICATION_PEER;
    programs.lifecyclePeer = GUARDIAN_LIFECYCLE_PEER;
    programs.updateHelperPeer = GUARDIAN_UPDATE_HELPER_PEER;
    programs.agent = GUARDIAN_AGENT;
    programs.demoApplication = GUARDIAN_DEMO_APPLICATION;
    return programs;
}

GuardianPrograms GuardianPrograms::withRealAgent(stdfs::path program, stdfs::path modelPack) {
    auto programs = ofThisBuild();
    programs.agentBundle = GUARDIAN_RUNTIME_BUNDLE;
    programs.agent = std::move(program);
    programs.modelPack = std::move(modelPack);
    return programs;
}

GuardianSystem::GuardianSystem(GuardianPrograms programs, std::optional<uid_t> user, const stdfs::path& home)
    : testUser_(user ? nullptr : std::make_unique<quenlith::testing::TestUser>(home)),
      programs_(std::move(programs)),
      user_(testUser_ ? testUser_->uid() : *user),
      group_(testUser_ ? testUser_->gid() : static_cast<gid_t>(*user)) {
    if (!testUser_) {
        if (const auto identity = proc::identityOfUser(user_)) {
            group_ = identity->gid;
        }
    }
    std::string pattern = (stdfs::temp_directory_path() / "quenlith-guardian-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) {
        throw std::runtime_error("cannot create a temporary root");
    }
    root_ = pattern;
    stdfs::permissions(root_, stdfs::perms(0755));
    layout_ = platform::layout::Layout(root_, programs_.toolDirectory);
    // The product's group of this root goes with it, also when this test process dies first.
    holdProductGroup(layout_);
    install();
}

GuardianSystem::~GuardianSystem() {
    for (auto& child : children_) {
        if (!child.reaped()) {
            child.signal(SIGKILL);
            child.wait(std::chrono::seconds(5));
        }
    }
    stopSupervisor();
    // Said even where no test looks, so that a clash between tests is never read as the product's fault.
    for (const auto& line : foreignSignals()) {
        std::cerr << "GuardianSystem " << root_.string() << ": " << line << std::endl;
    }
    std::error_code ignored;
    stdfs::remove_all(root_, ignored);
    removeProductGroup(layout_);
}

std::vector<std::string> GuardianSystem::environment() const {
    std::vector<std::string> environment{"PATH=/usr/bin:/bin:/usr/sbin:/sbin", "QUENLITH_ROOT=" + root_.string(),
                                         "QUENLITH_TOOL_DIR=" + programs_.toolDirectory.string(),
                                         "QUENLITH_TEST_WALL_OFFSET_FILE=" + (root_ / "wall-offset-ms").string(),
                                         "QUENLITH_TEST_UPTIME_OFFSET_FILE=" + (root_ / "uptime-offset-ms").string(),
                                         "QUENLITH_TEST_UPTIME_HOLD_FILE=" + (root_ / "uptime-hold-ms").string(),
                                         "QUENLITH_TEST_CONTINUOUS_OFFSET_FILE=" + (root_ / "continuous-offset-ms").string(),
                                         "QUENLITH_TEST_MAPPING_REPORTS_REFUSED_FILE=" + (root_ / "mapping-reports-refused").string(),
                                         "QUENLITH_TEST_PROCESS_REPORTS_REFUSED_FILE=" + (root_ / "process-reports-refused").string(),
                                         "QUENLITH_TEST_SIGNAL_LOG=" + signalLog().string()};
    if (!programs_.modelPack.empty()) {
        // The fixture model runs on one thread with a small image: quick on a busy machine.
        environment.insert(environment.end(), {"QUENLITH_LLM_THREADS=1", "QUENLITH_IMG_TOKENS=64"});
    }
    return environment;
}

stdfs::path GuardianSystem::stateFolder() const { return layout_.resolve("/Library/Application Support/Quenlith"); }

stdfs::path GuardianSystem::projectionFile() const {
    return layout_.resolve("/Library/Application Support/Quenlith Status") / std::to_string(user_) / "session.json";
}

void GuardianSystem::install() {
    // The daemon judges this system's user only, never the programs of the tests beside it.
    judgeOnly(layout_, {user_});
    const auto trust = layout_.trustAnchors();
    makeFolders(trust.parent_path());
    stdfs::copy_file(programs_.trustFile, trust, stdfs::copy_options::overwrite_existing);
    stdfs::permissions(trust, stdfs::perms(0644));

    // The daemon's state folder, as the installer leaves it.
    makeFolders(stateFolder().parent_path());
    makeFolders(stateFolder(), stdfs::perms(0700));
    installDaemon(programs_.daemon);
    writeFile(layout_.resolve("/Library/LaunchDaemons/com.quenlith.policyd.plist"), readText(programs_.daemonPlist));
    installAgent();
    installModelPack();
    // The demo program gets bytes of its own after its image (the loader ignores them), so that only
    // this system's sessions name it even where a daemon judges every user.
    copyProgram(programs_.demoApplication, installedDemoApplication());
    std::ofstream(installedDemoApplication(), std::ios::binary | std::ios::app) << "\n" << root_.string() << "\n";

    // The test user's desktop session, in which the service manager runs the user's agents.
    const auto session = root_ / "run/user" / std::to_string(user_);
    makeFolders(session);
    if (::chown(session.c_str(), user_, group_) != 0) {
        throw std::runtime_error("cannot hand the session folder to the test user");
    }
    stdfs::permissions(session, stdfs::perms(0700));
    // Where the peers put their sockets.
    makeFolders(root_ / "peers");
    stdfs::permissions(root_ / "peers", stdfs::perms(01777));
    // Where the programs of the system note who signalled them; every user may append.
    writeFile(signalLog(), "");
    stdfs::permissions(signalLog(), stdfs::perms(0666));
}

void GuardianSystem::installDaemon(const stdfs::path& program) {
    copyProgram(program, layout_.resolve("/Library/PrivilegedHelperTools/com.quenlith.policyd"));
}

stdfs::path GuardianSystem::installedAgentBundle() const { return root_ / kAgentBundle; }

stdfs::path GuardianSystem::userHome() const {
    const auto home = layout_.resolveForUser(user_, "~");
    if (!home) {
        throw std::runtime_error(home.error());
    }
    return *home;
}

stdfs::path GuardianSystem::makeUserHome() {
    const auto home = userHome();
    makeFolders(home.parent_path());
    if (stdfs::create_directory(home)) {
        stdfs::permissions(home, stdfs::perms(0700));
        if (::chown(home.c_str(), user_, group_) != 0) {
            throw std::runtime_error("cannot hand " + home.string() + " to the test user");
        }
    }
    return home;
}

void GuardianSystem::installAgent() {
    const stdfs::path bundle = root_ / kAgentBundle;
    if (!programs_.agentBundle.empty()) {
        // The real agent's bundle as the build signed it (modes kept: the seal covers them).
        makeFolders(bundle.parent_path());
        stdfs::copy(programs_.agentBundle, bundle, stdfs::copy_options::recursive);
        if (programs_.agent.empty()) {
            // Given the root's product group as the installer gives it (the seal covers the mode, which
            // stays the one the build shipped).
            installAsProductProgram(bundle / "Contents/MacOS/QuenlithRuntime", layout_);
            return;
        }
        // Its test build in its place, sealed anew (the old seal and its ticket name the other program).
        stdfs::remove_all(bundle / "Contents/_CodeSignature");
        copyProgram(programs_.agent, bundle / "Contents/MacOS/QuenlithRuntime", executeOnly);
    } else {
        writeFile(bundle / "Contents/Info.plist", runtimeAgentInfoPlist);
        writeFile(bundle / "Contents/Library/LaunchAgents/com.quenlith.runtime.plist", runtimeAgentJobPlist);
        copyProgram(programs_.agent, bundle / "Contents/MacOS/QuenlithRuntime", executeOnly);
    }
    installAsProductProgram(bundle / "Contents/MacOS/QuenlithRuntime", layout_);
    programs_.sign(bundle, "com.quenlith.runtime");
}

void GuardianSystem::installModelPack() {
    if (programs_.modelPack.empty()) {
        return;
    }
    // The user's home and the application's folders down to the models, the user's own (0700).
    const auto home = makeUserHome();
    const auto models = layout_.resolveForUser(user_, "~/Library/Application Support/Quenlith/data/models");
    if (!models) {
        throw std::runtime_error(models.error());
    }
    std::vector<stdfs::path> folders;
    for (auto folder = home; const auto& part : models->lexically_relative(home)) {
        folder /= part;
        folders.push_back(folder);
    }
    for (const auto& folder : folders) {
        stdfs::create_directory(folder);
        stdfs::permissions(folder, stdfs::perms(0700));
        if (::chown(folder.c_str(), user_, group_) != 0) {
            throw std::runtime_error("cannot hand " + folder.string() + " to the test user");
        }
    }
    for (const auto& entry : stdfs::directory_iterator(programs_.modelPack)) {
        if (!entry.is_regular_file()) {
            continue;
        }
        const auto file = *models / entry.path().filename();
        stdfs::copy_file(entry.path(), file, stdfs::copy_options::overwrite_existing);
        stdfs::permissions(file, stdfs::perms(0600));
        if (::chown(file.c_str(), user_, group_) != 0) {
            throw std::runtime_error("cannot hand " + file.string() + " to the test user");
        }
    }
}

void GuardianSystem::startSupervisor() {
    proc::ChildOptions options;
    options.environment = environment();
    options.output = proc::ChildOutput::inherit;
    const auto log = root_ / "supervisor.log";
    auto child = proc::spawnChild("/bin/sh", {"-c", "exec \"$0\" 2>>\"$1\" >>\"$1\"",
                                              (programs_.toolDirectory / "quenlith-supervisor").string(), log.string()},
                                  options);
    if (!child) {
        throw std::runtime_error("cannot start the supervisor");
    }
    supervisor_ = std::move(*child);
    // Without the daemon's definition (a system before its first installation) the supervisor is up
    // once it answers.
    const bool daemonDefined = stdfs::exists(layout_.resolve("/Library/LaunchDaemons/com.quenlith.policyd.plist"));
    const auto up = [&] {
        return daemonDefined ? stdfs::exists(layout_.serviceSocket("com.quenlith.policyd"))
                             : launchctl({"print", "system"}).terminationStatus() == 0;
    };
    if (!eventually(up, std::chrono::seconds(10), std::chrono::milliseconds(10))) {
        throw std::runtime_error("the supervisor did not open the daemon's socket:\n" + supervisorLog());
    }
}

void GuardianSystem::stopSupervisor() {
    if (supervisor_ && !supervisor_->reaped()) {
        supervisor_->signal(SIGTERM);
        if (!supervisor_->wait(std::chrono::seconds(15))) {
            supervisor_->signal(SIGKILL);
            supervisor_->wait(std::chrono::seconds(5));
        }
    }
}

std::string GuardianSystem::supervisorLog() const { return readText(root_ / "supervisor.log"); }

proc::ChildResult GuardianSystem::launchctl(const std::vector<std::string>& arguments) const {
    proc::ChildOptions options;
    options.environment = environment();
    options.output = proc::ChildOutput::capture;
    options.timeLimit = std::chrono::seconds(30);
    return proc::runChild(programs_.toolDirectory / "launchctl", arguments, options);
}

pid_t GuardianSystem::daemonPid() const {
    const auto result = launchctl({"print", "system/com.quenlith.policyd"});
    const auto at = result.output.find("\tpid = ");
    if (result.terminationStatus() != 0 || at == std::string::npos) {
        return 0;
    }
    return static_cast<pid_t>(std::stol(result.output.substr(at + 7)));
}

std::shared_ptr<RemotePeer> GuardianSystem::startPeer(const stdfs::path& program, const std::string& name,
                                                      std::optional<uid_t> uid) {
    // In a folder of its own, which the peer makes for itself.
    const auto socket = root_ / "peers" / (name + "-" + std::to_string(++peers_)) / "peer.sock";
    proc::ChildOptions options;
    options.environment = environment();
    options.output = proc::ChildOutput::inherit;
    options.workingDirectory = "/";
    stdfs::path executable = program;
    if (uid && *uid != 0) {
        options.identity = identityOf(*uid);
        // The build folder may be private (a checkout in a home folder of mode 0700): a program that
        // runs as another user runs from a copy in the root.
        // Installed as the product installs a program a user runs: only then does its exec give it the
        // product's group, without which Guardian takes no process of a user for one of ours.
        executable = root_ / "programs" / program.filename();
        if (!stdfs::exists(executable)) {
            copyProgram(program, executable);
            installAsProductProgram(executable, layout_);
        }
    }
    auto child = proc::spawnChild(executable, {"--socket", socket.string()}, options);
    if (!child) {
        throw std::runtime_error("cannot start " + program.string());
    }
    children_.push_back(std::move(*child));
    return RemotePeer::attach(socket);
}

std::shared_ptr<RemotePeer> GuardianSystem::agent(std::chrono::milliseconds deadline) {
    return RemotePeer::attach(layout_.userServiceSocket(user_, "com.quenlith.runtime"), deadline);
}

std::vector<pid_t> GuardianSystem::agentProcesses() const {
    const auto executable = root_ / kAgentBundle / "Contents/MacOS/QuenlithRuntime";
    std::vector<pid_t> pids;
    for (const auto& [pid, image] : runningImages()) {
        if (image == executable) {
            pids.push_back(pid);
        }
    }
    return pids;
}

void GuardianSystem::enrollUser() {
    const auto transaction = stateFolder() / ".service-transaction";
    stdfs::create_directory(transaction);
    stdfs::permissions(transaction, stdfs::perms(0700));
    struct stat st {};
    if (::stat(transaction.c_str(), &st) != 0) {
        throw std::runtime_error("cannot create the service-transaction folder");
    }
    auto lifecycle = startPeer(programs_.lifecyclePeer, "lifecycle");
    auto link = lifecycle->link(std::chrono::seconds(15));
    if (link.hello().result() != "ok") {
        throw std::runtime_error("the daemon refused the lifecycle client's hello");
    }
    // A daemon still recovering its store answers "busy": asked again (a new request) a little later.
    const auto enroll = [&] {
        return link.send<policy::PolicyOperationResultV1>(
            S::enrollInitialController,
            Messages::enrollment(user_, Messages::newRequestID(), static_cast<std::uint64_t>(st.st_dev),
                                 static_cast<std::uint64_t>(st.st_ino)));
    };
    auto enrolled = enroll();
    for (int attempt = 0; enrolled.result() == "busy" && attempt < 40; ++attempt) {
        std::this_thread::sleep_for(std::chrono::milliseconds(125));
        enrolled = enroll();
    }
    if (enrolled.result() != "ok") {
        throw std::runtime_error("the daemon refused the enrolment: " + enrolled.result());
    }
    stdfs::remove(transaction);
    // The transaction is over once its folder is gone; the daemon notices and is ready. Once ready it
    // is idle and may end between two polls (or just after answering one); like the product's clients,
    // connect again and ask anew.
    const auto ready = [&] {
        try {
            return link.status().health() == "ready";
        } catch (const std::runtime_error&) {
            try {
                link = lifecycle->link(std::chrono::seconds(15));
                link.hello();
            } catch (const std::runtime_error&) {
                // Tried again at the next poll.
            }
            return false;
        }
    };
    if (!eventually(ready, std::chrono::seconds(15), std::chrono::milliseconds(200))) {
        throw std::runtime_error("the daemon did not become ready after the enrolment");
    }
    link.close();
}

proc::Child GuardianSystem::startAsUser(const stdfs::path& program, const std::vector<std::string>& arguments,
                                        proc::ChildOutput output) {
    proc::ChildOptions options;
    options.environment = environment();
    options.output = output;
    options.workingDirectory = "/";
    options.identity = identityOf(user_);
    auto child = proc::spawnChild(program, arguments, options);
    if (!child) {
        throw std::runtime_error("cannot start " + program.string());
    }
    return std::move(*child);
}

std::vector<std::string> GuardianSystem::foreignSignals() const {
    std::vector<std::string> foreign;
    std::ifstream log(signalLog());
    const pid_t supervisor = supervisor_ ? supervisor_->pid() : -1;
    for (std::string line; std::getline(log, line);) {
        const auto senderAt = line.find(" sender=");
        const auto commandAt = line.find(" command=");
        if (senderAt == std::string::npos || commandAt == std::string::npos) {
            continue;
        }
        const auto sender = static_cast<pid_t>(std::atol(line.c_str() + senderAt + 8));
        const std::string command = line.substr(commandAt + 9);
        // The kernel, this test, this system's supervisor, or a program installed under this root.
        if (sender == 0 || sender == ::getpid() || sender == supervisor || command.find(root_.string()) != std::string::npos) {
            continue;
        }
        const auto root = rootOfProcess(sender);
        foreign.push_back(line.substr(0, senderAt) + ": sent by pid " + std::to_string(sender) + " (" + command +
                          "), which is neither this system's daemon nor this test" +
                          (root.empty() ? std::string() : "; it runs for the root " + root));
    }
    return foreign;
}

std::vector<std::string> GuardianSystem::signalsTo(pid_t pid) const {
    std::vector<std::string> lines;
    std::ifstream log(signalLog());
    const std::string prefix = "pid=" + std::to_string(pid) + " ";
    for (std::string line; std::getline(log, line);) {
        if (line.starts_with(prefix)) {
            lines.push_back(line);
        }
    }
    return lines;
}

std::vector<std::string> GuardianSystem::otherGuardiansOfThisUser() const {
    std::vector<std::string> others;
    for (const auto& [pid, image] : runningImages()) {
        if (image.filename().string().rfind("com.quenlith.policyd", 0) != 0) {
            continue;
        }
        const auto root = rootOfProcess(pid);
        if (root.empty() || stdfs::path(root) == root_) {
            continue;
        }
        const auto status = platform::layout::Layout(root).resolve("/Library/Application Support/Quenlith Status") /
                            std::to_string(user_);
        std::error_code ec;
        if (stdfs::exists(status, ec)) {
            others.push_back("the Guardian of " + root + " (pid " + std::to_string(pid) + ") keeps a status for uid " +
                             std::to_string(user_));
        }
    }
    return others;
}

} // namespace quenlith::testing::guardian

/*
 * Prepares a machine root for one trial of an operation, runs the sweep driver there as a process
 * that can be killed, and reads back what the run left. The signed programs are made once per test
 * process and copied into each trial, so digests of different trials can be compared. The
 * constructor lays out the prior state and the package before it starts the supervisor. After that
 * drive() may run several times on the same root, typically a killed run and then a recovery, and
 * its logs grow across those runs. The remaining methods inspect the files, the loaded job and the
 * logs.
 */
#include "support/product_group.hpp"
#include "sweep_trial.hpp"

#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "platform/codesign/signer.hpp"
#include "platform/codesign/signing_identity.hpp"
#include "platform/proc/child_process.hpp"
#include "policy_lifecycle/policy_product_tree.hpp"
#include "policy_lifecycle/policy_transaction_files.hpp"
#include "policy_shared/domain/policy_record.hpp"
#include "policyd/session_runtime/policy_store.hpp"

namespace quenlith::testing::guardian::sweep {

namespace stdfs = std::filesystem;
namespace proc = platform::proc;
namespace codesign = platform::codesign;
namespace PolicyProductTree = lifecycle::PolicyProductTree;
using lifecycle::PolicyTransactionFiles;

namespace {

// Relative on purpose: joined to the system's root with "/", a path with a leading slash would
// replace the root. kNestedRuntime is relative to an application bundle instead.
constexpr const char* kApplication = "opt/Quenlith.app";
constexpr const char* kRuntimeFolder = "var/lib/Quenlith Runtime";
constexpr const char* kRuntime = "var/lib/Quenlith Runtime/QuenlithRuntime.app";
constexpr const char* kNestedRuntime = "Contents/Helpers/QuenlithRuntime.app";

// A file that cannot be opened reads as empty text, so driverErrors() is empty before the first
// drive.
std::string readText(const stdfs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// The temporary stream is closed at the end of its statement, and the mode is set afterwards, so
// the umask has no say in it.
void writeText(const stdfs::path& path, const std::string& text, stdfs::perms mode) {
    stdfs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
    stdfs::permissions(path, mode);
}

// The values go in unescaped, so they must hold no XML markup characters.
std::string infoPlist(const std::string& identifier, const std::string& executable, int build) {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<dict>\n"
           "\t<key>CFBundleIdentifier</key>\n\t<string>" + identifier + "</string>\n"
           "\t<key>CFBundleExecutable</key>\n\t<string>" + executable + "</string>\n"
           "\t<key>CFBundleName</key>\n\t<string>" + executable + "</string>\n"
           "\t<key>CFBundleVersion</key>\n\t<string>" + std::to_string(build) + "</string>\n</dict>\n</plist>\n";
}

// `info` is given for the bare daemon program only; the bundles have their Info.plist on disk. A
// failure throws, so no trial starts from a program left unsigned.
void sign(const stdfs::path& path, const codesign::SigningIdentity& identity, const std::string& identifier,
          std::optional<std::string> info = std::nullopt, std::optional<std::int64_t> time = std::nullopt) {
    codesign::SigningOptions options;
    options.identifier = identifier;
    options.infoPlist = std::move(info);
    options.signingTime = time;
    options.force = true;
    if (auto signed_ = codesign::signCode(path, identity, options); !signed_) {
        throw std::runtime_error("cannot sign " + path.string() + ": " + signed_.error().message);
    }
}

// A small signed application bundle of `build` carrying a runtime agent bundle of the same build.
void makeProduct(const stdfs::path& application, int build, const codesign::SigningIdentity& identity) {
    // Works from the inside out: the nested runtime is complete and signed before the application
    // around it is, so nothing inside the application changes after its own signature. The path
    // must be new, since copy_file throws when its target exists.
    const auto runtime = application / kNestedRuntime;
    writeText(runtime / "Contents/Info.plist", infoPlist("com.quenlith.runtime", "QuenlithRuntime", build),
              stdfs::perms(0644));
    stdfs::create_directories(runtime / "Contents/MacOS");
    stdfs::copy_file("/bin/true", runtime / "Contents/MacOS/QuenlithRuntime");
    // The programs a user runs are set-group-ID and execute-only, as the product ships them.
    quenlith::testing::shipAsProductProgram(runtime / "Contents/MacOS/QuenlithRuntime");
    sign(runtime, identity, "com.quenlith.runtime");
    writeText(application / "Contents/Info.plist", infoPlist("com.quenlith.app", "Quenlith", build), stdfs::perms(0644));
    stdfs::create_directories(application / "Contents/MacOS");
    stdfs::copy_file("/bin/true", application / "Contents/MacOS/Quenlith");
    quenlith::testing::shipAsProductProgram(application / "Contents/MacOS/Quenlith");
    sign(application, identity, "com.quenlith.app");
}

// What every trial copies: the daemon without its symbols signed as the daemon, the candidate (the
// same program signed again at another time, so its bytes differ), and the prior and candidate
// product bundles. Made once per test process.
struct SweepPrograms {
    stdfs::path folder;
    stdfs::path daemon, candidate, priorProduct, candidateProduct;

    SweepPrograms() {
        ::umask(022); // signatures and copies get the modes the inventory accepts
        // mkdtemp replaces the X's in place, so afterwards `pattern` holds the real path. It makes
        // the folder with mode 0700, which would keep other users out until the mode is widened
        // below.
        std::string pattern = (stdfs::temp_directory_path() / "quenlith-sweep-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) {
            throw std::runtime_error("cannot create the sweep's program folder");
        }
        folder = pattern;
        stdfs::permissions(folder, stdfs::perms(0755));
        const auto guardian = GuardianPrograms::ofThisBuild();
        const auto identity = codesign::parseSigningIdentity(readText(guardian.signingIdentity));
        if (!identity) {
            throw std::runtime_error("cannot read the build's signing identity");
        }
        daemon = folder / "prior/com.quenlith.policyd";
        candidate = folder / "candidate/com.quenlith.policyd";
        stdfs::create_directories(daemon.parent_path());
        stdfs::create_directories(candidate.parent_path());
        // The daemon is stripped once and the candidate copied from the result, so the two differ
        // only by what signing adds. objcopy does not make the target's folder, hence the
        // directories first.
        if (proc::runChild("/usr/bin/objcopy", {"--strip-all", guardian.daemon.string(), daemon.string()})
                .terminationStatus() != 0) {
            throw std::runtime_error("objcopy could not strip the daemon");
        }
        stdfs::copy_file(daemon, candidate);
        const auto info = readText(SWEEP_DAEMON_INFO_PLIST);
        sign(daemon, *identity, "com.quenlith.policyd", info, 1700000000);
        sign(candidate, *identity, "com.quenlith.policyd", info, 1700000600);
        // With equal bytes, the daemon digest in a SweepState could not tell a finished update
        // from a rolled back one.
        if (*PolicyTransactionFiles::sha256(daemon) == *PolicyTransactionFiles::sha256(candidate)) {
            throw std::runtime_error("the candidate daemon has the prior's bytes");
        }
        priorProduct = folder / "prior/Quenlith.app";
        candidateProduct = folder / "candidate/Quenlith.app";
        // Both products run copies of /bin/true; the builds 11 and 12 in their Info.plist files
        // are what sets the prior tree apart from the candidate.
        makeProduct(priorProduct, 11, *identity);
        makeProduct(candidateProduct, 12, *identity);
    }
    ~SweepPrograms() {
        // The overload with an error code keeps a failed removal from throwing out of the
        // destructor.
        std::error_code ignored;
        stdfs::remove_all(folder, ignored);
    }
};

// Built on the first call and destroyed at process exit. If the constructor throws, the next call
// tries again.
const SweepPrograms& programs() {
    static const SweepPrograms made;
    return made;
}

// Nothing is overwritten: a file already at the target makes the copy throw, so callers clear the
// target first.
void copyTree(const stdfs::path& from, const stdfs::path& to) {
    stdfs::create_directories(to.parent_path());
    stdfs::copy(from, to, stdfs::copy_options::recursive);
}

// Three outcomes stay distinct: no value for an absent file, the digest, or "unreadable" for one
// that is there but cannot be hashed. symlink_status does not follow links, so a dangling link
// counts as present.
std::optional<std::string> fileDigest(const stdfs::path& path) {
    if (!stdfs::exists(stdfs::symlink_status(path))) {
        return std::nullopt;
    }
    auto d = PolicyTransactionFiles::sha256(path);
    return d ? std::optional<std::string>(*d) : std::optional<std::string>("unreadable");
}

std::optional<std::string> treeDigest(const stdfs::path& path) {
    if (!stdfs::exists(stdfs::symlink_status(path))) {
        return std::nullopt;
    }
    auto d = PolicyProductTree::treeDigest(path);
    return d ? std::optional<std::string>(*d) : std::optional<std::string>("unreadable");
}

// A file that does not exist yet gives an empty list, and the newline ending the last line adds no
// empty entry.
std::vector<std::string> lines(const stdfs::path& file) {
    std::vector<std::string> out;
    std::ifstream in(file);
    for (std::string line; std::getline(in, line);) {
        out.push_back(line);
    }
    return out;
}

} // namespace

// Shows the first 8 characters of each digest and "-" for an absent file, as in "daemon=1a2b3c4d
// plist=- ... loaded=1". An unreadable file therefore shows as "unreadab".
std::string describe(const SweepState& s) {
    std::string out;
    auto show = [&](const char* name, const std::optional<std::string>& d) {
        out += std::string(name) + "=" + (d ? d->substr(0, 8) : std::string("-")) + " ";
    };
    show("daemon", s.daemon), show("plist", s.plist), show("primary", s.primary), show("mirror", s.mirror);
    show("app", s.application), show("runtime", s.runtime);
    return out + "loaded=" + (s.loaded ? "1" : "0");
}

SweepTrial::SweepTrial(const SweepOperation& operation) : operation_(operation) {
    const auto& made = programs();
    // Grandchildren of a killed driver (its launchctl) are reaped here.
    ::prctl(PR_SET_CHILD_SUBREAPER, 1);
    auto guardian = GuardianPrograms::ofThisBuild();
    // Only this copy of the program list is changed: the system installs the shared stripped
    // daemon, whose digest is the same in each trial of this process.
    guardian.daemon = made.daemon;
    // The driver enrols and leases for the test's user (told in SWEEP_CONTROLLER): one account of this
    // test process for every trial, since the states the trials end in are compared with each other.
    system_ = std::make_unique<GuardianSystem>(guardian, processTestUser().uid());
    const auto& root = system_->root();
    const auto& layout = system_->layout();
    const std::string kind = operation.operation;
    const bool install = kind == "install";
    // The prior application is there when the package brings a product or the operation names a
    // scope. With no product and scope "-", the trial has just the daemon and its runtime.
    const bool productPrior = operation.product || std::string(operation.scope) != "-";

    if (install) {
        // A machine the product was never installed on: no Guardian, no runtime agent, no product group
        // (the installer makes its own and takes none it finds).
        stdfs::remove(layout.resolve("/Library/PrivilegedHelperTools/com.quenlith.policyd"));
        stdfs::remove(layout.resolve("/Library/LaunchDaemons/com.quenlith.policyd.plist"));
        stdfs::remove_all(root / kRuntimeFolder);
        quenlith::testing::forgetProductGroup(layout);
    } else if (kind == "corrupt_state_repair") {
        // Both slots get the same cut-off JSON, so neither can be parsed in place of the other.
        for (const char* slot : {"Policy.json", "Policy.mirror.json"}) {
            writeText(system_->stateFolder() / slot, "{\"record\":", stdfs::perms(0600));
        }
    } else {
        policyd::PolicyStore store(system_->stateFolder());
        if (!store.commit(policy::PolicyRecord::initial(system_->user()))) {
            throw std::runtime_error("cannot write the prior record");
        }
    }
    if (!install) {
        // The runtime agent of the same bytes in every trial (the system's own is signed anew each time).
        stdfs::remove_all(root / kRuntime);
        copyTree(made.priorProduct / kNestedRuntime, root / kRuntime);
        if (productPrior) {
            copyTree(made.priorProduct, root / kApplication);
        }
    }

    // The driver is given resources_ and derives the same folder itself: "Candidate" below it with
    // a product, resources_ itself without. The two must agree.
    resources_ = root / "package";
    const auto candidates = operation.product ? resources_ / "Candidate" : resources_;
    stdfs::create_directories(candidates);
    // A same-byte repair must be offered the bytes already installed; the other operations get the
    // candidate, whose digest differs.
    stdfs::copy_file(kind == "active_same_byte_repair" ? made.daemon : made.candidate, candidates / "com.quenlith.policyd");
    writeText(candidates / "com.quenlith.policyd.plist", readText(guardian.daemonPlist), stdfs::perms(0644));
    if (operation.product) {
        copyTree(made.candidateProduct, candidates / "Quenlith.app");
    }
    logs_ = root / "sweep-logs";
    // Needed before the first drive: the shell and the driver create the log files in it but not
    // the folder.
    stdfs::create_directories(logs_);

    // Started last, once the prior files and the package are in place, so the daemon never sees a
    // half-prepared root.
    system_->startSupervisor();
    if (!install) {
        // The prior daemon runs, as on a machine in use.
        system_->launchctl({"kickstart", "system/com.quenlith.policyd"});
    }
}

SweepTrial::~SweepTrial() = default;

// There are two ways to end a run early. killAt counts journal writes inside the driver, which
// kills itself right after that write (0 never does); killAfter kills it from here if it is still
// running after that time.
DriverEnd SweepTrial::drive(const std::string& mode, int killAt, std::optional<std::chrono::milliseconds> killAfter) {
    proc::ChildOptions options;
    auto environment = system_->environment();
    // The driver parses this as a decimal number and falls back to 0 without it, which would not
    // match the user of the prior record.
    environment.push_back("SWEEP_CONTROLLER=" + std::to_string(system_->user()));
    // Holds a phase name: the driver kills itself just before the authority records that phase. It
    // applies to each drive for as long as the field is set, recovery runs included.
    if (!killBeforeTelling_.empty()) {
        environment.push_back("SWEEP_KILL_BEFORE_TELLING=" + killBeforeTelling_);
    }
    options.environment = std::move(environment);
    // A session of its own makes the child the leader of a new process group, so the group's id is
    // its pid and the kills below reach its tools but not this test.
    options.newSession = true;
    options.workingDirectory = "/";
    const auto started = std::chrono::steady_clock::now();
    // "sweep" becomes $0 and the log path $1; after the shift, "$@" is the driver's command line.
    // exec puts the driver in the shell's place, so the pid and the end seen here are the driver's
    // own. Standard error is appended, which keeps the messages of earlier drives.
    auto child = proc::spawnChild("/bin/sh",
                                  {"-c", "log=$1; shift; exec \"$@\" 2>>\"$log\"", "sweep", (logs_ / "driver.log").string(),
                                   SWEEP_DRIVER, mode, std::to_string(killAt), operation_.operation,
                                   operation_.product ? "1" : "0", operation_.scope, resources_.string(), logs_.string()},
                                  options);
    if (!child) {
        throw std::runtime_error("cannot start the sweep driver");
    }
    const pid_t group = child->pid();
    auto exit = child->wait(killAfter);
    if (!exit) {
        ::kill(-group, SIGKILL);
        // The driver may have finished between the timeout and the signal; this wait then reports
        // its ordinary end.
        exit = child->wait();
    }
    // What the killed run left running in its group (a tool it ran) ends too.
    ::kill(-group, SIGKILL);
    // Orphans of the group have become children of this process, the subreaper, and are collected
    // until waitpid finds none left; an interrupted call is repeated. The authority's recording
    // child has left the group, so it is neither killed nor awaited here and can finish its entry.
    while (::waitpid(-group, nullptr, 0) > 0 || errno == EINTR) {
    }
    DriverEnd end;
    end.took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
    // Covers a kill from here and one the driver raised itself. An end by some other signal sets
    // neither `killed` nor `status`.
    if (exit && !exit->exited && exit->signal == SIGKILL) {
        end.killed = true;
    } else if (exit && exit->exited) {
        end.status = exit->status;
    }
    return end;
}

SweepState SweepTrial::state() const {
    const auto& layout = system_->layout();
    SweepState s;
    s.daemon = fileDigest(layout.resolve("/Library/PrivilegedHelperTools/com.quenlith.policyd"));
    s.plist = fileDigest(layout.resolve("/Library/LaunchDaemons/com.quenlith.policyd.plist"));
    s.primary = fileDigest(system_->stateFolder() / "Policy.json");
    s.mirror = fileDigest(system_->stateFolder() / "Policy.mirror.json");
    s.application = treeDigest(system_->root() / kApplication);
    s.runtime = treeDigest(system_->root() / kRuntime);
    // launchctl's print succeeding means the job is loaded, not that its daemon is running.
    s.loaded = system_->launchctl({"print", "system/com.quenlith.policyd"}).terminationStatus() == 0;
    return s;
}

// True while the state folder still has its transaction entry or opt has an install folder. The
// opt folder must exist, since this iterator throws otherwise.
bool SweepTrial::leftovers() const {
    if (stdfs::exists(stdfs::symlink_status(system_->stateFolder() / ".service-transaction"))) {
        return true;
    }
    for (const auto& entry : stdfs::directory_iterator(system_->root() / "opt")) {
        if (entry.path().filename().string().starts_with(".Quenlith-install-")) {
            return true;
        }
    }
    return false;
}

// Returns full paths, so a failing test can name the files. ".transaction-x.tmp" counts, but
// ".transaction-x" does not, and neither does a ".Quenlith-install-" folder, which leftovers()
// looks for.
std::vector<std::string> SweepTrial::strayTemporaries() const {
    const auto& layout = system_->layout();
    std::vector<std::string> found;
    for (const auto& folder : {layout.resolve("/Library/PrivilegedHelperTools"), layout.resolve("/Library/LaunchDaemons"),
                               system_->stateFolder(), system_->root() / "opt", system_->root() / kRuntimeFolder}) {
        // A folder that is gone, as after a removal, only ends its own turn: the error is fresh
        // for each folder.
        std::error_code ec;
        for (auto it = stdfs::directory_iterator(folder, ec); !ec && it != stdfs::directory_iterator(); it.increment(ec)) {
            const auto name = it->path().filename().string();
            if ((name.starts_with(".quenlith-") || name.starts_with(".transaction-")) && name.ends_with(".tmp")) {
                found.push_back(it->path().string());
            }
        }
    }
    return found;
}

// A lease that cannot be loaded counts as left, so damage is not taken for a finished cleanup. No
// lease, or one in another phase, gives false.
bool SweepTrial::cleanupLeaseLeft() const {
    policyd::PolicyStore store(system_->stateFolder());
    const auto lease = store.loadMaintenanceLease();
    return !lease || (*lease && (*lease)->phase == policy::PolicyMaintenancePhase::cleanupAuthorized);
}

// Only asks for a start; the result is dropped, so a caller must check the daemon by other means.
void SweepTrial::kickDaemon() const { (void)system_->launchctl({"kickstart", "system/com.quenlith.policyd"}); }

// These logs cover all drives of the trial in order, since the driver appends. Each journal line
// starts with the mode, "run" or "recover", which tells the runs apart.
std::vector<std::string> SweepTrial::authorityCalls() const { return lines(logs_ / "authority.log"); }
std::vector<std::string> SweepTrial::journalWrites() const { return lines(logs_ / "journal.log"); }
std::string SweepTrial::driverErrors() const { return readText(logs_ / "driver.log"); }

} // namespace quenlith::testing::guardian::sweep

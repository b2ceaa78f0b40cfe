#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "installed_files.hpp"
#include "guardian_system.hpp"
#include "platform/layout/layout.hpp"
#include "support/test_user.hpp"
#include "support/user_mounts.hpp"
#include "platform/proc/child_process.hpp"
#include "remote_peer.hpp"

namespace quenlith::testing::product {

// The product's packages of this build, built once by the project's package builder from test
// bundles: the application is the signed test peer (so a test can drive it as the controller), the
// runtime agent inside it the unsigned test peer in a signed bundle.
struct ProductPackages {
    std::filesystem::path folder;
    std::filesystem::path first;   // application build 100
    std::filesystem::path updateA; // build 101, resource "a"
    std::filesystem::path updateB; // build 101, resource "b": the same build, other bytes
    std::filesystem::path removal; // the product removal package
    std::filesystem::path service; // a service-only package: the daemon run as the lifecycle client
    // The product as the build ships it (application bundle assembled by the project's bundle builder,
    // with its platform files, removal package and product identity; the shipped daemon), its
    // application's program the maintenance program of the end-to-end tests.
    std::filesystem::path whole;

    // The packages of this build's programs, built when they are not there yet; throws with the
    // builder's output when one fails.
    static ProductPackages build();
};

inline bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// The digests of what a product transaction installs (application, runtime agent, daemon, plist) as a
// package's expanded scripts carry them.
std::vector<std::string> candidateState(const std::filesystem::path& scripts);

// Every path under a machine's root but the supervisor's log, which it writes all along.
std::set<std::string> machineFiles(const std::filesystem::path& root);
// What differs between two listings of machineFiles, in words ("+ added", "- gone", a line each).
std::string changedFiles(const std::set<std::string>& before, const std::set<std::string>& after);

// The daemon notices the end of a transaction a moment after it, and an idle daemon ends itself: asks
// anew, on a new connection when the last one went, until it says "ready" (15 s at most).
bool waitForReady(guardian::RemotePeer& peer);

// A removal the application asked the daemon for: the removal package expanded under the root (its
// tool at "Scripts/QuenlithProductLifecycle"), and the application with the connection it asked on.
struct RemovalRequest {
    std::filesystem::path expanded;
    std::shared_ptr<guardian::RemotePeer> application;
    std::optional<guardian::DaemonLink> link;
};

// A machine of its own under a temporary QUENLITH_ROOT: trust anchors, the system's state folder, the
// console user's seat and login session, its home folder, and the service supervisor with no job yet.
// The console user is an account of this machine alone (see TestUser). The product is not installed.
// Everything goes with the object.
class ProductMachine {
public:
    uid_t user() const { return user_.uid(); }
    gid_t group() const { return user_.gid(); }

    // `trusted`: the machine already trusts the build's anchors (a machine that never had the product
    // trusts none).
    explicit ProductMachine(bool trusted = true);
    ~ProductMachine();
    ProductMachine(const ProductMachine&) = delete;
    ProductMachine& operator=(const ProductMachine&) = delete;

    const std::filesystem::path& root() const { return root_; }
    const platform::layout::Layout& layout() const { return layout_; }
    std::vector<std::string> environment() const;
    std::string supervisorLog() const;

    // The package installer as an administrator runs it (from a shell that ends with it); its status
    // and output.
    platform::proc::ChildResult install(const std::filesystem::path& package) const;
    // The same, started in the background in a session of its own (output captured): the child is the
    // shell that runs the installer.
    platform::proc::Child startInstall(const std::filesystem::path& package) const;
    // A stand-in tool of the build with these arguments, as root.
    platform::proc::ChildResult tool(const std::string& name, const std::vector<std::string>& arguments) const;
    // A program as root with the machine's environment; its status and output.
    platform::proc::ChildResult run(const std::filesystem::path& program, const std::vector<std::string>& arguments) const;
    // A program as root with the machine's environment, in a session of its own.
    platform::proc::Child start(const std::filesystem::path& program, const std::vector<std::string>& arguments,
                                platform::proc::ChildOutput output = platform::proc::ChildOutput::capture) const;

    // The installed application, started as the console user; reached through its peer socket. With
    // `installedTools` it runs the tools the product installed (no tool folder of the build's named).
    std::shared_ptr<guardian::RemotePeer> startApplication(bool installedTools = false);
    // The installed application asks the daemon for the removal of its own bundled package's
    // declaration (`packages.removal`) with `scope`; test failures say what went wrong.
    RemovalRequest requestRemoval(const ProductPackages& packages, const char* scope);
    // The application's process, if it runs, and what the last one started wrote to standard error.
    std::optional<pid_t> applicationPid() const;
    std::string applicationLog() const;

    // The same digests as installed ("missing" for what is not there).
    std::vector<std::string> productState() const;
    // What a transaction left beside the installed product (its folder, staging folders, temporaries
    // beside the bundles and the daemon's files): nothing, once it is finished.
    std::vector<std::string> transactionLeftovers() const;

    // Installed paths, mapped under the root.
    std::filesystem::path application() const;
    std::filesystem::path runtime() const;
    std::filesystem::path daemon() const;
    std::filesystem::path daemonPlist() const;
    std::filesystem::path stateFolder() const;
    std::filesystem::path transactionFolder() const { return stateFolder() / ".service-transaction"; }
    std::filesystem::path home() const;

    // The group the product made for its programs under this root, while it is on the machine (its
    // record names it).
    std::optional<std::string> productGroup() const;
    // Any group of the product's name for this root (the product's or not), with who belongs to it.
    std::optional<std::string> groupOfTheProductsName() const;

    // `folder` of the root (as this system names it: "/opt", "/var/lib") on a file system of its own: a tmpfs
    // of root's in `mounts`, the namespace the test made before the machine, holding what the folder
    // held, with `flags` (MS_NOSUID, ...). The supervisor starts again inside it. Unmounted with the
    // machine. Throws with the reason when it cannot be made.
    void ownFileSystem(PrivateMounts& mounts, const std::string& folder, unsigned long flags = 0);

    // The machine trusts the build's anchors (again, after a product removal took them).
    void trust();
    // The service supervisor: stopped (a machine whose service manager is not up), and started again.
    void stopSupervisor();
    void startSupervisor();

private:

    // Made first and removed last: the account outlives every process of the machine.
    TestUser user_;
    std::filesystem::path root_;
    platform::layout::Layout layout_;
    std::optional<platform::proc::Child> supervisor_;
    std::vector<platform::proc::Child> children_;
    int peers_ = 0;
    std::optional<std::filesystem::path> applicationLog_;
    std::vector<std::filesystem::path> mounted_;
};

using guardian::readText;

// The tests of the product's packages: the packages of this build, built once (skipped without root or
// an installer signing identity).
class ProductPackagesTest : public ::testing::Test {
protected:
    static void SetUpTestSuite();
    static void TearDownTestSuite() { packages_.reset(); }
    void SetUp() override;

    const ProductPackages& packages() const { return *packages_; }

private:
    static inline std::optional<ProductPackages> packages_;
    static inline std::string buildError_;
};

} // namespace quenlith::testing::product

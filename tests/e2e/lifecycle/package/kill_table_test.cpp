// The promise of the product's packages: whatever stops an installation, running the same package again
// finishes it. Over the real installer, daemon and lifecycle tool, a first installation, an update and
// a removal are killed at each step the tool reports (the installer alone, its whole process group, or
// the lifecycle tool alone), and one more run of the same package must succeed with no new approval and
// leave exactly what the outcome needs: the product (or, after a removal, nothing of it), no
// transaction, staging folder or temporary, nothing of the installer's but its receipts, and no process
// of the killed run. Also: a machine whose service manager is not up, and packages cut short.
//
// Each step is killed one way, the ways taking turns from step to step (QUENLITH_KILL_TABLE=all kills
// every step all three ways). Each step is a test of its own: the whole table in one test outlasts a
// test's time limit on a busy machine.
#include <dirent.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <iostream>
#include <set>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "platform/proc/process_stat.hpp"
#include "product_machine.hpp"

namespace quenlith::testing::product {
namespace {

namespace stdfs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

enum class Kill { installer, group, tool };

const char* nameOf(Kill way) {
    switch (way) {
    case Kill::installer:
        return "the installer";
    case Kill::group:
        return "the installer's process group";
    case Kill::tool:
        return "the lifecycle tool";
    }
    return "?";
}

// The phases each operation's journal goes through, in order ("apply": the apply step's start).
const std::vector<const char*> kInstallPhases = {"preparing",         "prepared",      "apply",
                                                 "candidate_installed", "candidate_healthy", "app_installed",
                                                 "verified",          "committed",     "cleaned"};
const std::vector<const char*> kUpdatePhases = {"preparing",         "prepared",          "apply",
                                                "prior_stopped",     "candidate_installed", "candidate_healthy",
                                                "app_installed",     "verified",          "committed",
                                                "cleaned"};
const std::vector<const char*> kRemovalPhases = {"preparing",     "prepared",        "apply",
                                                 "prior_stopped", "payload_removed", "committed"};

// The line the lifecycle tool reports `phase` of `operation` with.
std::string stepOf(const char* operation, std::string_view phase) {
    if (phase == "apply") {
        return "action=apply-and-commit-current result=started";
    }
    return std::string("action=journal operation=") + operation + " phase=" + std::string(phase) + " result=durable";
}

struct Row {
    std::string step;
    Kill way;
};

// The rows of the `index`th step: killed one way, the ways taking turns from step to step (all three
// with QUENLITH_KILL_TABLE=all).
std::vector<Row> rowsOf(const char* operation, const std::vector<const char*>& phases, std::size_t index, int turn) {
    const char* all = std::getenv("QUENLITH_KILL_TABLE");
    std::vector<Row> rows;
    for (int way = 0; way < 3; ++way) {
        if ((all && std::string_view(all) == "all") || static_cast<std::size_t>(way) == (index + turn) % 3) {
            rows.push_back(Row{stepOf(operation, phases.at(index)), static_cast<Kill>(way)});
        }
    }
    return rows;
}

// The parent pid of `pid`, none once it is gone (also while it is read) or a zombie.
std::optional<pid_t> parentOf(pid_t pid) {
    const auto stat = platform::proc::readProcessStat(pid);
    if (!stat || stat->isZombie()) {
        return std::nullopt;
    }
    return stat->parentPid;
}

std::vector<pid_t> processes() {
    std::vector<pid_t> found;
    if (DIR* proc = ::opendir("/proc")) {
        while (const dirent* entry = ::readdir(proc)) {
            const pid_t pid = static_cast<pid_t>(std::atol(entry->d_name));
            if (pid > 0) {
                found.push_back(pid);
            }
        }
        ::closedir(proc);
    }
    return found;
}

// The processes whose program lies below `folder` (a removed program's image keeps its old path).
std::vector<pid_t> runningFrom(const stdfs::path& folder) {
    std::vector<pid_t> found;
    for (const pid_t pid : processes()) {
        std::error_code error;
        const auto image = stdfs::read_symlink("/proc/" + std::to_string(pid) + "/exe", error).string();
        if (!error && image.starts_with(folder.string() + "/") && parentOf(pid)) {
            found.push_back(pid);
        }
    }
    return found;
}

struct KilledRun {
    bool reached = false;
    std::string output;
};

// The installer of `package`, killed `way` the moment its output reports `step` (the run is left to end
// on its own when the step never comes).
KilledRun installKilledAt(ProductMachine& machine, const stdfs::path& package, const std::string& step, Kill way) {
    std::cout << "[ ROW      ] " << step << ", killed: " << nameOf(way) << std::endl;
    KilledRun run;
    // The administrator's shell, in a session of its own, runs the installer.
    auto caller = machine.startInstall(package);
    const int output = caller.outputDescriptor();
    std::string pending;
    const auto until = Clock::now() + 180s;
    while (!run.reached && Clock::now() < until) {
        pollfd watched{output, POLLIN, 0};
        if (::poll(&watched, 1, 200) <= 0) {
            continue;
        }
        char buffer[4096];
        const auto n = ::read(output, buffer, sizeof buffer);
        if (n <= 0) {
            break; // the installer ended
        }
        run.output.append(buffer, static_cast<std::size_t>(n));
        run.reached = contains(run.output, step);
    }
    if (run.reached) {
        // The installer is the shell's child, the lifecycle tool the installer's (the script runs it in
        // its place).
        const auto childrenOf = [](pid_t parent) {
            std::vector<pid_t> children;
            for (const pid_t pid : processes()) {
                if (parentOf(pid) == parent) {
                    children.push_back(pid);
                }
            }
            return children;
        };
        const auto installers = childrenOf(caller.pid());
        std::vector<pid_t> tools;
        for (const pid_t installer : installers) {
            const auto children = childrenOf(installer);
            tools.insert(tools.end(), children.begin(), children.end());
        }
        switch (way) {
        case Kill::installer:
            for (const pid_t installer : installers) {
                ::kill(installer, SIGKILL);
            }
            break;
        case Kill::group:
            ::kill(-caller.pid(), SIGKILL);
            break;
        case Kill::tool:
            for (const pid_t pid : tools) {
                ::kill(pid, SIGKILL);
            }
            break;
        }
    }
    // What the installer still says, until it has ended.
    for (;;) {
        char buffer[4096];
        pollfd watched{output, POLLIN, 0};
        if (::poll(&watched, 1, 30000) <= 0) {
            break;
        }
        const auto n = ::read(output, buffer, sizeof buffer);
        if (n <= 0) {
            break;
        }
        run.output.append(buffer, static_cast<std::size_t>(n));
    }
    EXPECT_TRUE(caller.wait(60s)) << "the installer did not end";
    // How far the killed run got (the kill comes a moment after the line it waits for).
    const auto last = run.output.rfind("action=journal ");
    std::cout << "[ ROW      ] the killed run's last step: "
              << (last == std::string::npos ? std::string("none")
                                            : run.output.substr(last, run.output.find('\n', last) - last))
              << std::endl;
    // A lifecycle tool whose installer is gone ends within seconds.
    const auto work = machine.root() / "var/lib/quenlith-installer";
    EXPECT_TRUE(eventually([&] { return runningFrom(work).empty(); }, 10s, 50ms))
        << "a process of the killed run still runs from " << work;
    return run;
}

// What the installer's folder holds besides receipts: nothing, whatever run ended how.
std::vector<std::string> installerLeftovers(const ProductMachine& machine) {
    std::vector<std::string> found;
    const auto folder = machine.root() / "var/lib/quenlith-installer";
    if (!stdfs::exists(folder)) {
        return found;
    }
    for (auto it = stdfs::recursive_directory_iterator(folder); it != stdfs::recursive_directory_iterator(); ++it) {
        const auto relative = stdfs::relative(it->path(), folder).string();
        const bool receipt = relative == "receipts" ||
                             (relative.starts_with("receipts/") && relative.ends_with(".plist") &&
                              it->path().filename().string().front() != '.');
        if (!receipt) {
            found.push_back(relative);
        }
    }
    return found;
}

class KillTable : public ProductPackagesTest {
protected:
    void SetUp() override {
        ProductPackagesTest::SetUp();
        started_ = Clock::now();
    }
    void TearDown() override {
        std::cout << "[ TIME     ] " << std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - started_).count()
                  << " s" << std::endl;
    }

    // The expanded scripts of `package`, for what it installs.
    stdfs::path expanded(ProductMachine& machine, const stdfs::path& package, const std::string& name) {
        const auto folder = machine.root() / "expanded" / name;
        if (!stdfs::exists(folder)) {
            stdfs::create_directories(folder.parent_path());
            EXPECT_EQ(machine.tool("pkgutil", {"--expand-full", package.string(), folder.string()}).terminationStatus(), 0);
        }
        return folder / "Scripts";
    }

    // The run again of the same package after a kill: it succeeds, needing no approval, and leaves no
    // leftovers; `outcome` checks the rest.
    void runAgainAndCheck(ProductMachine& machine, const stdfs::path& package, const KilledRun& killed,
                          const std::function<void()>& outcome) {
        const auto began = Clock::now();
        const auto again = machine.install(package);
        // The row as the table in the test's output shows it: how the run again settled the killed one.
        std::string settled;
        for (const char* line : {"action=rollback result=ok", "action=removal phase=prepared result=resumed",
                                 "trusts no package signer yet", "action=wait result=waiting"}) {
            if (contains(again.output, line)) {
                settled += std::string(settled.empty() ? "" : ", ") + line;
            }
        }
        std::cout << "[ ROW      ] run again: status " << again.terminationStatus() << " after "
                  << std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - began).count() << " ms"
                  << (settled.empty() ? "" : " (" + settled + ")") << std::endl;
        EXPECT_EQ(again.terminationStatus(), 0) << "the killed run said:\n"
                                                << killed.output << "\nthe run again said:\n"
                                                << again.output;
        EXPECT_TRUE(contains(again.output, "installer: The install was successful.")) << again.output;
        outcome();
        EXPECT_EQ(machine.transactionLeftovers(), std::vector<std::string>{});
        // A removal's last step retires the platform's files from a process of its own once the installer
        // has ended, under the installer's lock: the folder is empty once that process is done too.
        EXPECT_TRUE(eventually([&] { return installerLeftovers(machine).empty(); }, 10s, 50ms))
            << ::testing::PrintToString(installerLeftovers(machine));
        if (HasFailure()) {
            std::cerr << "---- supervisor and daemon log ----\n" << machine.supervisorLog() << std::endl;
        }
    }

    Clock::time_point started_;
};

// A table of one kill step: the parameter is the step's place in its operation's phases.
class KillTableStep : public KillTable, public ::testing::WithParamInterface<std::size_t> {};
class FirstInstallationKilled : public KillTableStep {};
class UpdateKilled : public KillTableStep {};
class RemovalKilled : public KillTableStep {};

// A step's test is named after its phase.
auto phaseName(const std::vector<const char*>& phases) {
    return [&phases](const ::testing::TestParamInfo<std::size_t>& info) { return std::string(phases.at(info.param)); };
}

// The product as the build ships it, on a machine that trusts no signer yet: the run again after any
// kill checks the package against the anchors the killed run left (or, once its rollback took them,
// against the package's own) and installs it whole.
TEST_P(FirstInstallationKilled, AtThisStepIsFinishedByRunningItAgain) {
    for (const auto& row : rowsOf("install", kInstallPhases, GetParam(), 0)) {
        SCOPED_TRACE(row.step + ", killed: " + nameOf(row.way));
        ProductMachine machine(false);
        const auto candidate = candidateState(expanded(machine, packages().whole, "whole"));
        const auto killed = installKilledAt(machine, packages().whole, row.step, row.way);
        EXPECT_TRUE(killed.reached) << killed.output;
        runAgainAndCheck(machine, packages().whole, killed, [&] {
            EXPECT_EQ(machine.productState(), candidate);
            EXPECT_EQ(readText(machine.root() / "etc/quenlith/trust-anchors.json"),
                      readText(guardian::GuardianPrograms::ofThisBuild().trustFile));
            EXPECT_EQ(machine.tool("pkgutil", {"--pkg-info", "com.quenlith.pkg.product"}).terminationStatus(), 0);
            EXPECT_TRUE(machine.productGroup()) << "the group the installation made for the product's programs";
            EXPECT_TRUE(waitForReady(*machine.startApplication()));
        });
        if (HasFailure()) {
            return;
        }
    }
}
INSTANTIATE_TEST_SUITE_P(KillTable, FirstInstallationKilled, ::testing::Range<std::size_t>(0, kInstallPhases.size()),
                         phaseName(kInstallPhases));

// An update of the installed product (the two packages of build 101 take turns from step to step, and
// from row to row where a step has several).
TEST_P(UpdateKilled, AtThisStepIsFinishedByRunningItAgain) {
    ProductMachine machine;
    ASSERT_EQ(machine.install(packages().first).terminationStatus(), 0);
    const stdfs::path updates[] = {packages().updateA, packages().updateB};
    int turn = static_cast<int>(GetParam() % 2);
    for (const auto& row : rowsOf("update", kUpdatePhases, GetParam(), 1)) {
        SCOPED_TRACE(row.step + ", killed: " + nameOf(row.way));
        const auto& package = updates[turn % 2];
        const auto candidate = candidateState(expanded(machine, package, turn % 2 == 0 ? "a" : "b"));
        ++turn;
        // The daemon grants no ticket until it has noticed the end of the last transaction.
        ASSERT_TRUE(waitForReady(*machine.startApplication()));
        const auto killed = installKilledAt(machine, package, row.step, row.way);
        EXPECT_TRUE(killed.reached) << killed.output;
        runAgainAndCheck(machine, package, killed, [&] {
            EXPECT_EQ(machine.productState(), candidate);
            EXPECT_TRUE(waitForReady(*machine.startApplication()));
        });
        if (HasFailure()) {
            return;
        }
    }
}
INSTANTIATE_TEST_SUITE_P(KillTable, UpdateKilled, ::testing::Range<std::size_t>(0, kUpdatePhases.size()),
                         phaseName(kUpdatePhases));

// A removal of the product with the user's data that the application asked for: the run again needs
// no new approval (the application is gone by then), never puts back what the killed run took away,
// and leaves nothing of the product.
TEST_P(RemovalKilled, AtThisStepIsFinishedByRunningItAgainWithoutANewApproval) {
    ProductMachine machine;
    for (const auto& row : rowsOf("remove", kRemovalPhases, GetParam(), 2)) {
        SCOPED_TRACE(row.step + ", killed: " + nameOf(row.way));
        // The kill comes a moment after the line it waits for, and the last steps of a removal take
        // only milliseconds: on a busy machine the killed run can finish first, and a removal run
        // again on a machine it already cleared tests nothing of this step. Such a row is run again.
        KilledRun killed;
        for (int attempt = 0; attempt < 5; ++attempt) {
            machine.trust(); // the last removal took the anchors with the product's other files
            const auto installed = machine.install(packages().first);
            ASSERT_EQ(installed.terminationStatus(), 0) << installed.output;
            const auto removal = machine.requestRemoval(packages(), "product_erase");
            ASSERT_TRUE(removal.link);
            killed = installKilledAt(machine, packages().removal, row.step, row.way);
            if (!contains(killed.output, "installer: The install was successful.")) {
                break;
            }
            std::cout << "[ ROW      ] the killed run ended before its kill; the row runs again" << std::endl;
        }
        EXPECT_TRUE(killed.reached) << killed.output;
        ASSERT_FALSE(contains(killed.output, "installer: The install was successful."))
            << "the kill never landed before the run ended";
        runAgainAndCheck(machine, packages().removal, killed, [&] {
            for (const auto& path : {machine.application(), machine.runtime().parent_path(), machine.daemon(),
                                     machine.daemonPlist(), machine.stateFolder()}) {
                EXPECT_FALSE(stdfs::exists(path)) << path;
            }
            EXPECT_EQ(machine.tool("pkgutil", {"--pkg-info", "com.quenlith.pkg.product"}).terminationStatus(), 1);
            EXPECT_NE(machine.tool("launchctl", {"print", "system/com.quenlith.policyd"}).terminationStatus(), 0);
            EXPECT_EQ(machine.groupOfTheProductsName(), std::nullopt) << "the product's group went with it";
        });
        if (HasFailure()) {
            return;
        }
    }
}
INSTANTIATE_TEST_SUITE_P(KillTable, RemovalKilled, ::testing::Range<std::size_t>(0, kRemovalPhases.size()),
                         phaseName(kRemovalPhases));

// A machine whose service manager is not up: the installation is refused before anything is placed,
// saying how to start it; started, the same package installs.
TEST_F(KillTable, AFirstInstallationWithoutAServiceManagerIsRefusedBeforeAnythingIsPlaced) {
    ProductMachine machine(false);
    machine.stopSupervisor();
    const auto before = machineFiles(machine.root());
    const auto refused = machine.install(packages().whole);
    EXPECT_EQ(refused.terminationStatus(), 1) << refused.output;
    EXPECT_TRUE(contains(refused.output, "The service manager does not answer")) << refused.output;
    EXPECT_TRUE(contains(refused.output,
                         "quenlith-supervisor' >> /var/log/quenlith-supervisor.log 2>&1 < /dev/null &`), then run the "
                         "installer again"))
        << refused.output;
    EXPECT_EQ(machineFiles(machine.root()), before);

    machine.startSupervisor();
    const auto installed = machine.install(packages().whole);
    EXPECT_EQ(installed.terminationStatus(), 0) << installed.output;
    EXPECT_EQ(machine.transactionLeftovers(), std::vector<std::string>{});
    EXPECT_EQ(installerLeftovers(machine), std::vector<std::string>{});
}

// A first installation on a machine where a folder the installation would make or enter is a symbolic
// link (Guardian's definition folder, the menu folder, the installer's own folder): refused before
// anything is placed, naming the link; with the link taken away, the same package installs.
TEST_F(KillTable, AFirstInstallationThroughALinkedFolderIsRefusedBeforeAnythingIsPlaced) {
    for (const auto* relative : {"etc/quenlith/LaunchDaemons", "usr/local/share/applications", "var/lib/quenlith-installer"}) {
        SCOPED_TRACE(relative);
        ProductMachine machine(false);
        const auto linked = machine.root() / relative;
        const auto elsewhere = machine.root() / "elsewhere";
        stdfs::create_directories(elsewhere);
        stdfs::create_directories(linked.parent_path());
        stdfs::create_symlink(elsewhere, linked);
        const auto before = machineFiles(machine.root());
        const auto refused = machine.install(packages().whole);
        EXPECT_EQ(refused.terminationStatus(), 1) << refused.output;
        EXPECT_TRUE(contains(refused.output, linked.string() + " is a symbolic link.")) << refused.output;
        EXPECT_EQ(machineFiles(machine.root()), before);

        stdfs::remove(linked);
        const auto installed = machine.install(packages().whole);
        EXPECT_EQ(installed.terminationStatus(), 0) << installed.output;
        EXPECT_EQ(machine.transactionLeftovers(), std::vector<std::string>{});
    }
}

// A package cut short inside its signature trailer, on a machine that trusts the signer and on one that
// trusts none yet: the installer calls it damaged (never "not signed") and changes nothing. The cuts:
// the ends of the trailer, both sides of its fixed-size footer and its middle (the installer's tests
// try every length in between). A small package of the same signer keeps the runs quick.
TEST_F(KillTable, APackageCutAnywhereInItsSignatureIsCalledDamaged) {
    ProductMachine trusted;
    ProductMachine untrusted(false);
    const auto scripts = trusted.root() / "small/scripts";
    stdfs::create_directories(scripts);
    guardian::writeFile(scripts / "postinstall", "#!/bin/sh\nexit 0\n", stdfs::perms(0755));
    const auto small = trusted.root() / "small/Small.pkg";
    ASSERT_EQ(trusted.tool("quenlith-pkgbuild", {"--identifier", "com.quenlith.pkg.small", "--version", "1", "--scripts",
                                                 scripts.string(), "--sign", PRODUCT_INSTALLER_IDENTITY, small.string()})
                  .terminationStatus(),
              0);
    const auto whole = readText(small);
    // The trailer ends with its length (8 bytes, little-endian) and its magic (8 bytes).
    std::uint64_t document = 0;
    for (int i = 7; i >= 0; --i) {
        document = (document << 8) | static_cast<unsigned char>(whole[whole.size() - 16 + static_cast<std::size_t>(i)]);
    }
    const std::size_t trailer = document + 16;
    ASSERT_LT(trailer, whole.size());
    for (auto* machine : {&trusted, &untrusted}) {
        const auto cut = machine->root() / "incoming/Small.pkg";
        stdfs::create_directories(cut.parent_path());
        const auto before = machineFiles(machine->root());
        for (const std::size_t shorter : {std::size_t{1}, std::size_t{8}, std::size_t{16}, std::size_t{17}, trailer / 2,
                                          trailer - 1, trailer}) {
            SCOPED_TRACE(std::to_string(shorter) + " bytes short" + (machine == &trusted ? "" : ", no trust yet"));
            guardian::writeFile(cut, whole.substr(0, whole.size() - shorter));
            const auto result = machine->install(cut);
            EXPECT_EQ(result.terminationStatus(), 1) << result.output;
            EXPECT_TRUE(contains(result.output, "the package is damaged")) << result.output;
            EXPECT_FALSE(contains(result.output, "not signed")) << result.output;
        }
        stdfs::remove(cut);
        EXPECT_EQ(machineFiles(machine->root()), before);
    }
}

} // namespace
} // namespace quenlith::testing::product

// The package installer: who may run it, what it runs, when it records a receipt, one at a time.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>

#include "platform/packages/package_installer.hpp"
#include "platform/packages/receipts.hpp"
#include "platform/packages/support/package_fixture.hpp"
#include "platform/proc/child_process.hpp"
#include "policy_identity/policy_product_group.hpp"
#include "policy_lifecycle/policy_product_group_record.hpp"
#include "policy_lifecycle/policy_product_group_steps.hpp"
#include "support/eventually.hpp"
#include "support/lock_waiters.hpp"
#include "support/product_group.hpp"
#include "support/test_user.hpp"

namespace quenlith::testing::packages {
namespace {

namespace pk = platform::packages;
namespace proc = platform::proc;

// Each script appends a line to "<root>/markers": its name, its arguments, its folder, its user and the
// owner and mode of a file it carries.
std::string recordingScript(const std::string& name, int status = 0) {
    return "#!/bin/sh\n"
           "echo \"" + name + " [$1] [$2] [$3] $PWD $(id -u) $(stat -c '%u %a' \"$PWD/Resources/tool\")\" >> \"$QUENLITH_ROOT/markers\"\n"
           "exit " + std::to_string(status) + "\n";
}

class InstallerTest : public ::testing::Test {
protected:
    PackageFixture fixture;
    std::filesystem::path package = fixture.root() / "incoming/Quenlith.pkg";

    void buildWith(int preinstallStatus) {
        const auto scripts = fixture.root() / "scripts";
        std::filesystem::remove_all(scripts);
        writeScriptsFolder(scripts, {{"preinstall", recordingScript("preinstall", preinstallStatus), 0755},
                                     {"postinstall", recordingScript("postinstall"), 0750},
                                     {"Resources/", "", 0755},
                                     {"Resources/tool", "#!/bin/sh\n", 0710}});
        std::filesystem::create_directories(package.parent_path());
        fixture.build("com.quenlith.pkg.policy-service", scripts, package);
    }

    std::vector<std::string> markers() const {
        std::vector<std::string> lines;
        std::ifstream in(fixture.root() / "markers");
        for (std::string line; std::getline(in, line);) {
            lines.push_back(line);
        }
        return lines;
    }

    ToolResult install() const { return fixture.tool("installer", {"-pkg", package.string(), "-target", "/"}); }

    bool hasReceipt() const {
        auto found = pk::ReceiptStore(fixture.layout()).find("com.quenlith.pkg.policy-service");
        return found && found->has_value();
    }
};

TEST_F(InstallerTest, RunsBothScriptsAsRootInTheirFolderAndRecordsTheReceipt) {
    buildWith(0);
    const auto result = install();
    ASSERT_EQ(result.status, 0) << result.output;
    const auto lines = markers();
    ASSERT_EQ(lines.size(), 2u);
    const auto installerFolder = fixture.layout().resolve(pk::kInstallerFolder).string();
    for (std::size_t i = 0; i < 2; ++i) {
        SCOPED_TRACE(lines[i]);
        std::istringstream words(lines[i]);
        std::string name, first, second, third, folder, uid, owner, mode;
        words >> name >> first >> second >> third >> folder >> uid >> owner >> mode;
        EXPECT_EQ(name, i == 0 ? "preinstall" : "postinstall");
        EXPECT_EQ(first, "[" + package.string() + "]");
        EXPECT_EQ(second, "[/]");
        EXPECT_EQ(third, "[/]");
        EXPECT_TRUE(folder.starts_with(installerFolder + "/work.") && folder.ends_with("/Scripts")) << folder;
        EXPECT_EQ(uid, "0");
        EXPECT_EQ(owner + " " + mode, "0 710");
    }
    // The private folder and the lock are gone; the receipt is there, and pkgutil answers for it.
    EXPECT_EQ(listFolder(installerFolder), (std::vector<std::string>{"receipts"}));
    struct Row {
        std::vector<std::string> arguments;
        int status;
    };
    for (const auto& row : std::vector<Row>{{{"--pkg-info", "com.quenlith.pkg.policy-service"}, 0},
                                            {{"--forget", "com.quenlith.pkg.policy-service"}, 0},
                                            {{"--pkg-info", "com.quenlith.pkg.policy-service"}, 1},
                                            {{"--forget", "com.quenlith.pkg.policy-service"}, 1},
                                            {{"--pkg-info", "../../etc/passwd"}, 1},
                                            {{"--forget", "../trust-anchors"}, 1}}) {
        SCOPED_TRACE(row.arguments[0] + " " + row.arguments[1]);
        const auto answer = fixture.tool("pkgutil", row.arguments);
        EXPECT_EQ(answer.status, row.status) << answer.output;
        if (row.arguments[0] == "--pkg-info" && row.status == 0) {
            EXPECT_NE(answer.output.find("package-id: com.quenlith.pkg.policy-service\nversion: 1.0\n"), std::string::npos)
                << answer.output;
        }
    }
    // With the last receipt forgotten nothing of the installer is left.
    EXPECT_FALSE(std::filesystem::exists(installerFolder));
}

// A failed installation leaves nothing of itself: no receipt, no private folder, no lock, and no
// installer folder on a machine that had none.
TEST_F(InstallerTest, AFailingPreinstallRunsNoPostinstallAndLeavesNothing) {
    buildWith(3);
    const auto installerFolder = fixture.layout().resolve(pk::kInstallerFolder);
    ASSERT_FALSE(std::filesystem::exists(installerFolder));
    const auto result = install();
    EXPECT_EQ(result.status, 1);
    EXPECT_NE(result.output.find("The install failed (preinstall failed with status 3)"), std::string::npos)
        << result.output;
    const auto lines = markers();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(lines[0].starts_with("preinstall "));
    EXPECT_FALSE(hasReceipt());
    EXPECT_FALSE(std::filesystem::exists(installerFolder));
}

TEST_F(InstallerTest, RefusesPackagesItCannotTrustBeforeRunningAnything) {
    buildWith(0);
    const std::string good = readFile(package);
    const auto stranger = platform::codesign::generateAnchorKey("Stranger");
    const auto untrusted = *platform::codesign::issueSigningIdentity(stranger, "Quenlith Test", kTeam,
                                                                     platform::codesign::CertificateKind::developerIDInstaller);
    const std::string archive = xarOf({{"PackageInfo", packageInfoOf("com.quenlith.pkg.product")},
                                       {"Scripts", gzipCpio({{"preinstall", CpioType::file, recordingScript("preinstall"), "", 0755}})}});
    struct Case {
        const char* name;
        std::string bytes;
        const char* said = "";
    };
    for (const auto& c : std::vector<Case>{
             {"unsigned", archive},
             {"signed by an untrusted anchor", signedPackage(archive, "com.quenlith.pkg.product", untrusted)},
             {"signed for another identifier", signedPackage(archive, "com.quenlith.pkg.policy-service", fixture.installer())},
             // A byte changed on the way: damaged, and the remedy, never a word of tampering.
             {"a modified archive",
              [&] {
                  std::string bytes = good;
                  bytes[bytes.find("1.0")] = '2';
                  return bytes;
              }(),
              "The install failed (the package is damaged: its archive differs from the one its signature seals "
              "(changed or cut short on its way); get it again and run the installer again)"},
         }) {
        SCOPED_TRACE(c.name);
        writeFile(package, c.bytes);
        const auto result = install();
        EXPECT_EQ(result.status, 1);
        EXPECT_NE(result.output.find(c.said), std::string::npos) << result.output;
        EXPECT_TRUE(markers().empty());
        EXPECT_FALSE(hasReceipt());
    }
}

// On a machine that trusts no signer yet the package's own anchors are all there is to check it
// against: a package cut short or changed on its way is called damaged (not one without anchors), and
// one that carries none says so. Nothing runs either way.
TEST_F(InstallerTest, AFirstInstallationOfADamagedPackageSaysItIsDamaged) {
    buildWith(0);
    const std::string good = readFile(package);
    std::filesystem::remove(fixture.layout().trustAnchors());
    struct Case {
        const char* name;
        std::string bytes;
        const char* said;
    };
    for (const auto& c : std::vector<Case>{
             {"cut to half its length", good.substr(0, good.size() / 2), "the package is damaged"},
             {"cut to its first bytes", good.substr(0, 64), "the package is damaged"},
             {"without trust anchors", good, "the package carries no trust anchors"},
         }) {
        SCOPED_TRACE(c.name);
        writeFile(package, c.bytes);
        const auto result = install();
        EXPECT_EQ(result.status, 1);
        EXPECT_NE(result.output.find(c.said), std::string::npos) << result.output;
        EXPECT_TRUE(markers().empty());
        EXPECT_FALSE(hasReceipt());
    }
}

// A package cut short by any number of bytes from one to its whole signature trailer (whose end says
// how long it is) is called damaged, never "not signed", on a machine that trusts its signer and on one
// that trusts none yet; nothing runs and nothing of the run stays. The installer's own code runs here in
// this process, so that every length is tried.
TEST_F(InstallerTest, APackageCutAnywhereInItsSignatureIsCalledDamaged) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "the installer runs as root";
    }
    buildWith(0);
    const std::string whole = readFile(package);
    std::uint64_t document = 0;
    for (int i = 7; i >= 0; --i) {
        document = (document << 8) | static_cast<unsigned char>(whole[whole.size() - 16 + static_cast<std::size_t>(i)]);
    }
    const std::size_t trailer = document + 16;
    ASSERT_LT(trailer, whole.size());
    const auto installerFolder = fixture.layout().resolve(pk::kInstallerFolder);
    const auto anchors = fixture.layout().trustAnchors();
    const std::string trust = readFile(anchors);
    for (const bool trusted : {true, false}) {
        if (!trusted) {
            std::filesystem::remove(anchors);
        }
        for (std::size_t shorter = 1; shorter <= trailer; ++shorter) {
            SCOPED_TRACE(std::to_string(shorter) + " bytes short" + (trusted ? "" : ", on a machine without trust"));
            writeFile(package, whole.substr(0, whole.size() - shorter));
            const auto installed = pk::installPackage(fixture.layout(), package);
            ASSERT_FALSE(installed.has_value());
            EXPECT_NE(installed.error().message.find("the package is damaged"), std::string::npos) << installed.error().message;
            EXPECT_EQ(installed.error().message.find("not signed"), std::string::npos) << installed.error().message;
            ASSERT_FALSE(std::filesystem::exists(installerFolder));
        }
    }
    writeFile(anchors, trust);
    EXPECT_TRUE(markers().empty());
    EXPECT_FALSE(hasReceipt());
}

// The product's removal package on a machine that trusts no signer: the package carries no anchors,
// so it cannot be checked and nothing of it runs. With nothing of the product left (the removal took
// the anchors last) there is nothing for it to do: it says so and succeeds. With anything of the
// product still there (the anchors went some other way) it names what is left and says what to do,
// and fails. Any other package without anchors is still refused.
TEST_F(InstallerTest, TheRemovalPackageOnAMachineWithoutTrustSaysTheProductIsAlreadyRemovedOnlyWhenItIs) {
    const auto scripts = fixture.root() / "scripts";
    writeScriptsFolder(scripts, {{"preinstall", recordingScript("preinstall"), 0755},
                                 {"Resources/", "", 0755},
                                 {"Resources/tool", "#!/bin/sh\n", 0710}});
    std::filesystem::create_directories(package.parent_path());
    std::filesystem::remove(fixture.layout().trustAnchors());
    const auto at = [&](std::string_view canonical) { return fixture.layout().resolve(canonical); };
    const auto application = at("/Applications/Quenlith.app");
    const auto state = at("/Library/Application Support/Quenlith");
    const auto receipts = at(pk::kReceiptsFolder);
    const auto gone = "the trust anchors it is checked against (" + fixture.layout().trustAnchors().string() +
                      ") are gone, so this removal package cannot be checked and did not run. Nothing was changed. "
                      "Remove what is left by hand";
    const auto receiptOf = [&](const char* identifier) {
        return pk::ReceiptStore(fixture.layout()).record(pk::PackageReceipt{identifier, "1.0", "/", 1});
    };
    const auto removed = "installer: Quenlith is already removed: nothing of it is left on this machine, so this "
                         "removal package has nothing to do. Nothing was changed.";
    const struct {
        const char* name;
        const char* identifier;
        std::function<void()> leave; // what of the product is left
        int status;
        std::string said;
    } cases[] = {
        {"nothing left", "com.quenlith.pkg.policy-removal", [] {}, 0, removed},
        {"the removal package's own receipt", "com.quenlith.pkg.policy-removal",
         [&] { ASSERT_TRUE(receiptOf("com.quenlith.pkg.policy-removal")); }, 0, removed},
        {"the application left", "com.quenlith.pkg.policy-removal",
         [&] { std::filesystem::create_directories(application / "Contents/MacOS"); }, 1,
         "installer: Quenlith is not removed: " + application.string() + " is still on this machine, but " + gone},
        {"Guardian's state left", "com.quenlith.pkg.policy-removal",
         [&] {
             std::filesystem::create_directories(state);
             std::ofstream(state / "Policy.json") << "{}";
         },
         1,
         "installer: Quenlith is not removed: " + state.string() + ", " + (state / "Policy.json").string() +
             " are still on this machine, but " + gone},
        {"a receipt left", "com.quenlith.pkg.policy-removal",
         [&] { ASSERT_TRUE(receiptOf("com.quenlith.pkg.product")); }, 1,
         "installer: Quenlith is not removed: " + (receipts / "com.quenlith.pkg.product.plist").string() +
             " is still on this machine"},
        // The group the product made for its programs, with its record: both are named.
        {"the product's group left", "com.quenlith.pkg.policy-removal",
         [&] { quenlith::lifecycle::PolicyProductGroupSteps::ensure(fixture.layout()); }, 1,
         "installer: Quenlith is not removed: " + quenlith::lifecycle::PolicyProductGroupRecords::path(fixture.layout()).string() +
             ", the group " + quenlith::policyd::PolicyProductGroup::name(fixture.layout()) + " are still on this machine, but " +
             gone},
        // A group of that name the product did not make is not the product's to leave.
        {"a group of the product's name it did not make", "com.quenlith.pkg.policy-removal",
         [&] { testing::productGroup(fixture.layout()); }, 0, removed},
        {"another package", "com.quenlith.pkg.product", [] {}, 1, "the package carries no trust anchors"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.leave();
        fixture.build(c.identifier, scripts, package);
        const auto result = install();
        EXPECT_EQ(result.status, c.status) << result.output;
        EXPECT_NE(result.output.find(c.said), std::string::npos) << result.output;
        EXPECT_TRUE(markers().empty());
        const auto receipt = pk::ReceiptStore(fixture.layout()).find(c.identifier);
        ASSERT_TRUE(receipt);
        EXPECT_EQ(receipt->has_value(), std::string(c.name) == "the removal package's own receipt")
            << "nothing of the package ran, nor was it recorded";
        for (const auto& path : {application, state, receipts}) {
            std::filesystem::remove_all(path);
        }
        quenlith::lifecycle::PolicyProductGroupSteps::remove(fixture.layout());
        testing::removeProductGroup(fixture.layout());
    }
}

// A disk without room for the installer's work: the installer says that the disk is full, not only
// that a write failed, and on a machine that trusts no signer yet (a first installation) never that
// the package is damaged. The installer's folder is a tiny file system of a mount namespace of the
// run's own; the package is small, its expanded scripts are not.
TEST_F(InstallerTest, AFullDiskIsCalledAFullDisk) {
    if (::geteuid() != 0 || !std::filesystem::exists("/usr/bin/unshare")) {
        GTEST_SKIP() << "a private file system needs root and unshare";
    }
    const auto scripts = fixture.root() / "scripts";
    writeScriptsFolder(scripts, {{"preinstall", recordingScript("preinstall"), 0755},
                                 {"Resources/", "", 0755},
                                 {"Resources/payload", std::string(256 * 1024, 'x'), 0644}});
    std::filesystem::create_directories(package.parent_path());
    fixture.build("com.quenlith.pkg.policy-service", scripts, package);
    const auto folder = fixture.layout().resolve(pk::kInstallerFolder);
    std::filesystem::create_directories(folder);
    proc::ChildOptions options;
    options.environment = fixture.environment();
    options.output = proc::ChildOutput::capture;
    for (const bool trusted : {true, false}) {
        SCOPED_TRACE(trusted ? "a machine that trusts the signer" : "a machine that trusts no signer yet");
        if (!trusted) {
            std::filesystem::remove(fixture.layout().trustAnchors());
        }
        const auto result = proc::runChild(
            "/usr/bin/unshare",
            {"-m", "/bin/sh", "-c", "mount -t tmpfs -o size=64k tmpfs \"$1\" && exec \"$2\" -pkg \"$3\" -target /",
             "sh", folder.string(), (fixture.toolFolder() / "installer").string(), package.string()},
            options);
        EXPECT_EQ(result.terminationStatus(), 1) << result.output;
        EXPECT_NE(result.output.find("not enough disk space"), std::string::npos) << result.output;
        EXPECT_EQ(result.output.find("damaged"), std::string::npos) << result.output;
        EXPECT_TRUE(markers().empty());
    }
}

TEST_F(InstallerTest, OnlyRootInstalls) {
    buildWith(0);
    // The build folder may be closed to other users: the installer runs from a copy in the root.
    const auto installer = fixture.root() / "bin/installer";
    std::filesystem::create_directories(installer.parent_path());
    std::filesystem::copy_file(fixture.toolFolder() / "installer", installer);
    std::filesystem::permissions(installer, std::filesystem::perms(0755));
    std::filesystem::permissions(fixture.root() / "incoming", std::filesystem::perms(0755));
    proc::ChildOptions options;
    options.environment = fixture.environment();
    const auto& user = quenlith::testing::processTestUser();
    options.identity = proc::ChildIdentity{user.uid(), user.gid(), {}};
    options.output = proc::ChildOutput::capture;
    const auto result = proc::runChild(installer, {"-pkg", package.string(), "-target", "/"}, options);
    ASSERT_TRUE(result.exit.has_value());
    EXPECT_EQ(result.exit->status, 1);
    EXPECT_NE(result.output.find("must be run as root"), std::string::npos) << result.output;
    EXPECT_TRUE(markers().empty());
    EXPECT_FALSE(hasReceipt());
}

// The run's private folder is the installer's own: an installer ended by a signal it can catch stops
// its script first and takes its folder and lock away; one killed outright takes its script with it,
// and the next run sweeps what it left (its folder, a temporary receipt), but only the installer's own.
TEST_F(InstallerTest, AnEndedInstallerLeavesNothingOfItsOwnOnceTheNextRunStarts) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "the installer runs as root";
    }
    const auto scripts = fixture.root() / "scripts";
    // The preinstall says it runs, then waits in its own place (it is the script's process).
    writeScriptsFolder(scripts, {{"preinstall", "#!/bin/sh\necho $$ > \"$QUENLITH_ROOT/running\"\nexec sleep 120\n", 0755}});
    std::filesystem::create_directories(package.parent_path());
    fixture.build("com.quenlith.pkg.policy-service", scripts, package);
    const auto folder = fixture.layout().resolve(pk::kInstallerFolder);
    const auto running = fixture.root() / "running";
    const auto scriptOf = [&]() -> pid_t {
        std::ifstream in(running);
        pid_t pid = 0;
        in >> pid;
        return pid;
    };
    const auto gone = [](pid_t pid) {
        std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
        std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
        const auto close = text.rfind(')');
        return close == std::string::npos || text.substr(close + 2, 1) == "Z";
    };
    const auto start = [&] {
        std::filesystem::remove(running);
        proc::ChildOptions options;
        options.environment = fixture.environment();
        options.output = proc::ChildOutput::capture;
        auto child = proc::spawnChild(fixture.toolFolder() / "installer", {"-pkg", package.string(), "-target", "/"}, options);
        EXPECT_TRUE(child.has_value());
        EXPECT_TRUE(eventually([&] { return scriptOf() > 0; }, std::chrono::seconds(60)));
        return std::move(*child);
    };

    for (const int signal : {SIGTERM, SIGINT, SIGHUP}) {
        SCOPED_TRACE("ended by signal " + std::to_string(signal));
        auto installer = start();
        const pid_t script = scriptOf();
        installer.signal(signal);
        const auto exit = installer.wait(std::chrono::seconds(60));
        ASSERT_TRUE(exit.has_value());
        EXPECT_EQ(exit->status, 1);
        EXPECT_TRUE(gone(script));
        EXPECT_FALSE(std::filesystem::exists(folder)) << "its folder and lock went with it";
    }

    // Killed outright: the script ends within seconds, and the folder stays until the next run.
    auto killed = start();
    const pid_t script = scriptOf();
    killed.signal(SIGKILL);
    ASSERT_TRUE(killed.wait(std::chrono::seconds(30)).has_value());
    EXPECT_TRUE(eventually([&] { return gone(script); }, std::chrono::seconds(10)));
    std::vector<std::string> left;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        left.push_back(entry.path().filename().string());
    }
    ASSERT_EQ(left.size(), 2u) << "its folder and lock";
    // A temporary receipt of a run killed while it recorded it, and what is not the installer's.
    const auto receipts = folder / "receipts";
    std::filesystem::create_directories(receipts);
    writeFile(receipts / ".com.quenlith.pkg.product.plist.0f1e2d3c-4b5a-4978-8695-a4b3c2d1e0f9", "");
    writeFile(receipts / "notes.txt", "someone's\n");
    std::filesystem::create_directories(folder / "work.Abc123/expanded");
    ASSERT_EQ(::chown((folder / "work.Abc123").c_str(), 65534, 65534), 0);
    std::filesystem::create_directories(folder / "work.Abcdefgh");
    ::chmod((folder / "work.Abcdefgh").c_str(), 0700);

    // The next run: its package's script fails at once.
    writeScriptsFolder(scripts, {{"preinstall", "#!/bin/sh\nexit 3\n", 0755}});
    fixture.build("com.quenlith.pkg.policy-service", scripts, package);
    EXPECT_EQ(install().status, 1);
    std::set<std::string> after;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(folder)) {
        after.insert(std::filesystem::relative(entry.path(), folder).string());
    }
    EXPECT_EQ(after, (std::set<std::string>{"receipts", "receipts/notes.txt", "work.Abc123", "work.Abc123/expanded",
                                            "work.Abcdefgh"}));
}

// What stands at the lock's place and is not a lock file is refused by its path, as what it is, with what
// mends it; nothing runs.
TEST_F(InstallerTest, ALockThatIsNoLockFileIsRefusedNamingItsPath) {
    buildWith(0);
    const auto folder = fixture.layout().resolve(pk::kInstallerFolder);
    const auto lock = folder / "install.lock";
    const struct {
        const char* name;
        std::function<void()> make;
        std::string said;
    } cases[] = {
        {"a symbolic link", [&] { std::filesystem::create_symlink(fixture.root() / "elsewhere", lock); },
         "cannot take the installer's lock " + lock.string() +
             ": Too many levels of symbolic links: it is a symbolic link, which no installer makes there. Move it "
             "away, then run the installer again"},
        {"a folder", [&] { std::filesystem::create_directory(lock); },
         "cannot take the installer's lock " + lock.string() +
             ": Is a directory: it is a folder, which no installer makes there. Move it away, then run the "
             "installer again"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::create_directories(folder);
        c.make();
        const auto result = install();
        EXPECT_EQ(result.status, 1);
        EXPECT_NE(result.output.find("installer: The install failed (" + c.said + ")"), std::string::npos)
            << result.output;
        EXPECT_TRUE(markers().empty());
        EXPECT_FALSE(std::filesystem::exists(fixture.root() / "elsewhere"));
        std::filesystem::remove(lock);
    }
}

TEST_F(InstallerTest, WaitsForAnInstallationUnderWay) {
    buildWith(0);
    const auto folder = fixture.layout().resolve(pk::kInstallerFolder);
    std::filesystem::create_directories(folder);
    const int held = ::open((folder / "install.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(held, 0);
    ASSERT_EQ(::flock(held, LOCK_EX), 0);
    proc::ChildOptions options;
    options.environment = fixture.environment();
    options.output = proc::ChildOutput::capture;
    auto child = proc::spawnChild(fixture.toolFolder() / "installer", {"-pkg", package.string(), "-target", "/"}, options);
    ASSERT_TRUE(child.has_value());
    // The kernel lists the installer among the lock's waiters.
    EXPECT_TRUE(eventually([&] {
        const auto waiters = lockWaiters(folder / "install.lock");
        return std::find(waiters.begin(), waiters.end(), child->pid()) != waiters.end();
    }));
    // A wait a person would take for a hang is said while it goes on, naming the lock; what it said is
    // read once it says it (the lock is still held then), never timed here.
    std::string said;
    const std::string notice = "installer: action=wait result=waiting for=\"another installer run to end (it holds " +
                               (folder / "install.lock").string() + ")\"\n";
    while (said.find(notice) == std::string::npos) {
        struct pollfd readable {child->outputDescriptor(), POLLIN, 0};
        ASSERT_EQ(::poll(&readable, 1, 120'000), 1) << "nothing said while waiting: " << said;
        char buffer[512];
        const auto n = ::read(child->outputDescriptor(), buffer, sizeof buffer);
        ASSERT_GT(n, 0) << said;
        said.append(buffer, static_cast<std::size_t>(n));
    }
    EXPECT_TRUE(markers().empty());
    ::close(held);
    const auto exit = child->wait(std::chrono::seconds(60));
    ASSERT_TRUE(exit.has_value());
    EXPECT_EQ(exit->status, 0);
    EXPECT_EQ(markers().size(), 2u);
}

} // namespace
} // namespace quenlith::testing::packages

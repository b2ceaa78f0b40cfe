// The in-place apply mode end to end under a temporary root, without a protection service: the
// application runs as the user from the installed place, the helper (as that user) verifies the
// candidate, says "READY", waits for the application to quit and swaps the bundles.
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <fstream>
#include <set>

#include <gtest/gtest.h>

#include "helper_fixture.hpp"
#include "platform/clock/boot_clock.hpp"
#include "platform/fs/call_hook.hpp"
#include "platform/fs/unique_fd.hpp"
#include "platform/packages/support/package_fixture.hpp"
#include "platform/privileged/privilege_broker.hpp"
#include "platform/proc/child_process.hpp"
#include "policy_lifecycle/policy_service_transaction.hpp"
#include "policy_shared/protocol/policy_app_update_lease_request.hpp"
#include "policy_shared/protocol/policy_xpc_service.hpp"
#include "support/process_image.hpp"
#include "support/runnable_copy.hpp"
#include "platform/xpc/service_client.hpp"
#include "support/scripted_daemon/scripted_daemon.hpp"
#include "support/test_user.hpp"
#include "update_helper/helper_main.hpp"
#include "update_helper/in_place_apply.hpp"
#include "update_helper/interrupted_apply.hpp"

namespace quenlith::update_helper {
namespace {

using testing::update_helper::BundleSpec;
using testing::update_helper::HelperFixture;
using namespace std::chrono_literals;

// The user the application and the helper run as: an account of this test process alone, made at its
// first use.
const quenlith::testing::TestUser& applicationUser() { return quenlith::testing::processTestUser(); }

void own(const std::filesystem::path& path) {
    ::lchown(path.c_str(), applicationUser().uid(), applicationUser().gid());
    if (std::filesystem::is_directory(path) && !std::filesystem::is_symlink(path)) {
        for (const auto& entry : std::filesystem::recursive_directory_iterator(path)) {
            ::lchown(entry.path().c_str(), applicationUser().uid(), applicationUser().gid());
        }
    }
}

std::vector<std::string> stagingFolders(const std::filesystem::path& opt) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(opt)) {
        if (entry.path().filename().string().starts_with(".quenlith-stage-")) {
            names.push_back(entry.path().string());
        }
    }
    return names;
}

// The lines of a file (none when it is missing).
std::vector<std::string> lines(const std::filesystem::path& file) {
    std::vector<std::string> result;
    std::ifstream in(file);
    for (std::string line; std::getline(in, line);) {
        result.push_back(line);
    }
    return result;
}

struct ApplyRun {
    bool ready = false;
    int status = -1; // -1: killed
    std::string error;
    // The application was still running when the helper had ended (a run that never said "READY").
    bool applicationOutlivedHelper = false;
};

// How a run goes after "READY".
struct RunScript {
    // Runs once "READY" arrived, before the application quits.
    std::function<void()> afterReady = [] {};
    // The helper is killed (SIGKILL) while it waits for the application to quit.
    bool killWhileWaiting = false;
    // Once the application has quit, the helper is killed as soon as this holds.
    std::function<bool()> killWhen;
    std::function<void(ApplyServices&)> configure = [](ApplyServices&) {};
};

class Apply : public ::testing::Test {
protected:
    HelperFixture fixture;
    std::filesystem::path tools = fixture.root() / "tools";
    platform::layout::Layout layout{fixture.root(), tools};
    std::filesystem::path opt = fixture.root() / "opt";
    std::filesystem::path target = opt / "Quenlith.app";
    std::filesystem::path staged = fixture.root() / "home/staged";
    // How long the helper asks a "busy" daemon again.
    std::chrono::milliseconds busyLimit = 20s;

    void SetUp() override {
        if (std::string_view(DEVELOPMENT_UPDATE_KEY_FILE).empty()) {
            GTEST_SKIP() << "this configuration carries no development update key to sign manifests with";
        }
        for (const char* tool : {"ditto", "codesign", "spctl", "xcrun", "pkgutil", "open"}) {
            testing::runnableCopy(testing::packages::buildToolFolder() / tool, tools);
        }
        fixture.makeBundle(target, BundleSpec{.version = "1.0", .build = "100", .program = "/bin/sleep"});
        own(opt);
        const auto candidate = fixture.root() / "bundles/Quenlith.app";
        fixture.makeBundle(candidate, BundleSpec{.files = fixture.componentFiles(), .program = "/bin/sleep"});
        HelperFixture::write(staged / "Quenlith.zip", testing::archive::zipArchive(HelperFixture::zipEntries(candidate)));
        HelperFixture::write(staged / "manifest.json", HelperFixture::signedManifest("2.0", 200, staged / "Quenlith.zip"));
        own(fixture.root() / "home");
    }

    // The helper as the user with the services of this test (its daemon connection and limits).
    ApplyServices services() const {
        auto services = ApplyServices::standard(layout);
        services.context.limits.parentExit = 30s;
        services.context.limits.terminateGrace = 1s;
        services.context.limits.daemonBusy = busyLimit;
        configureServices(services);
        return services;
    }
    virtual void configureServices(ApplyServices&) const {}

    // Runs the apply mode as the user with the installed application as its parent.
    ApplyRun runApply(const std::function<void()>& afterReady = [] {}) {
        return runApply(RunScript{.afterReady = afterReady});
    }
    ApplyRun runApply(const RunScript& script) {
        platform::proc::ChildOptions options;
        options.identity = platform::proc::ChildIdentity{applicationUser().uid(), applicationUser().gid(), {}};
        auto application = platform::proc::spawnChild(target / "Contents/MacOS/Quenlith", {"60"}, options);
        EXPECT_TRUE(application);
        EXPECT_TRUE(quenlith::testing::waitForImage(application->pid(), target / "Contents/MacOS/Quenlith"));
        int ready[2], errors[2];
        EXPECT_EQ(::pipe(ready), 0);
        EXPECT_EQ(::pipe(errors), 0);
        const std::vector<std::string> arguments{"QuenlithUpdateHelper",       "--apply",
                                                 (staged / "Quenlith.zip").string(), (staged / "manifest.json").string(),
                                                 target.string(),              std::to_string(applicationUser().uid()),
                                                 std::to_string(application->pid())};
        const uid_t uid = applicationUser().uid();
        const gid_t gid = applicationUser().gid();
        const pid_t helper = ::fork();
        if (helper == 0) {
            ::close(ready[0]);
            ::close(errors[0]);
            if (::setgroups(0, nullptr) != 0 || ::setgid(gid) != 0 || ::setuid(uid) != 0) {
                ::_exit(99);
            }
            auto helperServices = services();
            helperServices.writeReady = [&] { (void)::write(ready[1], "READY\n", 6); };
            helperServices.writeNotice = [&](const std::string& message) {
                const auto line = "notice: " + message + "\n";
                (void)::write(errors[1], line.data(), line.size());
            };
            script.configure(helperServices);
            auto applied = update_helper::apply(arguments, helperServices);
            if (!applied) {
                (void)::write(errors[1], applied.error().message.data(), applied.error().message.size());
            }
            ::_exit(applied ? 0 : 1);
        }
        ::close(ready[1]);
        ::close(errors[1]);
        ApplyRun run;
        char buffer[16] = {};
        pollfd descriptor{ready[0], POLLIN, 0};
        const int polled = ::poll(&descriptor, 1, 120000);
        if (polled == 1 && ::read(ready[0], buffer, sizeof buffer) == 6) {
            run.ready = std::string(buffer, 6) == "READY\n";
            script.afterReady();
            if (script.killWhileWaiting) {
                ::kill(helper, SIGKILL);
            }
        } else {
            if (polled != 1) {
                ::kill(helper, SIGKILL); // stuck: never wait for it unbounded
            }
            int ended = 0;
            ::waitpid(helper, &ended, 0);
            run.status = WIFEXITED(ended) ? WEXITSTATUS(ended) : -1;
            run.applicationOutlivedHelper = !application->wait(0ms).has_value();
        }
        application->signal(SIGKILL);
        application->wait();
        if (script.killWhen && run.ready && !script.killWhileWaiting) {
            for (int i = 0; i < 1200 && !script.killWhen(); ++i) {
                std::this_thread::sleep_for(50ms);
            }
            ::kill(helper, SIGKILL);
        }
        char text[4096];
        for (ssize_t n; (n = ::read(errors[0], text, sizeof text)) > 0;) {
            run.error.append(text, static_cast<std::size_t>(n));
        }
        if (run.ready) {
            int status = 0;
            ::waitpid(helper, &status, 0);
            run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        }
        ::close(ready[0]);
        ::close(errors[0]);
        return run;
    }

    std::int64_t installedBuild() const {
        auto version = bundleVersion(target);
        return version ? version->build : -1;
    }

    // The helper started again, as the user, in another mode (a resumed removal from a terminal):
    // its exit status, -1 when the mode never ran.
    int runAnotherMode() {
        const uid_t uid = applicationUser().uid();
        const gid_t gid = applicationUser().gid();
        const pid_t helper = ::fork();
        if (helper == 0) {
            if (::setgroups(0, nullptr) != 0 || ::setgid(gid) != 0 || ::setuid(uid) != 0) {
                ::_exit(99);
            }
            HelperModes modes;
            modes.apply = services();
            modes.resumeRemoval = [](const std::filesystem::path&, bool) { return 7; };
            modes.install = [](const std::filesystem::path&, const std::string&, const std::function<bool()>&) { return 1; };
            ::_exit(helperMain({"QuenlithUpdateHelper", "--resume-removal", "/nonexistent"}, modes));
        }
        int status = 0;
        ::waitpid(helper, &status, 0);
        return WIFEXITED(status) && WEXITSTATUS(status) == 7 ? 0 : -1;
    }

    // The settling of killed runs alone, as the user, in one pass (as the watch of a killed run does,
    // once before it starts the application and once after). 0 when it ran.
    int recoverAsTheUser(RecoveryPass pass) {
        const uid_t uid = applicationUser().uid();
        const gid_t gid = applicationUser().gid();
        const pid_t helper = ::fork();
        if (helper == 0) {
            if (::setgroups(0, nullptr) != 0 || ::setgid(gid) != 0 || ::setuid(uid) != 0) {
                ::_exit(99);
            }
            recoverInterruptedApplies(services(), pass);
            ::_exit(0);
        }
        int status = 0;
        ::waitpid(helper, &status, 0);
        return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? 0 : -1;
    }

    // Makes the code signing tool hold the verification of the installed application in place until
    // released; `held()` tells when it holds it.
    struct Hold {
        std::filesystem::path marker;
        std::filesystem::path release;
        bool held() const { return std::filesystem::exists(marker); }
    };
    Hold holdVerificationInPlace() {
        const auto folder = fixture.root() / "home/hold";
        std::filesystem::create_directories(folder);
        own(folder);
        Hold hold{folder / "holding", folder / "released"};
        std::filesystem::rename(tools / "codesign", tools / "codesign.real");
        const auto script = tools / "codesign";
        std::ofstream(script) << "#!/bin/sh\nfor last in \"$@\"; do :; done\n"
                              << "if [ \"$1\" = --verify ] && [ \"$last\" = '" << target.string() << "' ] && [ ! -e '"
                              << hold.release.string() << "' ]; then\n  : >'" << hold.marker.string()
                              << "'\n  i=0\n  while [ ! -e '" << hold.release.string()
                              << "' ] && [ $i -lt 600 ]; do sleep 0.1; i=$((i+1)); done\nfi\nexec '"
                              << (tools / "codesign.real").string() << "' \"$@\"\n";
        std::filesystem::permissions(script, std::filesystem::perms(0755));
        return hold;
    }
    // Makes the opening tool note each bundle it is asked to start in the file it answers.
    std::filesystem::path recordRelaunches() {
        const auto opened = fixture.root() / "home/opened";
        std::filesystem::rename(tools / "open", tools / "open.real");
        std::ofstream(tools / "open") << "#!/bin/sh\necho \"$@\" >>'" << opened.string() << "'\nexec '"
                                      << (tools / "open.real").string() << "' \"$@\"\n";
        std::filesystem::permissions(tools / "open", std::filesystem::perms(0755));
        return opened;
    }
    void release(const Hold& hold) {
        std::ofstream(hold.release).put('\n');
    }
};

TEST_F(Apply, WithoutAServiceTheVerifiedCandidateReplacesTheApplication) {
    const auto run = runApply();
    EXPECT_TRUE(run.ready);
    EXPECT_EQ(run.error, "");
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(installedBuild(), 200);
    // The previous copy is nowhere any more, and the staging folder is gone.
    EXPECT_EQ(stagingFolders(opt), std::vector<std::string>{});
}

TEST_F(Apply, AServiceAppearingMeanwhileStopsTheSwap) {
    const auto opened = recordRelaunches();
    const auto run = runApply([&] { HelperFixture::write(fixture.root() / "usr/libexec/com.quenlith.policyd", "daemon"); });
    EXPECT_TRUE(run.ready);
    EXPECT_EQ(run.error, "the protection service appeared while preparing the update");
    EXPECT_EQ(installedBuild(), 100);
    EXPECT_EQ(stagingFolders(opt), std::vector<std::string>{});
    EXPECT_EQ(lines(opened), std::vector<std::string>{target.string()}) << "the application that quit starts again";
}

TEST_F(Apply, ACandidateAlteredAfterVerificationIsSwappedBack) {
    const auto opened = recordRelaunches();
    const auto run = runApply([&] {
        for (const auto& stage : stagingFolders(opt)) {
            std::ofstream(stage + "/Quenlith.app/Contents/MacOS/Quenlith", std::ios::app) << "tampered";
        }
    });
    EXPECT_TRUE(run.ready);
    EXPECT_EQ(run.error, "installed candidate failed post-swap verification and the prior app was restored");
    EXPECT_EQ(installedBuild(), 100);
    EXPECT_EQ(stagingFolders(opt), std::vector<std::string>{});
    EXPECT_EQ(lines(opened), std::vector<std::string>{target.string()}) << "the restored application starts again";
}

TEST_F(Apply, ARestorationThatDoesNotVerifyKeepsBothTrees) {
    const auto run = runApply([&] {
        for (const auto& stage : stagingFolders(opt)) {
            std::ofstream(stage + "/Quenlith.app/Contents/MacOS/Quenlith", std::ios::app) << "tampered";
        }
        // The running application's own program cannot be written; an added file breaks its seal too.
        HelperFixture::write(target / "Contents/Resources/added", "added");
    });
    EXPECT_TRUE(run.ready);
    EXPECT_EQ(run.error, "the prior app was swapped back but failed restoration verification; both app trees were preserved");
    EXPECT_EQ(installedBuild(), 100);
    const auto stages = stagingFolders(opt);
    ASSERT_EQ(stages.size(), 1u);
    EXPECT_TRUE(std::filesystem::exists(stages[0] + "/Quenlith.app/Contents/Info.plist"));
}

TEST_F(Apply, APreservedPairOfTreesIsLeftToTheUserByLaterRuns) {
    const auto run = runApply([&] {
        for (const auto& stage : stagingFolders(opt)) {
            std::ofstream(stage + "/Quenlith.app/Contents/MacOS/Quenlith", std::ios::app) << "tampered";
        }
        HelperFixture::write(target / "Contents/Resources/added", "added");
    });
    ASSERT_EQ(run.error, "the prior app was swapped back but failed restoration verification; both app trees were preserved");
    const auto stages = stagingFolders(opt);
    EXPECT_EQ(runAnotherMode(), 0);
    EXPECT_EQ(stagingFolders(opt), stages);
    EXPECT_EQ(installedBuild(), 100);
}

// Records, in the helper, what the file-system layer was asked to flush, exchange and remove, and
// writes to `log` what the exchange and the prior copy's removal found: "exchanged" when every file
// and folder of the candidate had been flushed before it ("unsynced <entry>" for each that had not),
// then "prior removed" when both folders of the exchange had been flushed since ("prior removed before
// the exchange was flushed" otherwise).
class DurabilityProbe {
public:
    explicit DurabilityProbe(int log) : log_(log) {}

    int operator()(const platform::fs::HookedCallEvent& event) {
        using platform::fs::HookedCall;
        switch (event.call) {
        case HookedCall::sync:
            synced_.insert(identity(event.fd));
            pendingParents_.erase(identity(event.fd));
            break;
        case HookedCall::exchange:
            // The bundles' exchange (the probe before it swaps two empty folders).
            if (!exchanged_ && event.name == "Quenlith.app") {
                exchanged_ = true;
                for (const auto& [id, name] : tree(event.fd, event.name)) {
                    if (!synced_.contains(id)) {
                        say("unsynced " + name);
                    }
                }
                for (const auto& entry : tree(event.otherFd, event.otherName)) {
                    prior_.insert(entry.first);
                }
                pendingParents_ = {identity(event.fd), identity(event.otherFd)};
                say("exchanged");
            }
            break;
        case HookedCall::remove:
            if (exchanged_ && !priorRemoved_ && prior_.contains(identity(event.fd))) {
                priorRemoved_ = true;
                say(pendingParents_.empty() ? "prior removed" : "prior removed before the exchange was flushed");
            }
            break;
        }
        return 0;
    }

private:
    using Identity = std::pair<dev_t, ino_t>;
    static Identity identity(int fd) {
        struct stat status {};
        ::fstat(fd, &status);
        return {status.st_dev, status.st_ino};
    }
    static Identity identity(const std::filesystem::path& path) {
        struct stat status {};
        ::lstat(path.c_str(), &status);
        return {status.st_dev, status.st_ino};
    }
    // The entry `name` of the folder open at `folder` and everything below it, by identity.
    static std::vector<std::pair<Identity, std::string>> tree(int folder, const std::string& name) {
        const auto root = std::filesystem::read_symlink("/proc/self/fd/" + std::to_string(folder)) / name;
        std::vector<std::pair<Identity, std::string>> entries{{identity(root), name}};
        for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
            entries.emplace_back(identity(entry.path()), entry.path().lexically_relative(root).string());
        }
        return entries;
    }
    void say(const std::string& line) { (void)::write(log_, (line + "\n").data(), line.size() + 1); }

    int log_;
    std::set<Identity> synced_;
    std::set<Identity> prior_;
    std::set<Identity> pendingParents_;
    bool exchanged_ = false;
    bool priorRemoved_ = false;
};

TEST_F(Apply, TheCandidateAndTheExchangeAreOnDiskBeforeThePriorCopyGoes) {
    const auto log = fixture.root() / "durability.log";
    const int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    const auto run = runApply(RunScript{.configure = [fd](ApplyServices&) {
        platform::fs::setCallHook(DurabilityProbe(fd));
    }});
    ::close(fd);
    EXPECT_EQ(run.error, "");
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(installedBuild(), 200);
    EXPECT_EQ(HelperFixture::read(log), "exchanged\nprior removed\n");
}

TEST_F(Apply, APriorCopyThatCannotBeRemovedIsKeptAsideTheUpdateStandsAndALaterRunRemovesIt) {
    const auto opened = recordRelaunches();
    // Once the helper has said READY, an administrator takes a folder of the running copy for root.
    const auto run = runApply([&] { ASSERT_EQ(::chown((target / "Contents").c_str(), 0, 0), 0); });
    EXPECT_TRUE(run.ready);
    EXPECT_EQ(run.status, 0) << "the update is installed";
    EXPECT_TRUE(run.error.starts_with("notice: the update is installed, but the previous copy could not be removed"))
        << run.error;
    EXPECT_EQ(installedBuild(), 200);
    EXPECT_EQ(lines(opened), std::vector<std::string>{target.string()});
    const auto stages = stagingFolders(opt);
    ASSERT_EQ(stages.size(), 1u);
    EXPECT_EQ(bundleVersion(stages[0] + "/Quenlith.app").value_or(BundleIdentity{}).build, 100);

    // A later run, once the copy can be removed, removes it and leaves the new application alone.
    own(stages[0]);
    EXPECT_EQ(runAnotherMode(), 0);
    EXPECT_EQ(stagingFolders(opt), std::vector<std::string>{});
    EXPECT_EQ(installedBuild(), 200);
}

// The same kept copy, and the next product package's lifecycle tool, as root, removes it (the record
// names what the helper left there), and the new application stays.
TEST_F(Apply, APriorCopyKeptAsideIsRemovedByTheLifecycleToolAsRoot) {
    const auto run = runApply([&] { ASSERT_EQ(::chown((target / "Contents").c_str(), 0, 0), 0); });
    ASSERT_EQ(run.status, 0) << run.error;
    ASSERT_EQ(stagingFolders(opt).size(), 1u);

    lifecycle::PolicyServiceTransactionConfiguration configuration;
    configuration.resources = fixture.root() / "resources";
    configuration.layout = layout;
    configuration.paths = lifecycle::PolicyServicePaths::production(layout);
    configuration.logSink = std::make_shared<platform::log::CapturingSink>();
    const auto removed = lifecycle::PolicyServiceTransaction(configuration).keptCopies().removeKeptPriorCopies();
    ASSERT_TRUE(removed.has_value()) << removed.error().message;
    EXPECT_EQ(removed->size(), 1u);
    EXPECT_EQ(stagingFolders(opt), std::vector<std::string>{});
    EXPECT_EQ(installedBuild(), 200);
}

// A full disk while the candidate is staged in the application's folder: refused before anything is
// asked of the application, with nothing left beside it, and called a full disk (the step that failed
// says only what it could not do).
TEST_F(Apply, AFullDiskWhileStagingIsNamedAsSuch) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "the application's folder is a small file system mounted for the test";
    }
    const auto archive = std::filesystem::file_size(staged / "Quenlith.zip");
    const struct {
        const char* name;
        std::uintmax_t room; // left beside the installed application
    } cases[] = {
        {"the archive's private copy does not fit", archive / 2},
        {"the extracted candidate does not fit", archive + archive / 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(::mount("tmpfs", opt.c_str(), "tmpfs", 0, "size=64m,mode=0755"), 0) << std::strerror(errno);
        struct Unmount {
            std::filesystem::path folder;
            ~Unmount() { ::umount2(folder.c_str(), MNT_DETACH); }
        } unmount{opt};
        fixture.makeBundle(target, BundleSpec{.version = "1.0", .build = "100", .program = "/bin/sleep"});
        own(opt);
        struct statvfs volume {};
        ASSERT_EQ(::statvfs(opt.c_str(), &volume), 0);
        const auto used = (volume.f_blocks - volume.f_bfree) * volume.f_frsize;
        const auto size = "size=" + std::to_string((used + c.room + 4095) / 4096 * 4096);
        ASSERT_EQ(::mount("tmpfs", opt.c_str(), "tmpfs", MS_REMOUNT, size.c_str()), 0) << std::strerror(errno);

        const auto run = runApply();
        EXPECT_FALSE(run.ready);
        EXPECT_EQ(run.status, 1);
        EXPECT_TRUE(run.error.starts_with("not enough disk space to stage the update in " + opt.string() + " (")) << run.error;
        EXPECT_TRUE(run.applicationOutlivedHelper);
        EXPECT_EQ(stagingFolders(opt), std::vector<std::string>{});
        EXPECT_EQ(installedBuild(), 100);
    }
}

// Every refusal that comes before "READY": nothing is asked of the application, which goes on running,
// and nothing is left beside it.
TEST_F(Apply, RefusalsBeforeTheHandshakeLeaveTheApplicationRunning) {
    const auto archive = staged / "Quenlith.zip";
    const auto manifest = staged / "manifest.json";
    const auto stagedManifest = HelperFixture::read(manifest);
    const auto stagedArchive = HelperFixture::read(archive);
    // A candidate whose Info.plist declares another protocol range than its components serve.
    const auto disagreeing = [&] {
        auto keys = BundleSpec{}.compatibility;
        keys["QuenlithPolicyProtocolMaximumMinor"] = "1";
        const auto bundle = fixture.root() / "bundles/Disagreeing.app";
        fixture.makeBundle(bundle, BundleSpec{.compatibility = keys, .files = fixture.componentFiles(), .program = "/bin/sleep"});
        HelperFixture::write(archive, testing::archive::zipArchive(HelperFixture::zipEntries(bundle)));
        HelperFixture::write(manifest, HelperFixture::signedManifest("2.0", 200, archive));
        own(fixture.root() / "home");
    };
    const auto manifestFor = [&](std::int64_t build, const std::filesystem::path& named) {
        return [=, this] {
            HelperFixture::write(manifest, HelperFixture::signedManifest("2.0", build, named));
            own(fixture.root() / "home");
        };
    };
    const auto owner = [&](uid_t uid, gid_t gid, mode_t mode) {
        return [=, this] {
            ASSERT_EQ(::chown(target.c_str(), uid, gid), 0);
            ASSERT_EQ(::chmod(target.c_str(), mode), 0);
        };
    };
    const auto other = fixture.root() / "home/other.zip";
    HelperFixture::write(other, HelperFixture::read(archive) + "x");
    const std::string notUpgrade = "signed manifest is not a strict upgrade";
    const std::string ownership = "installed application ownership is invalid";
    const std::string notReplaceable(swapNotPossible);
    const struct {
        const char* name;
        std::function<void()> prepare;
        std::string error;
    } cases[] = {
        {"the installed build", manifestFor(100, archive), notUpgrade},
        {"a lower build", manifestFor(99, archive), notUpgrade},
        {"an archive other than the signed one", manifestFor(200, other), "staged archive differs from the signed manifest"},
        {"another user's application", owner(applicationUser().uid() + 1, applicationUser().gid() + 1, 0755), ownership},
        {"root's, writable by its group", owner(0, 0, 0775), ownership},
        {"root's, of another group", owner(0, applicationUser().gid(), 0755), ownership},
        // Accepted as the product package installs it, but a folder moving elsewhere needs its own
        // write right, so the swap could never work.
        {"root's, not writable by the user", owner(0, 0, 0755), notReplaceable},
        // Swapped out, a copy whose folders are root's could never be removed.
        {"the user's, holding root's folders",
         [&] {
             for (const auto& entry : std::filesystem::recursive_directory_iterator(target)) {
                 ASSERT_EQ(::lchown(entry.path().c_str(), 0, 0), 0);
             }
         },
         notReplaceable},
        {"a candidate whose components serve another protocol range", disagreeing,
         "candidate protection components are incompatible with the application"},
        {"in a folder the user cannot write",
         [&] {
             ASSERT_EQ(::chown(opt.c_str(), 0, 0), 0);
             ASSERT_EQ(::chmod(opt.c_str(), 0755), 0);
         },
         notReplaceable},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.prepare();
        const auto run = runApply([] { ADD_FAILURE() << "READY was written"; });
        EXPECT_FALSE(run.ready);
        EXPECT_EQ(run.status, 1);
        EXPECT_EQ(run.error, c.error);
        EXPECT_TRUE(run.applicationOutlivedHelper) << "the application was never asked to quit";
        EXPECT_EQ(installedBuild(), 100);
        EXPECT_EQ(stagingFolders(opt), std::vector<std::string>{});
        // Back to the sound set-up.
        HelperFixture::write(archive, stagedArchive);
        HelperFixture::write(manifest, stagedManifest);
        own(opt);
        own(fixture.root() / "home");
        std::filesystem::permissions(opt, std::filesystem::perms(0755));
        std::filesystem::permissions(target, std::filesystem::perms(0755));
    }
    // The set-up itself updates.
    EXPECT_EQ(runApply().error, "");
    EXPECT_EQ(installedBuild(), 200);
}

// With the installed service already running the candidate's components: the lease carries no
// components, and the exchange begins once the application has quit.
class ApplyUnderLease : public Apply {
protected:
    static constexpr const char* kTransaction = "0f1e2d3c-4b5a-4978-8695-a4b3c2d1e0f9";
    std::unique_ptr<testing::ScriptedDaemon> daemon;

    void SetUp() override {
        Apply::SetUp();
        if (IsSkipped()) {
            return;
        }
        fixture.installService();
        daemon = std::make_unique<testing::ScriptedDaemon>(fixture.root() / "run/scripted/daemon.sock");
        daemon->on(policy::PolicyXPCSelectors::status, [](const platform::xpc::ArchiveValue&) {
            return testing::ScriptedDaemon::reply(policy::PolicyStatusResponseV1(
                policy::PolicyResultCode::ok, policy::PolicyPhase::idle, std::nullopt, std::nullopt, 0, 1, 48,
                policy::PolicyServiceHealth::ready, 0, 0, true, std::nullopt, std::nullopt, 0, std::nullopt));
        });
        daemon->on(policy::PolicyXPCSelectors::requestAppUpdateLease, [](const platform::xpc::ArchiveValue&) {
            return testing::ScriptedDaemon::reply(grant(std::uint64_t{1} << 62));
        });
    }
    static policy::PolicyOperationResultV1 grant(std::uint64_t deadline) {
        return policy::PolicyOperationResultV1(policy::PolicyResultCode::ok, std::nullopt, 0, 0, kTransaction, deadline);
    }
    void exchangeDeadline(std::uint64_t deadline) {
        daemon->on(policy::PolicyXPCSelectors::beginAppUpdateExchange,
                   [deadline](const platform::xpc::ArchiveValue&) { return testing::ScriptedDaemon::reply(grant(deadline)); });
    }
    void configureServices(ApplyServices& services) const override {
        services.daemonConnection = [socket = daemon->socket()]() -> std::shared_ptr<platform::xpc::Connection> {
            auto connection = platform::xpc::connectToService(socket, platform::xpc::ConnectOptions{});
            return connection ? *connection : nullptr;
        };
    }
    ApplyRun runUnderLease() { return runApply(); }
};

TEST_F(ApplyUnderLease, MatchingComponentsSwapWithinTheWindowAndCompleteTheLease) {
    exchangeDeadline(*platform::clock::bootNanoseconds() + 600'000'000'000ULL);
    const auto run = runUnderLease();
    EXPECT_TRUE(run.ready);
    EXPECT_EQ(run.error, "");
    EXPECT_EQ(installedBuild(), 200);
    EXPECT_EQ(stagingFolders(opt), std::vector<std::string>{});
    const auto request =
        daemon->lastArgument<policy::PolicyAppUpdateLeaseRequestV1>(policy::PolicyXPCSelectors::requestAppUpdateLease);
    ASSERT_TRUE(request);
    EXPECT_EQ(request->candidateBuild(), 200);
    EXPECT_EQ(request->candidateServiceBuild(), 0);
    EXPECT_EQ(request->lifecycleDeclarationSHA256(), "");
    EXPECT_EQ(request->lifecycleClientCDHash(), "");
    EXPECT_EQ(daemon->calls(policy::PolicyXPCSelectors::beginAppUpdateExchange), 1);
    EXPECT_EQ(daemon->calls(policy::PolicyXPCSelectors::completeAppUpdateLease), 1);
    EXPECT_EQ(daemon->calls(policy::PolicyXPCSelectors::cancelAppUpdateLease), 0);
}

TEST_F(ApplyUnderLease, AnExpiredWindowSwapsNothingAndCancelsTheLease) {
    const auto opened = recordRelaunches();
    exchangeDeadline(1);
    const auto run = runUnderLease();
    EXPECT_TRUE(run.ready);
    EXPECT_EQ(run.error, "the protection-service update exchange window expired");
    EXPECT_EQ(installedBuild(), 100);
    EXPECT_EQ(lines(opened), std::vector<std::string>{target.string()}) << "the application that quit starts again";
    EXPECT_EQ(stagingFolders(opt), std::vector<std::string>{});
    EXPECT_EQ(daemon->calls(policy::PolicyXPCSelectors::cancelAppUpdateLease), 1);
    EXPECT_EQ(daemon->calls(policy::PolicyXPCSelectors::completeAppUpdateLease), 0);
}

TEST_F(ApplyUnderLease, AProtectionUpdateStillPendingRefusesBeforeAnyLease) {
    // The daemon answering is older than this helper's own service build and not the candidate's.
    daemon->on(policy::PolicyXPCSelectors::status, [](const platform::xpc::ArchiveValue&) {
        return testing::ScriptedDaemon::reply(policy::PolicyStatusResponseV1(
            policy::PolicyResultCode::ok, policy::PolicyPhase::idle, std::nullopt, std::nullopt, 0, 1,
            policy::PolicyXPCService::serviceBuild - 1, policy::PolicyServiceHealth::ready, 0, 0, true, std::nullopt,
            std::nullopt, 0, std::nullopt));
    });
    const auto run = runUnderLease();
    EXPECT_FALSE(run.ready);
    EXPECT_EQ(run.error, "Finish the pending Quenlith protection update before installing another application update");
    EXPECT_TRUE(run.applicationOutlivedHelper);
    EXPECT_EQ(daemon->calls(policy::PolicyXPCSelectors::requestAppUpdateLease), 0);
    EXPECT_EQ(installedBuild(), 100);
    EXPECT_EQ(stagingFolders(opt), std::vector<std::string>{});
}

// While another lease holds the daemon (a data removal, a second helper) its health is "maintenance"
// and its refusal "storage_degraded": the person is told that maintenance is in progress, never that
// the stored state is damaged; the daemon's code follows the words for the log, never as their reason.
// The holder the daemon names is the one the sentence names; a daemon that names none (an older one)
// gets the sentence that lists what may hold it. A refusal during a session says that a session is
// running. A genuine storage failure (health degraded) keeps its own words.
TEST_F(ApplyUnderLease, ALeaseRefusedWhileMaintenanceHoldsTheDaemonSaysMaintenanceIsInProgress) {
    const std::string elsewhere = "maintenance in progress: Guardian is held by another installation or removal of "
                                  "Quenlith, or by the removal of its data";
    const std::string anotherRun = "maintenance in progress: another update of Quenlith is under way for this user";
    const std::string session = "a focus session is running: Quenlith can be updated once it has ended";
    using Phase = policy::PolicyPhase;
    const struct {
        const char* name;
        const char* code;
        policy::PolicyServiceHealth health;
        bool secondHelper; // another run of the helper works beside the installed application
        std::string said;  // the start of the refusal
        Phase phase = Phase::idle;
        std::optional<policy::PolicyMaintenanceHolderV1> holder = std::nullopt; // the one the daemon names
    } cases[] = {
        {"another lease holds the daemon", "storage_degraded", policy::PolicyServiceHealth::maintenance, false, elsewhere},
        {"the daemon names the data removal holding it", "storage_degraded", policy::PolicyServiceHealth::maintenance,
         false,
         "maintenance in progress: Guardian is held by the removal of Quenlith's saved data, started by root at "
         "2023-11-14 22:13 UTC; try the update again once that has finished",
         Phase::idle, policy::PolicyMaintenanceHolderV1{"data_remove", std::nullopt, 0, 1'700'000'000'000}},
        {"the daemon names a product removal it read back", "storage_degraded",
         policy::PolicyServiceHealth::maintenance, false,
         "maintenance in progress: Guardian is held by a removal of Quenlith, started by root; try the update",
         Phase::idle, policy::PolicyMaintenanceHolderV1{"product_update", "product_remove", 0, std::nullopt}},
        {"the daemon names a holder this build does not know", "storage_degraded",
         policy::PolicyServiceHealth::maintenance, false, elsewhere, Phase::idle,
         policy::PolicyMaintenanceHolderV1{"moving_house", std::nullopt, 0, std::nullopt}},
        {"a lease file or transaction stands", "maintenance_active", policy::PolicyServiceHealth::ready, false,
         elsewhere},
        {"a second update helper holds the lease", "storage_degraded", policy::PolicyServiceHealth::maintenance, true,
         anotherRun},
        {"a session runs", "not_idle", policy::PolicyServiceHealth::ready, false, session, Phase::active},
        {"a session is being armed", "not_idle", policy::PolicyServiceHealth::ready, false, session, Phase::arming},
        {"the daemon's storage failed", "storage_degraded", policy::PolicyServiceHealth::persistenceDegraded, false,
         "the protection service cannot trust its stored state (storage_degraded)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The other run's staging folder, locked as a run holds its own while it works.
        const auto other = opt / ".quenlith-stage-6c1e2f3a-4b5d-4e6f-8a7b-9c0d1e2f3a4b";
        std::optional<platform::fs::UniqueFd> held;
        if (c.secondHelper) {
            std::filesystem::create_directory(other);
            held.emplace(::open(other.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
            ASSERT_EQ(::flock(held->get(), LOCK_EX | LOCK_NB), 0);
        }
        daemon->on(policy::PolicyXPCSelectors::status,
                   [health = c.health, phase = c.phase, holder = c.holder](const platform::xpc::ArchiveValue&) {
                       return testing::ScriptedDaemon::reply(policy::PolicyStatusResponseV1(
                           policy::PolicyResultCode::ok, phase, std::nullopt, std::nullopt, 0, 1, 48, health, 0, 0,
                           true, std::nullopt, std::nullopt, 0, std::nullopt, holder));
                   });
        daemon->on(policy::PolicyXPCSelectors::requestAppUpdateLease, [code = c.code](const platform::xpc::ArchiveValue&) {
            return testing::ScriptedDaemon::reply(testing::ScriptedDaemon::result(code));
        });
        const auto run = runUnderLease();
        EXPECT_FALSE(run.ready);
        EXPECT_TRUE(run.error.starts_with(c.said)) << run.error;
        if (c.said != cases[std::size(cases) - 1].said) {
            EXPECT_TRUE(run.error.ends_with(std::string(". code=") + c.code)) << run.error;
        }
        EXPECT_TRUE(run.applicationOutlivedHelper);
        EXPECT_EQ(installedBuild(), 100);
        held.reset();
        std::filesystem::remove(other);
        EXPECT_EQ(stagingFolders(opt), std::vector<std::string>{});
    }
}

TEST_F(ApplyUnderLease, ACompletionTheDaemonRefusesCancelsTheLeaseAndKeepsTheNewApplication) {
    const auto opened = recordRelaunches();
    exchangeDeadline(*platform::clock::bootNanoseconds() + 600'000'000'000ULL);
    daemon->on(policy::PolicyXPCSelectors::completeAppUpdateLease, [](const platform::xpc::ArchiveValue&) {
        return testing::ScriptedDaemon::reply(testing::ScriptedDaemon::result("settings_ticket_expired"));
    });
    const auto run = runUnderLease();
    EXPECT_TRUE(run.ready);
    EXPECT_EQ(run.error, "the protection service holds no approval for this update, or its approval ran out "
                         "(settings_ticket_expired); start the update from Quenlith again");
    EXPECT_EQ(installedBuild(), 200);
    EXPECT_EQ(lines(opened), std::vector<std::string>{target.string()}) << "the new application starts all the same";
    EXPECT_EQ(stagingFolders(opt), std::vector<std::string>{}) << "the previous copy went with the staging folder";
    EXPECT_EQ(daemon->calls(policy::PolicyXPCSelectors::cancelAppUpdateLease), 1);
}

// A helper killed at the worst moments, then started again in another mode: the run settles what the
// killed one left before anything else, and tells the daemon how the lease ended.
TEST_F(ApplyUnderLease, KilledWhileWaitingForTheQuitTheNextRunCancelsTheLeaseAndRemovesTheCandidate) {
    exchangeDeadline(*platform::clock::bootNanoseconds() + 600'000'000'000ULL);
    const auto run = runApply(RunScript{.killWhileWaiting = true});
    ASSERT_TRUE(run.ready);
    EXPECT_EQ(run.status, -1);
    ASSERT_EQ(stagingFolders(opt).size(), 1u) << "the verified candidate is left behind";
    EXPECT_EQ(daemon->calls(policy::PolicyXPCSelectors::cancelAppUpdateLease), 0);

    EXPECT_EQ(runAnotherMode(), 0);
    EXPECT_EQ(stagingFolders(opt), std::vector<std::string>{});
    EXPECT_EQ(installedBuild(), 100);
    EXPECT_TRUE(verifiesInPlace(target, 100, std::nullopt, fixture.context()));
    EXPECT_EQ(daemon->calls(policy::PolicyXPCSelectors::cancelAppUpdateLease), 1);
    EXPECT_EQ(daemon->calls(policy::PolicyXPCSelectors::completeAppUpdateLease), 0);
    EXPECT_EQ(daemon->calls(policy::PolicyXPCSelectors::beginAppUpdateExchange), 0);
}

// The next run's cancel may meet the daemon writing its store ("busy", nothing changed): it is asked
// again until it is answered, and the staged candidate goes only then. One never answered keeps the
// staging folder, whose record names the lease, for a later run.
TEST_F(ApplyUnderLease, TheNextRunsCancelIsAskedAgainUntilAnsweredAndAnUnansweredOneKeepsTheRecord) {
    exchangeDeadline(*platform::clock::bootNanoseconds() + 600'000'000'000ULL);
    const auto busy = testing::ScriptedDaemon::reply(testing::ScriptedDaemon::result("busy"));
    daemon->sequence(policy::PolicyXPCSelectors::cancelAppUpdateLease,
                     {busy, busy, testing::ScriptedDaemon::reply(testing::ScriptedDaemon::result("ok"))});
    ASSERT_TRUE(runApply(RunScript{.killWhileWaiting = true}).ready);
    ASSERT_EQ(stagingFolders(opt).size(), 1u);
    EXPECT_EQ(runAnotherMode(), 0);
    EXPECT_EQ(daemon->calls(policy::PolicyXPCSelectors::cancelAppUpdateLease), 3);
    EXPECT_EQ(stagingFolders(opt), std::vector<std::string>{});

    daemon->sequence(policy::PolicyXPCSelectors::cancelAppUpdateLease, {busy});
    busyLimit = 1s;
    ASSERT_TRUE(runApply(RunScript{.killWhileWaiting = true}).ready);
    EXPECT_EQ(runAnotherMode(), 0);
    EXPECT_GT(daemon->calls(policy::PolicyXPCSelectors::cancelAppUpdateLease), 4);
    EXPECT_EQ(stagingFolders(opt).size(), 1u) << "the record that names the lease stays for a later run";
    EXPECT_EQ(installedBuild(), 100);
}

TEST_F(ApplyUnderLease, KilledWhileTheSwapIsVerifiedTheNextRunFinishesIt) {
    exchangeDeadline(*platform::clock::bootNanoseconds() + 600'000'000'000ULL);
    const auto hold = holdVerificationInPlace();
    const auto run = runApply(RunScript{.killWhen = [&] { return hold.held(); }});
    release(hold);
    ASSERT_TRUE(run.ready);
    ASSERT_EQ(run.status, -1);
    EXPECT_EQ(installedBuild(), 200) << "swapped, not yet verified";
    ASSERT_EQ(stagingFolders(opt).size(), 1u) << "the prior copy waits in the staging folder";
    EXPECT_EQ(daemon->calls(policy::PolicyXPCSelectors::completeAppUpdateLease), 0);

    EXPECT_EQ(runAnotherMode(), 0);
    EXPECT_EQ(stagingFolders(opt), std::vector<std::string>{});
    EXPECT_EQ(installedBuild(), 200);
    EXPECT_TRUE(verifiesInPlace(target, 200, std::nullopt, fixture.context()));
    EXPECT_EQ(daemon->calls(policy::PolicyXPCSelectors::completeAppUpdateLease), 1);
    EXPECT_EQ(daemon->calls(policy::PolicyXPCSelectors::cancelAppUpdateLease), 0);
}

TEST_F(ApplyUnderLease, KilledWhileTheSwapIsVerifiedAndTheSwappedCopyFailsTheNextRunRestoresThePriorOne) {
    exchangeDeadline(*platform::clock::bootNanoseconds() + 600'000'000'000ULL);
    const auto hold = holdVerificationInPlace();
    const auto run = runApply(RunScript{.killWhen = [&] { return hold.held(); }});
    release(hold);
    ASSERT_EQ(run.status, -1);
    ASSERT_EQ(installedBuild(), 200);
    std::ofstream(target / "Contents/MacOS/Quenlith", std::ios::app) << "tampered";

    EXPECT_EQ(runAnotherMode(), 0);
    EXPECT_EQ(stagingFolders(opt), std::vector<std::string>{});
    EXPECT_EQ(installedBuild(), 100);
    EXPECT_TRUE(verifiesInPlace(target, 100, std::nullopt, fixture.context()));
    EXPECT_EQ(daemon->calls(policy::PolicyXPCSelectors::cancelAppUpdateLease), 1);
    EXPECT_EQ(daemon->calls(policy::PolicyXPCSelectors::completeAppUpdateLease), 0);
}

// After a run killed once the swap began, its watch first puts the installed application in its
// final place (forward when the swapped copy verifies, back when it does not) without a word to the
// daemon, so that the application starts without waiting on it; the record stays, and the pass after
// the start ends the lease and removes the folder. The parameter: the swapped copy fails its check.
class WatchRecovery : public ApplyUnderLease, public ::testing::WithParamInterface<bool> {};

TEST_P(WatchRecovery, TheSwapIsSettledBeforeTheDaemonIsAskedAnything) {
    const bool swappedCopyFails = GetParam();
    exchangeDeadline(*platform::clock::bootNanoseconds() + 600'000'000'000ULL);
    const auto hold = holdVerificationInPlace();
    const auto run = runApply(RunScript{.killWhen = [&] { return hold.held(); }});
    release(hold);
    ASSERT_EQ(run.status, -1);
    ASSERT_EQ(installedBuild(), 200);
    if (swappedCopyFails) {
        std::ofstream(target / "Contents/MacOS/Quenlith", std::ios::app) << "tampered";
    }
    const auto finalBuild = swappedCopyFails ? 100 : 200;

    ASSERT_EQ(recoverAsTheUser(RecoveryPass::settledOnly), 0);
    EXPECT_EQ(installedBuild(), finalBuild);
    EXPECT_TRUE(verifiesInPlace(target, finalBuild, std::nullopt, fixture.context()));
    EXPECT_EQ(stagingFolders(opt).size(), 1u) << "the record stays for the leases";
    EXPECT_EQ(daemon->calls(policy::PolicyXPCSelectors::completeAppUpdateLease), 0);
    EXPECT_EQ(daemon->calls(policy::PolicyXPCSelectors::cancelAppUpdateLease), 0);

    ASSERT_EQ(recoverAsTheUser(RecoveryPass::whole), 0);
    EXPECT_EQ(installedBuild(), finalBuild);
    EXPECT_EQ(stagingFolders(opt), std::vector<std::string>{});
    EXPECT_EQ(daemon->calls(policy::PolicyXPCSelectors::completeAppUpdateLease), swappedCopyFails ? 0 : 1);
    EXPECT_EQ(daemon->calls(policy::PolicyXPCSelectors::cancelAppUpdateLease), swappedCopyFails ? 1 : 0);
}

INSTANTIATE_TEST_SUITE_P(SwappedCopy, WatchRecovery, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return std::string(info.param ? "FailsItsCheck" : "Verifies");
                         });

// The installed service runs other components than the candidate brings: the lease carries them, the
// package installer (under the administrator prompt, approved by the broker) puts the candidate's
// daemon in place, the new daemon opens the exchange window in maintenance, and the swap completes.
class ApplyWithNewComponents : public ApplyUnderLease {
protected:
    std::unique_ptr<platform::privileged::PrivilegeBroker> broker;
    // How the administrator prompt is answered (one broker per test: its socket outlives it a moment).
    platform::privileged::BrokerAnswer prompt = platform::privileged::BrokerAnswer::approve;

    void SetUp() override {
        ApplyUnderLease::SetUp();
        if (IsSkipped()) {
            return;
        }
        testing::runnableCopy(testing::packages::buildToolFolder() / "installer", tools);
        // A candidate whose install package copies its daemon and launchd definition into place.
        const auto program = layout.resolve("/Library/PrivilegedHelperTools/com.quenlith.policyd");
        const auto definition = layout.resolve("/Library/LaunchDaemons/com.quenlith.policyd.plist");
        const std::string postinstall = "#!/bin/sh\nset -e\ncp com.quenlith.policyd '" + program.string() +
                                        "'\ncp com.quenlith.policyd.plist '" + definition.string() + "'\n";
        const auto candidate = fixture.root() / "bundles/Components.app";
        fixture.makeBundle(candidate, BundleSpec{.files = fixture.componentFiles(postinstall), .program = "/bin/sleep"});
        HelperFixture::write(staged / "Quenlith.zip", testing::archive::zipArchive(HelperFixture::zipEntries(candidate)));
        HelperFixture::write(staged / "manifest.json", HelperFixture::signedManifest("2.0", 200, staged / "Quenlith.zip"));
        own(fixture.root() / "home");
        // The service installed now is an older daemon build.
        fixture.installService();
        HelperFixture::write(program, HelperFixture::read("/bin/false"));
        ::chmod(program.c_str(), 0755);

        auto started = platform::privileged::PrivilegeBroker::start(layout, applicationUser().uid(), {prompt});
        ASSERT_TRUE(started) << started.error();
        broker = std::move(*started);
        // Build 47 answers until the installer has run; the candidate's build 48 answers in maintenance after.
        daemon->on(policy::PolicyXPCSelectors::status, [this](const platform::xpc::ArchiveValue&) {
            const bool installed = broker && !broker->served().empty();
            return testing::ScriptedDaemon::reply(policy::PolicyStatusResponseV1(
                policy::PolicyResultCode::ok, policy::PolicyPhase::idle, std::nullopt, std::nullopt, 0, 1,
                installed ? 48 : 47,
                installed ? policy::PolicyServiceHealth::maintenance : policy::PolicyServiceHealth::ready, 0, 0, true,
                std::nullopt, std::nullopt, 0, std::nullopt));
        });
    }
    void TearDown() override {
        broker.reset();
        ApplyUnderLease::TearDown();
    }
};

TEST_F(ApplyWithNewComponents, TheInstallerPutsTheComponentsInPlaceBeforeTheSwap) {
    exchangeDeadline(*platform::clock::bootNanoseconds() + 600'000'000'000ULL);
    const auto run = runUnderLease();
    EXPECT_TRUE(run.ready);
    EXPECT_EQ(run.error, "");
    EXPECT_EQ(installedBuild(), 200);
    EXPECT_EQ(stagingFolders(opt), std::vector<std::string>{});
    ASSERT_EQ(broker->served().size(), 1u);
    EXPECT_EQ(broker->served()[0].outcome.kind, platform::privileged::AdministratorOutcome::Kind::exited);
    EXPECT_EQ(broker->served()[0].outcome.status, 0);
    const auto request =
        daemon->lastArgument<policy::PolicyAppUpdateLeaseRequestV1>(policy::PolicyXPCSelectors::requestAppUpdateLease);
    ASSERT_TRUE(request);
    EXPECT_EQ(request->candidateServiceBuild(), 48);
    EXPECT_EQ(request->componentSet(), 1);
    EXPECT_EQ(request->lifecycleDeclarationSHA256().size(), 64u);
    EXPECT_EQ(request->lifecycleClientCDHash().size(), 64u);
    EXPECT_EQ(daemon->calls(policy::PolicyXPCSelectors::beginAppUpdateExchange), 1);
    EXPECT_EQ(daemon->calls(policy::PolicyXPCSelectors::completeAppUpdateLease), 1);
    EXPECT_EQ(daemon->calls(policy::PolicyXPCSelectors::cancelAppUpdateLease), 0);
}

class ApplyWithDismissedInstaller : public ApplyWithNewComponents {
protected:
    ApplyWithDismissedInstaller() { prompt = platform::privileged::BrokerAnswer::dismiss; }
};

TEST_F(ApplyWithDismissedInstaller, NothingIsSwappedAndNoExchangeBegins) {
    exchangeDeadline(*platform::clock::bootNanoseconds() + 600'000'000'000ULL);
    const auto run = runUnderLease();
    EXPECT_FALSE(run.ready);
    EXPECT_EQ(run.error, "The package installer did not complete the protection component update");
    EXPECT_EQ(installedBuild(), 100);
    EXPECT_EQ(stagingFolders(opt), std::vector<std::string>{});
    EXPECT_EQ(daemon->calls(policy::PolicyXPCSelectors::beginAppUpdateExchange), 0);
    EXPECT_EQ(daemon->calls(policy::PolicyXPCSelectors::completeAppUpdateLease), 0);
}

} // namespace
} // namespace quenlith::update_helper

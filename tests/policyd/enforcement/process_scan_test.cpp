#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <iterator>
#include <map>

#include "identity_fixture.hpp"
#include "platform/proc/start_identity.hpp"
#include "policy_shared/domain/policy_process_eligibility.hpp"
#include "policyd/enforcement/system_policy_process_inventory.hpp"

using namespace quenlith::policyd;
using namespace quenlith::testing::identity;
using quenlith::policy::PolicyProcessObservation;

namespace {

const std::string kSomeDigest(64, 'a');
// A uid below the first judged one, without an account.
constexpr uid_t kSystemUser = 499;

std::map<pid_t, PolicyProcessObservation> byPid(const std::vector<PolicyProcessObservation>& observations) {
    std::map<pid_t, PolicyProcessObservation> out;
    for (const auto& o : observations) {
        out.emplace(o.pid, o);
    }
    return out;
}

std::uint64_t startOf(pid_t pid) { return static_cast<std::uint64_t>(*quenlith::platform::proc::startIdentity(pid)); }


struct ScanRoot {
    SigningRoot root;
    stdfs::path tool, helper, foreign, plain, editor, editorHelper, terminal, editorEntry, terminalEntry;

    ScanRoot() {
        // The test's users, and the system account the first test runs a program as: listed, so that
        // only the rule on system accounts leaves it out.
        quenlith::testing::judgeOnly(root.layout(), {ownUser(), otherUser(), busyUser(), kSystemUser});
        // A signed bundle with a helper of the same team and one of another team.
        root.writeFile("opt/Tool.app/Contents/Info.plist", SigningRoot::infoPlist("com.example.tool", "Tool"));
        tool = root.installProgram("opt/Tool.app/Contents/MacOS/Tool");
        helper = root.installProgram("opt/Tool.app/Contents/MacOS/Helper");
        foreign = root.installProgram("opt/Tool.app/Contents/MacOS/Foreign");
        root.sign(helper, "com.example.tool.helper");
        root.sign(foreign, "com.example.foreign", false);
        root.sign(root.path("opt/Tool.app"), "com.example.tool");
        // An unsigned program outside any application.
        plain = root.installProgram("opt/tools/plain");
        // A desktop-entry application with a helper below its folder.
        editor = root.installProgram("opt/editor/editor");
        editorHelper = root.installProgram("opt/editor/libexec/editor-helper");
        editorEntry = root.writeDesktopEntry("org.example.Editor", "\"" + editor.string() + "\" %F");
        // A distribution application: a terminal program installed under /usr/bin.
        terminal = root.installProgram("usr/bin/example-terminal");
        terminalEntry = root.writeDesktopEntry("org.gnome.Terminal", "example-terminal --window");
    }

    std::shared_ptr<PolicyProcessIdentityResolver> resolver() const {
        return std::make_shared<PolicyProcessIdentityResolver>(root.layout());
    }
};

// Observations of the test's own processes only: every other process of the machine may start, exec
// or end between two scans.
std::map<pid_t, PolicyProcessObservation> ownOf(const std::vector<PolicyProcessObservation>& observations,
                                                const std::set<pid_t>& own) {
    auto seen = byPid(observations);
    std::erase_if(seen, [&](const auto& entry) { return !own.contains(entry.first); });
    return seen;
}

// Other processes of the machine may exec or end in the middle of a scan and leave it incomplete; a
// quiet moment gives a complete one. The first complete scan, or the last answer of 20.
std::expected<PolicyProcessCoverage, PolicyProcessInventoryError> quietScan(
    SystemPolicyProcessInventory& inventory, const std::set<std::string>& requirements,
    const std::set<std::string>& digests) {
    std::expected<PolicyProcessCoverage, PolicyProcessInventoryError> coverage;
    for (int attempt = 0; attempt < 20; ++attempt) {
        coverage = inventory.coverageSnapshot(requirements, digests);
        if (!coverage || coverage->complete) {
            break;
        }
    }
    return coverage;
}

// The scans run while another user starts and ends processes beside them.
class ProcessScan : public ::testing::Test {
    BusyMachine busy_;
};

} // namespace

TEST_F(ProcessScan, SeesEachKindOfUserProcessWithItsIdentity) {
    ScanRoot scan;
    auto tool = startProcess(scan.tool, {"sleep"});
    auto helper = startProcess(scan.helper, {"sleep"});
    auto foreign = startProcess(scan.foreign, {"sleep"});
    auto plain = startProcess(scan.plain, {"sleep"});
    scan.root.makeFolders(scan.root.path("shared"));
    stdfs::permissions(scan.root.path("shared"), stdfs::perms(0777));
    const auto ready = scan.root.path("shared/editor-ready");
    auto editor = startProcess(scan.editor, {"sleep", "--child", scan.editorHelper.string(), "--ready", ready.string()});
    ASSERT_TRUE(eventually([&] { return stdfs::exists(ready); }));
    auto terminal = startProcess(scan.terminal, {"sleep"});
    auto system = startProcess(scan.plain, {"sleep"}, kSystemUser);
    pid_t editorChild = 0;
    ASSERT_TRUE(eventually([&] {
        const auto running = processesRunning(scan.editorHelper);
        editorChild = running.empty() ? 0 : running.front();
        return editorChild != 0;
    }));

    const std::string toolRequirement = productRequirement("com.example.tool");
    const std::string foreignRequirement = productRequirement("com.example.foreign", kOtherTeam);
    SystemPolicyProcessInventory inventory(scan.resolver());
    const auto coverage =
        quietScan(inventory, {toolRequirement, foreignRequirement, "anchor apple", "not a requirement ("}, {kSomeDigest});
    ASSERT_TRUE(coverage.has_value()) << coverage.error().message;
    EXPECT_TRUE(coverage->complete);
    EXPECT_FALSE(coverage->missingExecutable);
    EXPECT_TRUE(std::is_sorted(coverage->observations.begin(), coverage->observations.end(),
                               [](const auto& a, const auto& b) { return a.pid < b.pid; }));
    for (const auto& o : coverage->observations) {
        EXPECT_GE(o.uid, 500u);
        EXPECT_NE(o.pid, 1);
        EXPECT_NE(o.pid, ::getpid());
    }
    const auto seen = byPid(coverage->observations);
    ASSERT_FALSE(seen.contains(system.pid()));

    const auto bundle = scan.root.path("opt/Tool.app").string();
    ASSERT_TRUE(seen.contains(tool.pid()));
    const auto& t = seen.at(tool.pid());
    EXPECT_EQ(t.uid, ownUser());
    EXPECT_EQ(t.startIdentity, startOf(tool.pid()));
    EXPECT_EQ(t.executablePath, scan.tool.string());
    EXPECT_EQ(t.bundlePath, bundle);
    EXPECT_EQ(t.bundleIdentifier, "com.example.tool");
    EXPECT_EQ(t.teamIdentifier, kTeam);
    EXPECT_EQ(t.signingIdentifier, "com.example.tool");
    EXPECT_EQ(t.executableSHA256, std::nullopt);
    EXPECT_EQ(t.satisfiedDesignatedRequirements, std::set<std::string>{toolRequirement});
    EXPECT_TRUE(t.isApplicationRoot);
    EXPECT_FALSE(t.isApplePlatformBinary);
    EXPECT_TRUE(t.executableIdentity.starts_with(scan.tool.string() + ":"));
    EXPECT_NE(t.executableIdentity.find("|" + bundle + "/Contents/Info.plist:"), std::string::npos);

    // A helper of the same team is attributed to the bundle that meets a required requirement.
    ASSERT_TRUE(seen.contains(helper.pid()));
    const auto& h = seen.at(helper.pid());
    EXPECT_EQ(h.signingIdentifier, "com.example.tool");
    EXPECT_EQ(h.teamIdentifier, kTeam);
    EXPECT_EQ(h.bundleIdentifier, "com.example.tool");
    EXPECT_EQ(h.satisfiedDesignatedRequirements, std::set<std::string>{toolRequirement});
    EXPECT_FALSE(h.isApplicationRoot);
    EXPECT_EQ(h.executableSHA256, std::nullopt);

    // One of another team keeps its own identity.
    ASSERT_TRUE(seen.contains(foreign.pid()));
    const auto& f = seen.at(foreign.pid());
    EXPECT_EQ(f.signingIdentifier, "com.example.foreign");
    EXPECT_EQ(f.teamIdentifier, kOtherTeam);
    EXPECT_EQ(f.satisfiedDesignatedRequirements, std::set<std::string>{foreignRequirement});
    EXPECT_EQ(f.bundlePath, bundle);
    EXPECT_FALSE(f.isApplicationRoot);

    ASSERT_TRUE(seen.contains(plain.pid()));
    const auto& p = seen.at(plain.pid());
    EXPECT_EQ(p.bundlePath, std::nullopt);
    EXPECT_EQ(p.bundleIdentifier, std::nullopt);
    EXPECT_EQ(p.teamIdentifier, std::nullopt);
    EXPECT_EQ(p.signingIdentifier, std::nullopt);
    EXPECT_EQ(p.executableSHA256, digestOf(scan.plain));
    EXPECT_TRUE(p.satisfiedDesignatedRequirements.empty());
    EXPECT_FALSE(p.isApplicationRoot);
    EXPECT_EQ(p.executableIdentity.find('|'), std::string::npos);

    // A desktop-entry application: its root process and a helper it started below its folder.
    ASSERT_TRUE(seen.contains(editor.pid()));
    const auto& e = seen.at(editor.pid());
    EXPECT_EQ(e.bundlePath, scan.editorEntry.string());
    EXPECT_EQ(e.bundleIdentifier, "org.example.Editor");
    EXPECT_EQ(e.signingIdentifier, std::nullopt);
    EXPECT_EQ(e.executableSHA256, digestOf(scan.editor));
    EXPECT_TRUE(e.isApplicationRoot);
    ASSERT_TRUE(seen.contains(editorChild));
    const auto& eh = seen.at(editorChild);
    EXPECT_EQ(eh.bundlePath, scan.editorEntry.string());
    EXPECT_EQ(eh.bundleIdentifier, "org.example.Editor");
    EXPECT_FALSE(eh.isApplicationRoot);

    // A distribution application: platform code whose desktop entry gives its identifier, so the
    // rule on applications that could switch protection off finds it.
    ASSERT_TRUE(seen.contains(terminal.pid()));
    const auto& d = seen.at(terminal.pid());
    EXPECT_TRUE(d.isApplePlatformBinary);
    EXPECT_EQ(d.bundlePath, scan.terminalEntry.string());
    EXPECT_EQ(d.bundleIdentifier, "org.gnome.Terminal");
    EXPECT_EQ(d.signingIdentifier, "org.gnome.Terminal");
    EXPECT_EQ(d.satisfiedDesignatedRequirements, std::set<std::string>{"anchor apple"});
    EXPECT_TRUE(d.isApplicationRoot);
    quenlith::policy::PolicyApplicationPolicy policy;
    policy.mode = quenlith::policy::PolicyApplicationMode::blocklist;
    policy.blockDisablingApps = true;
    const quenlith::policy::PolicyProcessEligibility eligibility(scan.root.layout());
    EXPECT_TRUE(eligibility.shouldBlock(d, policy, quenlith::policy::PolicyMode::normal, ::getpid()));
    EXPECT_FALSE(eligibility.shouldBlock(e, policy, quenlith::policy::PolicyMode::normal, ::getpid()));

    // Without digests asked for, code outside any application is not looked at.
    const std::set<pid_t> own{tool.pid(),  helper.pid(),   foreign.pid(), plain.pid(),
                              editor.pid(), editorChild,   terminal.pid(), system.pid()};
    const auto applicationsOnly = inventory.coverageSnapshot({toolRequirement});
    ASSERT_TRUE(applicationsOnly.has_value());
    const auto only = ownOf(applicationsOnly->observations, own);
    EXPECT_FALSE(only.contains(plain.pid()));
    EXPECT_TRUE(only.contains(tool.pid()));
    EXPECT_TRUE(only.contains(editor.pid()));
    EXPECT_EQ(ownOf(inventory.snapshot({toolRequirement}).value(), own), only);

    // A single resolution gives what the scan gave.
    EXPECT_EQ(scan.resolver()->resolve(tool.pid(), {toolRequirement, foreignRequirement, "anchor apple"}), t);
}

TEST_F(ProcessScan, ARemovedExecutableIsResolvedThroughItsRunningImage) {
    ScanRoot scan;
    const auto doomed = scan.root.installProgram("opt/tools/doomed");
    const auto digest = digestOf(doomed);
    auto child = startProcess(doomed, {"sleep"});
    stdfs::remove(doomed);
    ASSERT_TRUE(imageOf(child.pid()).string().ends_with(" (deleted)"));

    SystemPolicyProcessInventory inventory(scan.resolver());
    const auto coverage = quietScan(inventory, {}, {kSomeDigest});
    ASSERT_TRUE(coverage.has_value());
    EXPECT_TRUE(coverage->complete);
    EXPECT_FALSE(coverage->missingExecutable);
    const auto seen = byPid(coverage->observations);
    ASSERT_TRUE(seen.contains(child.pid()));
    EXPECT_EQ(seen.at(child.pid()).executablePath, doomed.string());
    EXPECT_EQ(seen.at(child.pid()).executableSHA256, digest);
    // The resolver's path of a process is the one that still names its image.
    EXPECT_EQ(scan.resolver()->executablePath(child.pid()), std::nullopt);
}

// A scan keeps what it saw of each process for the next; a process that runs another program since
// (the same pid and start) is judged as that program at the next scan, whether digests are asked for
// (every process outside applications is resolved) or not (it now runs an application's program).
TEST_F(ProcessScan, AProcessSeenBeforeThatRunsAnotherProgramIsJudgedAsThatProgram) {
    struct Case {
        const char* name;
        std::set<std::string> digests;
        bool seenBefore;
    };
    const Case cases[] = {
        {"digests asked for", {kSomeDigest}, true},
        {"no digests: into an application", {}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScanRoot scan;
        const stdfs::path next = c.digests.empty() ? scan.editor : scan.root.installProgram("opt/tools/next");
        auto child = startSleeper(scan.root, scan.plain, {"--exec-on-usr1", next.string()});
        SystemPolicyProcessInventory inventory(scan.resolver());
        for (int round = 0; round < 2; ++round) { // seen, then known
            const auto before = quietScan(inventory, {}, c.digests);
            ASSERT_TRUE(before.has_value());
            const auto own = ownOf(before->observations, {child.pid()});
            ASSERT_EQ(own.contains(child.pid()), c.seenBefore);
            if (c.seenBefore) {
                EXPECT_EQ(own.at(child.pid()).executablePath, scan.plain.string());
            }
        }

        ASSERT_TRUE(child.signal(SIGUSR1));
        ASSERT_TRUE(quenlith::testing::waitForImage(child.pid(), next));
        const auto after = quietScan(inventory, {}, c.digests);
        ASSERT_TRUE(after.has_value());
        const auto own = ownOf(after->observations, {child.pid()});
        ASSERT_TRUE(own.contains(child.pid()));
        EXPECT_EQ(own.at(child.pid()).executablePath, next.string());
        EXPECT_EQ(own.at(child.pid()).startIdentity, startOf(child.pid()));
    }
}

// A process seen idle, outside every application and hiding nothing, that maps a program beside its
// image afterwards (as code that loads a program by itself does) is judged by that program at the next
// scan, not only when the scan's periodic full look at unchanged processes comes round: whether it maps
// the program itself, or a helper sharing its address space maps it over a region the process reserved
// at the same size and takes the page faults itself (the process's own size, faults and image then stay
// as they were). A small program too, of fewer pages than the kernel counts a process's resident pages
// by at once: only the size of what the address space may run shows it.
TEST_F(ProcessScan, AProcessSeenIdleThatMapsAProgramSinceIsJudgedByItAtTheNextScan) {
    for (const bool small : {false, true})
    for (const char* how : {"--map-on-usr2", "--map-over-on-usr2"}) {
        SCOPED_TRACE(std::string(how) + (small ? ", a small program" : ""));
        ScanRoot scan;
        const auto mapped = small ? scan.root.installProgram("opt/tools/small", "/bin/true") : scan.tool;
        ASSERT_LT(stdfs::file_size(mapped), small ? 64U * 1024 : ~0ULL);
        auto child = startSleeper(scan.root, scan.plain, {how, mapped.string()});
        SystemPolicyProcessInventory inventory(scan.resolver());
        const auto runs = [&](const stdfs::path& program) {
            const auto coverage = quietScan(inventory, {}, {});
            EXPECT_TRUE(coverage.has_value());
            return coverage && std::any_of(coverage->observations.begin(), coverage->observations.end(), [&](const auto& o) {
                       return o.pid == child.pid() && o.executablePath == program.string();
                   });
        };
        for (int round = 0; round < 2; ++round) { // seen, then known
            EXPECT_FALSE(runs(scan.plain)) << "a plain program outside applications is not resolved";
        }
        ASSERT_TRUE(child.signal(SIGUSR2));
        const auto proc = "/proc/" + std::to_string(child.pid());
        const auto text = [](const std::string& path) {
            std::ifstream in(path);
            return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        };
        // Mapped, and the helper (a child of the process) done touching it.
        ASSERT_TRUE(eventually([&] {
            return text(proc + "/maps").find(mapped.string()) != std::string::npos &&
                   text(proc + "/task/" + std::to_string(child.pid()) + "/children").empty();
        }));
        EXPECT_TRUE(runs(mapped));
    }
}

// A table of live processes told that the kernel's reports of forks, execs, exits and mappings flow,
// and by hand what they say; its slow check never comes during a test.
std::shared_ptr<PolicyLiveProcesses> reportingTable() {
    auto live = std::make_shared<PolicyLiveProcesses>(std::chrono::hours(1));
    live->listening(true);
    live->mappingsReported(true);
    return live;
}

// With the table the kernel's reports keep, a scan looks at what they said changed and reads nothing of
// the rest: a process the table was not told of is not seen and one it was told forked is; an idle
// process that maps a program is judged as it was until it is reported changed (the kernel's report of
// the mapping); one it was told exited is not looked for; and after a report the kernel dropped, the
// next scan walks /proc and finds what the table missed. The table here is told by hand, so that the
// test sees no other process's reports.
TEST_F(ProcessScan, WithTheTableAScanFollowsTheReportsAndWalksAfterALoss) {
    ScanRoot scan;
    auto live = reportingTable();
    SystemPolicyProcessInventory inventory(scan.resolver(), nullptr, live);
    auto idle = startSleeper(scan.root, scan.plain, {"--map-on-usr2", scan.tool.string()});
    const auto runs = [&](pid_t pid, const stdfs::path& program) {
        const auto coverage = quietScan(inventory, {}, {});
        EXPECT_TRUE(coverage.has_value());
        return coverage && std::any_of(coverage->observations.begin(), coverage->observations.end(), [&](const auto& o) {
                   return o.pid == pid && o.executablePath == program.string();
               });
    };
    EXPECT_FALSE(runs(idle.pid(), scan.tool)) << "the first scan walks; a plain program is not resolved";

    auto untold = startProcess(scan.tool, {"sleep"});
    EXPECT_FALSE(runs(untold.pid(), scan.tool)) << "no walk: the table was not told of it";
    live->forked(untold.pid(), ::getpid());
    EXPECT_TRUE(runs(untold.pid(), scan.tool));
    EXPECT_TRUE(runs(untold.pid(), scan.tool)) << "and kept";

    // Once `pid` maps the program (its memory map names it).
    const auto mapsTool = [&](pid_t pid) {
        return eventually([&] {
            std::ifstream in("/proc/" + std::to_string(pid) + "/maps");
            return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>())
                       .find(scan.tool.string()) != std::string::npos;
        });
    };
    ASSERT_TRUE(idle.signal(SIGUSR2));
    ASSERT_TRUE(mapsTool(idle.pid()));
    EXPECT_FALSE(runs(idle.pid(), scan.tool)) << "nothing of a quiet process is read again";
    live->changed(idle.pid());
    EXPECT_TRUE(runs(idle.pid(), scan.tool));

    // Where the kernel cannot report mappings, a scan reads each process as before the table, and a
    // quiet process's mapping is seen at the next scan.
    auto other = startSleeper(scan.root, scan.plain, {"--map-on-usr2", scan.tool.string()});
    live->forked(other.pid(), ::getpid());
    EXPECT_FALSE(runs(other.pid(), scan.tool));
    EXPECT_FALSE(runs(other.pid(), scan.tool));
    live->mappingsReported(false);
    ASSERT_TRUE(other.signal(SIGUSR2));
    ASSERT_TRUE(mapsTool(other.pid()));
    EXPECT_TRUE(runs(other.pid(), scan.tool)) << "no report of the mapping, but the scan reads the process";
    live->mappingsReported(true);

    live->exited(untold.pid());
    EXPECT_FALSE(runs(untold.pid(), scan.tool)) << "what exited is not looked at (though it runs here)";

    auto missed = startProcess(scan.tool, {"sleep"});
    EXPECT_FALSE(runs(missed.pid(), scan.tool));
    live->lost();
    EXPECT_TRUE(runs(missed.pid(), scan.tool)) << "the walk after a loss";
    EXPECT_TRUE(runs(untold.pid(), scan.tool)) << "and the table holds what it found";
    EXPECT_TRUE(runs(missed.pid(), scan.tool));
}

// A quiet process is judged as the last scan judged it only while what it is judged by stays: a
// desktop entry installed for a program that already runs makes it that application's at the next scan,
// though the kernel reports nothing of the process.
TEST_F(ProcessScan, WithTheTableANewApplicationEntryTakesAQuietProcessIn) {
    ScanRoot scan;
    auto live = reportingTable();
    SystemPolicyProcessInventory inventory(scan.resolver(), nullptr, live);
    auto quiet = startProcess(scan.plain, {"sleep"});
    const auto applicationOf = [&]() -> std::optional<std::string> {
        const auto coverage = quietScan(inventory, {}, {});
        EXPECT_TRUE(coverage.has_value());
        const auto seen = coverage ? byPid(coverage->observations) : std::map<pid_t, PolicyProcessObservation>{};
        const auto found = seen.find(quiet.pid());
        return found == seen.end() ? std::nullopt : std::optional(found->second.bundlePath.value_or("none"));
    };
    EXPECT_EQ(applicationOf(), std::nullopt) << "the walk: a plain program outside every application";
    EXPECT_EQ(applicationOf(), std::nullopt) << "and again from the table";
    EXPECT_EQ(applicationOf(), std::nullopt);
    const auto entry = scan.root.writeDesktopEntry("org.example.Plain", "\"" + scan.plain.string() + "\"");
    EXPECT_EQ(applicationOf(), entry.string()) << "no report of the process, but its application is new";
    EXPECT_EQ(applicationOf(), entry.string()) << "and kept";
}

// A program padded beyond the digest's limit (sparse) is not skipped: it is seen without a digest, which
// no digest rule of either list matches.
TEST_F(ProcessScan, AProgramTooLargeToDigestIsSeenWithoutADigest) {
    ScanRoot scan;
    const auto padded = scan.root.installProgram("opt/tools/padded");
    stdfs::resize_file(padded, (std::uintmax_t{1} << 30) + 4096);
    auto child = startProcess(padded, {"sleep"});

    SystemPolicyProcessInventory inventory(scan.resolver());
    const auto coverage = quietScan(inventory, {}, {kSomeDigest});
    ASSERT_TRUE(coverage.has_value());
    EXPECT_TRUE(coverage->complete);
    const auto seen = byPid(coverage->observations);
    ASSERT_TRUE(seen.contains(child.pid()));
    EXPECT_EQ(seen.at(child.pid()).executablePath, padded.string());
    EXPECT_EQ(seen.at(child.pid()).executableSHA256, std::nullopt);
}

TEST_F(ProcessScan, AProcessWhoseImageCannotBeOpenedMakesTheScanIncomplete) {
    ScanRoot scan;
    auto child = startProcess(scan.plain, {"sleep"});
    // A scanner without the right to look into another user's process: its image cannot be opened.
    int pipeFds[2];
    ASSERT_EQ(::pipe(pipeFds), 0);
    const uid_t other = otherUser();
    const pid_t scanner = ::fork();
    ASSERT_GE(scanner, 0);
    if (scanner == 0) {
        ::close(pipeFds[0]);
        if (::setresgid(other, other, other) != 0 || ::setresuid(other, other, other) != 0) {
            ::_exit(2);
        }
        SystemPolicyProcessInventory inventory(scan.resolver());
        const auto coverage = inventory.coverageSnapshot({}, {kSomeDigest});
        const bool seen = coverage && std::any_of(coverage->observations.begin(), coverage->observations.end(),
                                                  [&](const auto& o) { return o.pid == child.pid(); });
        const char answer[3] = {coverage ? '1' : '0', coverage && coverage->complete ? '1' : '0', seen ? '1' : '0'};
        (void)!::write(pipeFds[1], answer, sizeof answer);
        ::_exit(0);
    }
    ::close(pipeFds[1]);
    char answer[3] = {};
    ASSERT_EQ(::read(pipeFds[0], answer, sizeof answer), 3);
    ::close(pipeFds[0]);
    int status = 0;
    ::waitpid(scanner, &status, 0);
    EXPECT_EQ(answer[0], '1');  // the scan ran
    EXPECT_EQ(answer[1], '0');  // incomplete
    EXPECT_EQ(answer[2], '0');  // and without the process
}

TEST_F(ProcessScan, ProcessLimitPlausibility) {
    struct Case {
        std::optional<std::int64_t> limit;
        bool accepted;
    };
    const Case cases[] = {
        {std::nullopt, false}, {0, false},       {-1, false},        {1, true},
        {32768, true},         {1'000'000, true}, {1'000'001, true}, {4'194'304, true},
        {4'194'305, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(SystemPolicyProcessInventory::plausibleProcessLimit(c.limit).has_value(), c.accepted)
            << (c.limit ? std::to_string(*c.limit) : "none");
    }
}

/*
 * Checks how launchd job definitions are turned into systemd units and how the launchctl verbs are
 * carried out with them. The first suite looks only at generated text: a service unit comes first,
 * followed by one socket unit for each Mach service. The second runs a SystemdServiceManager on a
 * temporary root, with a script that records its arguments in place of systemctl. There the order
 * of calls matters, because the recorded log is compared as a whole at the end of each half.
 */
#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include "platform/launch/systemd_service_manager.hpp"
#include "platform/launch/systemd_units.hpp"
#include "supervisor_fixture.hpp"

namespace launch = quenlith::platform::launch;
using namespace quenlith::testing::launch;
using launch::DomainTarget;

namespace {

// The arguments are chosen to need quoting: one holds a space, the other a percent sign, a dollar
// sign, a double quote and a backslash. The agent test starts from this job too and replaces its
// label and services.
launch::JobDefinition daemonJob() {
    launch::JobDefinition job;
    job.label = "com.quenlith.policyd";
    job.programArguments = {"/Library/PrivilegedHelperTools/com.quenlith.policyd", "a b", "100%$\"\\"};
    job.machServices = {"com.quenlith.policyd"};
    job.userName = "root";
    job.groupName = "wheel";
    return job;
}

// The added newline pins the end of the line, so a search for User=root does not match a longer
// value such as User=rootless.
bool contains(const std::string& text, const std::string& line) { return text.find(line + "\n") != std::string::npos; }

} // namespace

TEST(SystemdUnits, DaemonIsASocketActivatedSystemService) {
    const quenlith::platform::layout::Layout layout;
    const auto units = launch::generateSystemdUnits(daemonJob(), DomainTarget::Domain::system, layout,
                                                    "/usr/libexec/com.quenlith.policyd",
                                                    "/etc/quenlith/LaunchDaemons/com.quenlith.policyd.plist");
    ASSERT_TRUE(units.has_value()) << units.error();
    ASSERT_EQ(units->size(), 2u);
    const auto& service = (*units)[0];
    EXPECT_EQ(service.name, "com.quenlith.policyd.service");
    EXPECT_TRUE(contains(service.text,
                         R"(ExecStart="/usr/libexec/com.quenlith.policyd" "a b" "100%%$$\"\\")"))
        << service.text;
    EXPECT_TRUE(contains(service.text, "User=root"));
    // The job names the group wheel, and the unit has to carry root in its place.
    EXPECT_TRUE(contains(service.text, "Group=root"));
    EXPECT_TRUE(contains(service.text, "Sockets=com.quenlith.policyd.socket"));
    // Refused peers end the daemon soon after each start: no start limit may leave the socket failed.
    const auto unlimited = service.text.find("\nStartLimitIntervalSec=0\n");
    EXPECT_NE(unlimited, std::string::npos) << service.text;
    // systemd reads this setting in the [Unit] section, so it has to stand before the [Service]
    // header.
    EXPECT_LT(unlimited, service.text.find("[Service]")) << "a [Unit] setting";
    const auto& socket = (*units)[1];
    EXPECT_EQ(socket.name, "com.quenlith.policyd.socket");
    EXPECT_TRUE(contains(socket.text, "ListenStream=/run/quenlith/com.quenlith.policyd.sock"));
    EXPECT_TRUE(contains(socket.text, "FileDescriptorName=com.quenlith.policyd"));
    EXPECT_TRUE(contains(socket.text, "Service=com.quenlith.policyd.service"));
    EXPECT_TRUE(contains(socket.text, "WantedBy=sockets.target"));
}

TEST(SystemdUnits, AgentIsAUserServiceListeningAtItsUsersSocket) {
    auto job = daemonJob();
    job.label = "com.quenlith.runtime";
    job.machServices = {"com.quenlith.runtime"};
    const quenlith::platform::layout::Layout layout;
    const auto units = launch::generateSystemdUnits(job, DomainTarget::Domain::gui, layout, "/opt/x", "/p.plist");
    ASSERT_TRUE(units.has_value());
    // The job still names root as its user, but a unit in a user's own manager runs as that user,
    // so the setting has to be left out.
    EXPECT_EQ((*units)[0].text.find("User="), std::string::npos);
    // %U is systemd's specifier for the user's numeric uid, which lets one unit text serve every
    // user.
    EXPECT_TRUE(contains((*units)[1].text, "ListenStream=/run/quenlith/user/%U/com.quenlith.runtime.sock"));

    job.machServices = {"a", "b"};
    const auto two = launch::generateSystemdUnits(job, DomainTarget::Domain::gui, layout, "/opt/x", "/p.plist");
    // With one service the socket unit takes the label as its name. With two, each name gets the
    // service as a suffix, so a and b give two sockets and, with the service unit, three units.
    ASSERT_EQ(two->size(), 3u);
    EXPECT_EQ((*two)[1].name, "com.quenlith.runtime-a.socket");
    EXPECT_TRUE(contains((*two)[0].text, "Sockets=com.quenlith.runtime-a.socket com.quenlith.runtime-b.socket"));

    // A line break cannot be carried inside one line of a unit file, so the generator returns an
    // error and no units. systemdQuote refuses a tab as well.
    job.programArguments = {"/opt/x", "line\nbreak"};
    EXPECT_FALSE(launch::generateSystemdUnits(job, DomainTarget::Domain::gui, layout, "/opt/x", "/p.plist"));
    EXPECT_FALSE(launch::systemdQuote("tab\there").has_value());
}

// The verbs drive systemctl as expected; systemctl itself is a recording stand-in here.
TEST(SystemdServiceManager, VerbsWriteUnitsAndDriveSystemctl) {
    quenlith::testing::TempRoot root;
    const auto log = root.path() / "systemctl.log";
    const auto systemctl = root.path() / "systemctl";
    // The script appends each call's arguments as one line and always succeeds. Only a call
    // containing show prints something, a fixed state and the pid 4242, which print has to pass
    // on.
    writeFile(systemctl,
              "#!/bin/sh\necho \"$*\" >> '" + log.string() +
                  "'\ncase \"$*\" in *show*) printf 'ActiveState=active\\nMainPID=4242\\n';; esac\nexit 0\n",
              std::filesystem::perms(0755));
    launch::SystemdServiceManager manager(root.layout(), systemctl);
    const auto plist = root.path() / "etc/quenlith/LaunchDaemons/com.quenlith.policyd.plist";
    writeFile(plist, plistText("com.quenlith.policyd", {"/Library/PrivilegedHelperTools/com.quenlith.policyd"},
                               {"com.quenlith.policyd"}));
    // A default target is the system domain without a label; adding a label makes it name a
    // service.
    const DomainTarget system;
    DomainTarget daemon = system;
    daemon.label = "com.quenlith.policyd";

    EXPECT_EQ(manager.print(daemon).status, 113);
    EXPECT_EQ(manager.bootout(daemon).status, 3);
    EXPECT_EQ(manager.kickstart(daemon, false).status, 113);
    ASSERT_EQ(manager.bootstrap(system, plist).status, 0);
    EXPECT_EQ(manager.bootstrap(system, plist).status, 5);
    // The failures read as launchctl prints them.
    const DomainTarget absent{DomainTarget::Domain::system, 0, "com.quenlith.absent"};
    EXPECT_EQ(manager.kickstart(absent, false).errorOutput,
              "Could not find service \"com.quenlith.absent\" in domain for system\n");
    EXPECT_EQ(manager.bootout(absent).errorOutput, "Boot-out failed: 3: No such process\n");
    EXPECT_EQ(manager.bootstrap(system, plist).errorOutput, "Bootstrap failed: 5: Input/output error\n");
    const auto units = manager.unitFolder(DomainTarget::Domain::system);
    EXPECT_TRUE(std::filesystem::exists(units / "com.quenlith.policyd.service"));
    EXPECT_TRUE(std::filesystem::exists(units / "com.quenlith.policyd.socket"));
    const auto printed = manager.print(daemon);
    EXPECT_EQ(printed.status, 0);
    EXPECT_NE(printed.output.find("\tpid = 4242\n"), std::string::npos);
    EXPECT_EQ(manager.kickstart(daemon, false).status, 0);
    EXPECT_EQ(manager.kickstart(daemon, true).status, 0);
    EXPECT_EQ(manager.bootout(daemon).status, 0);
    EXPECT_FALSE(std::filesystem::exists(units / "com.quenlith.policyd.service"));
    EXPECT_EQ(manager.print(daemon).status, 113);
    // The log also proves what was not run: the refused verbs, including the repeated bootstraps,
    // left no line. Units are reloaded after they are written and before the socket is enabled,
    // and again after they are removed. Only the socket is enabled, so the service waits for a
    // connection or a kickstart, which runs start, or restart when asked to replace the instance.
    EXPECT_EQ(readText(log), "daemon-reload\n"
                             "enable --now com.quenlith.policyd.socket\n"
                             "show --property=ActiveState,MainPID com.quenlith.policyd.service\n"
                             "start com.quenlith.policyd.service\n"
                             "restart com.quenlith.policyd.service\n"
                             "stop com.quenlith.policyd.service com.quenlith.policyd.socket\n"
                             "disable com.quenlith.policyd.socket\n"
                             "daemon-reload\n");

    // A user's agent: a user unit in that user's manager, loaded in that domain only.
    std::filesystem::remove(log);
    const uid_t uid = geteuid();
    const std::string name = getpwuid(uid)->pw_name;
    const DomainTarget gui{DomainTarget::Domain::gui, uid, ""};
    DomainTarget agent = gui;
    agent.label = "com.quenlith.runtime";
    const auto agentPlist = root.path() / "bundle/com.quenlith.runtime.plist";
    writeFile(agentPlist, plistText("com.quenlith.runtime", {"/opt/x"}, {"com.quenlith.runtime"}));
    EXPECT_EQ(manager.bootstrap(gui, agentPlist).status, 112); // no login session
    std::filesystem::create_directories(root.path() / "run/user" / std::to_string(uid));
    ASSERT_EQ(manager.bootstrap(gui, agentPlist).status, 0);
    EXPECT_TRUE(std::filesystem::is_directory(root.layout().userServiceFolder(uid)));
    EXPECT_EQ(manager.print(agent).status, 0);
    DomainTarget other = agent;
    other.uid = uid + 1;
    // The other user gets a run folder too, so the 113 means that the service is absent from a
    // domain that exists, not the 112 of a missing domain.
    std::filesystem::create_directories(root.path() / "run/user" / std::to_string(uid + 1));
    EXPECT_EQ(manager.print(other).status, 113);
    EXPECT_EQ(manager.bootout(agent).status, 0);
    EXPECT_EQ(manager.print(agent).status, 113);
    // Each call is addressed to the user's manager; for a user named test the prefix is --user
    // --machine=test@.host. An agent's socket is started but not enabled, so bootout has nothing
    // to disable.
    const std::string user = "--user --machine=" + name + "@.host ";
    EXPECT_EQ(readText(log), user + "daemon-reload\n" + user + "start com.quenlith.runtime.socket\n" + user +
                                 "show --property=ActiveState,MainPID com.quenlith.runtime.service\n" + user +
                                 "stop com.quenlith.runtime.service com.quenlith.runtime.socket\n");
}

/*
 * Checks the launch code that works on plain values, in one process and with no supervisor
 * running. Text goes in, and the parsed target or job definition, the recorded manager call or the
 * decoded frame is compared with a table or a literal. Parsers are tested as much for what they
 * refuse as for what they accept. RecordingManager stands in for a service manager, so the
 * arguments that survive command-line parsing come back as one string to compare. The protocol
 * test fills its receive buffer by hand instead of reading a socket.
 */
#include <gtest/gtest.h>

#include "platform/launch/domain_target.hpp"
#include "platform/launch/job_definition.hpp"
#include "platform/launch/launchctl_command.hpp"
#include "platform/launch/supervisor_protocol.hpp"
#include "supervisor_fixture.hpp"

namespace launch = quenlith::platform::launch;
using launch::DomainTarget;
using quenlith::testing::launch::plistText;

namespace {

// The span only borrows the bytes of text, so text has to stay alive during the call. A temporary
// passed by a test does, because it lives until the end of the full expression.
std::expected<launch::JobDefinition, std::string> parse(const std::string& text) {
    return launch::parseJobDefinition(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

// Turns each verb that runLaunchctl reaches into one line of text and answers with a default
// result, so a test can tell both which method was called and what it was given.
class RecordingManager final : public launch::ServiceManager {
public:
    std::vector<std::string> calls;
    launch::LaunchctlResult print(const DomainTarget& t) override { return record("print " + t.text()); }
    launch::LaunchctlResult bootstrap(const DomainTarget& d, const std::filesystem::path& p) override {
        return record("bootstrap " + d.text() + " " + p.string());
    }
    // The kill flag becomes a visible "-k ", so a flag lost or invented during parsing changes the
    // recorded line: "kickstart -k system/x" against "kickstart system/x".
    launch::LaunchctlResult kickstart(const DomainTarget& s, bool kill) override {
        return record(std::string("kickstart ") + (kill ? "-k " : "") + s.text());
    }
    launch::LaunchctlResult bootout(const DomainTarget& s) override { return record("bootout " + s.text()); }

private:
    launch::LaunchctlResult record(std::string call) {
        calls.push_back(std::move(call));
        return {};
    }
};

} // namespace

TEST(DomainTarget, ParsesTheFormsLaunchctlTakes) {
    struct Case {
        const char* text;
        // An empty value means the text must be refused.
        std::optional<DomainTarget> expected;
    };
    const auto gui = DomainTarget::Domain::gui;
    const auto system = DomainTarget::Domain::system;
    // The numbers probe the edges of a 32-bit user ID: 4294967294 is accepted, while 4294967295 is
    // (uid_t)-1, which Unix calls reserve for "no such ID". A slash with nothing after it is
    // refused, as is a second slash after the label, so "gui/501/" is not another way to write
    // "gui/501".
    for (const Case& c : std::vector<Case>{
             {"system", DomainTarget{system, 0, ""}},
             {"system/com.quenlith.policyd", DomainTarget{system, 0, "com.quenlith.policyd"}},
             {"gui/501", DomainTarget{gui, 501, ""}},
             {"gui/0/x", DomainTarget{gui, 0, "x"}},
             {"gui/501/com.quenlith.runtime", DomainTarget{gui, 501, "com.quenlith.runtime"}},
             {"gui/4294967294", DomainTarget{gui, 4294967294U, ""}},
             {"gui/4294967295", std::nullopt},
             {"gui/0501", std::nullopt},
             {"gui/-1", std::nullopt},
             {"gui/+5", std::nullopt},
             {"gui/", std::nullopt},
             {"gui/501/", std::nullopt},
             {"gui/501/a/b", std::nullopt},
             {"system/", std::nullopt},
             {"system/../etc", std::nullopt},
             {"system/.hidden", std::nullopt},
             {"system/a b", std::nullopt},
             {"user/501", std::nullopt},
             {"", std::nullopt},
         }) {
        EXPECT_EQ(launch::parseDomainTarget(c.text), c.expected) << c.text;
        if (c.expected) {
            // Printing must give back exactly the text that was parsed. This is why "gui/0501"
            // cannot be accepted: it would come back as "gui/501".
            EXPECT_EQ(c.expected->text(), c.text);
        }
    }
}

TEST(JobDefinition, ReadsTheKeysTheManagersActOn) {
    // ProcessType and AssociatedBundleIdentifiers have no assertion below; they are here to show
    // that their presence does not make the parse fail.
    const auto job = parse(plistText(
        "com.quenlith.policyd", {"/Library/PrivilegedHelperTools/com.quenlith.policyd", "--flag"},
        {"com.quenlith.policyd"},
        "<key>UserName</key><string>root</string><key>GroupName</key><string>wheel</string>"
        "<key>ThrottleInterval</key><integer>10</integer><key>ProcessType</key><string>Interactive</string>"
        "<key>AssociatedBundleIdentifiers</key><array><string>com.quenlith.app</string></array>"));
    ASSERT_TRUE(job.has_value()) << job.error();
    EXPECT_EQ(job->label, "com.quenlith.policyd");
    EXPECT_EQ(job->executable(), "/Library/PrivilegedHelperTools/com.quenlith.policyd");
    // The first entry of ProgramArguments is the program itself, so only what follows it counts as
    // an argument.
    EXPECT_EQ(job->arguments(), std::vector<std::string>{"--flag"});
    EXPECT_EQ(job->machServices, std::vector<std::string>{"com.quenlith.policyd"});
    EXPECT_EQ(job->userName, "root");
    EXPECT_EQ(job->groupName, "wheel");
    EXPECT_EQ(job->throttleInterval, 10);
    // The list above has no ExitTimeOut, so 20 is the default the parser fills in.
    EXPECT_EQ(job->exitTimeOut, 20);

    // "Program" names the file; a service mapped to false is not advertised.
    const auto program = parse("<plist><dict><key>Label</key><string>a</string><key>Program</key><string>/bin/a</string>"
                               "<key>MachServices</key><dict><key>b</key><false/><key>c</key><true/></dict>"
                               "</dict></plist>");
    ASSERT_TRUE(program.has_value()) << program.error();
    EXPECT_EQ(program->executable(), "/bin/a");
    EXPECT_EQ(program->machServices, std::vector<std::string>{"c"});
}

TEST(JobDefinition, RefusesDefinitionsItCannotActOnSafely) {
    const std::string label = "<key>Label</key><string>a</string>";
    const std::string args = "<key>ProgramArguments</key><array><string>/bin/a</string></array>";
    // From the MachServices cases on, each body has a good label and good arguments plus one bad
    // key, so the refusal has to come from that key. A value of the wrong type is refused instead
    // of being converted: ThrottleInterval as the string "10" fails although it reads as a number.
    for (const std::string& body : {
             // The explicit std::string is needed because the other entries are std::string sums;
             // with a bare literal here the braced list would have no single element type and the
             // loop would not compile.
             std::string("<array/>"),
             "<dict>" + args + "</dict>",                                                    // no label
             "<dict><key>Label</key><string>../x</string>" + args + "</dict>",             // bad label
             "<dict>" + label + "</dict>",                                                   // no program
             "<dict>" + label + "<key>ProgramArguments</key><array/></dict>",                // empty arguments
             "<dict>" + label + "<key>ProgramArguments</key><array><string>a</string></array></dict>", // relative
             "<dict>" + label + "<key>ProgramArguments</key><array><integer>1</integer></array></dict>",
             "<dict>" + label + "<key>ProgramArguments</key><string>/bin/a</string></dict>",
             "<dict>" + label + args + "<key>MachServices</key><array/></dict>",
             "<dict>" + label + args + "<key>MachServices</key><dict><key>a/b</key><true/></dict></dict>",
             "<dict>" + label + args + "<key>MachServices</key><dict><key>a</key><string>yes</string></dict></dict>",
             "<dict>" + label + args + "<key>UserName</key><integer>0</integer></dict>",
             "<dict>" + label + args + "<key>ThrottleInterval</key><string>10</string></dict>",
             "<dict>" + label + args + "<key>ThrottleInterval</key><integer>-1</integer></dict>",
             "<dict>" + label + args + "<key>ExitTimeOut</key><integer>86401</integer></dict>",
         }) {
        EXPECT_FALSE(parse("<plist>" + body + "</plist>").has_value()) << body;
    }
    EXPECT_FALSE(parse("not a property list").has_value());
    EXPECT_FALSE(parse("").has_value());
    EXPECT_FALSE(parse(std::string(launch::kMaximumDefinitionBytes + 1, ' ')).has_value());
}

TEST(Launchctl, CommandLinesMapToVerbs) {
    struct Case {
        std::vector<std::string> arguments;
        int status;
        std::string call;
    };
    // Whether a label is allowed depends on the verb: print takes a domain or a service, bootstrap
    // only a domain, kickstart and bootout only a service. Status 64 is EX_USAGE of sysexits.h.
    for (const Case& c : std::vector<Case>{
             {{"print", "gui/501"}, 0, "print gui/501"},
             {{"print", "system/com.quenlith.policyd"}, 0, "print system/com.quenlith.policyd"},
             {{"bootstrap", "gui/501", "/a/b.plist"}, 0, "bootstrap gui/501 /a/b.plist"},
             {{"bootstrap", "system", "/a/b.plist"}, 0, "bootstrap system /a/b.plist"},
             {{"kickstart", "gui/501/com.quenlith.runtime"}, 0, "kickstart gui/501/com.quenlith.runtime"},
             {{"kickstart", "-k", "system/x"}, 0, "kickstart -k system/x"},
             {{"bootout", "gui/501/com.quenlith.runtime"}, 0, "bootout gui/501/com.quenlith.runtime"},
             {{}, 64, ""},
             {{"print"}, 64, ""},
             {{"print", "gui/501", "more"}, 64, ""},
             {{"bootstrap", "gui/501/x", "/a.plist"}, 64, ""},
             {{"bootstrap", "system"}, 64, ""},
             {{"kickstart", "gui/501"}, 64, ""},
             {{"kickstart", "-p", "system/x"}, 64, ""},
             {{"bootout", "system"}, 64, ""},
             {{"asuser", "501"}, 64, ""},
             {{"asuser", "x", "/bin/true"}, 64, ""},
             {{"list"}, 64, ""},
         }) {
        // A new manager for each case keeps the calls of earlier cases out of the comparison.
        RecordingManager manager;
        const auto result = launch::runLaunchctl(manager, c.arguments);
        EXPECT_EQ(result.status, c.status) << c.call;
        if (c.status == 0) {
            EXPECT_EQ(manager.calls, std::vector<std::string>{c.call});
        } else {
            // A bad command line must be turned down before the manager is touched, otherwise a
            // mistyped bootout could still act.
            EXPECT_TRUE(manager.calls.empty());
            EXPECT_NE(result.errorOutput.find("Usage:"), std::string::npos);
        }
    }
}

// A successful exec would replace the test process, so both calls are chosen to fail. The relative
// path is a usage error; the absolute one names no file, and the errno for that, ENOENT, becomes
// the status.
TEST(Launchctl, AsuserRunsTheProgramInPlaceAndReportsAFailedExec) {
    RecordingManager manager;
    const auto relative = launch::runLaunchctl(manager, {"asuser", "501", "bin/true"});
    EXPECT_EQ(relative.status, 64);
    const auto missing = launch::runLaunchctl(manager, {"asuser", "501", "/nonexistent/program"});
    EXPECT_EQ(missing.status, ENOENT);
}

TEST(SupervisorProtocol, RoundTripsAndBoundsFrames) {
    // The space in the path and the flag set to true make a dropped or badly quoted field show up
    // as a difference.
    const launch::ControlRequest request{"bootstrap", "gui/501", "/x y.plist", true};
    EXPECT_EQ(launch::decodeControlRequest(launch::encodeControlRequest(request)), request);
    const launch::LaunchctlResult reply{113, "out\n", "Could not find service\n"};
    EXPECT_EQ(launch::decodeControlReply(launch::encodeControlReply(reply)), reply);
    // Missing fields are refused, not filled with defaults, and so is a status that is not a whole
    // number.
    EXPECT_FALSE(launch::decodeControlRequest("{\"verb\":\"print\"}").has_value());
    EXPECT_FALSE(launch::decodeControlReply("{\"status\":1.5,\"output\":\"\",\"error\":\"\"}").has_value());

    std::string buffer = launch::frameControlMessage("abc") + launch::frameControlMessage("de");
    // Cuts the last byte, "e", so the buffer holds one whole frame followed by one that is a byte
    // short.
    buffer.pop_back();
    auto frame = launch::takeControlFrame(buffer);
    // The result has two layers: an empty outer one means the data cannot be a valid frame, an
    // empty inner one means more bytes are needed.
    ASSERT_TRUE(frame && *frame);
    EXPECT_EQ(**frame, "abc");
    frame = launch::takeControlFrame(buffer);
    ASSERT_TRUE(frame.has_value());
    EXPECT_FALSE(frame->has_value()); // incomplete
    // This only completes the frame if the previous call left the partial bytes in the buffer, so
    // a reader can keep appending and asking again.
    buffer += "e";
    EXPECT_EQ(**launch::takeControlFrame(buffer), "de");
    EXPECT_TRUE(buffer.empty());

    std::string huge = launch::frameControlMessage(std::string(launch::kMaximumControlFrame + 1, 'x'));
    // One byte over the limit must be an error, not "incomplete", or a reader would go on
    // collecting an oversized frame.
    EXPECT_FALSE(launch::takeControlFrame(huge).has_value());
}

// The signed native-messaging host, started by a stand-in browser installed at a browser's vendor path,
// relaying to a stand-in agent signed and installed as the runtime agent; both run as the test user.
#include <gtest/gtest.h>
#include <sys/ioctl.h>

#include <iostream>
#include <iterator>
#include <thread>

#include "native_host/native_host_main.hpp"
#include "native_host_e2e_fixture.hpp"
#include "support/eventually.hpp"
#include "support/users_own_root.hpp"

namespace quenlith::native_host::testing {
namespace {

const std::string kOrigin(browser::BrowserProductCode::chromiumExtensionOrigin);
const std::string kAddon(browser::BrowserProductCode::firefoxAddonIdentifier);
const std::string kHello =
    R"({"v":4,"op":"hello","profile":"profile-1","extension_version":"1.38.0","connection_role":"data",)"
    R"("capabilities":{"native_messaging":true,"tab_events":true,"content_script":true,"private_access":"granted","site_access":"unknown"}})";
const std::string kPageEvent =
    R"({"v":4,"op":"page_event","tab_id":"tab-00001","event":"navigate","url":"https://example.com/",)"
    R"("document_fingerprint":")" + std::string(64, 'a') + R"(","active":true})";
const std::string kStatus = R"({"name":"quenlith_status"})";

class NativeHostProgram : public NativeHostSystem {
protected:
    // The host as `browser` starts it (the browser runs as `browserUser`), its standard streams ours.
    struct Started {
        std::unique_ptr<Process> process;
        Pipe input;
        Pipe output;
        // The next reply the host wrote, availability notices skipped.
        std::optional<browser::JSONValue> reply() {
            for (;;) {
                const auto body = readFrame(output.read);
                if (!body) {
                    return std::nullopt;
                }
                if (*body != kStatus) {
                    return browser::parseJSON(*body);
                }
            }
        }
    };
    Started startHost(const stdfs::path& browser, std::vector<std::string> hostArguments,
                      std::vector<std::string> extraEnvironment = {}) {
        Started started;
        hostArguments.insert(hostArguments.begin(), host.string());
        started.process = std::make_unique<Process>(browser, std::move(hostArguments),
                                                     environment(std::move(extraEnvironment)), testUser,
                                                     started.input.read, started.output.write);
        started.input.closeRead();
        started.output.closeWrite();
        return started;
    }
    Agent startAgent() { return Agent(agentProgram, environment(), testUser); }
    std::vector<std::string> chromeForm() const { return {kOrigin}; }
    std::vector<std::string> firefoxForm() const {
        return {layout.resolve("/usr/lib/mozilla/native-messaging-hosts/com.quenlith.browser.json").string(), kAddon};
    }
};

// Refused callers: the host exits 1 before it reads its input (a file whose offset stays 0) or writes
// anything, and the agent hears nothing of it.
TEST_F(NativeHostProgram, RefusedCallersExitOneWithTheirInputUnread) {
    auto agent = startAgent();
    ASSERT_TRUE(agent.ready());
    const auto inputFile = root.path() / "hello.frame";
    std::ofstream(inputFile, std::ios::binary) << frame(kHello);
    struct Case {
        const char* name;
        stdfs::path program; // what the test starts
        std::vector<std::string> arguments;
        uid_t uid;
    };
    const std::vector<Case> cases{
        {"started by the test itself", host, {kOrigin}, 0},
        {"started for the test user by a browser of another user",
         chrome, {"--host-uid", std::to_string(testUser), host.string(), kOrigin}, 0},
        {"another origin", chrome, {host.string(), "chrome-extension://aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa/"}, testUser},
        {"an extra argument", chrome, {host.string(), kOrigin, "--parent-window=0"}, testUser},
        {"Firefox's form from a Chromium browser", chrome, {host.string(), firefoxForm()[0], kAddon}, testUser},
        {"another add-on", firefox, {host.string(), firefoxForm()[0], "other@example.com"}, testUser},
        {"a relative manifest path", firefox, {host.string(), "com.quenlith.browser.json", kAddon}, testUser},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const int input = ::open(inputFile.c_str(), O_RDONLY | O_CLOEXEC);
        Pipe output;
        Process process(c.program, c.arguments, environment(), c.uid, input, output.write);
        output.closeWrite();
        EXPECT_EQ(process.wait(), 1);
        EXPECT_EQ(::lseek(input, 0, SEEK_CUR), 0) << "the host read its input";
        char byte;
        EXPECT_EQ(::read(output.read, &byte, 1), 0) << "the host wrote something";
        ::close(input);
    }
    EXPECT_EQ(agent.nextRequest(200ms), std::nullopt);
}

// Chrome's and Firefox's argument forms are both served, as the family of the browser that started
// the host; the agent's answer comes back as the reply frame.
TEST_F(NativeHostProgram, ChromeAndFirefoxFormsRelayAsTheirFamily) {
    auto agent = startAgent();
    ASSERT_TRUE(agent.ready());
    struct Case {
        stdfs::path browser;
        std::vector<std::string> arguments;
        std::string family;
        std::string identity;
    };
    for (const auto& c : {Case{chrome, chromeForm(), "chromium", "chrome"},
                          Case{firefox, firefoxForm(), "firefox", "firefox"}}) {
        SCOPED_TRACE(c.family);
        auto started = startHost(c.browser, c.arguments);
        ASSERT_TRUE(writeFrame(started.input.write, kHello));
        const auto request = agent.nextRequest();
        ASSERT_TRUE(request);
        EXPECT_EQ((*request)["family"], c.family);
        EXPECT_EQ((*request)["browser"], c.identity);
        EXPECT_EQ((*request)["request"]["op"], "hello");
        const auto reply = started.reply();
        ASSERT_TRUE(reply);
        EXPECT_EQ((*reply)["op"], "hello");
        EXPECT_EQ((*reply)["ok"], true);
        EXPECT_EQ((*reply)["session_active"], true);
        started.input.closeWrite();
        EXPECT_EQ(started.process->wait(), 0) << "the browser closed the port";
    }
}

// A browser's launcher may export LD_LIBRARY_PATH: naming only root's folders the host is still
// served; naming a folder of the user's, the agent drops it unread and the host ends without a reply.
TEST_F(NativeHostProgram, LoaderPathOfRootFoldersOnlyIsServed) {
    auto agent = startAgent();
    ASSERT_TRUE(agent.ready());
    const auto userFolder = home / "lib";
    stdfs::create_directories(userFolder);
    ASSERT_EQ(::chown(userFolder.c_str(), testUser, account->gid()), 0);
    {
        auto started = startHost(chrome, chromeForm(), {"LD_LIBRARY_PATH=/usr/lib:/lib"});
        ASSERT_TRUE(writeFrame(started.input.write, kHello));
        const auto reply = started.reply();
        ASSERT_TRUE(reply);
        EXPECT_EQ((*reply)["ok"], true);
        EXPECT_TRUE(agent.nextRequest());
    }
    {
        auto started = startHost(chrome, chromeForm(), {"LD_LIBRARY_PATH=/usr/lib:" + userFolder.string()});
        ASSERT_TRUE(writeFrame(started.input.write, kHello));
        EXPECT_EQ(started.process->wait(), 0);
        EXPECT_EQ(started.reply(), std::nullopt);
        EXPECT_EQ(agent.nextRequest(200ms), std::nullopt) << "the agent served an injected host";
    }
}

TEST_F(NativeHostProgram, LengthZeroEndsTheHostWithNothingWritten) {
    auto agent = startAgent();
    ASSERT_TRUE(agent.ready());
    auto started = startHost(chrome, chromeForm());
    ASSERT_EQ(::write(started.input.write, "\0\0\0\0", 4), 4);
    EXPECT_EQ(started.process->wait(), 0);
    char byte;
    EXPECT_EQ(::read(started.output.read, &byte, 1), 0);
    EXPECT_EQ(agent.nextRequest(200ms), std::nullopt);
}

// A hello sent before the agent runs waits for the agent's socket and is answered once it appears.
TEST_F(NativeHostProgram, HelloBeforeTheAgentIsAnsweredOnceTheSocketAppears) {
    auto started = startHost(chrome, chromeForm());
    ASSERT_TRUE(writeFrame(started.input.write, kHello));
    auto agent = startAgent();
    ASSERT_TRUE(agent.ready());
    const auto reply = started.reply();
    ASSERT_TRUE(reply);
    EXPECT_EQ((*reply)["op"], "hello");
    EXPECT_EQ((*reply)["ok"], true);
    const auto request = agent.nextRequest();
    ASSERT_TRUE(request);
    EXPECT_EQ((*request)["request"]["op"], "hello");
}

// No agent ever appears: a hello waits for it at most the stated bound and is then answered with the
// failure "runtime_unavailable", the host still serving; once the browser closes the input while a
// request waits, the host ends at once.
TEST_F(NativeHostProgram, WithoutAnAgentTheHostAnswersAfterItsBoundAndEndsWithItsInput) {
    auto started = startHost(chrome, chromeForm());
    ASSERT_TRUE(writeFrame(started.input.write, kHello));
    const auto asked = std::chrono::steady_clock::now();
    const auto reply = started.reply();
    ASSERT_TRUE(reply);
    EXPECT_GE(std::chrono::steady_clock::now() - asked, NativeHostOptions::defaultAgentWaitLimit - 1s);
    EXPECT_EQ(*reply, (browser::JSONValue{{"v", 4}, {"op", "hello"}, {"ok", false}, {"error", "runtime_unavailable"}}));
    EXPECT_EQ(started.process->wait(0ms), std::nullopt) << "the host goes on serving";

    ASSERT_TRUE(writeFrame(started.input.write, kHello));
    // The host has read the second hello once the pipe holds nothing (either end tells); it then
    // waits for the agent.
    ASSERT_TRUE(quenlith::testing::eventually([&] {
        int unread = -1;
        return ::ioctl(started.input.write, FIONREAD, &unread) == 0 && unread == 0;
    }));
    started.input.closeWrite();
    EXPECT_EQ(started.process->wait(5s), 0);
}

// An agent that took the request and never answers it: once the browser closes the host's input, the
// host ends at once rather than at the end of the exchange's 30-s deadline.
TEST_F(NativeHostProgram, AnAgentThatNeverAnswersKeepsTheHostNoLongerThanItsInput) {
    auto agent = startAgent();
    ASSERT_TRUE(agent.ready());
    auto started = startHost(chrome, chromeForm());
    ASSERT_TRUE(writeFrame(started.input.write, kHello));
    ASSERT_TRUE(started.reply());
    ASSERT_TRUE(agent.nextRequest());
    ASSERT_TRUE(agent.silence());
    ASSERT_TRUE(writeFrame(started.input.write, kPageEvent));
    const auto taken = agent.nextRequest();
    ASSERT_TRUE(taken) << "the agent never had the request";
    EXPECT_EQ((*taken)["request"]["op"], "page_event");
    started.input.closeWrite();
    const auto closed = std::chrono::steady_clock::now();
    // Generous for a loaded machine; the goal is a second, the old wait 30 s.
    ASSERT_EQ(started.process->wait(10s), 0) << "the host still waits for the silent agent";
    std::cout << "the host ended "
              << std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - closed).count()
              << " ms after its input closed\n";
}

// The agent killed and started again: the host notices, re-sends the stored hello to the new agent
// and, once it is accepted, tells the extension the agent is available again.
TEST_F(NativeHostProgram, AgentRestartResendsTheHelloAndAnnouncesAvailability) {
    auto started = startHost(chrome, chromeForm());
    {
        auto first = startAgent();
        ASSERT_TRUE(first.ready());
        ASSERT_TRUE(writeFrame(started.input.write, kHello));
        ASSERT_TRUE(started.reply());
        first.kill();
    }
    auto second = startAgent();
    ASSERT_TRUE(second.ready());
    const auto replayed = second.nextRequest();
    ASSERT_TRUE(replayed);
    EXPECT_EQ((*replayed)["request"]["op"], "hello");
    EXPECT_EQ((*replayed)["request"]["profile"], "profile-1");
    EXPECT_EQ(readFrame(started.output.read), kStatus);
    // The new connection serves the extension's next request.
    ASSERT_TRUE(writeFrame(started.input.write, kPageEvent));
    const auto reply = started.reply();
    ASSERT_TRUE(reply);
    EXPECT_EQ((*reply)["op"], "page_event");
    EXPECT_EQ((*reply)["ok"], true);
}

// The user who starts the set-group-ID host chooses its environment: QUENLITH_ROOT naming a folder of
// theirs, with trust anchors of theirs and a browser socket of theirs where the host would look under
// it, changes nothing. The host relays to the agent of the root it is installed under, and the user's
// socket never sees a connection.
TEST_F(NativeHostProgram, ARootTheUserNamesIsIgnored) {
    auto agent = startAgent();
    ASSERT_TRUE(agent.ready());
    // Short enough for a socket path with the user's home below it.
    quenlith::testing::UsersOwnRoot own(root.path() / "own", testUser, account->gid());
    std::ifstream anchors(NATIVE_HOST_TRUST_FILE);
    own.trustAnchors(std::string(std::istreambuf_iterator<char>(anchors), {}));
    const auto ownSocket = own.layout().resolveForUser(testUser, "~/Library/Group Containers/group.com.quenlith.app/browser-v1.sock");
    ASSERT_TRUE(ownSocket) << ownSocket.error();
    own.listenAt(*ownSocket);

    // The user's variables come first, where the C library looks first.
    auto started = startHost(chrome, chromeForm(), own.environment());
    ASSERT_TRUE(writeFrame(started.input.write, kHello));
    const auto request = agent.nextRequest();
    ASSERT_TRUE(request) << "the installed root's agent never had the hello";
    EXPECT_EQ((*request)["request"]["op"], "hello");
    const auto reply = started.reply();
    ASSERT_TRUE(reply);
    EXPECT_EQ((*reply)["ok"], true);
    started.input.closeWrite();
    EXPECT_EQ(started.process->wait(), 0);
    EXPECT_TRUE(own.reached().empty()) << "the host connected to the user's own socket";
}

// The agent's session ends: the host acknowledges the notice, tells the extension (a status frame),
// and once the agent is gone answers a page event itself from the snapshot the notice carried.
TEST_F(NativeHostProgram, SessionEndAnnouncesThenAnswersFromTheHeldSnapshot) {
    auto started = startHost(chrome, chromeForm());
    auto agent = startAgent();
    ASSERT_TRUE(agent.ready());
    ASSERT_TRUE(writeFrame(started.input.write, kHello));
    ASSERT_TRUE(started.reply());
    ASSERT_TRUE(agent.endSession("session-1"));
    EXPECT_EQ(readFrame(started.output.read), kStatus);
    agent.stop();
    ASSERT_TRUE(writeFrame(started.input.write, kPageEvent));
    const auto reply = started.reply();
    ASSERT_TRUE(reply);
    EXPECT_EQ((*reply)["op"], "page_event");
    EXPECT_EQ((*reply)["ok"], true);
    ASSERT_TRUE(reply->contains("snapshot"));
    EXPECT_EQ((*reply)["snapshot"]["goal"], "write");
    EXPECT_EQ((*reply)["snapshot"]["session_active"], false);
}

} // namespace
} // namespace quenlith::native_host::testing

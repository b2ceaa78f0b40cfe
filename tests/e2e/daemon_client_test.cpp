// The product's own daemon client inside the test peers, against the real daemon through the
// supervisor: the application prepares the runtime, the agent the daemon started arms a session that
// names the demo program by its desktop entry's Name=, the program is terminated, and the application
// stops the session and collects the receipt.
#include <filesystem>
#include <fstream>

#include "e2e_fixture.hpp"
#include "platform/crypto/random.hpp"

namespace quenlith::testing::guardian {
namespace {

namespace stdfs = std::filesystem;

class DaemonClientTest : public EnrolledGuardianTest {
protected:
    // The demo program's desktop entry, as a package would install it.
    void prepareSystem(GuardianSystem& system) override {
        const auto folder = system.root() / "usr/share/applications";
        stdfs::create_directories(folder);
        for (auto p = folder; p != system.root(); p = p.parent_path()) {
            stdfs::permissions(p, stdfs::perms(0755));
        }
        std::ofstream(folder / "quenlith-demo.desktop")
            << "[Desktop Entry]\nType=Application\nName=Quenlith Demo\nExec=/opt/demo/quenlith-demo-app --window\n";
    }

    static platform::json::Value call(const std::shared_ptr<RemotePeer>& peer, platform::json::Value request) {
        request["op"] = "client";
        // A change that meets the daemon's store writing is answered "busy", one past the connection's
        // rate window "rate_limited"; neither changes anything and the caller asks again a little later.
        // Once the session has completed, the idle daemon ends itself whatever connections are held,
        // and the service manager starts it again only after its restart interval (10 s): the client's
        // connection fails meanwhile, and the caller asks again until the daemon is back.
        auto reply = peer->request(request);
        const auto now = std::chrono::steady_clock::now();
        const auto busyUntil = now + 5s;
        const auto unreachedUntil = now + 30s;
        const auto again = [&] {
            if (reply.value("unreached", false)) {
                return std::chrono::steady_clock::now() < unreachedUntil;
            }
            const auto code = reply.value("rejected", "");
            return (code == "busy" || code == "rate_limited") && std::chrono::steady_clock::now() < busyUntil;
        };
        while (again()) {
            std::this_thread::sleep_for(250ms);
            reply = peer->request(request);
        }
        EXPECT_FALSE(reply.contains("error")) << request.dump() << " -> " << reply.dump();
        return reply;
    }
};

TEST_F(DaemonClientTest, TheProductsClientRunsASessionThatTerminatesTheProgramItsEntryNames) {
    const auto app = system().startPeer(system().programs().applicationPeer, "app", system().user());
    // The daemon ends itself once idle after the enrolment, and the service manager throttles its next
    // start: once a connection got through, fresh connections keep it up while the client connects.
    auto link = greeted(app);
    DaemonKeeper keeper(app);
    const std::string owner = platform::crypto::randomUUID();
    call(app, {{"call", "prepare"}, {"owner", owner}});

    const auto agent = system().agent();
    const auto armed = call(agent, {{"call", "arm"},
                                    {"mode", "normal"},
                                    {"goal", "Finish the quarterly report"},
                                    {"duration_minutes", 1},
                                    {"listed", {"Quenlith Demo"}}});
    const std::string sessionID = armed.value("session_id", "");
    ASSERT_FALSE(sessionID.empty());

    auto program = system().startAsUser(system().installedDemoApplication(), {});
    const auto exit = program.wait(10s);
    if (!exit) {
        program.signal(SIGKILL);
        program.wait();
    }
    ASSERT_TRUE(exit.has_value()) << "the program named by the session kept running";
    EXPECT_FALSE(exit->exited);
    EXPECT_EQ(exit->signal, SIGTERM);

    const auto status = call(app, {{"call", "status"}});
    EXPECT_EQ(status.value("phase", ""), "active");
    EXPECT_EQ(status.value("session_id", ""), sessionID);
    call(app, {{"call", "stop"}, {"session_id", sessionID}, {"revision", status.value("session_revision", 0)}});

    platform::json::Value receipt;
    ASSERT_TRUE(eventually([&] {
        receipt = call(app, {{"call", "receipt"}}).value("receipt", platform::json::Value());
        return receipt.is_object();
    }, 15s, 250ms));
    EXPECT_EQ(receipt.value("session_id", ""), sessionID);
    EXPECT_EQ(receipt.value("reason", ""), "normal_stop");
    EXPECT_EQ(receipt.value("owner_uid", 0u), system().user());
    call(app, {{"call", "acknowledge"}});
    EXPECT_TRUE(call(app, {{"call", "receipt"}})["receipt"].is_null());
    EXPECT_EQ(call(app, {{"call", "status"}}).value("phase", ""), "idle");
    call(app, {{"call", "release"}, {"owner", owner}});
}

} // namespace
} // namespace quenlith::testing::guardian

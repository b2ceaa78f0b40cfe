// The product's session manager in both roles against the real daemon under the supervisor: the
// runtime agent's manager (in the agent the daemon started) starts a session that blocks the demo
// program and stops it; the application's manager imports the completion receipt into the user's
// real state file once and acknowledges it, and a second import finds nothing pending.
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "e2e_fixture.hpp"
#include "platform/crypto/random.hpp"

namespace quenlith::testing::guardian {
namespace {

namespace stdfs = std::filesystem;
using platform::json::Value;

class SessionManagerTest : public EnrolledGuardianTest {
protected:
    // The user's home folder, where the application keeps its state file.
    void prepareSystem(GuardianSystem& system) override {
        home_ = system.makeUserHome();
        // The demo program's desktop entry, by whose name the session blocks it.
        const auto folder = system.root() / "usr/share/applications";
        stdfs::create_directories(folder);
        for (auto p = folder; p != system.root(); p = p.parent_path()) {
            stdfs::permissions(p, stdfs::perms(0755));
        }
        std::ofstream(folder / "quenlith-demo.desktop")
            << "[Desktop Entry]\nType=Application\nName=Quenlith Demo\nExec=/opt/demo/quenlith-demo-app --window\n";
    }

    // A session request to `peer`'s manager. A change that meets the daemon's store writing is answered
    // "busy" (or "rate_limited" past the connection's window) and changes nothing: asked again a
    // little later.
    static Value session(const std::shared_ptr<RemotePeer>& peer, Value request) {
        request["op"] = "session";
        auto reply = peer->request(request);
        const auto until = std::chrono::steady_clock::now() + 10s;
        while (reply.contains("rejected") &&
               (reply["rejected"] == "busy" || reply["rejected"] == "rate_limited") &&
               std::chrono::steady_clock::now() < until) {
            std::this_thread::sleep_for(250ms);
            reply = peer->request(request);
        }
        return reply;
    }

    // The state file the application wrote, parsed; null while there is none.
    Value stateDocument() const {
        std::error_code error;
        for (auto it = stdfs::recursive_directory_iterator(home_, error); !error && it != stdfs::end(it);
             it.increment(error)) {
            if (it->path().filename() == "state.json") {
                std::ifstream in(it->path());
                return Value::parse(in, nullptr, false);
            }
        }
        return Value();
    }

    stdfs::path home_;
};

TEST_F(SessionManagerTest, TheAgentRunsASessionAndTheApplicationImportsItsReceiptOnce) {
    auto app = startApplication();
    auto link = greeted(app);
    DaemonKeeper keeper(app);
    ASSERT_EQ(link.prepareRuntime().result(), "ok");
    const auto agent = system().agent();

    // The agent's manager starts a blocklist session naming the demo program.
    EXPECT_EQ(session(agent, {{"call", "start"},
                              {"goal", "Finish the quarterly report"},
                              {"duration_minutes", 1},
                              {"blocked", {"Quenlith Demo"}}}),
              Value::object());
    const auto status = link.status();
    EXPECT_EQ(status.phase(), "active");
    ASSERT_TRUE(status.sessionID().has_value());
    const std::string sessionID = *status.sessionID();
    const auto running = session(agent, {{"call", "status"}})["status"];
    EXPECT_EQ(running.value("is_running", false), true) << running.dump();
    EXPECT_EQ(running.value("policy_session_id", ""), sessionID);

    auto program = system().startAsUser(system().installedDemoApplication(), {});
    const auto exit = program.wait(10s);
    if (!exit) {
        program.signal(SIGKILL);
        program.wait();
    }
    ASSERT_TRUE(exit.has_value()) << "the program the session blocks kept running";
    EXPECT_EQ(exit->signal, SIGTERM);

    // The agent's manager stops it; the daemon completes the session, keeps its receipt and ends the
    // agent (no further request reaches it). The daemon may end the agent before the agent has passed
    // the daemon's answer on, so an unanswered stop counts when the daemon says the session is over.
    try {
        EXPECT_EQ(session(agent, {{"call", "stop"}}), Value::object());
    } catch (const std::runtime_error& unanswered) {
        EXPECT_TRUE(eventually([&] { return link.surviving([](DaemonLink& l) { return l.status(); }).phase() == "idle"; },
                               30s, 200ms))
            << unanswered.what();
    }

    // The application's manager imports the receipt. Once the session has completed the idle daemon
    // may end itself and is started again only after its restart interval: an import that did not
    // reach it answers false and is asked again.
    bool imported = false;
    ASSERT_TRUE(eventually([&] {
        imported = session(app, {{"call", "import"}, {"role", "application"}}).value("imported", false);
        return imported;
    }, 60s, 500ms));
    const auto document = stateDocument();
    ASSERT_TRUE(document.is_object()) << "no state file was written";
    ASSERT_TRUE(document.contains("completed_sessions"));
    const auto& completed = document["completed_sessions"];
    ASSERT_EQ(completed.size(), 1u) << completed.dump();
    EXPECT_EQ(completed[0].value("policy_session_id", ""), sessionID);
    EXPECT_EQ(completed[0].value("completed_naturally", true), false);

    // Nothing is pending any more: the second import answers true and records nothing new.
    EXPECT_TRUE(link.surviving([](DaemonLink& l) { return l.fetchReceipt(); }) == std::nullopt);
    ASSERT_TRUE(eventually([&] { return session(app, {{"call", "import"}}).value("imported", false); }, 60s, 500ms));
    EXPECT_EQ(stateDocument()["completed_sessions"], completed);
    EXPECT_EQ(session(app, {{"call", "completed"}})["completed"], Value::array({sessionID}));
}

} // namespace
} // namespace quenlith::testing::guardian

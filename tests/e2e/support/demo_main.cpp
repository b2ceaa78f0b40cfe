// quenlith-guardian-demo: the README's run command. Builds a whole Guardian system under a temporary
// root (the signed daemon, its launchd definition, the signed runtime agent with the tiny fixture
// model as the user's model pack, the service supervisor); the application prepares the agent, which
// warms the model and arms a short blocklist session that names a harmless demo program; starts that
// program and shows Guardian terminating it and the session's status, then prints the completion
// receipt. Runs as root, as the daemon must.
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "guardian_system.hpp"
#include "policy_shared/protocol/policy_xpc_interfaces.hpp"
#include "remote_peer.hpp"
#include "support/model_fixtures/model_fixtures.hpp"
#include "support/product_group.hpp"

namespace g = quenlith::testing::guardian;
namespace S = quenlith::policy::PolicyXPCSelectors;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

void say(const std::string& line) {
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
}

std::string seconds(std::uint64_t ms) { return std::to_string((ms + 500) / 1000) + " s"; }

std::string describe(const quenlith::policy::PolicyHealthSnapshotV2& health) {
    const auto& status = health.status();
    std::string line = "phase " + status.phase();
    if (status.mode()) {
        line += ", mode " + *status.mode();
    }
    if (status.phase() != "idle") {
        line += ", " + seconds(status.remainingMS()) + " left of " + seconds(status.plannedDurationMS());
    }
    if (status.goal()) {
        line += ", goal \"" + *status.goal() + "\"";
    }
    line += ", health " + status.health();
    if (health.scanAgeMS() && status.phase() != "idle") {
        line += ", last process scan " + std::to_string(*health.scanAgeMS()) + " ms ago";
    }
    return line;
}

// Starts the demo program as the test user and waits (at most 10 s) for it to end. Answers how it
// ended and after how long.
std::string runBlockedProgram(g::GuardianSystem& system) {
    const auto started = Clock::now();
    auto child = system.startAsUser(system.installedDemoApplication(), {});
    say("      started quenlith-demo-app as uid " + std::to_string(system.user()) + ", pid " +
        std::to_string(child.pid()));
    const auto exit = child.wait(10s);
    const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started).count();
    if (!exit) {
        child.signal(SIGKILL);
        child.wait();
        return "still running after 10 s: NOT blocked";
    }
    if (!exit->exited && exit->signal == SIGTERM) {
        return "terminated by Guardian with SIGTERM after " + std::to_string(elapsed) + " ms";
    }
    if (!exit->exited && exit->signal == SIGKILL) {
        return "killed by Guardian with SIGKILL after " + std::to_string(elapsed) + " ms";
    }
    return "ended by itself (status " + std::to_string(exit->terminationStatus()) + ")";
}

// One "/api" request of the application to the agent (or the runtime's preparation): status and body.
quenlith::platform::json::Value engine(const std::shared_ptr<g::RemotePeer>& app, const std::string& path,
                                       const quenlith::platform::json::Value& body, bool prepare = false) {
    auto answer = app->request({{"op", "engine"}, {"path", path}, {"prepare", prepare}, {"body", body.dump()}});
    return quenlith::platform::json::Value{
        {"status", answer.value("status", 0)},
        {"body", quenlith::platform::json::Value::parse(answer.value("body", "null"), nullptr, false)}};
}

int fail(const std::string& why, g::GuardianSystem* system = nullptr) {
    std::fprintf(stderr, "\ndemo failed: %s\n", why.c_str());
    if (system != nullptr) {
        std::fprintf(stderr, "---- supervisor and daemon log ----\n%s\n", system->supervisorLog().c_str());
    }
    return 1;
}

} // namespace

int main(int argc, char** argv) {
    std::int64_t minutes = 1;
    bool cleanUp = false;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--minutes") == 0 && i + 1 < argc) {
            minutes = std::strtoll(argv[++i], nullptr, 10);
        } else if (std::strcmp(argv[i], "--clean-up") == 0) {
            cleanUp = true;
        }
    }
    if (::geteuid() != 0) {
        return fail("run this as root: the Guardian daemon is a root service");
    }
    if (cleanUp) {
        // After a demo that was stopped (Ctrl-C) before it could remove the product's group of its
        // temporary root: that group, and any other a stopped demo or test left, goes now.
        quenlith::testing::removeAbandonedProductGroups();
        return 0;
    }
    if (minutes < 1 || minutes > 480) {
        return fail("--minutes must be between 1 and 480");
    }

    say("Quenlith Guardian demo");
    say("======================");
    std::unique_ptr<g::GuardianSystem> system;
    try {
        say("[1/7] Installing under a temporary root: the trust anchors of this build, the signed daemon");
        say("      com.quenlith.policyd with its launchd definition, the signed runtime agent QuenlithRuntime.app");
        say("      (with its llama.cpp libraries), and a tiny random-weight model as the user's model pack.");
        // The user nobody, as the README says: the demo runs alone on a machine, not beside tests.
        system = std::make_unique<g::GuardianSystem>(
            g::GuardianPrograms::withRealAgent({}, quenlith::testing::modelFixtureDirectory()), 65534);
        say("      root: " + system->root().string());
        // The demo program as an installed application, by whose name the session blocks it.
        const auto applications = system->root() / "usr/share/applications";
        std::filesystem::create_directories(applications);
        for (auto p = applications; p != system->root(); p = p.parent_path()) {
            std::filesystem::permissions(p, std::filesystem::perms(0755));
        }
        std::ofstream(applications / "quenlith-demo.desktop")
            << "[Desktop Entry]\nType=Application\nName=Quenlith Demo\nExec=/opt/demo/quenlith-demo-app\n";

        say("[2/7] Starting the service supervisor; it holds the daemon's socket and starts the daemon");
        say("      as root when the first client connects.");
        system->startSupervisor();

        say("[3/7] The installer enrols the desktop user uid " + std::to_string(system->user()) +
            " as Guardian's controller.");
        // The application connects first, so the idle daemon stays up after the enrolment.
        auto app = system->startPeer(system->programs().applicationPeer, "app", system->user());
        auto link = app->link(15s);
        system->enrollUser();
        if (link.hello().result() != "ok") {
            return fail("the daemon refused the application's hello", system.get());
        }
        say("      enrolled; the daemon runs as pid " + std::to_string(system->daemonPid()));

        say("[4/7] The application (signed com.quenlith.app, running as uid " + std::to_string(system->user()) +
            ") prepares the runtime:");
        say("      Guardian starts the agent for the user, and the application prepares it.");
        const auto prepared = engine(app, "", quenlith::platform::json::Value::object(), true);
        const auto preparation = prepared["body"].value("status", "");
        if (preparation != "success" && preparation != "waiting_for_browser_protection") {
            return fail("runtime preparation answered " + prepared.dump(), system.get());
        }
        const auto agents = system->agentProcesses();
        say("      ok: the agent runs" +
            (agents.empty() ? std::string() : " as pid " + std::to_string(agents.front())) + " (" + preparation + ")");
        engine(app, "/api/models/preload", {{"study_goal", "Finish the quarterly report"}});
        const auto warmUntil = Clock::now() + 120s;
        while (!engine(app, "/api/models/status", quenlith::platform::json::Value::object())["body"].value("ready", false)) {
            if (Clock::now() > warmUntil) {
                return fail("the model did not warm up", system.get());
            }
            std::this_thread::sleep_for(100ms);
        }
        say("      the agent warmed its model");

        const auto demoProgram = system->installedDemoApplication();
        say("[5/7] The agent arms a " + std::to_string(minutes) +
            "-minute blocklist session naming the demo application \"Quenlith Demo\" (" +
            demoProgram.filename().string() + ").");
        quenlith::platform::json::Value started;
        // The daemon may still be busy with the preparation, or (idle meanwhile) restarting.
        for (int attempt = 0; attempt < 120; ++attempt) {
            started = engine(app, "/api/session/start",
                             {{"study_goal", "Finish the quarterly report"},
                              {"duration_minutes", minutes},
                              {"app_list_mode", "blocklist"},
                              {"blocked_list", {"Quenlith Demo"}},
                              {"timing_mode", "pause_while_powered_off"}});
            if (started["body"].value("status", "") == "success") {
                break;
            }
            std::this_thread::sleep_for(250ms);
        }
        if (started["body"].value("status", "") != "success") {
            return fail("the session did not start: " + started.dump(), system.get());
        }
        say("      armed: " + describe(link.health()));

        say("[6/7] Starting the blocked program while the session runs:");
        for (int attempt = 0; attempt < 2; ++attempt) {
            say("      -> " + runBlockedProgram(*system));
            say("      " + describe(link.health()));
        }

        say("[7/7] Waiting for the session to end (status every 15 s):");
        // Once the session has completed, the idle daemon ends itself and the service manager starts it
        // again on the next connection: the calls from here on connect again when it has gone.
        const auto until = Clock::now() + std::chrono::minutes(minutes) + 60s;
        auto lastShown = Clock::now();
        std::optional<quenlith::policy::PolicyCompletionReceiptV1> receipt;
        while (Clock::now() < until) {
            std::this_thread::sleep_for(1s);
            if (auto fetched = link.surviving([](g::DaemonLink& l) { return l.fetchReceipt(); })) {
                receipt = std::move(fetched);
                break;
            }
            if (Clock::now() - lastShown >= 15s) {
                lastShown = Clock::now();
                say("      " + describe(link.surviving([](g::DaemonLink& l) { return l.health(); })));
            }
        }
        if (!receipt) {
            return fail("no completion receipt arrived", system.get());
        }
        say("      the session has ended. Completion receipt:");
        say("        session             " + receipt->sessionID());
        say("        reason              " + receipt->reason());
        say("        mode                " + receipt->mode());
        say("        goal                \"" + receipt->goal() + "\"");
        say("        planned             " + seconds(receipt->plannedDurationMS()));
        say("        focused             " + seconds(receipt->actualContinuousFocusMS()));
        say("        blocked programs    " + std::to_string(receipt->blockedApplicationCount()));
        say("        completion sequence " + std::to_string(receipt->completionSequence()));
        const auto acknowledged = link.surviving([&](g::DaemonLink& l) { return l.acknowledge(*receipt); });
        say("      the application acknowledged the receipt: " + acknowledged.result());
        say("      " + describe(link.surviving([](g::DaemonLink& l) { return l.health(); })));
        link.close();
        say("Done: stopping the supervisor (and with it the daemon) and removing the temporary root.");
        system.reset();
        return 0;
    } catch (const std::exception& error) {
        return fail(error.what(), system.get());
    }
}

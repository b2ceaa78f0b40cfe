#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <iostream>
#include <stdexcept>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "daemon_keeper.hpp"
#include "guardian_system.hpp"
#include "platform/xpc/archive.hpp"
#include "policy_test_messages.hpp"
#include "platform/json/value.hpp"
#include "policy_shared/protocol/policy_xpc_interfaces.hpp"
#include "remote_peer.hpp"

namespace quenlith::testing::guardian {

namespace S = policy::PolicyXPCSelectors;
using namespace std::chrono_literals;

// What a test says of `system` as it ends: every signal from outside this test's Guardian system (a
// clash between tests, said as such), and when the test has failed, any other Guardian that judges its
// user and the supervisor's and daemon's log.
inline void reportAtTheEnd(GuardianSystem& system) {
    for (const auto& line : system.foreignSignals()) {
        ADD_FAILURE() << "a signal from outside this test's Guardian system: " << line;
    }
    if (::testing::Test::HasFailure()) {
        for (const auto& other : system.otherGuardiansOfThisUser()) {
            ADD_FAILURE() << "another Guardian judges this test's user: " << other;
        }
        std::cerr << "---- supervisor and daemon log ----\n" << system.supervisorLog() << std::endl;
    }
}

// The same report for a test that makes its own system: made right after the system, it reports as it
// goes out of scope, before the system does.
class ReportAtTheEnd {
public:
    explicit ReportAtTheEnd(GuardianSystem& system) : system_(system) {}
    ~ReportAtTheEnd() { reportAtTheEnd(system_); }
    ReportAtTheEnd(const ReportAtTheEnd&) = delete;
    ReportAtTheEnd& operator=(const ReportAtTheEnd&) = delete;

private:
    GuardianSystem& system_;
};

// A Guardian system with the supervisor running and the test user enrolled as controller.
class GuardianTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (::geteuid() != 0) {
            GTEST_SKIP() << "the Guardian daemon runs as root; these tests need root";
        }
        system_ = std::make_unique<GuardianSystem>();
        prepareSystem(*system_);
        system_->startSupervisor();
    }
    void TearDown() override {
        if (system_) {
            reportAtTheEnd(*system_);
        }
        system_.reset();
    }
    // Runs before the supervisor starts.
    virtual void prepareSystem(GuardianSystem&) {}

    GuardianSystem& system() { return *system_; }
    // The daemon's log lines that refuse a peer for `reason`.
    std::size_t refusals(const std::string& reason) const {
        const auto log = system_->supervisorLog();
        const std::string needle = "event=peer_refused reason=" + reason + " ";
        std::size_t count = 0;
        for (auto at = log.find(needle); at != std::string::npos; at = log.find(needle, at + 1)) {
            ++count;
        }
        return count;
    }
    // The application, running as the test user.
    std::shared_ptr<RemotePeer> startApplication() {
        return system_->startPeer(system_->programs().applicationPeer, "app", system_->user());
    }
    // A greeted connection of `peer`; the daemon is started on demand.
    static DaemonLink greeted(const std::shared_ptr<RemotePeer>& peer) {
        auto link = peer->link(15s);
        const auto hello = link.hello();
        EXPECT_EQ(hello.result(), "ok");
        return link;
    }

    std::unique_ptr<GuardianSystem> system_;
};

// The same, with the test user enrolled as the controller.
class EnrolledGuardianTest : public GuardianTest {
protected:
    void SetUp() override {
        GuardianTest::SetUp();
        if (IsSkipped()) {
            return;
        }
        system().enrollUser();
    }
};

// How a started program ended, and after how long.
struct ProgramEnd {
    std::optional<platform::proc::ChildExit> exit; // none: still running when the wait ended
    std::chrono::milliseconds after{0};
    pid_t pid = 0;
};

// Prepares the runtime through `application` (the daemon starts the agent as the user), then arms
// `plan` through the agent; the begin's reply. `agentHeld`, when given, keeps the agent's connection.
inline policy::PolicyOperationResultV1 armThroughAgent(GuardianSystem& system, DaemonLink& application,
                                                        const Messages::SessionPlan& plan,
                                                        std::shared_ptr<RemotePeer>* agentHeld = nullptr) {
    // The link may be older than the daemon's idle hold when the test prepared much before it arms:
    // a daemon that ended meanwhile is connected to again, as the application does.
    const auto prepared = application.surviving([](DaemonLink& link) { return link.prepareRuntime(); });
    if (prepared.result() != "ok") {
        throw std::runtime_error("the runtime preparation answered " + prepared.result());
    }
    auto agent = system.agent();
    platform::json::Value listed = platform::json::Value::array();
    for (const auto& path : plan.listedExecutables) {
        listed.push_back(path.string());
    }
    const auto reply = agent->request({{"op", "begin"},
                                       {"mode", std::string(policy::toString(plan.mode))},
                                       {"goal", plan.goal},
                                       {"duration_minutes", plan.durationMinutes},
                                       {"listed", listed},
                                       {"application_mode", plan.applicationMode == policy::PolicyApplicationMode::allowlist
                                                                ? "allowlist"
                                                                : "blocklist"},
                                       {"timing_mode", plan.timingMode}});
    if (agentHeld) {
        *agentHeld = agent;
    }
    if (!reply.contains("value")) {
        throw std::runtime_error("begin failed: " + reply.dump());
    }
    auto result = platform::xpc::unarchive<policy::PolicyOperationResultV1>(reply["value"]);
    if (!result) {
        throw std::runtime_error("begin answered an unexpected value");
    }
    return std::move(*result);
}

// A session through the whole road: the application prepares the runtime (the daemon starts the agent
// as the user), then the agent arms the session.
class SessionTest : public EnrolledGuardianTest {
protected:
    void SetUp() override {
        EnrolledGuardianTest::SetUp();
        if (IsSkipped()) {
            return;
        }
        app_ = startApplication();
        link_.emplace(greeted(app_));
    }

    DaemonLink& link() { return *link_; }

    // Prepares the runtime and arms `plan` through the agent; the begin's reply.
    policy::PolicyOperationResultV1 armSession(const Messages::SessionPlan& plan) {
        return armThroughAgent(system(), link(), plan, &agent_);
    }

    // A one-minute blocklist session naming the demo program.
    Messages::SessionPlan demoPlan(policy::PolicyMode mode = policy::PolicyMode::normal) {
        Messages::SessionPlan plan;
        plan.mode = mode;
        plan.goal = "Finish the quarterly report";
        plan.listedExecutables = {system().installedDemoApplication()};
        return plan;
    }

    // Starts the demo program as the user and waits at most `limit` for it to end.
    ProgramEnd runDemoProgram(std::vector<std::string> arguments = {}, std::chrono::milliseconds limit = 10s) {
        const auto started = std::chrono::steady_clock::now();
        const auto demo = system().installedDemoApplication();
        // A program that ignores SIGTERM ignores it from its exec on: the daemon signals a blocked
        // program as soon as the kernel reports its exec, which may be before its main could ask. An
        // ignored signal stays ignored across exec, so the shell sets it and then becomes the program.
        const bool ignoresTerm = std::find(arguments.begin(), arguments.end(), "--ignore-term") != arguments.end();
        std::vector<std::string> throughShell{"-c", "trap '' TERM; exec \"$0\" \"$@\"", demo.string()};
        throughShell.insert(throughShell.end(), arguments.begin(), arguments.end());
        auto child = ignoresTerm ? system().startAsUser("/bin/sh", throughShell) : system().startAsUser(demo, arguments);
        ProgramEnd end;
        end.pid = child.pid();
        end.exit = child.wait(limit);
        end.after = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
        if (!end.exit) {
            child.signal(SIGKILL);
            child.wait();
        }
        return end;
    }

    std::shared_ptr<RemotePeer> app_;
    std::shared_ptr<RemotePeer> agent_;
    std::optional<DaemonLink> link_;
};

} // namespace quenlith::testing::guardian

// The daemon's front door: the hello, unverified peers, the connection limit, rate windows and the
// retired operations, through the real socket of a daemon started on demand.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>

#include "e2e_fixture.hpp"
#include "platform/xpc/frame.hpp"
#include "policy_shared/protocol/policy_arm_begin_messages.hpp"
#include "policy_shared/protocol/policy_browser_health_messages.hpp"

namespace quenlith::testing::guardian {
namespace {

using platform::xpc::archive;

TEST_F(GuardianTest, HelloNegotiatesOnlyTheContractsProtocol) {
    auto app = startApplication();
    auto link = app->link(15s);

    const auto accepted = link.hello();
    EXPECT_EQ(accepted.result(), "ok");
    EXPECT_EQ(accepted.selectedMinor(), 0);
    EXPECT_EQ(accepted.serviceVersion(), "1.1");
    EXPECT_EQ(accepted.serviceBuild(), 47);
    EXPECT_EQ(accepted.readablePolicySchemas(), std::vector<std::int64_t>{1});
    EXPECT_EQ(accepted.writablePolicySchemas(), std::vector<std::int64_t>{1});
    EXPECT_EQ(accepted.capabilities(),
              (std::vector<std::string>{"applications", "browser", "completion_receipts", "settings_maintenance",
                                        "data_removal_v1", "block_disabling_apps_v1", "background_runtime_v1",
                                        "runtime_preparation_v1", "timer_modes_v1", "begin_v2", "health_snapshot_v2",
                                        "browser_health_v2", "product_maintenance_v2",
                                        "legacy_product_continuation_v2", "user_peer_check_v1",
                                        "installed_code_check_v1", "removal_helper_stage_v1"}));
    // Before any enrolment: no record.
    EXPECT_EQ(accepted.phase(), "idle");
    EXPECT_FALSE(accepted.mode().has_value());
    EXPECT_EQ(accepted.sessionRevision(), 0);
    EXPECT_EQ(accepted.storeGeneration(), 0);
    EXPECT_EQ(accepted.health(), "setup_required");
    EXPECT_EQ(link.status().result(), "ok");

    std::string upper = Messages::newRequestID();
    for (char& c : upper) {
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    struct Case {
        const char* name;
        policy::PolicyClientHelloV1 hello;
    };
    const Case refused[] = {
        {"uppercase request id", policy::PolicyClientHelloV1(1, 1, 0, 0, 1, upper)},
        {"client build 0", policy::PolicyClientHelloV1(1, 1, 0, 0, 0, Messages::newRequestID())},
        {"major 2", policy::PolicyClientHelloV1(1, 2, 0, 0, 1, Messages::newRequestID())},
        {"minimum minor 1", policy::PolicyClientHelloV1(1, 1, 1, 1, 1, Messages::newRequestID())},
    };
    for (const auto& c : refused) {
        const auto answer = link.hello(c.hello);
        EXPECT_EQ(answer.result(), "incompatible_protocol") << c.name;
        EXPECT_EQ(answer.selectedMinor(), -1) << c.name;
        EXPECT_EQ(answer.capabilities().size(), 17u) << c.name;
        // The failed hello leaves the connection without a negotiation.
        EXPECT_EQ(link.status().result(), "unauthorized_peer") << c.name;
        EXPECT_EQ(link.hello().result(), "ok") << c.name;
    }
}

// Connects to the daemon's socket from this (unsigned) test process and sends a hello frame: the
// daemon closes the connection without a greeting and without a reply.
TEST_F(GuardianTest, AnUnverifiedPeerIsClosedWithoutAReply) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const auto path = system().layout().serviceSocket("com.quenlith.policyd").string();
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    ASSERT_EQ(::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);

    platform::xpc::Envelope envelope;
    envelope.kind = platform::xpc::Envelope::Kind::call;
    envelope.id = 1;
    envelope.selector = std::string(S::negotiate);
    envelope.value = archive(Messages::hello());
    const auto frame = platform::xpc::encodeFrame(envelope);
    ASSERT_TRUE(frame.has_value());
    (void)::send(fd, frame->data(), frame->size(), MSG_NOSIGNAL);

    timeval limit{.tv_sec = 20, .tv_usec = 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    char buffer[64];
    const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
    EXPECT_LE(got, 0) << "the daemon answered an unverified peer";
    ::close(fd);
    // The daemon did run (it was started for this connection) and refused it.
    EXPECT_NE(system().supervisorLog().find("com.quenlith.policyd"), std::string::npos);
}

// Connections are opened back to back, so the youngest always holds the idle daemon up. The enrolled
// controller may hold all 64 (another user only four); each says hello, so none is closed for its
// silence however long opening the others takes.
TEST_F(EnrolledGuardianTest, TheSixtyFifthConnectionWaitsForOneToClose) {
    auto app = startApplication();
    std::vector<DaemonLink> links;
    links.push_back(greeted(app)); // starts the daemon
    const pid_t daemon = system().daemonPid();
    while (links.size() < 64) {
        auto link = app->connect(5s);
        ASSERT_TRUE(link.has_value()) << "connection " << links.size() + 1 << " refused: " << link.error().message;
        EXPECT_EQ(link->hello().result(), "ok");
        links.push_back(std::move(*link));
    }
    EXPECT_FALSE(app->connect(5s).has_value()) << "a 65th connection was accepted";

    links.front().close();
    links.erase(links.begin());
    ASSERT_TRUE(eventually(
        [&] {
            auto link = app->connect(5s);
            if (link) {
                links.push_back(std::move(*link));
            }
            return link.has_value();
        },
        10s, 20ms));
    EXPECT_EQ(links.back().hello().result(), "ok");
    EXPECT_EQ(system().daemonPid(), daemon) << "the daemon restarted during the test";
}

// The daemon's test build, whose uptime the test can hold: each request falls at the moment of the
// window the test chose, however long a loaded machine takes to carry it.
class HeldUptimeGuardianTest : public EnrolledGuardianTest {
protected:
    void prepareSystem(GuardianSystem& system) override {
        system.installDaemon(GUARDIAN_TEST_CLOCK_DAEMON);
        installed_ = std::chrono::steady_clock::now();
    }
    // A moment of the daemon's uptime (counted from its start) that has not passed yet: the daemon
    // started after it was installed. Holding the uptime there moves the daemon's clock on, never back.
    std::chrono::milliseconds uptimeToCome() const {
        return std::chrono::ceil<std::chrono::milliseconds>(std::chrono::steady_clock::now() - installed_);
    }
    // The file is replaced in one step: the daemon never reads a half-written one (no hold).
    void holdUptimeAt(std::chrono::milliseconds at) {
        const auto file = system().root() / "uptime-hold-ms";
        const auto next = system().root() / "uptime-hold-ms.next";
        std::ofstream(next) << at.count();
        std::filesystem::rename(next, file);
    }

private:
    std::chrono::steady_clock::time_point installed_;
};

TEST_F(HeldUptimeGuardianTest, MutationsArePacedByASlidingOneSecondWindow) {
    auto app = startApplication();
    auto link = greeted(app);
    // Each stop is sent once: a stop the window admits takes its place whatever the runtime answers,
    // "not_idle" (no session runs) or "busy" (its store is writing just then), so a retry would take a
    // second one. Only the window answers "rate_limited".
    const auto stopOn = [](DaemonLink& on) {
        return on.send<policy::PolicyOperationResultV1>(S::stopNormalSession, Messages::stopNormal(Messages::newRequestID(), 1))
            .result();
    };
    const auto admitted = [](const std::string& result) { return result == "not_idle" || result == "busy"; };
    auto stop = [&] { return stopOn(link); };

    const auto first = uptimeToCome();
    holdUptimeAt(first);
    EXPECT_PRED1(admitted, stop());
    holdUptimeAt(first + 500ms);
    EXPECT_PRED1(admitted, stop());
    EXPECT_EQ(stop(), "rate_limited");
    // Other categories and other connections keep their own budgets.
    EXPECT_EQ(link.status().result(), "ok");
    auto other = greeted(app);
    EXPECT_PRED1(admitted, stopOn(other));

    // Until the first admitted stop is a whole second old, the window stays full.
    holdUptimeAt(first + 999ms);
    EXPECT_EQ(stop(), "rate_limited");
    // At 1.0 s it leaves the window; the second is still in it, and the refused ones never took a place.
    holdUptimeAt(first + 1000ms);
    EXPECT_PRED1(admitted, stop());
    EXPECT_EQ(stop(), "rate_limited");
}

TEST_F(EnrolledGuardianTest, StatusAndHealthShareTenRequestsASecond) {
    auto app = startApplication();
    auto link = greeted(app);
    int admitted = 0;
    std::string refused;
    for (int i = 0; i < 11; ++i) {
        const auto result = i % 2 == 0 ? link.status().result() : link.health().status().result();
        if (result == "ok") {
            ++admitted;
        } else {
            refused = result;
        }
    }
    EXPECT_EQ(admitted, 10);
    EXPECT_EQ(refused, "rate_limited");
    // A refused status still shows the public state.
    const auto limited = link.status();
    EXPECT_EQ(limited.result(), "rate_limited");
    EXPECT_EQ(limited.health(), "ready");
    EXPECT_EQ(limited.phase(), "idle");
    EXPECT_EQ(limited.serviceBuild(), 47);
}

TEST_F(GuardianTest, RetiredOperationsAnswerIncompatibleProtocolEvenUnnegotiated) {
    auto app = startApplication();
    auto link = app->link(15s);
    const policy::PolicyArmRequestV1 arm = Messages::armRequest(Messages::SessionPlan{});
    const auto armed = link.send<policy::PolicyOperationResultV1>(S::arm, arm);
    EXPECT_EQ(armed.result(), "incompatible_protocol");
    EXPECT_FALSE(armed.sessionID().has_value());
    const policy::PolicyBrowserHealthRequestV1 report(Messages::newRequestID(), std::string(64, 'a'),
                                                      Messages::newRequestID(), 1, "heartbeat", 1, true, {});
    EXPECT_EQ(link.send<policy::PolicyOperationResultV1>(S::reportBrowserHealth, report).result(),
              "incompatible_protocol");
    // Negotiated, the same.
    EXPECT_EQ(link.hello().result(), "ok");
    EXPECT_EQ(link.send<policy::PolicyOperationResultV1>(S::arm, arm).result(), "incompatible_protocol");
}

} // namespace
} // namespace quenlith::testing::guardian

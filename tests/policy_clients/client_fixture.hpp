#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>

#include "platform/clock/clock.hpp"
#include "policy_clients/policy_client.hpp"
#include "policy_clients/policy_xpc_transport.hpp"
#include "support/scripted_daemon/scripted_daemon.hpp"
#include "support/temp_root.hpp"

namespace quenlith::clients::test {

using namespace std::chrono_literals;
namespace S = policy::PolicyXPCSelectors;
namespace xpc = platform::xpc;
using testing::ScriptedDaemon;

// A scripted daemon in a temporary root and a transport to it (no server requirement), with an
// availability switch. The hello's deadline is the product's unless a test means it to pass.
class ClientFixture {
public:
    explicit ClientFixture(std::chrono::milliseconds helloDeadline = PolicyXPCTransport::Options{}.helloDeadline)
        : daemon(root.path() / "run/daemon.sock") {
        std::filesystem::permissions(root.path(), std::filesystem::perms(0755));
        PolicyXPCTransport::Options options;
        options.helloDeadline = helloDeadline;
        options.clientBuild = 12;
        transport = std::make_shared<PolicyXPCTransport>(
            [this]() { return daemon.connect(); }, [this]() { return available.load(); }, options);
    }

    // A client over the transport, with the environment given (its layout is the root's).
    std::unique_ptr<PolicyClient> client(PolicyClientEnvironment environment = {}, PolicyClientDeadlines deadlines = {}) {
        environment.layout = root.layout();
        if (!environment.clock) {
            environment.clock = clock;
        }
        return std::make_unique<PolicyClient>(transport, std::move(environment), deadlines);
    }

    testing::TempRoot root;
    ScriptedDaemon daemon;
    std::atomic<bool> available{true};
    std::shared_ptr<platform::clock::FakeClock> clock = std::make_shared<platform::clock::FakeClock>();
    std::shared_ptr<PolicyXPCTransport> transport;
};

} // namespace quenlith::clients::test

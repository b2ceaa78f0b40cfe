#pragma once

#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/layout/layout.hpp"
#include "platform/privileged/administrator_runner.hpp"

namespace quenlith::platform::xpc {
class Listener;
}

namespace quenlith::platform::privileged {

// A stand-in for the administrator prompt in tests. A root process under a test root listens at
// privilegeBrokerSocket(layout) and answers each request of one allowed user with the next scripted
// answer (the last answer repeats): "approve" runs the command as root as DirectRunner does, "dismiss"
// and "deny" run nothing and answer as a dismissed or refused prompt would. The client (BrokerRunner)
// only talks to a broker that runs as root behind a root-owned socket folder. A command names the
// broker's Layout, never its caller's: like the real prompt, a root prefix and a tool folder never
// cross from a process that is not root into one that is.
enum class BrokerAnswer { approve, dismiss, deny };
std::optional<BrokerAnswer> brokerAnswerNamed(std::string_view name);
const char* brokerAnswerName(BrokerAnswer answer);

// "<root>/run/quenlith/com.quenlith.privilege-broker.sock".
std::filesystem::path privilegeBrokerSocket(const layout::Layout& layout);

class PrivilegeBroker {
public:
    struct Served {
        AdministratorRequest request;
        BrokerAnswer answer = BrokerAnswer::approve;
        AdministratorOutcome outcome;
    };

    // Starts listening. Refuses to run anywhere but under a test root, or without root rights.
    // `onServed` (optional) hears of each request once it is answered.
    static std::expected<std::unique_ptr<PrivilegeBroker>, std::string>
    start(const layout::Layout& layout, uid_t allowedUid, std::vector<BrokerAnswer> answers,
          std::function<void(const Served&)> onServed = {});
    ~PrivilegeBroker();
    PrivilegeBroker(const PrivilegeBroker&) = delete;
    PrivilegeBroker& operator=(const PrivilegeBroker&) = delete;

    // Every request answered so far, in order.
    std::vector<Served> served() const;

    struct State;

private:
    explicit PrivilegeBroker(std::shared_ptr<State> state, std::shared_ptr<xpc::Listener> listener);
    std::shared_ptr<State> state_;
    std::shared_ptr<xpc::Listener> listener_;
};

// One request to the broker at `socket` (what BrokerRunner does).
AdministratorOutcome askBroker(const std::filesystem::path& socket, const AdministratorRequest& request);

// The Layout that commands approved by the broker at `socket` name: the broker's own, which came from
// its root starter (the Layout's variables are taken from a root caller only). The fixed locations when
// the broker cannot be asked.
layout::Layout brokerCommandLayout(const std::filesystem::path& socket);

} // namespace quenlith::platform::privileged

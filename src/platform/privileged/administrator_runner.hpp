#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>

#include "platform/layout/layout.hpp"
#include "platform/privileged/administrator_runner_interface.hpp"

namespace quenlith::platform::privileged {

// For a process that is root already: "/bin/sh -c <command>" directly, no prompt. The command keeps
// its caller's Layout.
class DirectRunner final : public AdministratorRunner {
public:
    AdministratorOutcome run(const AdministratorRequest& request) override;
    layout::Layout commandLayout(const layout::Layout& caller) const override { return caller; }
};

// "pkexec /bin/sh -c <command>": pkexec asks through the session's authentication agent. Its status
// 126 means the dialog was dismissed and 127 that authorisation failed; any other status is the
// command's own (a command that itself exits 126 or 127 cannot be told apart). The command gains root:
// it names the fixed locations, whatever its caller's environment says.
class PkexecRunner final : public AdministratorRunner {
public:
    explicit PkexecRunner(std::filesystem::path pkexec = "/usr/bin/pkexec") : pkexec_(std::move(pkexec)) {}
    AdministratorOutcome run(const AdministratorRequest& request) override;
    layout::Layout commandLayout(const layout::Layout&) const override { return layout::Layout(); }

private:
    std::filesystem::path pkexec_;
};

// Asks the test broker under a test root (see privilege_broker.hpp), which must run as root. As with
// the real prompt, the command never names its caller's Layout: it names the broker's, which the
// broker's root starter gave it (the fixed locations when the broker cannot say).
class BrokerRunner final : public AdministratorRunner {
public:
    explicit BrokerRunner(std::filesystem::path socket) : socket_(std::move(socket)) {}
    AdministratorOutcome run(const AdministratorRequest& request) override;
    layout::Layout commandLayout(const layout::Layout& caller) const override;

private:
    std::filesystem::path socket_;
};

// The runner for this process: DirectRunner as root; otherwise BrokerRunner when the layout is a test
// root (not "/") with a broker socket; otherwise PkexecRunner.
std::unique_ptr<AdministratorRunner> makeAdministratorRunner(const layout::Layout& layout);

} // namespace quenlith::platform::privileged

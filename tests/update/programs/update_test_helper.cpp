// Stands in for the update helper in the driver's tests: the helper's argument forms, each handed to
// the driver as the helper does. What the tests steer is read from "update-helper-test" under the
// layout's root: "alert-answers" (one button label a line, in order; "Close" once used up),
// "system-version" (the running system version to assume) and "parent-gone" (when present the
// application that started the helper counts as gone). Every alert is appended to "alerts.log" as one
// JSON line {"title","text","buttons","answer"}, every start to "runs.log".
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/json/value.hpp"
#include "platform/proc/start_identity.hpp"
#include "platform/proc/system_version.hpp"
#include "platform/shell/scripted_modal_alert.hpp"
#include "update/package_installation.hpp"
#include "update/product_removal.hpp"

namespace U = quenlith::update::QuenlithPackageUpdate;
namespace shell = quenlith::platform::shell;

namespace {

std::vector<std::string> lines(const std::filesystem::path& file) {
    std::vector<std::string> out;
    std::ifstream in(file);
    for (std::string line; std::getline(in, line);) {
        out.push_back(line);
    }
    return out;
}

class LoggedAlerts final : public shell::ModalAlertPresenter {
public:
    LoggedAlerts(std::vector<std::string> answers, std::filesystem::path log)
        : scripted_(std::move(answers)), log_(std::move(log)) {}
    std::string present(const shell::ModalAlert& alert) override {
        std::string answer = scripted_.present(alert);
        quenlith::platform::json::Value line{
            {"title", alert.title}, {"text", alert.text}, {"buttons", alert.buttons}, {"answer", answer}};
        std::ofstream(log_, std::ios::app) << line.dump() << "\n";
        return answer;
    }

private:
    shell::ScriptedModalAlertPresenter scripted_;
    std::filesystem::path log_;
};

int fail(const std::string& message) {
    std::fprintf(stderr, "[QuenlithUpdateHelper] %s\n", message.c_str());
    return 1;
}

} // namespace

int main(int argc, char** argv) {
    auto services = U::PackageUpdateServices::standard();
    const auto folder = services.layout.root() / "update-helper-test";
    {
        std::ofstream runs(folder / "runs.log", std::ios::app);
        for (int i = 1; i < argc; ++i) {
            runs << (i > 1 ? " " : "") << argv[i];
        }
        runs << "\n";
    }
    services.alerts = std::make_shared<LoggedAlerts>(lines(folder / "alert-answers"), folder / "alerts.log");
    if (const auto version = lines(folder / "system-version"); !version.empty()) {
        const auto parsed = quenlith::platform::proc::parseSystemRelease(version.front());
        services.runningSystemVersion = [parsed] { return parsed; };
    }
    const pid_t parent = ::getppid();
    const auto parentIdentity = quenlith::platform::proc::startIdentity(parent);
    const auto parentIsAlive = [&] {
        return !std::filesystem::exists(folder / "parent-gone") && parentIdentity.has_value() &&
               quenlith::platform::proc::startIdentity(parent) == parentIdentity;
    };
    const std::vector<std::string> arguments(argv + 1, argv + argc);
    const bool validUser = ::getuid() != 0 && ::getuid() == ::geteuid();
    if (arguments.size() == 2 && (arguments[0] == "--remove-package" || arguments[0] == "--resume-removal")) {
        if (!validUser) {
            return fail("invalid removal user");
        }
        return U::resumeRemoval(arguments[1], arguments[0] == "--remove-package", services);
    }
    if (arguments.size() == 3 && arguments[0] == "--install-package") {
        if (!validUser) {
            return fail("invalid update user");
        }
        return U::install(arguments[1], arguments[2], parentIsAlive, services);
    }
    return fail("update helper arguments or user identity are invalid");
}

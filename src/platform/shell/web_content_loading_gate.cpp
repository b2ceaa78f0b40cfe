#include "platform/shell/web_content_loading_gate.hpp"

#include <dlfcn.h>
#include <gio/gio.h>

#include <filesystem>
#include <optional>
#include <string>

#include "platform/fs/roots_own_code.hpp"
#include "platform/proc/interface_process.hpp"

namespace quenlith::platform::shell {
namespace {

constexpr const char* kGateModule = "libquenlith-loading-gate.so";

// The gate module of the bundle this program runs from, resolved, when it is root's own code; none
// otherwise. Read once: the bundle does not move under a running program.
const std::optional<std::string>& gateModule() {
    static const std::optional<std::string> module = []() -> std::optional<std::string> {
        std::error_code error;
        const auto executable = std::filesystem::read_symlink("/proc/self/exe", error);
        if (error) {
            return std::nullopt;
        }
        const auto file = executable.parent_path().parent_path() / "Frameworks" / kGateModule;
        char resolved[4096];
        if (!fs::isRootsOwnCode(file.c_str(), resolved)) {
            return std::nullopt;
        }
        return std::string(resolved);
    }();
    return module;
}

// One of the helper programs WebKit starts (WebKitWebProcess, WebKitNetworkProcess and the like), by
// the program's file name as WebKit names it to the launcher.
bool isWebKitHelper(const char* const* argv) {
    if (argv == nullptr || argv[0] == nullptr) {
        return false;
    }
    const std::string name = std::filesystem::path(argv[0]).filename();
    return name.starts_with("WebKit") && name.ends_with("Process");
}

} // namespace

_GSubprocess* spawnWithLoadingGate(_GSubprocessLauncher* launcher, const char* const* argv, _GError** error) {
    using Spawn = GSubprocess* (*)(GSubprocessLauncher*, const gchar* const*, GError**);
    static const auto real = reinterpret_cast<Spawn>(::dlsym(RTLD_NEXT, "g_subprocess_launcher_spawnv"));
    if (real == nullptr) {
        g_set_error_literal(error, G_IO_ERROR, G_IO_ERROR_NOT_SUPPORTED, "GIO's subprocess launcher is not there");
        return nullptr;
    }
    if (proc::startedSecureBeforeItsMarkWasCleared() && isWebKitHelper(argv)) {
        if (const auto& module = gateModule()) {
            // The interface process's own environment holds no loader variable (its secure start took
            // them out), so the launcher's copy names this module alone.
            g_subprocess_launcher_setenv(launcher, "LD_PRELOAD", module->c_str(), TRUE);
        } else {
            // Not refused: WebKit would end the application. The helper then runs as any program of
            // its user's, and Guardian judges it as one (never as the application's).
            g_printerr("the application's loading gate (%s of its bundle) is not root's own code: WebKit's %s "
                       "starts without it\n",
                       kGateModule, argv[0]);
        }
    }
    return real(launcher, argv, error);
}

} // namespace quenlith::platform::shell

#include "platform/proc/interface_process.hpp"

#include <link.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <csignal>
#include <cstddef>
#include <string_view>

#include "platform/proc/code_loading_gate.hpp"
#include "platform/proc/end_at_start.hpp"
#include "platform/proc/non_dumpable.hpp"

namespace quenlith::platform::proc {
namespace {

// The child the waiting process forwards signals to; set once, before any signal is forwarded.
volatile sig_atomic_t interfaceChild = 0;

void forward(int number) {
    if (interfaceChild > 0) {
        (void)::kill(static_cast<pid_t>(interfaceChild), number);
    }
}

// The process the exec started: waits for the child, then ends as it ended. Plain system calls only.
[[noreturn]] void waitForInterface(pid_t child) {
    interfaceChild = child;
    struct sigaction action {};
    action.sa_handler = forward;
    ::sigemptyset(&action.sa_mask);
    for (const int number : {SIGTERM, SIGINT, SIGHUP, SIGQUIT, SIGUSR1, SIGUSR2}) {
        (void)::sigaction(number, &action, nullptr);
    }
    int status = 0;
    for (;;) {
        const pid_t ended = ::waitpid(child, &status, 0);
        if (ended == child) {
            break;
        }
        if (ended < 0 && errno != EINTR) {
            ::_exit(70);
        }
    }
    if (WIFSIGNALED(status)) {
        const int number = WTERMSIG(status);
        struct sigaction plain {};
        plain.sa_handler = SIG_DFL;
        ::sigemptyset(&plain.sa_mask);
        (void)::sigaction(number, &plain, nullptr);
        sigset_t only {};
        ::sigemptyset(&only);
        ::sigaddset(&only, number);
        (void)::sigprocmask(SIG_UNBLOCK, &only, nullptr);
        (void)::raise(number);
        ::_exit(128 + number);
    }
    ::_exit(WIFEXITED(status) ? WEXITSTATUS(status) : 70);
}

// The process's auxiliary vector, which follows the end of the environment the exec laid out.
ElfW(auxv_t)* auxiliaryVector(char** environment) {
    char** entry = environment;
    while (*entry != nullptr) {
        ++entry;
    }
    return reinterpret_cast<ElfW(auxv_t)*>(entry + 1);
}

// The interface process, its group given up, no longer runs with more than its user's rights; the
// secure-exec mark its exec left would still make the toolkit's libraries refuse the user's session
// bus (the reopen signal, the status icon). The loader decided what it loads at the exec already, and
// the C library's own secure mode stays. A fresh exec would not do instead: an exec of our file confers
// the group again, and only no_new_privs prevents that, which everything the application starts would
// inherit (the update helper would never hold the group Guardian asks of it).
// What the mark said before it was cleared: written once, before any library's initialiser runs and
// before any thread exists, and only read after.
bool secureExecMarkCleared = false;

void clearSecureExecMark(char** environment) {
    for (ElfW(auxv_t)* entry = auxiliaryVector(environment); entry->a_type != AT_NULL; ++entry) {
        if (entry->a_type == AT_SECURE) {
            secureExecMarkCleared = secureExecMarkCleared || entry->a_un.a_val != 0;
            entry->a_un.a_val = 0;
        }
    }
}

// Variables with which the toolkit's libraries (GTK, GIO, gdk-pixbuf, GStreamer, WebKit, the GL, EGL,
// Vulkan, VA and GBM loaders, libproxy) load code from a path or by a name the user chose: modules,
// plugins, drivers, layers, a plugin registry or scanner. The secure-exec mark made those libraries
// ignore them; with the mark cleared and no id apart, the interface process would load whatever they
// name, into a process Guardian takes for ours; code named anywhere else is refused at the load
// (closeCodeLoadingToOthersFiles). The rest of the environment stays as the user gave it
// (the loader's own variables the C library's secure mode has already taken out).
constexpr auto kCodeLoadingVariables = std::to_array<std::string_view>({
    "GTK_MODULES", "GTK3_MODULES", "GTK_PATH", "GTK_EXE_PREFIX", "GTK_IM_MODULE_FILE",
    "GIO_EXTRA_MODULES", "GIO_MODULE_DIR",
    "GDK_PIXBUF_MODULE_FILE", "GDK_PIXBUF_MODULEDIR",
    "GST_PLUGIN_PATH", "GST_PLUGIN_PATH_1_0", "GST_PLUGIN_SYSTEM_PATH", "GST_PLUGIN_SYSTEM_PATH_1_0",
    "GST_PLUGIN_SCANNER", "GST_PLUGIN_SCANNER_1_0", "GST_REGISTRY", "GST_REGISTRY_1_0",
    "WEBKIT_INJECTED_BUNDLE_PATH",
    "LIBGL_DRIVERS_PATH", "LIBGL_DRIVERS_DIR", "MESA_LOADER_DRIVER_OVERRIDE",
    "__EGL_VENDOR_LIBRARY_FILENAMES", "__EGL_VENDOR_LIBRARY_DIRS", "__EGL_EXTERNAL_PLATFORM_CONFIG_DIRS",
    "__EGL_EXTERNAL_PLATFORM_CONFIG_FILENAMES", "__GLX_VENDOR_LIBRARY_NAME",
    "VK_ICD_FILENAMES", "VK_DRIVER_FILES", "VK_ADD_DRIVER_FILES", "VK_LAYER_PATH", "VK_ADD_LAYER_PATH",
    "VK_INSTANCE_LAYERS", "VK_LOADER_LAYERS_ENABLE",
    "LIBVA_DRIVERS_PATH", "LIBVA_DRIVER_NAME",
    "GBM_BACKENDS_PATH", "GBM_DRIVERS_PATH", "GBM_BACKEND",
    "PX_MODULE_PATH",
    // Programs GStreamer runs for its clock and to install a missing plugin.
    "GST_PTP_HELPER", "GST_PTP_HELPER_1_0", "GST_INSTALL_PLUGINS_HELPER",
});

// Variables with which WebKit opens a remote inspector on a TCP address: a listening socket that any
// local user may connect to and, through it, run script in the application's page (and so ask its
// backend whatever the page may ask). The toolkit reads them whatever the secure-exec mark said.
constexpr auto kInspectorVariables = std::to_array<std::string_view>({
    "WEBKIT_INSPECTOR_SERVER", "WEBKIT_INSPECTOR_HTTP_SERVER",
});

bool named(std::string_view text, std::string_view name) {
    return text.size() > name.size() && text.starts_with(name) && text[name.size()] == '=';
}

bool removedAtStart(const char* entry) {
    const std::string_view text(entry);
    return std::ranges::any_of(kCodeLoadingVariables, [&](std::string_view name) { return named(text, name); }) ||
           std::ranges::any_of(kInspectorVariables, [&](std::string_view name) { return named(text, name); });
}

// Takes those variables out of the environment the exec laid out, in place: this early the C
// library has not yet taken that array for its environment (setenv and unsetenv would change
// nothing it later reads), and it takes that very array afterwards. The emptied places at the end
// are cleared, so the environment ends at its first null as before.
void removeVariablesItMustNotHonour(char** environment) {
    char** kept = environment;
    char** entry = environment;
    for (; *entry != nullptr; ++entry) {
        if (!removedAtStart(*entry)) {
            *kept++ = *entry;
        }
    }
    for (char** place = kept; place != entry; ++place) {
        *place = nullptr;
    }
}

} // namespace

void startInterfaceProcessFromExec(int argc, char** argv, char** environment) {
    makeNonDumpableFromExec(argc, argv, environment);
    gid_t real = 0;
    gid_t effective = 0;
    gid_t saved = 0;
    if (::getresgid(&real, &effective, &saved) != 0) {
        static constexpr char kLine[] = "cannot read its group ids: it ends at once\n";
        endAtStart(kLine, sizeof kLine - 1);
    }
    if (effective == real && saved == real) {
        return;
    }
    // Root proves nothing by a group and needs no proof: it gives the group up and runs unsplit.
    if (::getuid() == 0) {
        if (::setresgid(real, real, real) != 0) {
            static constexpr char kLine[] = "cannot give up its group: it ends at once\n";
            endAtStart(kLine, sizeof kLine - 1);
        }
        makeNonDumpableAtStart(argc, argv, environment);
        return;
    }
    const pid_t keeper = ::getpid();
    const pid_t child = ::fork();
    if (child < 0) {
        static constexpr char kLine[] = "cannot start its interface process: it ends at once\n";
        endAtStart(kLine, sizeof kLine - 1);
    }
    if (child > 0) {
        waitForInterface(child);
    }
    // The group is given up for good: no id of the child is the product's group any more, so nothing
    // it starts can hold it. A change of ids clears the parent-death signal, so that comes after.
    if (::setresgid(real, real, real) != 0) {
        static constexpr char kLine[] = "cannot give up its group: it ends at once\n";
        endAtStart(kLine, sizeof kLine - 1);
    }
    if (::prctl(PR_SET_PDEATHSIG, SIGTERM, 0, 0, 0) != 0 || ::getppid() != keeper) {
        ::_exit(70);
    }
    makeNonDumpableAtStart(argc, argv, environment);
    // The auxiliary vector is found past the end of the environment array as the exec laid it out, so
    // the mark is cleared before anything in that array moves.
    clearSecureExecMark(environment);
    removeVariablesItMustNotHonour(environment);
    // What the toolkit's libraries read from the user's own files (settings.ini, the display's settings,
    // a plugin registry in the home folder) names code to load as well; no variable says it.
    closeCodeLoadingToOthersFiles();
}

bool startedSecureBeforeItsMarkWasCleared() { return secureExecMarkCleared; }

} // namespace quenlith::platform::proc

#pragma once

struct _GError;
struct _GSubprocess;
struct _GSubprocessLauncher;

namespace quenlith::platform::shell {

// WebKit runs the web view's page in helper programs of its own (the web process, the network
// process), which it starts through GIO's subprocess launcher with the interface process's
// environment. The web process initialises the toolkit as the interface process does, so it would load
// the modules the user's settings.ini and the display's settings name, beyond the interface process's
// gate. In an interface process that started secure, each of WebKit's helper programs started through
// that launcher (by its file name, WebKit...Process) gets the application's loading gate preloaded (Contents/Frameworks/libquenlith-loading-gate.so of the
// bundle the process runs from), so that it too loads only code root alone could have put there. When
// that module is not root's own code (a bundle installed where others may change it), the helper starts
// without it, with a line on standard error: refusing would make WebKit end the application, and without
// the gate Guardian takes the helper for a program of its user's, never for the application's.
// Anything else, and anything a process that did not start secure starts, is started unchanged; only
// WebKit's helpers carry the gate, which Guardian takes as a sign of the application's web view
// (PolicyProcessIdentityResolver).
_GSubprocess* spawnWithLoadingGate(_GSubprocessLauncher* launcher, const char* const* argv, _GError** error);

} // namespace quenlith::platform::shell

// Expanded once in the application's main file, beside QUENLITH_CODE_LOADING_GATE: its own
// g_subprocess_launcher_spawnv, exported (apps/Quenlith/exported-symbols.list) so that WebKit's call
// reaches it before GIO's.
#define QUENLITH_WEB_CONTENT_LOADING_GATE()                                                                 \
    extern "C" _GSubprocess* g_subprocess_launcher_spawnv(_GSubprocessLauncher* launcher,                   \
                                                          const char* const* argv, _GError** error) {       \
        return ::quenlith::platform::shell::spawnWithLoadingGate(launcher, argv, error);                    \
    }
